// The value every reader, probe and writer of this tool passes around: one
// version as two unsigned 32-bit numbers, and the shape of a probe that
// yields one. It sits below its users so that each includes only this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamblewick {

// From a file version: its most and least significant 32 bits. From a type
// library: its major and minor number.
struct VersionPair {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  friend bool operator==(const VersionPair&, const VersionPair&) = default;
};

// Takes the resolved path of an existing target; nothing when no version can be read.
using VersionProbe = std::optional<VersionPair> (*)(const std::string& resolved_path);

}  // namespace tamblewick
