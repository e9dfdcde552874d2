// Files packed for the platform's LZ expansion functions (LZOpenFile,
// LZSeek, LZRead): a 14-byte "SZDD" header, then LZSS data. The type library
// loader opens 16-bit modules through these functions, so a packed NE module
// is read expanded.
//
// The rules follow Wine's lzexpand, measured under Wine 8 with the fixtures
// in tests/fixtures/type_library:
// - only magic "SZDD\x88\xF0\x27\x33" with method 'A' is expanded; any other
//   file (a wrong method, fewer than 14 bytes) is read as it is;
// - the declared expanded length bounds only seeks: a seek past it fails and
//   leaves the position where it was, while reads go on to the end of the
//   packed data, whatever length was declared.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/byte_source.h"
#include "formats/byte_view.h"

namespace tamblewick {

inline constexpr std::uint64_t kSzddHeaderSize = 14;

// The expanded length a packed file declares, from its first
// kSzddHeaderSize bytes; nothing for a file the LZ functions read as it is.
[[nodiscard]] std::optional<std::uint32_t> SzddDeclaredLength(ByteView start);

// The expanded bytes of a packed file (whose header SzddDeclaredLength
// accepts), decoded on demand by a few decoders kept going: a read goes on
// from the one nearest before it (or whose window still holds it), else from
// the nearest kept state at or before its offset, so memory stays a few
// dozen window copies whatever the size. `size` is only an upper bound (16 expanded bytes per
// packed byte); a read comes back short where the packed data ends. `packed` must outlive the
// source.
[[nodiscard]] ByteSource SzddExpanded(const ByteSource& packed);

// The expanded bytes [offset, offset + limit) as a source of their own,
// sized to what a read of `limit` bytes there gets, decoded once: the
// first kSzddHeldCopy bytes are held, so reads anywhere in them decode
// nothing more; reads past them decode again from a kept state. `expanded`
// (from SzddExpanded) is kept by the source.
inline constexpr std::uint64_t kSzddHeldCopy = 256 * 1024;
[[nodiscard]] ByteSource SzddCopy(const ByteSource& expanded, std::uint64_t offset,
                                  std::uint64_t limit);

}  // namespace tamblewick
