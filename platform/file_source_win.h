// The target opened for reading with the Win32 file functions and held so
// while the platform's own readers read it, as a ByteSource backed by
// ReadFile through a ReadCache: for the few checks the Windows build makes
// on a file's bytes before handing it to the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "formats/byte_source.h"
#include "platform/read_cache.h"

namespace tamblewick {

// What the hold does when another program has the file open for writing.
enum class OthersWriting {
  kRefuse,  // nothing is opened
  kShare,   // it is opened sharing writing, so its bytes may change
};

class Win32FileSource {
 public:
  // Opens `path` sharing reading only, so that while this object lives no
  // one can write, replace, rename or delete the file (a rename over it is
  // refused too). Nothing when it cannot be opened so (see `others`) or is
  // not a disk file: a FIFO, pipe or character device has no fixed bytes.
  [[nodiscard]] static std::optional<Win32FileSource> Open(const std::string& path,
                                                           OthersWriting others);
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
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;

  void* handle_;  // a HANDLE; kept out of this header with <windows.h>
  ReadCache cache_;
  ByteSource source_;
};

}  // namespace tamblewick
