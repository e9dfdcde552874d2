// The value every reader, probe and writer of this tool passes around: one
// version as two unsigned 32-bit numbers. It sits below its users so that
// each includes only this.
#pragma once

#include <cstdint>

namespace tamblewick {

// From a file version: its most and least significant 32 bits. From a type
// library: its major and minor number.
struct VersionPair {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  friend bool operator==(const VersionPair&, const VersionPair&) = default;
};

}  // namespace tamblewick
