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
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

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

// Temporaries of earlier runs that were killed before they could remove
// their own; the age keeps a run still writing its own safe.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(directory)) {
    if (!IsTemporaryNameOf(entry->d_name, name, false)) continue;
    struct stat status;
    if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && now - status.st_mtime > kStaleTemporarySeconds) {
      unlinkat(dirfd(directory), entry->d_name, 0);
    }
  }
  closedir(directory);
}

enum class Replaced { kDone, kFailed, kRefused };

// Linux: the bytes go to an unnamed file in the folder, which gets a name
// only once complete and is then renamed over `path`; a run killed before
// the link leaves nothing (one killed between link and rename leaves a
// named temporary, which a later run removes once it is stale). kRefused
// where the folder's file system (or the kernel) has no unnamed files, or
// /proc is missing.
Replaced ReplaceThroughAnonymousFile(const std::string& path, std::string_view bytes) {
#if defined(O_TMPFILE)
  FileDescriptor file(open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.Get() < 0) return Replaced::kRefused;
  if (!WriteAll(file.Get(), bytes)) return Replaced::kFailed;
  const std::string self = "/proc/self/fd/" + std::to_string(file.Get());
  const std::uint64_t process = static_cast<std::uint64_t>(getpid());
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    const std::string temporary = TemporaryNameFor(path, process, attempt);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return Replaced::kRefused;
    }
    if (!file.Close() || rename(temporary.c_str(), path.c_str()) != 0) {
      unlink(temporary.c_str());
    }
    return Replaced::kDone;
  }
  return Replaced::kFailed;
#else
  (void)path;
  (void)bytes;
  return Replaced::kRefused;
#endif
}

// Elsewhere: a named temporary, created new, renamed over `path` once
// complete and removed on any failure.
void ReplaceThroughNamedFile(const std::string& path, std::string_view bytes) {
  const std::uint64_t process = static_cast<std::uint64_t>(getpid());
  std::string temporary;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = TemporaryNameFor(path, process, attempt);
    // 0666 less the umask, as a plain create gives.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  FileDescriptor file(fd);
  const bool written = WriteAll(file.Get(), bytes);
  if (!file.Close() || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
  }
}

}  // namespace

std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

bool AnyEntryMatches(const std::string& pattern) {
  struct stat status;
  if (stat(pattern.c_str(), &status) == 0) return true;
  const std::size_t slash = pattern.rfind('/');
  const std::string_view name =
      std::string_view(pattern).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!HasWildcard(name)) return false;
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : pattern.substr(0, slash);
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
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
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
#endif
}

void ReplaceFileContents(const std::string& path, std::string_view bytes) {
  // A file we may not write stays as it is: rename alone would not honour that.
  // O_NONBLOCK: a FIFO in the file's place must not make the run wait.
  {
    FileDescriptor existing(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (existing.Get() < 0 && errno != ENOENT) return;
  }
  // Under a file-size limit the write would end the run by SIGXFSZ and leave
  // the temporary behind; ignored, the write fails with EFBIG instead.
  const IgnoredSignal file_size_limit(SIGXFSZ);
  RemoveStaleTemporaries(path);
  switch (ReplaceThroughAnonymousFile(path, bytes)) {
    case Replaced::kDone:
    case Replaced::kFailed:
      return;
    case Replaced::kRefused:
      break;
  }
  ReplaceThroughNamedFile(path, bytes);
}

std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            void (*)()) {
  // The POSIX readers are checked code of our own; there is no platform code
  // under them to fault.
  return probe(resolved_path);
}

}  // namespace tamblewick
