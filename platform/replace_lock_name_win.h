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

// The count of turns taken under the lock named `lock`, beside it: a
// shared LONG in a named mapping. The view is null where it cannot be had.
struct ReplaceTurns {
  HANDLE map = nullptr;
  volatile LONG* count = nullptr;
};
inline ReplaceTurns OpenReplaceTurns(const std::string& lock) {
  ReplaceTurns turns;
  turns.map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG),
                                 (lock + "-turns").c_str());
  if (turns.map != nullptr) {
    turns.count = static_cast<volatile LONG*>(
        MapViewOfFile(turns.map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
  }
  return turns;
}
inline void CloseReplaceTurns(const ReplaceTurns& turns) {
  if (turns.count != nullptr) UnmapViewOfFile(const_cast<LONG*>(turns.count));
  if (turns.map != nullptr) CloseHandle(turns.map);
}

}  // namespace tamblewick
