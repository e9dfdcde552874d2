// The platform seam on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/path_posix.h"
#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace tamblewick {

const PathStyle kPathStyle = PathStyle::kPosix;

namespace {

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// `fd` closed on every path out of the scope that opened it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  int Get() const { return fd_; }
  // The descriptor, no longer closed here.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The disposition of `signal` set to "ignore" for the scope, then restored.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = sigaction(signal_, &ignore, &previous_) == 0;
  }
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;
  ~IgnoredSignal() {
    if (restore_) sigaction(signal_, &previous_, nullptr);
  }

 private:
  int signal_;
  struct sigaction previous_ {};
  bool restore_ = false;
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when no process has the id in the temporary's name `entry`. Another
// process may have taken the id since, which only leaves the temporary for
// the longer age.
bool ProcessIsGone(std::string_view entry, std::size_t file_name_size) {
  const std::optional<std::uint32_t> process = ProcessOfTemporary(entry, file_name_size);
  if (!process || *process > static_cast<std::uint32_t>(INT_MAX)) return true;
  return *process != 0 && kill(static_cast<pid_t>(*process), 0) != 0 && errno == ESRCH;
}

// Who the sweep runs as, read once for all the entries it judges.
struct Reader {
  uid_t user = geteuid();
  gid_t group = getegid();
};

// True when the mode bits let `reader` read the file; root too needs a read
// bit, as every temporary of ours has one unless the umask took it.
bool MayRead(const struct stat& status, const Reader& reader) {
  if (reader.user == 0) return (status.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) != 0;
  if (status.st_uid == reader.user) return (status.st_mode & S_IRUSR) != 0;
  if (status.st_gid == reader.group) return (status.st_mode & S_IRGRP) != 0;
  return (status.st_mode & S_IROTH) != 0;
}

// What one fstatat shows of the entry `name`: a plain file with no other
// name, of a size we write, readable, and old (or younger, with its process
// gone). Only such an entry is worth an open.
bool LooksLikeStaleTemporary(const struct stat& status, const char* name,
                             std::size_t file_name_size, time_t now, const Reader& reader) {
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < 0 ||
      !CouldBeOurTemporarySize(static_cast<std::uint64_t>(status.st_size)) ||
      !MayRead(status, reader)) {
    return false;
  }
  const time_t age = now - status.st_mtime;
  return age > kStaleTemporarySeconds ||
         (age > kOrphanedTemporarySeconds && ProcessIsGone(name, file_name_size));
}

// Removes the entry `name` of `directory`, which `listed` showed to look
// like a stale temporary, if it still is that file, by the descriptor it is
// read through, and holds nothing or one whole answer. unlinkat removes the
// name itself and never follows a link; the name is checked to still be the
// file that was read just before.
void RemoveIfStaleTemporary(int directory, const char* name, const struct stat& listed) {
  FileDescriptor file(
      openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) return;
  struct stat status;
  if (fstat(file.Get(), &status) != 0 || status.st_dev != listed.st_dev ||
      status.st_ino != listed.st_ino || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_size != listed.st_size || status.st_mtime != listed.st_mtime) {
    return;
  }
  char bytes[kLongestResultText + 1];
  ssize_t n;
  do {
    n = pread(file.Get(), bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || n != status.st_size ||
      !CouldBeOurTemporary(std::string_view(bytes, static_cast<std::size_t>(n)))) {
    return;
  }
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == status.st_dev && named.st_ino == status.st_ino) {
    unlinkat(directory, name, 0);
  }
}

// Temporaries of earlier runs that were killed before they could remove
// their own; the age keeps a run still writing its own safe. The whole
// listing is read: only names of the temporary's form get an fstatat, and
// only those it shows stale an open, at most kSweepOpensPerRun, so nothing
// else in the folder can keep the sweep from its leftovers.
void RemoveStaleTemporaries(int folder, const std::string& name) {
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* directory = fdopendir(listing);
  if (directory == nullptr) {
    close(listing);
    return;
  }
  const time_t now = time(nullptr);
  const Reader reader;
  unsigned opens = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!IsTemporaryNameOf(entry->d_name, name, false)) continue;
    struct stat status;
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !LooksLikeStaleTemporary(status, entry->d_name, name.size(), now, reader)) {
      continue;
    }
    if (++opens > kSweepOpensPerRun) break;
    RemoveIfStaleTemporary(folder, entry->d_name, status);
  }
  closedir(directory);
}

// Every signal that can be blocked is held back for the scope, so that an
// interrupt or a termination request waits until the scope is left.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    restore_ = sigprocmask(SIG_BLOCK, &all, &previous_) == 0;
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  ~BlockedSignals() {
    if (restore_) sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_{};
  bool restore_ = false;
};

// The reason for the failure in errno, as the C library words it.
std::string LastError() { return std::strerror(errno); }

enum class Replaced { kDone, kFailed, kRefused };

// Linux: the bytes go to an unnamed file in the folder, which gets a name
// only once complete and is then renamed over `name`; a run killed before
// the link leaves nothing (one killed between link and rename leaves a
// named temporary, which a later run removes once it is stale). kRefused
// where the folder's file system (or the kernel) has no unnamed files, or
// /proc is missing; kFailed with `failure` set otherwise.
Replaced ReplaceThroughAnonymousFile(int folder, const std::string& name,
                                     std::string_view bytes, std::string& failure) {
#if defined(O_TMPFILE)
  FileDescriptor file(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.Get() < 0) return Replaced::kRefused;
  if (!WriteAll(file.Get(), bytes)) {
    failure = LastError();
    return Replaced::kFailed;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(file.Get());
  const std::uint64_t process = static_cast<std::uint64_t>(getpid());
  // While the file has a name, a signal that would end the run waits: only
  // SIGKILL can leave the named temporary behind.
  const BlockedSignals named_moment;
  for (unsigned attempt = 0; attempt < kTemporaryNamesPerRun; ++attempt) {
    const std::string temporary = TemporaryNameFor(name, process, attempt);
    if (linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return Replaced::kRefused;
    }
    // Closed only after the rename, which keeps the named moment short; the
    // bytes are written by then, and a local file system that takes
    // unnamed files reports nothing at close.
    if (renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) return Replaced::kDone;
    failure = LastError();
    unlinkat(folder, temporary.c_str(), 0);
    return Replaced::kFailed;
  }
  failure = "no temporary name is left";
  return Replaced::kFailed;
#else
  (void)folder;
  (void)name;
  (void)bytes;
  (void)failure;
  return Replaced::kRefused;
#endif
}

// Elsewhere: a named temporary, created new, renamed over `name` once
// complete and removed on any failure.
std::optional<std::string> ReplaceThroughNamedFile(int folder, const std::string& name,
                                                   std::string_view bytes) {
  const std::uint64_t process = static_cast<std::uint64_t>(getpid());
  std::string temporary;
  int fd = -1;
  for (unsigned attempt = 0; attempt < kTemporaryNamesPerRun && fd < 0; ++attempt) {
    temporary = TemporaryNameFor(name, process, attempt);
    // 0666 less the umask, as a plain create gives.
    fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return LastError();
  }
  if (fd < 0) return "no temporary name is left";
  FileDescriptor file(fd);
  std::optional<std::string> failure;
  if (!WriteAll(file.Get(), bytes) || !file.Close() ||
      renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    failure = LastError();
    unlinkat(folder, temporary.c_str(), 0);
  }
  return failure;
}

// The executable's path as ExecutablePath last read it: the result file's
// folder is checked against the executable itself when it is that path's.
std::string executable_read;

#if defined(O_PATH)
constexpr int kFolderOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderOnly = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// How often the executable's folder is opened again when what was opened
// does not hold the executable: each time its path moved between the read
// and the open.
constexpr unsigned kFolderOpenAttempts = 16;

// The folder of `path`, opened once for every later step. Where that is the
// executable's folder, the folder opened must hold this very executable (by
// device and inode): one re-pointed since the path was read is not taken,
// and the executable's path is read again. -1 with errno set by the last
// attempt: ESTALE where the folder opened held another file.
int OpenFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int first = OpenPath(folder, kFolderOnly);
#if defined(__linux__)
  // Opened, not stat'ed: a tool that runs the program under it (valgrind)
  // hands over the program's own file for the open alone.
  struct stat self;
  const FileDescriptor image(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (executable_read.empty() || FolderOf(executable_read) != folder || image.Get() < 0 ||
      fstat(image.Get(), &self) != 0) {
    return first;
  }
  FileDescriptor opened(first);
  std::string executable = executable_read;
  for (unsigned attempt = 1;; ++attempt) {
    // A name the system marks deleted (the executable replaced while it
    // runs) has no entry to check: its folder is taken as named.
    constexpr std::string_view kDeleted = " (deleted)";
    const bool deleted = executable.size() > kDeleted.size() &&
                         executable.compare(executable.size() - kDeleted.size(),
                                            kDeleted.size(), kDeleted) == 0;
    if (opened.Get() >= 0) {
      struct stat entry;
      if (deleted) return opened.Release();
      if (fstatat(opened.Get(), NameOf(executable).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (entry.st_dev == self.st_dev && entry.st_ino == self.st_ino) return opened.Release();
        errno = ESTALE;
      }
    }
    if (attempt == kFolderOpenAttempts) return -1;
    const std::optional<std::string> again = ExecutablePath();
    if (!again) return -1;
    executable = *again;
    opened.Reset(OpenPath(FolderOf(executable), kFolderOnly));
  }
#else
  return first;
#endif
}

}  // namespace

std::optional<std::string> CurrentDirectory() { return HoldCurrentDirectory(); }

bool AnyEntryMatches(const std::string& pattern) {
  // Opened where it can be, and held for the probe to read; a file that
  // exists but cannot be opened is still found. A name the open found
  // missing is not looked up again: it may have appeared since, and be gone
  // once more by the time the probe would open it.
  if (HoldTarget(pattern)) return true;
  struct stat status;
  if (errno != ENOENT && errno != ENOTDIR && StatPath(pattern, status) == 0) return true;
  const std::size_t slash = pattern.rfind('/');
  const std::string_view name =
      std::string_view(pattern).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!HasWildcard(name)) return false;
  const int listing = OpenPath(FolderOf(pattern), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* directory = fdopendir(listing);
  if (directory == nullptr) {
    close(listing);
    return false;
  }
  const std::string wanted(name);
  bool found = false;
  while (const dirent* entry = readdir(directory)) {
    if (fnmatch(wanted.c_str(), entry->d_name, 0) == 0) {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}

std::optional<std::string> ExecutablePath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  return std::string(buffer.data());
#else
  // The platform's own record of the executable, not the name the caller typed.
  // Read into the string itself, then cut to the length: one allocation.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      executable_read = buffer;
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
#endif
}

std::optional<std::string> ReplaceFileContents(const std::string& path,
                                               std::string_view bytes) {
  // Every step from here on is taken in the folder opened now, whatever its
  // path comes to name meanwhile.
  const FileDescriptor folder(OpenFolderOf(path));
  if (folder.Get() < 0) {
    return errno == ESTALE ? "the executable's folder kept moving while it was opened"
                           : LastError();
  }
  const std::string name = NameOf(path);
  // A file we may not write stays as it is: rename alone would not honour
  // that. O_NONBLOCK: a FIFO in the file's place must not make the run wait.
  // Kept open until the replace is done: the earlier file's last name goes
  // in the rename, and freeing its blocks there (with the discard of an
  // ext4 mounted so) made the rename ten times slower, measured: 300 us of
  // the moment in which a killed run leaves its temporary named.
  const FileDescriptor existing(
      openat(folder.Get(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (existing.Get() < 0 && errno != ENOENT) return LastError();
  // Root opens even a file with no write permission, so such a file counts
  // as read-only for every user, as the Windows build's read-only attribute
  // does; judged by the descriptor, so the name cannot change in between.
  struct stat status;
  if (existing.Get() >= 0 && fstat(existing.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
      (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return std::strerror(EACCES);
  }
  // Under a file-size limit the write would end the run by SIGXFSZ and leave
  // the temporary behind; ignored, the write fails with EFBIG instead.
  const IgnoredSignal file_size_limit(SIGXFSZ);
  RemoveStaleTemporaries(folder.Get(), name);
  std::string failure;
  switch (ReplaceThroughAnonymousFile(folder.Get(), name, bytes, failure)) {
    case Replaced::kDone:
      return std::nullopt;
    case Replaced::kFailed:
      return failure;
    case Replaced::kRefused:
      break;
  }
  return ReplaceThroughNamedFile(folder.Get(), name, bytes);
}

void ReportNotWritten(const std::string& line) {
  // Standard error may be a file under the same file-size limit, or a pipe
  // whose reader has gone: the run still ends with its own status.
  const IgnoredSignal file_size_limit(SIGXFSZ);
  const IgnoredSignal broken_pipe(SIGPIPE);
  WriteAll(STDERR_FILENO, line + "\n");
}

std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            bool (*)()) {
  // The POSIX readers are checked code of our own; there is no platform code
  // under them to fault.
  return probe(resolved_path);
}

}  // namespace tamblewick
