// The name of the lock that the Windows runs replacing one result file take
// turns under, from the identity of the file's folder, so that every
// spelling of the path meets; shared with the test that takes it.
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

}  // namespace tamblewick
