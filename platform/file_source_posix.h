// A file opened for reading, as a ByteSource backed by pread: the readers
// in formats/ ask for the few ranges they need.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/byte_source.h"

namespace tamblewick {

class FileSource {
 public:
  // Nothing when `path` cannot be opened or is neither a regular file nor a
  // block device.
  [[nodiscard]] static std::optional<FileSource> Open(const std::string& path);
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&&) = delete;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource();

  // Valid while this object lives.
  const ByteSource& Source() const { return source_; }

 private:
  struct Window {
    std::uint64_t offset;
    // Not zeroed first: pread fills it (clearing it cost more than the read).
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;  // bytes read
    bool complete;     // false: the file ended (or could not be read) inside it
  };

  explicit FileSource(int fd, std::uint64_t size);
  void Bind();
  std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> out);
  std::size_t Pread(std::uint64_t offset, std::span<std::uint8_t> out) const;
  static std::size_t CopyOut(const Window& window, std::size_t at, std::span<std::uint8_t> out);

  int fd_ = -1;
  // The last few small reads, each at least kMinRead bytes long from a
  // multiple of it, and apart from them one longer window of a forward walk:
  // the readers look at a file's start more than once (each container test
  // reads the headers) and walk tables in small steps, between which they
  // look elsewhere (a type library's strings and custom data), at times two
  // walks in turn.
  std::vector<Window> windows_;
  // The windows of the last two forward walks (no bytes: none yet), each
  // buffer reused while its walk fits it; `recent_` is the one read last.
  std::array<Window, 2> streams_{};
  std::array<std::size_t, 2> capacities_{};
  std::size_t recent_ = 0;
  ByteSource source_;
};

}  // namespace tamblewick
