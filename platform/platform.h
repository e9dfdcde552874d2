// The platform seam: each entry does a whole task and absorbs its own
// failures. platform_win.cpp and platform_posix.cpp implement it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "probes/version_probe.h"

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
// temporary file in the same folder, which then takes the file's name in a
// single rename. A reader of `path` sees the old bytes or the new ones, never
// anything else. Returns nothing once `path` holds `bytes`; otherwise why
// not, in the platform's words, and the old file stays exactly as it was and
// no temporary is left. Temporaries of earlier runs that were killed (clearly
// stale ones) are removed first. Windows: where another process holding the
// file keeps the rename from succeeding, it is tried again until the file has
// been held throughout a second.
std::optional<std::string> ReplaceFileContents(const std::string& path, std::string_view bytes);

// Tells the caller, in one line, that the result was not written: on
// standard error where the build has one. The Windows build, a GUI program,
// has none and says nothing.
void ReportNotWritten(const std::string& line);

// Calls `probe` so that a fault inside it cannot end the process silently:
// on a fault, `on_fault` runs and the process exits with status 0 if it
// returned true, 1 if not or where it cannot run.
std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            bool (*on_fault)());

}  // namespace tamblewick
