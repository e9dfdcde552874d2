// A file opened for reading, as a ByteSource backed by pread through a
// ReadCache: the readers in formats/ ask for the few ranges they need.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "formats/byte_source.h"
#include "platform/read_cache.h"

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
  explicit FileSource(int fd, std::uint64_t size);
  void Bind();
  std::size_t Pread(std::uint64_t offset, std::span<std::uint8_t> out) const;

  int fd_ = -1;
  ReadCache cache_;
  ByteSource source_;
};

}  // namespace tamblewick
