// Paths on POSIX systems opened whatever their length, and relative targets
// looked up in the current directory the run read, held open.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace tamblewick {

// The current directory's path, read once it is held open: a path that
// begins with it is then looked up from that directory itself, so a folder
// renamed or re-pointed above it later changes nothing. Nothing if
// unreadable.
std::optional<std::string> HoldCurrentDirectory();

// openat(2) and fstatat(2) for a path of any length: past PATH_MAX, which
// the kernel refuses, the leading folders are opened a piece at a time.
// A descriptor, or -1 with errno set; 0, or -1 with errno set.
int OpenPath(const std::string& path, int flags);
int StatPath(const std::string& path, struct stat& status);

// The target as the existence check opened it (O_RDONLY | O_NONBLOCK |
// O_CLOEXEC), held for the probe, so that the file found is the file read:
// HoldTarget is true once `path` is open and held; TakeHeldTarget hands the
// descriptor over to its caller where it was held for this `path`, else -1.
bool HoldTarget(const std::string& path);
int TakeHeldTarget(const std::string& path);

}  // namespace tamblewick
