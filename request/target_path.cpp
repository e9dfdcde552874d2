/*
 * Turns the path of a request into one that can be looked up, then asks the platform whether
 * anything is there. The Windows and POSIX rules get the current directory as an argument and read
 * nothing themselves. They run once without a directory and, when that gives nothing, a second
 * time with the directory just read.
 */
#include "request/target_path.h"

#include "platform/platform.h"

namespace tamblewick {
namespace {

std::optional<std::string> JoinUnder(
    std::optional<std::string_view> directory, char separator,
    std::string_view path) {
  if (!directory) return std::nullopt;
  std::string joined(*directory);
  if (joined.empty() || joined.back() != separator) joined += separator;
  joined += path;
  return joined;
}

// The drive ("C:") or the share ("\\srv\share") that a rooted path lands on.
std::string_view RootPrefix(std::string_view current_directory) {
  if (current_directory.size() >= 2 && current_directory[1] == ':') {
    // C:\work gives C: without the backslash, since the rooted path brings its own; a bare C: is
    // kept whole.
    return current_directory.substr(0, current_directory.find('\\'));
  }
  // Starting at 2 steps over the leading backslashes: in \\srv\share\dir this finds the one behind
  // srv, and the next one ends the share.
  const std::size_t server_end = current_directory.find('\\', 2);
  if (server_end == std::string_view::npos) return current_directory;
  return current_directory.substr(
      0, current_directory.find('\\', server_end + 1));
}

}  // namespace

std::optional<std::string> ResolveWindowsPath(
    std::optional<std::string_view> current_directory, std::string_view path) {
  const bool starts_with_backslash = !path.empty() && path[0] == '\\';
  const bool second_is_backslash = path.size() >= 2 && path[1] == '\\';
  const bool second_is_colon = path.size() >= 2 && path[1] == ':';
  if (!starts_with_backslash) {
    if (second_is_colon) return std::string(path);  // C:\x or C:x
    return JoinUnder(current_directory, '\\', path);
  }
  if (second_is_backslash) return std::string(path);  // \\server\share\...
  if (!current_directory) return std::nullopt;
  std::string resolved(RootPrefix(*current_directory));
  resolved += path;
  return resolved;
}

std::optional<std::string> ResolvePosixPath(
    std::optional<std::string_view> current_directory, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return JoinUnder(current_directory, '/', path);
}

std::optional<std::string> ResolveTargetPath(std::string_view path) {
  const auto resolve = [path](std::optional<std::string_view> directory) {
    return kPathStyle == PathStyle::kWindows ? ResolveWindowsPath(directory, path)
                                             : ResolvePosixPath(directory, path);
  };
  // A path the rules take as it is needs no current directory: it is read
  // only where the rules give nothing without it.
  if (std::optional<std::string> resolved = resolve(std::nullopt)) return resolved;
  const std::optional<std::string> current_directory = CurrentDirectory();
  if (!current_directory) return std::nullopt;
  return resolve(*current_directory);
}

bool TargetExists(const std::string& resolved_path) {
  return AnyEntryMatches(resolved_path);
}

}  // namespace tamblewick
