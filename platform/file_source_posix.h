// A file opened for reading, as a ByteSource backed by pread: the readers
// in formats/ ask for the few ranges they need.
#pragma once

#include <optional>
#include <string>

#include "formats/byte_source.h"

namespace tamblewick {

class FileSource {
 public:
  // Nothing when `path` cannot be opened or is not a regular file.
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
  int fd_ = -1;
  ByteSource source_;
};

}  // namespace tamblewick
