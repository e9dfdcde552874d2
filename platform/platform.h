// The platform seam: each entry does a whole task and absorbs its own
// failures. platform_win.cpp and platform_posix.cpp implement it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/version_pair.h"

namespace tamblewick {

enum class PathStyle { kWindows, kPosix };
// Which path rules this build follows.
extern const PathStyle kPathStyle;

// The current directory, whole whatever its length; nothing if unreadable.
std::optional<std::string> CurrentDirectory();

// True when the platform's directory search finds anything for `pattern`.
bool AnyEntryMatches(const std::string& pattern);

// The full path of this process's own executable, whole whatever its length.
std::optional<std::string> ExecutablePath();

// Replaces the file at `path` with `bytes` in one step: the bytes go to a
// temporary file in the same folder, which is then moved over `path`. When
// an existing file cannot be opened for writing, or any step fails, the old
// file stays exactly as it was and no temporary file is left behind.
// Temporaries of earlier runs that were killed (clearly stale ones) are
// removed first. Windows: where another process holding the file keeps the
// move from succeeding for a second, the file is rewritten in place if it
// can be opened for writing.
void ReplaceFileContents(const std::string& path, std::string_view bytes);

// Calls `probe` so that a fault inside it cannot end the process silently:
// on a fault, `on_fault` runs and the process exits with status 0.
std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            void (*on_fault)());

}  // namespace tamblewick
