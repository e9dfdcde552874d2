// Random access to a file's bytes without holding the file: the readers in
// formats/ ask for the few ranges they need, so a large file costs only the
// headers, the path through its resource directory and the block itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "formats/byte_view.h"

namespace tamblewick {

struct ByteSource {
  // Size of the file in bytes.
  std::uint64_t size = 0;
  // Fills `out` from `offset` and returns how many bytes it read; fewer than
  // asked means the file ended (or could not be read) there.
  std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)> read;

  // Fills `out` from `offset`, cut short at the end of the file; how many
  // bytes it read.
  std::size_t ReadInto(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size) return 0;
    if (out.size() > size - offset) out = out.first(static_cast<std::size_t>(size - offset));
    return read ? read(offset, out) : 0;
  }
  // The bytes at [offset, offset + length), cut short at the end of the file.
  std::vector<std::uint8_t> ReadAt(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes;
    if (offset >= size) return bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset)));
    bytes.resize(ReadInto(offset, bytes));
    return bytes;
  }
};

// The checked reader over a source: View(at, n) is the `n` bytes at `at`,
// nothing if any of them lies past what the source holds. Reads go through
// one window of the source, so nearby fields cost one read; a view is good
// until the next call.
class ByteReader {
 public:
  // Each window starts at a multiple of `align` (a power of two) and holds
  // at least `window` bytes where the source has them.
  ByteReader(const ByteSource& source, std::uint64_t align, std::size_t window)
      : source_(source), align_(align), window_(window) {}
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  std::uint64_t Size() const { return source_.size; }

  [[nodiscard]] std::optional<ByteView> View(std::uint64_t at, std::size_t n) {
    // Most reads fall inside the window: kept short so that it inlines.
    if (at >= base_ && at - base_ <= held_ && n <= held_ - (at - base_)) {
      return ByteView(std::span<const std::uint8_t>(bytes_.get() + (at - base_), n));
    }
    return Refill(at, n);
  }
  [[nodiscard]] std::optional<std::uint16_t> U16(std::uint64_t at) {
    const std::optional<ByteView> bytes = View(at, 2);
    if (!bytes) return std::nullopt;
    return bytes->U16(0);
  }
  [[nodiscard]] std::optional<std::uint32_t> U32(std::uint64_t at) {
    const std::optional<ByteView> bytes = View(at, 4);
    if (!bytes) return std::nullopt;
    return bytes->U32(0);
  }

 private:
  [[gnu::noinline]] std::optional<ByteView> Refill(std::uint64_t at, std::size_t n) {
    if (at > source_.size || n > source_.size - at) return std::nullopt;
    base_ = at & ~(align_ - 1);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(window_, at + n - base_), source_.size - base_));
    if (want > capacity_) {
      bytes_.reset();
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
      capacity_ = want;
    }
    held_ = source_.ReadInto(base_, std::span(bytes_.get(), want));
    // A source that gives fewer bytes than it holds has only those.
    const auto lead = static_cast<std::size_t>(at - base_);  // less than align_
    return ByteView(std::span<const std::uint8_t>(bytes_.get(), held_)).Sub(lead, n);
  }

  const ByteSource& source_;
  const std::uint64_t align_;
  const std::size_t window_;
  std::unique_ptr<std::uint8_t[]> bytes_;  // not cleared first: the read fills them
  std::size_t capacity_ = 0;
  std::uint64_t base_ = 0;
  std::size_t held_ = 0;  // bytes of the window read from base_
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
