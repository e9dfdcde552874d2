// The names of the lock that the Windows runs replacing one result file take
// turns under, from the identity of the file's folder, so that every
// spelling of the path meets, and of its count of turns; shared with the
// test that takes them.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace tamblewick {

inline std::string ReplaceLockNameOf(const BY_HANDLE_FILE_INFORMATION& folder) {
  char name[64];
  std::snprintf(name, sizeof name, "Local\\Tamblewick.kdh-%08lx-%08lx%08lx",
                folder.dwVolumeSerialNumber, folder.nFileIndexHigh, folder.nFileIndexLow);
  return name;
}

// The count of turns taken under the lock named `lock`, beside it.
inline std::string ReplaceTurnsNameOf(const std::string& lock) { return lock + "-turns"; }

}  // namespace tamblewick
