#include "platform/path_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace tamblewick {
namespace {

#if defined(O_PATH)
constexpr int kFolderOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderOnly = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The current directory as HoldCurrentDirectory left it: open for the run.
struct HeldDirectory {
  int fd = -1;
  std::string path;
};
HeldDirectory held;

// The target HoldTarget opened, until the probe takes it.
struct HeldTarget {
  int fd = -1;
  std::string path;
};
HeldTarget target;

// A descriptor that `fd` owns unless it is AT_FDCWD or the held directory.
class Base {
 public:
  explicit Base(int fd) : fd_(fd) {}
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  ~Base() { Release(); }
  int Get() const { return fd_; }
  void Reset(int fd) {
    Release();
    fd_ = fd;
  }

 private:
  void Release() {
    if (fd_ >= 0 && fd_ != held.fd) close(fd_);
  }
  int fd_;
};

// Where a lookup of `path` starts (the held current directory for a path
// beneath it), with the rest of `path` below it, shorter than PATH_MAX.
// -1 with errno set where a folder on the way cannot be opened.
int Walk(const std::string& path, std::string_view& rest, Base& base) {
  rest = path;
  const std::string_view prefix = held.path;
  if (held.fd >= 0 && !prefix.empty() && rest.substr(0, prefix.size()) == prefix) {
    if (prefix.back() == '/') {
      rest.remove_prefix(prefix.size());
      base.Reset(held.fd);
    } else if (rest.size() > prefix.size() && rest[prefix.size()] == '/') {
      rest.remove_prefix(prefix.size() + 1);
      base.Reset(held.fd);
    }
    if (base.Get() == held.fd && rest.empty()) rest = ".";
  }
  while (rest.size() >= PATH_MAX) {
    const std::size_t cut = rest.substr(0, PATH_MAX).rfind('/');
    if (cut == std::string_view::npos) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // "/" alone where the path begins at the root.
    const std::string piece(rest.substr(0, cut == 0 ? 1 : cut));
    const int next = openat(base.Get(), piece.c_str(), kFolderOnly);
    if (next < 0) return -1;
    base.Reset(next);
    rest.remove_prefix(cut + 1);
  }
  if (rest.empty()) rest = ".";
  return 0;
}

}  // namespace

std::optional<std::string> HoldCurrentDirectory() {
  if (held.fd < 0) held.fd = open(".", kFolderOnly);
  // Read into the string itself, then cut at the terminator: one allocation.
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  if (held.fd >= 0) held.path = buffer;
  return buffer;
}

int OpenPath(const std::string& path, int flags) {
  Base base(AT_FDCWD);
  std::string_view rest;
  if (Walk(path, rest, base) != 0) return -1;
  return openat(base.Get(), std::string(rest).c_str(), flags);
}

int StatPath(const std::string& path, struct stat& status) {
  Base base(AT_FDCWD);
  std::string_view rest;
  if (Walk(path, rest, base) != 0) return -1;
  return fstatat(base.Get(), std::string(rest).c_str(), &status, 0);
}

bool HoldTarget(const std::string& path) {
  const int fd = OpenPath(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (target.fd >= 0) close(target.fd);
  target.fd = fd;
  target.path = path;
  return true;
}

int TakeHeldTarget(const std::string& path) {
  if (target.fd < 0 || target.path != path) return -1;
  const int fd = target.fd;
  target.fd = -1;
  return fd;
}

}  // namespace tamblewick
