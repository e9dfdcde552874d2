#include "platform/file_source_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_posix.h"

namespace tamblewick {

std::optional<FileSource> FileSource::Open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // The type is then taken from the open descriptor, not from the path, so
  // nothing can be swapped in between. OpenPath takes a path of any length.
  // The descriptor the existence check opened, where it opened this path.
  int fd = TakeHeldTarget(path);
  if (fd < 0) fd = OpenPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Regular files, and block devices (a disk image's bytes, fixed in size);
  // FIFOs, sockets and character devices have no fixed bytes to read and
  // may never end or wait forever.
  struct stat st {};
  off_t size = -1;
  if (::fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) size = st.st_size;
    if (S_ISBLK(st.st_mode)) size = ::lseek(fd, 0, SEEK_END);
  }
  if (size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileSource(fd, static_cast<std::uint64_t>(size));
}

FileSource::FileSource(int fd, std::uint64_t size) : fd_(fd) {
  source_.size = size;
  Bind();
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(other.fd_), cache_(std::move(other.cache_)) {
  other.fd_ = -1;
  source_.size = other.source_.size;
  Bind();
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSource::Bind() {
  cache_.Bind([this](std::uint64_t offset, std::span<std::uint8_t> out) {
    return Pread(offset, out);
  });
  source_.read = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
    return cache_.Read(offset, out);
  };
}

std::size_t FileSource::Pread(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace tamblewick
