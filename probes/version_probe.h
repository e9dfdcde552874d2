// The two version probes and what they return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamblewick {

struct VersionPair {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  friend bool operator==(const VersionPair&, const VersionPair&) = default;
};

// Takes the resolved path of an existing target; nothing when no version can be read.
using VersionProbe = std::optional<VersionPair> (*)(const std::string& resolved_path);

// Mode D: the file version (dwFileVersionMS, dwFileVersionLS) of a module.
std::optional<VersionPair> ReadFileVersion(const std::string& resolved_path);
// Mode T: the major and minor version of a type library.
std::optional<VersionPair> ReadTypeLibVersion(const std::string& resolved_path);

}  // namespace tamblewick
