// The two version probes.
#pragma once

#include <optional>
#include <string>

#include "formats/version_pair.h"

namespace tamblewick {

// Takes the resolved path of an existing target; nothing when no version can be read.
using VersionProbe = std::optional<VersionPair> (*)(const std::string& resolved_path);

// Mode D: the file version (dwFileVersionMS, dwFileVersionLS) of a module.
std::optional<VersionPair> ReadFileVersion(const std::string& resolved_path);
// Mode T: the major and minor version of a type library.
std::optional<VersionPair> ReadTypeLibVersion(const std::string& resolved_path);

}  // namespace tamblewick
