#include "platform/file_source_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tamblewick {

std::optional<FileSource> FileSource::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

FileSource::FileSource(int fd, std::uint64_t size) : fd_(fd) {
  source_.size = size;
  Bind();
}

FileSource::FileSource(FileSource&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
  source_.size = other.source_.size;
  Bind();
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSource::Bind() {
  const int fd = fd_;
  source_.read = [fd](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
}

}  // namespace tamblewick
