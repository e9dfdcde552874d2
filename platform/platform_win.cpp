// The platform seam on Windows: the kernel services themselves.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/result_folder_win.h"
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

// A replace held up by another process's open is tried again until both
// so many attempts were made and so much time has passed, so that a loaded
// machine, which makes each attempt slower, does not cut the wait short; the
// last bound ends it whatever the load.
constexpr unsigned kReplaceAttemptsAtLeast = 50;
constexpr ULONGLONG kReplaceRetryMs = 1000;
constexpr ULONGLONG kReplaceRetryMostMs = 10000;
constexpr DWORD kReplaceRetrySleepMs = 20;

// The name of the lock that runs replacing one result file share: from the
// folder's identity (volume and file index) where the platform gives it, so
// that every spelling of the path meets; else from the upper-cased full path.
std::string ReplaceLockName(const std::string& path, const ResultFolder& folder) {
  char name[64];
  if (const auto& identity = folder.Identity()) {
    std::snprintf(name, sizeof name, "Local\\Tamblewick.kdh-%08lx-%08lx%08lx",
                  identity->dwVolumeSerialNumber, identity->nFileIndexHigh,
                  identity->nFileIndexLow);
    return name;
  }
  std::vector<char> full(MAX_PATH);
  DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  const std::string_view text = n != 0 && n < full.size() ? std::string_view(full.data(), n)
                                                          : std::string_view(path);
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  std::snprintf(name, sizeof name, "Local\\Tamblewick.kdh-%016llx",
                static_cast<unsigned long long>(hash));
  return name;
}

// Owns the named lock for the scope: waits for it, and counts one whose
// owner died as taken. Where it cannot be had (created by another user, or
// held past the wait) the replace goes ahead without it.
class ReplaceLockHeld {
 public:
  ReplaceLockHeld(HANDLE mutex, DWORD wait_ms) : mutex_(mutex) {
    if (mutex_ == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex_, wait_ms);
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ReplaceLockHeld(const ReplaceLockHeld&) = delete;
  ReplaceLockHeld& operator=(const ReplaceLockHeld&) = delete;
  ~ReplaceLockHeld() {
    if (owned_) ReleaseMutex(mutex_);
  }

 private:
  HANDLE mutex_;
  bool owned_ = false;
};

bool MarkForDeletion(HANDLE file, bool on) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(on)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition) != FALSE;
}

// The rename of the temporary open on `file` over the result, by the
// temporary's own handle, so the handle is never closed and the temporary
// stays marked for deletion but for the instant of the rename: renaming a
// file marked so works, and then removes the renamed file when the handle
// closes (both measured under Wine), so the mark is lifted for the attempt
// and set again if it fails.
class RenameOverResult {
 public:
  explicit RenameOverResult(const ResultFolder& folder) : folder_(folder) {}

  // True once the result is replaced; else `error` says why. While another
  // process has the result open, the mark stays on, so that a run killed
  // then leaves nothing: after a first attempt has failed, a look for such
  // a process (an open of the result that shares nothing) comes first, and
  // under Wine fails exactly when the rename would. The look is skipped on
  // the first attempt, which mostly succeeds, since it turns away a reader
  // opening the file meanwhile; and every `kFullAttemptEvery`th attempt
  // renames anyway, for a Windows that lets a rename replace a file held
  // open sharing delete. `attempt` counts from 0.
  bool Attempt(HANDLE file, const std::string& path, unsigned attempt, DWORD* error) {
    if (attempt % kFullAttemptEvery != 0 && HeldByAnother(path)) {
      *error = ERROR_SHARING_VIOLATION;
      return false;
    }
    if (!MarkForDeletion(file, false)) {
      *error = GetLastError();
      return false;
    }
    const ResultFolder::Rename renamed = folder_.RenameOverResult(file, error);
    if (renamed == ResultFolder::Rename::kDone) return true;
    // Renamed into another folder's result: that file is left whole, and
    // ERROR_PATH_NOT_FOUND is never tried again, which would move it.
    if (renamed == ResultFolder::Rename::kFailed) MarkForDeletion(file, true);
    return false;
  }

 private:
  static constexpr unsigned kFullAttemptEvery = 8;

  static bool HeldByAnother(const std::string& path) {
    // Reading data, as an attributes-only open is not checked for sharing.
    const HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(probe);
    return false;
  }

  const ResultFolder& folder_;
};

bool (*g_on_fault)() = nullptr;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS*) {
  const bool written = g_on_fault != nullptr && g_on_fault();
  // TerminateProcess, not ExitProcess: the faulting code may hold locks that
  // the DLL detach of an orderly exit would wait on.
  TerminateProcess(GetCurrentProcess(), written ? 0 : 1);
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

std::optional<std::string> ReplaceFileContents(const std::string& path,
                                               std::string_view bytes) {
  // Every step below acts relative to the folder opened here, so that the
  // answer goes to this folder even where its path is re-pointed meanwhile.
  const ResultFolder folder(path);
  if (!folder.Valid()) return "cannot open its folder";
  // A file we may not write stays as it is: the rename replaces even a
  // read-only file, and under Wine as root so does opening it for writing
  // (both measured), so the read-only attribute is honoured explicitly.
  if (const std::optional<DWORD> attributes = folder.AttributesOf(folder.FileName())) {
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a directory is in its place";
    if ((*attributes & FILE_ATTRIBUTE_READONLY) != 0) return "it is read-only";
  }
  folder.RemoveStaleTemporaries();
  const std::uint64_t process = GetCurrentProcessId();
  std::string temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < kTemporaryNamesPerRun; ++attempt) {
    // Shared for reading only: the sweep of another run, which opens with no
    // sharing, then passes it by.
    temporary = TemporaryNameFor(folder.FileName(), process, attempt);
    DWORD error = 0;
    created = folder.CreateNew(temporary, &error);
    if (created != INVALID_HANDLE_VALUE) break;
    if (error != ERROR_FILE_EXISTS) return "cannot create its temporary";
  }
  if (created == INVALID_HANDLE_VALUE) return "no temporary name is left";
  FolderTemporary file(folder, created, temporary);
  // Marked for deletion for its whole life: a run that dies (a kill, or
  // under Wine a file-size limit's signal) has its handle closed by the
  // system, which then removes the file (measured under Wine).
  if (!MarkForDeletion(file.Get(), true)) return "cannot mark its temporary";
  DWORD written = 0;
  if (WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
          FALSE ||
      written != bytes.size()) {
    return "cannot write its temporary";
  }
  // The rename fails while any other process has the result open, whatever
  // share mode it chose (measured under Wine with none, read, read+write and
  // read+write+delete). A reader that polls the file holds it only briefly,
  // so the rename is tried again for a while. Runs on one result take turns
  // at each attempt, never across the sleep between, so that runs waiting
  // on a holder wait side by side and no run's rename meets another's.
  // (Under Wine, whose server renames one at a time, 200 runs at once all
  // succeeded with or without the turns, measured.)
  RenameOverResult rename(folder);
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, ReplaceLockName(path, folder).c_str());
  Handle lock(mutex != nullptr ? mutex : INVALID_HANDLE_VALUE);
  const ULONGLONG started = GetTickCount64();
  for (unsigned attempt = 0;; ++attempt) {
    DWORD error = 0;
    {
      const ReplaceLockHeld turn(lock.Valid() ? lock.Get() : nullptr,
                                 static_cast<DWORD>(kReplaceRetryMs));
      if (rename.Attempt(file.Get(), path, attempt, &error)) return std::nullopt;
    }
    // Still marked: on every way out, closing the handle removes the temporary.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      return "cannot rename its temporary over it";
    }
    const ULONGLONG elapsed = GetTickCount64() - started;
    if ((attempt + 1 >= kReplaceAttemptsAtLeast && elapsed >= kReplaceRetryMs) ||
        elapsed >= kReplaceRetryMostMs) {
      return "another process holds it open";
    }
    Sleep(kReplaceRetrySleepMs);
  }
}

void ReportNotWritten(const std::string&) {}

std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            bool (*on_fault)()) {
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
