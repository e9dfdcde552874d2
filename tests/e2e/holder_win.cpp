// Holds a file open the way another Windows program reading the result file
// would, for the end-to-end test of a held result file.
//
//   holder_win.exe <file> <none|r|rw|rwd|poll|lock|queue> <stop file>
//
// With a share mode it opens <file> for reading, sharing what the mode
// names, prints "held" and keeps it open; with "lock" it takes the lock the
// tool's runs on <file> take turns under, prints "held" and keeps it, as a
// process squatting the lock would; with "queue" it takes the lock again and
// again, counting its turns as the runs do and holding <file> open sharing
// nothing through each turn of kQueueTurnMs, as a slow run ahead in the
// queue would on a loaded machine; with "poll" it prints "held" and
// opens, reads and closes the file again and again with fopen/fread, as a
// caller polling for the answer does, and counts the reads that found
// something other than one whole answer, and the opens that were refused.
// Either way it stops once <stop file> exists (or after two minutes), and
// prints "stopped" (polling: "stopped: <reads> reads, <bad> bad, <refused>
// refused").
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/replace_lock_name_win.h"
#include "platform/temporary_name.h"

namespace {

constexpr DWORD kLongestMs = 120000;
// Longer than the tool's wait for a turn (platform/platform_win.cpp).
constexpr DWORD kQueueTurnMs = 300;

bool Share(const char* mode, DWORD* share) {
  const struct {
    const char* name;
    DWORD share;
  } kModes[] = {
      {"none", 0},
      {"r", FILE_SHARE_READ},
      {"rw", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"rwd", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& m : kModes) {
    if (std::strcmp(mode, m.name) == 0) {
      *share = m.share;
      return true;
    }
  }
  return false;
}

// The name of the tool's lock for `file`; empty if its folder cannot be known.
std::string ReplaceLockName(const char* file) {
  std::string folder(file);
  const std::size_t cut = folder.find_last_of("\\/");
  folder.resize(cut == std::string::npos ? 0 : cut + 1);
  const HANDLE handle = CreateFileA(folder.empty() ? "." : folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION identity;
  const bool known = GetFileInformationByHandle(handle, &identity) != FALSE;
  CloseHandle(handle);
  return known ? tamblewick::ReplaceLockNameOf(identity) : std::string();
}

// Takes the tool's lock for `file` and keeps it; nothing if it cannot.
HANDLE TakeReplaceLock(const char* file) {
  const std::string name = ReplaceLockName(file);
  if (name.empty()) return nullptr;
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return nullptr;
  if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) {
    CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

bool Stopped(const char* stop_file, ULONGLONG started) {
  return GetFileAttributesA(stop_file) != INVALID_FILE_ATTRIBUTES ||
         GetTickCount64() - started > kLongestMs;
}

}  // namespace

int main(int argc, char** argv) {
  DWORD share = 0;
  const bool poll = argc == 4 && std::strcmp(argv[2], "poll") == 0;
  const bool lock = argc == 4 && std::strcmp(argv[2], "lock") == 0;
  const bool queue = argc == 4 && std::strcmp(argv[2], "queue") == 0;
  if (argc != 4 || (!poll && !lock && !queue && !Share(argv[2], &share))) {
    std::fprintf(stderr, "usage: holder_win <file> <none|r|rw|rwd|poll|lock|queue> <stop file>\n");
    return 2;
  }
  const ULONGLONG started = GetTickCount64();
  if (queue) {
    const std::string name = ReplaceLockName(argv[1]);
    const HANDLE mutex = name.empty() ? nullptr : CreateMutexA(nullptr, FALSE, name.c_str());
    const tamblewick::ReplaceTurns turns =
        name.empty() ? tamblewick::ReplaceTurns{} : tamblewick::OpenReplaceTurns(name);
    if (mutex == nullptr || turns.count == nullptr) {
      std::printf("queue failed %lu\n", GetLastError());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    unsigned long taken = 0;
    while (!Stopped(argv[3], started)) {
      WaitForSingleObject(mutex, INFINITE);
      InterlockedIncrement(turns.count);
      ++taken;
      const HANDLE file = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      Sleep(kQueueTurnMs);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      ReleaseMutex(mutex);
    }
    std::printf("stopped: %lu turns\n", taken);
    return 0;
  }
  if (lock) {
    const HANDLE mutex = TakeReplaceLock(argv[1]);
    if (mutex == nullptr) {
      std::printf("lock failed %lu\n", GetLastError());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (!Stopped(argv[3], started)) Sleep(10);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  } else if (poll) {
    std::printf("held\n");
    std::fflush(stdout);
    unsigned long reads = 0;
    unsigned long bad = 0;
    unsigned long refused = 0;
    char buffer[256];
    while (!Stopped(argv[3], started)) {
      FILE* file = std::fopen(argv[1], "rb");
      if (file == nullptr) {
        ++refused;
        continue;
      }
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
      std::fclose(file);
      ++reads;
      const std::string_view bytes(buffer, n);
      if (bytes.empty() || !tamblewick::CouldBeOurTemporary(bytes)) ++bad;
    }
    std::printf("stopped: %lu reads, %lu bad, %lu refused\n", reads, bad, refused);
    return 0;
  } else {
    const HANDLE file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("open failed %lu\n", GetLastError());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (!Stopped(argv[3], started)) Sleep(10);
    CloseHandle(file);
  }
  std::printf("stopped\n");
  return 0;
}
