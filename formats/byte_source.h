// Random access to a file's bytes without holding the file: the readers in
// formats/ ask for the few ranges they need, so a large file costs only the
// headers, the path through its resource directory and the block itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tamblewick {

struct ByteSource {
  // Size of the file in bytes.
  std::uint64_t size = 0;
  // Fills `out` from `offset` and returns how many bytes it read; fewer than
  // asked means the file ended (or could not be read) there.
  std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)> read;

  // The bytes at [offset, offset + length), cut short at the end of the file.
  std::vector<std::uint8_t> ReadAt(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes;
    if (offset >= size) return bytes;
    if (length > size - offset) length = static_cast<std::size_t>(size - offset);
    bytes.resize(length);
    bytes.resize(read ? read(offset, bytes) : 0);
    return bytes;
  }
};

// A source over bytes held in memory (tests, the fuzz target).
inline ByteSource MemorySource(std::span<const std::uint8_t> bytes) {
  ByteSource source;
  source.size = bytes.size();
  source.read = [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    if (offset < bytes.size()) {
      n = out.size();
      if (n > bytes.size() - offset) n = bytes.size() - static_cast<std::size_t>(offset);
      for (std::size_t i = 0; i < n; ++i) out[i] = bytes[static_cast<std::size_t>(offset) + i];
    }
    return n;
  };
  return source;
}

}  // namespace tamblewick
