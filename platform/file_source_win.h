// A file opened for reading with the Win32 file functions, as a ByteSource
// backed by ReadFile: for the few checks the Windows build makes on a file's
// bytes before handing it to the platform's own readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "formats/byte_source.h"

namespace tamblewick {

class Win32FileSource {
 public:
  // Nothing when `path` cannot be opened for reading or is not a disk file.
  [[nodiscard]] static std::optional<Win32FileSource> Open(const std::string& path);
  Win32FileSource(Win32FileSource&& other) noexcept;
  Win32FileSource& operator=(Win32FileSource&&) = delete;
  Win32FileSource(const Win32FileSource&) = delete;
  Win32FileSource& operator=(const Win32FileSource&) = delete;
  ~Win32FileSource();

  // Valid while this object lives.
  const ByteSource& Source() const { return source_; }

 private:
  Win32FileSource(void* handle, std::uint64_t size);
  void Bind();
  std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> out) const;

  void* handle_;  // a HANDLE; kept out of this header with <windows.h>
  ByteSource source_;
};

}  // namespace tamblewick
