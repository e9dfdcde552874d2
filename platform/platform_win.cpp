// The platform seam on Windows: the kernel services themselves.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace tamblewick {

const PathStyle kPathStyle = PathStyle::kWindows;

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  bool Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != FALSE;
  }

 private:
  HANDLE handle_;
};

// How long a replace held up by another process's open is tried again.
constexpr ULONGLONG kReplaceRetryMs = 1000;
constexpr DWORD kReplaceRetrySleepMs = 20;

// Temporaries of earlier runs that were killed before they could remove
// their own; the age keeps a run still writing its own safe.
void RemoveStaleTemporaries(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string name = path.substr(folder.size());
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA((path + ".*.tmp").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  const auto ticks = [](const FILETIME& time) {  // 100 ns units
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  const std::uint64_t now = ticks(now_time);
  const std::uint64_t stale_age = static_cast<std::uint64_t>(kStaleTemporarySeconds) * 10000000;
  do {
    const std::uint64_t written = ticks(entry.ftLastWriteTime);
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        IsTemporaryNameOf(entry.cFileName, name, true) && written < now &&
        now - written > stale_age) {
      DeleteFileA((folder + entry.cFileName).c_str());
    }
  } while (FindNextFileA(search, &entry));
  FindClose(search);
}

void (*g_on_fault)() = nullptr;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS*) {
  if (g_on_fault != nullptr) g_on_fault();
  // TerminateProcess, not ExitProcess: the faulting code may hold locks that
  // the DLL detach of an orderly exit would wait on.
  TerminateProcess(GetCurrentProcess(), 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(n);  // n is the size needed, terminator included
  }
}

bool AnyEntryMatches(const std::string& pattern) {
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

std::optional<std::string> ExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) return std::string(buffer.data(), n);
    if (size >= 32768 * 4) return std::nullopt;  // beyond any Windows path
    buffer.resize(buffer.size() * 2);            // cut short: try a larger buffer
  }
}

void ReplaceFileContents(const std::string& path, std::string_view bytes) {
  // A file we may not write stays as it is: MoveFileExA replaces even a
  // read-only file, and under Wine as root so does opening it for writing
  // (both measured), so the read-only attribute is honoured explicitly.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return;
  }
  {
    // A sharing violation only means another process has it open: the
    // replace below may still succeed, or wait for it.
    Handle existing(CreateFileA(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing.Valid()) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_SHARING_VIOLATION) return;
    }
  }
  RemoveStaleTemporaries(path);
  const std::uint64_t process = GetCurrentProcessId();
  std::string temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryNameFor(path, process, attempt);
    created = CreateFileA(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return;
  }
  if (created == INVALID_HANDLE_VALUE) return;
  Handle file(created);
  // Marked for deletion while it is written: a run that dies meanwhile (a
  // kill, or under Wine a file-size limit's signal) has its handle closed by
  // the system, which then removes the file (measured under Wine).
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
  DWORD written = 0;
  bool complete = WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                            &written, nullptr) != FALSE &&
                  written == bytes.size();
  disposition.DeleteFile = FALSE;
  complete = complete && SetFileInformationByHandle(file.Get(), FileDispositionInfo,
                                                    &disposition, sizeof disposition) != FALSE;
  if (!file.Close() || !complete) {
    DeleteFileA(temporary.c_str());
    return;
  }
  // MoveFileExA fails while any other process has the file open, whatever
  // share mode it chose (measured under Wine with a reader sharing read,
  // read+write and read+write+delete). A reader that polls the file holds
  // it only briefly, so the replace is tried again for a while.
  const ULONGLONG deadline = GetTickCount64() + kReplaceRetryMs;
  for (;;) {
    if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE) {
      return;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        GetTickCount64() >= deadline) {
      break;
    }
    Sleep(kReplaceRetrySleepMs);
  }
  DeleteFileA(temporary.c_str());
  // Still held: where the holder shares writing, the file is rewritten in
  // place, as a plain truncating open would; otherwise it stays as it was.
  Handle existing(CreateFileA(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!existing.Valid() || SetEndOfFile(existing.Get()) == FALSE) return;
  WriteFile(existing.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            void (*on_fault)()) {
  // The platform's own readers fault on some hostile files (measured under
  // Wine: version data beyond the image, a truncated type library). Without
  // this the process would die with no result file, and the caller would read
  // an earlier run's answer as this one's.
  g_on_fault = on_fault;
  const LPTOP_LEVEL_EXCEPTION_FILTER previous =
      SetUnhandledExceptionFilter(OnUnhandledException);
  std::optional<VersionPair> version = probe(resolved_path);
  SetUnhandledExceptionFilter(previous);
  g_on_fault = nullptr;
  return version;
}

}  // namespace tamblewick
