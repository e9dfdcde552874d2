// Where the target path points, and whether anything is there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamblewick {

// The Windows rules, on the first two bytes of the path and of the current
// directory; only '\' and ':' are separators. A path that begins with two
// backslashes (a network path) is used unchanged. Nothing when the path needs
// the current directory and it could not be read.
std::optional<std::string> ResolveWindowsPath(
    std::optional<std::string_view> current_directory, std::string_view path);
// The same shape in POSIX terms: '/' is the only separator and an absolute
// path is used unchanged.
std::optional<std::string> ResolvePosixPath(
    std::optional<std::string_view> current_directory, std::string_view path);

// The path against this process's current directory, by this platform's
// rules; nothing when that directory is needed but cannot be read, which the
// driver takes as a target not found.
std::optional<std::string> ResolveTargetPath(std::string_view path);
// True when the directory search finds anything for `resolved_path`
// (a file, a directory, or an entry matching its wildcards).
bool TargetExists(const std::string& resolved_path);

}  // namespace tamblewick
