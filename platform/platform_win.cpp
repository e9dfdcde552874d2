// The platform seam on Windows: the kernel services themselves.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/replace_lock_name_win.h"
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

// A replace held up by another process's open is tried again. Only a holder
// makes a run give up: one that each look found there throughout at least
// kReplaceHeldLooks looks and kReplaceHeldMs (both, so that a loaded machine,
// which makes each look slower, does not cut the wait short); a look that
// finds the file free (a reader's short open is over) starts the count
// again, and time spent waiting for a turn does not count. The last bound
// ends the retry whatever others do.
constexpr unsigned kReplaceHeldLooks = 50;
constexpr ULONGLONG kReplaceHeldMs = 1000;
constexpr ULONGLONG kReplaceRetryMostMs = 30000;
constexpr DWORD kReplaceRetrySleepMs = 20;
// A turn lasts one attempt; the wait for one is tried again while runs
// take turns.
constexpr DWORD kReplaceTurnWaitMs = 200;

// The name of the lock that runs replacing one result file share: from the
// folder's identity (volume and file index) where the platform gives it, so
// that every spelling of the path meets; else from the upper-cased full path.
std::string ReplaceLockName(const std::string& path, const ResultFolder& folder) {
  if (const auto& identity = folder.Identity()) return ReplaceLockNameOf(*identity);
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
  char name[64];
  std::snprintf(name, sizeof name, "Local\\Tamblewick.kdh-%016llx",
                static_cast<unsigned long long>(hash));
  return name;
}

// The lock that runs replacing one result file take turns under, with a
// count of the turns taken beside it. A wait that times out while the count
// moved within the holding time is a queue of runs, a slow one among them:
// the attempt waits for its turn again. Once no run took a turn for the
// holding time, a process keeps the lock: the run goes on without it, and
// from then on only tries to take it without waiting, until it sees runs
// take turns again. Where the lock cannot be had (created by another user)
// the replace goes ahead without it.
class ReplaceLock {
 public:
  enum class Turn { kOwned, kQueued, kWithout };

  explicit ReplaceLock(const std::string& name)
      : mutex_(CreateMutexA(nullptr, FALSE, name.c_str())),
        turns_(OpenReplaceTurns(name)),
        seen_(Turns()),
        moved_at_(GetTickCount64()) {}
  ReplaceLock(const ReplaceLock&) = delete;
  ReplaceLock& operator=(const ReplaceLock&) = delete;
  ~ReplaceLock() {
    CloseReplaceTurns(turns_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }

  // One owner that died counts as taken. `waited_ms` is the time the wait took.
  Turn Take(ULONGLONG* waited_ms) {
    *waited_ms = 0;
    if (mutex_ == nullptr) return Turn::kWithout;
    const ULONGLONG began = GetTickCount64();
    const DWORD waited = WaitForSingleObject(mutex_, kept_ ? 0 : kReplaceTurnWaitMs);
    const ULONGLONG now = GetTickCount64();
    *waited_ms = now - began;
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      seen_ = turns_.count == nullptr ? 0 : InterlockedIncrement(turns_.count);
      moved_at_ = now;
      kept_ = false;
      return Turn::kOwned;
    }
    if (waited != WAIT_TIMEOUT) {
      CloseHandle(mutex_);
      mutex_ = nullptr;
      return Turn::kWithout;
    }
    if (const LONG turns = Turns(); turns != seen_) {
      seen_ = turns;
      moved_at_ = now;
      kept_ = false;
      return Turn::kQueued;
    }
    if (!kept_ && now - moved_at_ < kReplaceHeldMs) return Turn::kQueued;
    kept_ = true;
    return Turn::kWithout;
  }
  void Give() { ReleaseMutex(mutex_); }

 private:
  LONG Turns() const { return turns_.count == nullptr ? 0 : *turns_.count; }

  HANDLE mutex_;
  ReplaceTurns turns_;
  LONG seen_;           // the count when last looked at
  ULONGLONG moved_at_;  // when it was last seen to move
  bool kept_ = false;   // no run took a turn for the holding time
};

// A turn under the lock for the scope of one attempt.
class ReplaceLockHeld {
 public:
  explicit ReplaceLockHeld(ReplaceLock* lock) : lock_(lock), turn_(lock->Take(&waited_ms_)) {}
  ReplaceLockHeld(const ReplaceLockHeld&) = delete;
  ReplaceLockHeld& operator=(const ReplaceLockHeld&) = delete;
  ~ReplaceLockHeld() {
    if (turn_ == ReplaceLock::Turn::kOwned) lock_->Give();
  }
  ULONGLONG WaitedMs() const { return waited_ms_; }
  // Other runs are taking turns: this one waits for its own.
  bool Queued() const { return turn_ == ReplaceLock::Turn::kQueued; }

 private:
  ReplaceLock* lock_;
  ULONGLONG waited_ms_ = 0;
  ReplaceLock::Turn turn_;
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

  enum class Outcome { kReplaced, kHeld, kFree, kFailed };

  // One attempt: kReplaced once the result is replaced; kHeld or kFree as
  // the look for another process holding the result (an open that shares
  // nothing, which under Wine fails exactly when the rename would) found
  // it; kFailed where the rename fails for another reason, which `error`
  // gives. The look follows a failed rename, never precedes one: a reader
  // polling the file, turned away by the look, opens it again the moment
  // the look ends, and the rename right after would meet it (measured).
  // While the last look found a holder (`held`), the attempt is only a
  // look, so the temporary's mark stays on and a run killed then leaves
  // nothing; but every `kFullAttemptEvery`th attempt renames anyway, for a
  // Windows that lets a rename replace a file held open sharing delete.
  // `attempt` counts from 0.
  Outcome Attempt(HANDLE file, const std::string& path, bool held, unsigned attempt,
                  DWORD* error) {
    if (held && attempt % kFullAttemptEvery != 0) {
      return HeldByAnother(path) ? Outcome::kHeld : Outcome::kFree;
    }
    if (!MarkForDeletion(file, false)) {
      *error = GetLastError();
      return Outcome::kFailed;
    }
    const ResultFolder::Rename renamed = folder_.RenameOverResult(file, error);
    if (renamed == ResultFolder::Rename::kDone) return Outcome::kReplaced;
    // Renamed into another folder's result: that file is left whole, and
    // the rename is never tried again, which would move it.
    if (renamed == ResultFolder::Rename::kMisplaced) return Outcome::kFailed;
    MarkForDeletion(file, true);
    if (*error != ERROR_ACCESS_DENIED && *error != ERROR_SHARING_VIOLATION) {
      return Outcome::kFailed;
    }
    return HeldByAnother(path) ? Outcome::kHeld : Outcome::kFree;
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

volatile LONG g_writing_on_fault = 0;

// Writes the answer for a fault in the platform's code and ends the process:
// with 0 once it is written, else 1, also where the write faults in turn.
[[noreturn]] void EndOnFault() {
  if (InterlockedExchange(&g_writing_on_fault, 1) != 0) TerminateProcess(GetCurrentProcess(), 1);
  const bool written = g_on_fault != nullptr && g_on_fault();
  // TerminateProcess, not ExitProcess: the faulting code may hold locks that
  // the DLL detach of an orderly exit would wait on.
  TerminateProcess(GetCurrentProcess(), written ? 0 : 1);
  for (;;) Sleep(INFINITE);
}

// First of the vectored handlers, which run before any frame's: a fault
// while the answer for an earlier one is written ends the process with 1.
LONG WINAPI OnFaultInWrite(EXCEPTION_POINTERS*) {
  if (g_writing_on_fault != 0) TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS*) { EndOnFault(); }

// Waits, on a thread of its own, for the thread calling probes, and ends the
// process with 1 if that thread ends inside one: where the loader has ruined
// the heap and that thread's stack, no handler can run there
// (docs/behaviour.md). One for the process, started before the first probe;
// what it needs are kernel objects, which no damage reaches.
struct ProbeWatch {
  HANDLE caller;   // the thread calling the probes
  HANDLE probing;  // set while a probe runs
  HANDLE ready;    // set once the watch waits
};

DWORD WINAPI WatchProbes(void* argument) {
  const ProbeWatch watch = *static_cast<const ProbeWatch*>(argument);
  SetEvent(watch.ready);
  WaitForSingleObject(watch.caller, INFINITE);
  if (WaitForSingleObject(watch.probing, 0) == WAIT_OBJECT_0) {
    TerminateProcess(GetCurrentProcess(), 1);
  }
  return 0;
}

// The event set while a probe runs, once the watch waits; nothing where the
// platform gives no thread or event.
HANDLE StartProbeWatch() {
  static const HANDLE probing = [] {
    ProbeWatch watch{OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()),
                     CreateEventA(nullptr, TRUE, FALSE, nullptr),
                     CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE watcher = nullptr;
    if (watch.caller != nullptr && watch.probing != nullptr && watch.ready != nullptr) {
      watcher = CreateThread(nullptr, 0, WatchProbes, &watch, 0, nullptr);
    }
    // A thread's start reads the heap: the probe waits until the watch does
    // (measured: one that started late, under load, met the damage first).
    if (watcher != nullptr) {
      WaitForSingleObject(watch.ready, INFINITE);
      CloseHandle(watcher);
    }
    if (watch.ready != nullptr) CloseHandle(watch.ready);
    if (watcher == nullptr) {
      if (watch.caller != nullptr) CloseHandle(watch.caller);
      if (watch.probing != nullptr) CloseHandle(watch.probing);
      return static_cast<HANDLE>(nullptr);
    }
    return watch.probing;
  }();
  return probing;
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
  // so the rename is tried again while the file is found free at times.
  // Runs on one result take turns at each attempt, never across the sleep
  // between, so that runs waiting on a holder wait side by side and no
  // run's rename meets another's: the winner closes its handle on the new
  // result before the turn passes. (Under Wine, whose server renames one at
  // a time, 200 runs at once all succeeded with or without the turns,
  // measured.)
  RenameOverResult rename(folder);
  ReplaceLock lock(ReplaceLockName(path, folder));
  const ULONGLONG started = GetTickCount64();
  bool held = false;
  unsigned held_looks = 0;
  ULONGLONG held_since = 0;
  ULONGLONG turns_since = 0;  // time spent waiting for turns since then
  for (unsigned attempt = 0;;) {
    DWORD error = 0;
    RenameOverResult::Outcome outcome;
    ULONGLONG waited_ms;
    {
      const ReplaceLockHeld turn(&lock);
      waited_ms = turn.WaitedMs();
      if (turn.Queued()) {
        if (held) turns_since += waited_ms;
        if (GetTickCount64() - started >= kReplaceRetryMostMs) {
          return "other processes keep it open";
        }
        continue;
      }
      outcome = rename.Attempt(file.Get(), path, held, attempt++, &error);
      if (outcome == RenameOverResult::Outcome::kReplaced) {
        file.Close();
        return std::nullopt;
      }
    }
    // Still marked: on every way out, closing the handle removes the temporary.
    if (outcome == RenameOverResult::Outcome::kFailed) return "cannot rename its temporary over it";
    const ULONGLONG now = GetTickCount64();
    held = outcome == RenameOverResult::Outcome::kHeld;
    if (!held) {
      held_looks = 0;
    } else if (held_looks++ == 0) {
      held_since = now;
      turns_since = 0;
    } else {
      turns_since += waited_ms;
    }
    if (held && held_looks >= kReplaceHeldLooks &&
        now - held_since >= kReplaceHeldMs + turns_since) {
      return "another process holds it open";
    }
    if (now - started >= kReplaceRetryMostMs) return "other processes keep it open";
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
  const HANDLE probing = StartProbeWatch();
  if (probing != nullptr) SetEvent(probing);
  void* const in_write = AddVectoredExceptionHandler(1, OnFaultInWrite);
  std::optional<VersionPair> version = probe(resolved_path);
  if (in_write != nullptr) RemoveVectoredExceptionHandler(in_write);
  if (probing != nullptr) ResetEvent(probing);
  SetUnhandledExceptionFilter(previous);
  g_on_fault = nullptr;
  return version;
}

}  // namespace tamblewick
