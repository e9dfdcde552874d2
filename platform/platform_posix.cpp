// The platform seam on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/platform.h"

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
  // Same folder, so the rename cannot cross file systems; the process id keeps
  // two runs at once apart. 0666 less the umask, as a plain create gives.
  const std::string base = path + "." + std::to_string(getpid());
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = base + "." + std::to_string(attempt) + ".tmp";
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

std::optional<VersionPair> CallProbeGuarded(VersionProbe probe,
                                            const std::string& resolved_path,
                                            void (*)()) {
  // The POSIX readers are checked code of our own; there is no platform code
  // under them to fault.
  return probe(resolved_path);
}

}  // namespace tamblewick
