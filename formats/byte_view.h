// The one checked byte reader. Every format reader takes a ByteView and reads
// through it, so no offset that comes from a file is ever used unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tamblewick {

class ByteView {
 public:
  ByteView() = default;
  explicit ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Size() const { return bytes_.size(); }

  // Little-endian value at `offset`; nothing if any of its bytes lies outside.
  [[nodiscard]] std::optional<std::uint8_t> U8(std::size_t offset) const {
    if (!Fits(offset, 1)) return std::nullopt;
    return bytes_[offset];
  }
  [[nodiscard]] std::optional<std::uint16_t> U16(std::size_t offset) const {
    if (!Fits(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  [[nodiscard]] std::optional<std::uint32_t> U32(std::size_t offset) const {
    if (!Fits(offset, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes_[offset]) |
           static_cast<std::uint32_t>(bytes_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes_[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes_[offset + 3]) << 24;
  }
  // The `length` bytes at `offset` as a narrower view; nothing if they do not fit.
  [[nodiscard]] std::optional<ByteView> Sub(std::size_t offset, std::size_t length) const {
    if (!Fits(offset, length)) return std::nullopt;
    return ByteView(bytes_.subspan(offset, length));
  }

 private:
  bool Fits(std::size_t offset, std::size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;  // cannot wrap
  }
  std::span<const std::uint8_t> bytes_;
};

// Checked arithmetic for values taken from files: nothing where the exact
// result would not fit, so no sum or alignment ever wraps silently.
[[nodiscard]] inline std::optional<std::uint64_t> CheckedAdd(std::uint64_t a, std::uint64_t b) {
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}
[[nodiscard]] inline std::optional<std::uint64_t> AlignUp(std::uint64_t value,
                                                          std::uint64_t alignment) {
  auto sum = CheckedAdd(value, alignment - 1);
  if (!sum) return std::nullopt;
  return *sum & ~(alignment - 1);
}

}  // namespace tamblewick
