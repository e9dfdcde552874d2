// The DOS header PE and NE modules both start with (IMAGE_DOS_HEADER):
// "MZ", and at e_lfanew where the new header starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "formats/byte_view.h"

namespace tamblewick {

inline constexpr std::size_t kDosHeaderSize = 64;
inline constexpr std::size_t kNewHeaderOffset = 0x3C;  // e_lfanew
inline constexpr std::uint16_t kMzMagic = 0x5A4D;      // "MZ"

// Whether `start` begins with "MZ".
inline bool StartsWithMz(ByteView start) { return start.U16(0) == kMzMagic; }

// e_lfanew, a signed LONG, from a whole DOS header that starts with "MZ";
// nothing otherwise.
inline std::optional<std::int32_t> MzNewHeader(ByteView dos) {
  if (dos.Size() < kDosHeaderSize || !StartsWithMz(dos)) return std::nullopt;
  return static_cast<std::int32_t>(*dos.U32(kNewHeaderOffset));
}

}  // namespace tamblewick
