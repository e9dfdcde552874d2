#include "formats/version_info.h"

#include <algorithm>
#include <array>

#include "formats/byte_view.h"
#include "formats/ne_image.h"
#include "formats/pe_image.h"
#include "formats/process_limits.h"

namespace tamblewick {
namespace {

// VS_VERSIONINFO: WORD wLength, WORD wValueLength, then either (16-bit) an
// ANSI key at 4, or (32-bit) WORD wType and a UTF-16 key at 6; the value
// starts at the next 4-byte boundary from the block start.
constexpr std::uint32_t kLengthOffset = 0;
constexpr std::uint32_t kValueLengthOffset = 2;
constexpr std::uint32_t kTypeOffset = 4;
constexpr std::uint32_t kKey16Offset = 4;
constexpr std::uint32_t kKey32Offset = 6;
// VS_FIXEDFILEINFO: dwFileVersionMS at +8, dwFileVersionLS at +12.
constexpr std::uint32_t kFileVersionMs = 8;
constexpr std::uint32_t kFileVersionLs = 12;
constexpr std::uint32_t kFixedPrefix = 16;
constexpr std::array<std::uint8_t, 4> kTail = {'F', 'E', '2', 'X'};
constexpr std::uint32_t kChunk = 0x1000;
constexpr std::uint16_t kVersionTypeNe = 0x8010;
constexpr std::uint16_t kVersionNameNe = 0x8001;
constexpr std::uint32_t kNeFixedInfoSize = 52;  // sizeof(VS_FIXEDFILEINFO)

std::uint32_t Align4(std::uint32_t v) { return (v + 3) & ~3u; }

// The platform seeks with a signed 32-bit distance.
constexpr std::uint64_t kSeekLimit = 0x80000000;

// Where the file stands after the version functions have read an NE
// module's resource table: e_lfanew + ne_restab (the table was read whole).
std::uint64_t NeResourceTableEnd(const ByteSource& file) {
  const std::vector<std::uint8_t> dos = file.ReadAt(0x3C, 4);
  const auto lfanew = ByteView(dos).U32(0);
  if (!lfanew) return 0;
  const std::vector<std::uint8_t> restab = file.ReadAt(std::uint64_t{*lfanew} + 0x26, 2);
  return std::uint64_t{*lfanew} + ByteView(restab).U16(0).value_or(0);
}

// The probe's buffer as a source: the copied bytes, zeros after them.
ByteSource BufferBytes(const VersionBuffer& b) {
  ByteSource bytes;
  bytes.size = b.size;
  bytes.read = [&b](std::uint64_t at, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    if (at < b.copied && b.read) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), b.copied - at));
      const std::vector<std::uint8_t> copied = b.read(static_cast<std::uint32_t>(at), n);
      got = std::min(copied.size(), n);
      std::copy_n(copied.begin(), got, out.begin());
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), std::uint8_t{0});
    return out.size();
  };
  return bytes;
}

// The probe's buffer, read in chunks, with the "FE2X" tail written over
// its bytes once it is set.
class Buffer {
 public:
  explicit Buffer(const VersionBuffer& b)
      : bytes_(BufferBytes(b)), reads_(bytes_, kChunk, kChunk) {}

  std::optional<std::uint8_t> U8(std::uint32_t at) {
    const std::optional<ByteView> bytes = View(at, 1);
    if (!bytes) return std::nullopt;
    return bytes->U8(0);
  }
  std::optional<std::uint16_t> U16(std::uint32_t at) {
    const std::optional<ByteView> bytes = View(at, 2);
    if (!bytes) return std::nullopt;
    return bytes->U16(0);
  }
  std::optional<std::uint32_t> U32(std::uint32_t at) {
    const std::optional<ByteView> bytes = View(at, 4);
    if (!bytes) return std::nullopt;
    return bytes->U32(0);
  }
  void SetTail(std::uint32_t at) { tail_at_ = at; }

 private:
  // The `n` bytes at `at` as the buffer holds them, the tail over them.
  std::optional<ByteView> View(std::uint32_t at, std::size_t n) {
    const std::optional<ByteView> bytes = reads_.View(at, n);
    if (!bytes || !tail_at_ || std::uint64_t{at} + n <= *tail_at_ ||
        at >= std::uint64_t{*tail_at_} + kTail.size()) {
      return bytes;
    }
    return WithTail(*bytes, at);
  }
  // Apart from View, which the key scan calls for every byte, so that it
  // stays small enough to be inlined.
  [[gnu::noinline]] ByteView WithTail(ByteView bytes, std::uint32_t at) {
    for (std::size_t i = 0; i < bytes.Size(); ++i) {
      const std::uint64_t in_tail = std::uint64_t{at} + i - *tail_at_;
      overlaid_[i] =
          in_tail < kTail.size() ? kTail[static_cast<std::size_t>(in_tail)] : *bytes.U8(i);
    }
    return ByteView(std::span<const std::uint8_t>(overlaid_.data(), bytes.Size()));
  }

  const ByteSource bytes_;
  ByteReader reads_;
  std::optional<std::uint32_t> tail_at_;
  std::array<std::uint8_t, 4> overlaid_{};
};

// Best-fit mappings of the ANSI code page 1252 (measured under Wine with
// WideCharToMultiByte for every UTF-16 unit; cp1252_win_test checks the whole
// mapping against the platform on the Windows build).
struct BestFit {
  std::uint16_t unit;
  std::uint8_t byte;
};
constexpr BestFit kBestFit1252[] = {
    {0x0100, 0x41}, {0x0101, 0x61}, {0x0102, 0x41}, {0x0103, 0x61}, {0x0104, 0x41}, {0x0105, 0x61},
    {0x0106, 0x43}, {0x0107, 0x63}, {0x0108, 0x43}, {0x0109, 0x63}, {0x010A, 0x43}, {0x010B, 0x63},
    {0x010C, 0x43}, {0x010D, 0x63}, {0x010E, 0x44}, {0x010F, 0x64}, {0x0110, 0xD0}, {0x0111, 0x64},
    {0x0112, 0x45}, {0x0113, 0x65}, {0x0114, 0x45}, {0x0115, 0x65}, {0x0116, 0x45}, {0x0117, 0x65},
    {0x0118, 0x45}, {0x0119, 0x65}, {0x011A, 0x45}, {0x011B, 0x65}, {0x011C, 0x47}, {0x011D, 0x67},
    {0x011E, 0x47}, {0x011F, 0x67}, {0x0120, 0x47}, {0x0121, 0x67}, {0x0122, 0x47}, {0x0123, 0x67},
    {0x0124, 0x48}, {0x0125, 0x68}, {0x0126, 0x48}, {0x0127, 0x68}, {0x0128, 0x49}, {0x0129, 0x69},
    {0x012A, 0x49}, {0x012B, 0x69}, {0x012C, 0x49}, {0x012D, 0x69}, {0x012E, 0x49}, {0x012F, 0x69},
    {0x0130, 0x49}, {0x0131, 0x69}, {0x0134, 0x4A}, {0x0135, 0x6A}, {0x0136, 0x4B}, {0x0137, 0x6B},
    {0x0139, 0x4C}, {0x013A, 0x6C}, {0x013B, 0x4C}, {0x013C, 0x6C}, {0x013D, 0x4C}, {0x013E, 0x6C},
    {0x0141, 0x4C}, {0x0142, 0x6C}, {0x0143, 0x4E}, {0x0144, 0x6E}, {0x0145, 0x4E}, {0x0146, 0x6E},
    {0x0147, 0x4E}, {0x0148, 0x6E}, {0x014C, 0x4F}, {0x014D, 0x6F}, {0x014E, 0x4F}, {0x014F, 0x6F},
    {0x0150, 0x4F}, {0x0151, 0x6F}, {0x0154, 0x52}, {0x0155, 0x72}, {0x0156, 0x52}, {0x0157, 0x72},
    {0x0158, 0x52}, {0x0159, 0x72}, {0x015A, 0x53}, {0x015B, 0x73}, {0x015C, 0x53}, {0x015D, 0x73},
    {0x015E, 0x53}, {0x015F, 0x73}, {0x0162, 0x54}, {0x0163, 0x74}, {0x0164, 0x54}, {0x0165, 0x74},
    {0x0166, 0x54}, {0x0167, 0x74}, {0x0168, 0x55}, {0x0169, 0x75}, {0x016A, 0x55}, {0x016B, 0x75},
    {0x016C, 0x55}, {0x016D, 0x75}, {0x016E, 0x55}, {0x016F, 0x75}, {0x0170, 0x55}, {0x0171, 0x75},
    {0x0172, 0x55}, {0x0173, 0x75}, {0x0174, 0x57}, {0x0175, 0x77}, {0x0176, 0x59}, {0x0177, 0x79},
    {0x0179, 0x5A}, {0x017A, 0x7A}, {0x017B, 0x5A}, {0x017C, 0x7A}, {0x0180, 0x62}, {0x0189, 0xD0},
    {0x0191, 0x83}, {0x0197, 0x49}, {0x019A, 0x6C}, {0x019F, 0x4F}, {0x01A0, 0x4F}, {0x01A1, 0x6F},
    {0x01AB, 0x74}, {0x01AE, 0x54}, {0x01AF, 0x55}, {0x01B0, 0x75}, {0x01B6, 0x7A}, {0x01C0, 0x7C},
    {0x01C3, 0x21}, {0x01CD, 0x41}, {0x01CE, 0x61}, {0x01CF, 0x49}, {0x01D0, 0x69}, {0x01D1, 0x4F},
    {0x01D2, 0x6F}, {0x01D3, 0x55}, {0x01D4, 0x75}, {0x01D5, 0x55}, {0x01D6, 0x75}, {0x01D7, 0x55},
    {0x01D8, 0x75}, {0x01D9, 0x55}, {0x01DA, 0x75}, {0x01DB, 0x55}, {0x01DC, 0x75}, {0x01DE, 0x41},
    {0x01DF, 0x61}, {0x01E4, 0x47}, {0x01E5, 0x67}, {0x01E6, 0x47}, {0x01E7, 0x67}, {0x01E8, 0x4B},
    {0x01E9, 0x6B}, {0x01EA, 0x4F}, {0x01EB, 0x6F}, {0x01EC, 0x4F}, {0x01ED, 0x6F}, {0x01F0, 0x6A},
    {0x0261, 0x67}, {0x02B9, 0x27}, {0x02BA, 0x22}, {0x02BC, 0x27}, {0x02C4, 0x5E}, {0x02C8, 0x27},
    {0x02C9, 0xAF}, {0x02CA, 0xB4}, {0x02CB, 0x60}, {0x02CD, 0x5F}, {0x02DA, 0xB0}, {0x0300, 0x60},
    {0x0301, 0xB4}, {0x0302, 0x5E}, {0x0303, 0x7E}, {0x0304, 0xAF}, {0x0305, 0xAF}, {0x0308, 0xA8},
    {0x030A, 0xB0}, {0x030E, 0x22}, {0x0327, 0xB8}, {0x0331, 0x5F}, {0x0332, 0x5F}, {0x037E, 0x3B},
    {0x0393, 0x47}, {0x0398, 0x54}, {0x03A3, 0x53}, {0x03A6, 0x46}, {0x03A9, 0x4F}, {0x03B1, 0x61},
    {0x03B2, 0xDF}, {0x03B4, 0x64}, {0x03B5, 0x65}, {0x03BC, 0xB5}, {0x03C0, 0x70}, {0x03C3, 0x73},
    {0x03C4, 0x74}, {0x03C6, 0x66}, {0x04BB, 0x68}, {0x0589, 0x3A}, {0x066A, 0x25}, {0x2000, 0x20},
    {0x2001, 0x20}, {0x2002, 0x20}, {0x2003, 0x20}, {0x2004, 0x20}, {0x2005, 0x20}, {0x2006, 0x20},
    {0x2010, 0x2D}, {0x2011, 0x2D}, {0x2017, 0x3D}, {0x2024, 0xB7}, {0x2032, 0x27}, {0x2035, 0x60},
    {0x2044, 0x2F}, {0x2070, 0xB0}, {0x2074, 0x34}, {0x2075, 0x35}, {0x2076, 0x36}, {0x2077, 0x37},
    {0x2078, 0x38}, {0x207F, 0x6E}, {0x2080, 0x30}, {0x2081, 0x31}, {0x2082, 0x32}, {0x2083, 0x33},
    {0x2084, 0x34}, {0x2085, 0x35}, {0x2086, 0x36}, {0x2087, 0x37}, {0x2088, 0x38}, {0x2089, 0x39},
    {0x20A1, 0xA2}, {0x20A4, 0xA3}, {0x20A7, 0x50}, {0x2102, 0x43}, {0x2107, 0x45}, {0x210A, 0x67},
    {0x210B, 0x48}, {0x210C, 0x48}, {0x210D, 0x48}, {0x210E, 0x68}, {0x2110, 0x49}, {0x2111, 0x49},
    {0x2112, 0x4C}, {0x2113, 0x6C}, {0x2115, 0x4E}, {0x2118, 0x50}, {0x2119, 0x50}, {0x211A, 0x51},
    {0x211B, 0x52}, {0x211C, 0x52}, {0x211D, 0x52}, {0x2124, 0x5A}, {0x2128, 0x5A}, {0x212A, 0x4B},
    {0x212B, 0xC5}, {0x212C, 0x42}, {0x212D, 0x43}, {0x212E, 0x65}, {0x212F, 0x65}, {0x2130, 0x45},
    {0x2131, 0x46}, {0x2133, 0x4D}, {0x2134, 0x6F}, {0x2205, 0xD8}, {0x2212, 0x2D}, {0x2213, 0xB1},
    {0x2215, 0x2F}, {0x2216, 0x5C}, {0x2217, 0x2A}, {0x2218, 0xB0}, {0x2219, 0xB7}, {0x221A, 0x76},
    {0x221E, 0x38}, {0x2223, 0x7C}, {0x2229, 0x6E}, {0x2236, 0x3A}, {0x223C, 0x7E}, {0x2248, 0x98},
    {0x2261, 0x3D}, {0x2264, 0x3D}, {0x2265, 0x3D}, {0x226A, 0xAB}, {0x226B, 0xBB}, {0x22C5, 0xB7},
    {0x2302, 0xA6}, {0x2303, 0x5E}, {0x2310, 0xAC}, {0x2320, 0x28}, {0x2321, 0x29}, {0x2329, 0x3C},
    {0x232A, 0x3E}, {0x2500, 0x2D}, {0x2502, 0xA6}, {0x250C, 0x2B}, {0x2510, 0x2B}, {0x2514, 0x2B},
    {0x2518, 0x2B}, {0x251C, 0x2B}, {0x2524, 0xA6}, {0x252C, 0x2D}, {0x2534, 0x2D}, {0x253C, 0x2B},
    {0x2550, 0x2D}, {0x2551, 0xA6}, {0x2552, 0x2B}, {0x2553, 0x2B}, {0x2554, 0x2B}, {0x2555, 0x2B},
    {0x2556, 0x2B}, {0x2557, 0x2B}, {0x2558, 0x2B}, {0x2559, 0x2B}, {0x255A, 0x2B}, {0x255B, 0x2B},
    {0x255C, 0x2B}, {0x255D, 0x2B}, {0x255E, 0xA6}, {0x255F, 0xA6}, {0x2560, 0xA6}, {0x2561, 0xA6},
    {0x2562, 0xA6}, {0x2563, 0xA6}, {0x2564, 0x2D}, {0x2565, 0x2D}, {0x2566, 0x2D}, {0x2567, 0x2D},
    {0x2568, 0x2D}, {0x2569, 0x2D}, {0x256A, 0x2B}, {0x256B, 0x2B}, {0x256C, 0x2B}, {0x2580, 0xAF},
    {0x2584, 0x5F}, {0x2588, 0xA6}, {0x258C, 0xA6}, {0x2590, 0xA6}, {0x2591, 0xA6}, {0x2592, 0xA6},
    {0x2593, 0xA6}, {0x25A0, 0xA6}, {0x263C, 0xA4}, {0x2758, 0x7C}, {0x3000, 0x20}, {0x3008, 0x3C},
    {0x3009, 0x3E}, {0x300A, 0xAB}, {0x300B, 0xBB}, {0x301A, 0x5B}, {0x301B, 0x5D}, {0x30FB, 0xB7},
    {0xFF01, 0x21}, {0xFF02, 0x22}, {0xFF03, 0x23}, {0xFF04, 0x24}, {0xFF05, 0x25}, {0xFF06, 0x26},
    {0xFF07, 0x27}, {0xFF08, 0x28}, {0xFF09, 0x29}, {0xFF0A, 0x2A}, {0xFF0B, 0x2B}, {0xFF0C, 0x2C},
    {0xFF0D, 0x2D}, {0xFF0E, 0x2E}, {0xFF0F, 0x2F}, {0xFF10, 0x30}, {0xFF11, 0x31}, {0xFF12, 0x32},
    {0xFF13, 0x33}, {0xFF14, 0x34}, {0xFF15, 0x35}, {0xFF16, 0x36}, {0xFF17, 0x37}, {0xFF18, 0x38},
    {0xFF19, 0x39}, {0xFF1A, 0x3A}, {0xFF1B, 0x3B}, {0xFF1C, 0x3C}, {0xFF1D, 0x3D}, {0xFF1E, 0x3E},
    {0xFF20, 0x40}, {0xFF21, 0x41}, {0xFF22, 0x42}, {0xFF23, 0x43}, {0xFF24, 0x44}, {0xFF25, 0x45},
    {0xFF26, 0x46}, {0xFF27, 0x47}, {0xFF28, 0x48}, {0xFF29, 0x49}, {0xFF2A, 0x4A}, {0xFF2B, 0x4B},
    {0xFF2C, 0x4C}, {0xFF2D, 0x4D}, {0xFF2E, 0x4E}, {0xFF2F, 0x4F}, {0xFF30, 0x50}, {0xFF31, 0x51},
    {0xFF32, 0x52}, {0xFF33, 0x53}, {0xFF34, 0x54}, {0xFF35, 0x55}, {0xFF36, 0x56}, {0xFF37, 0x57},
    {0xFF38, 0x58}, {0xFF39, 0x59}, {0xFF3A, 0x5A}, {0xFF3B, 0x5B}, {0xFF3C, 0x5C}, {0xFF3D, 0x5D},
    {0xFF3E, 0x5E}, {0xFF3F, 0x5F}, {0xFF40, 0x60}, {0xFF41, 0x61}, {0xFF42, 0x62}, {0xFF43, 0x63},
    {0xFF44, 0x64}, {0xFF45, 0x65}, {0xFF46, 0x66}, {0xFF47, 0x67}, {0xFF48, 0x68}, {0xFF49, 0x69},
    {0xFF4A, 0x6A}, {0xFF4B, 0x6B}, {0xFF4C, 0x6C}, {0xFF4D, 0x6D}, {0xFF4E, 0x6E}, {0xFF4F, 0x6F},
    {0xFF50, 0x70}, {0xFF51, 0x71}, {0xFF52, 0x72}, {0xFF53, 0x73}, {0xFF54, 0x74}, {0xFF55, 0x75},
    {0xFF56, 0x76}, {0xFF57, 0x77}, {0xFF58, 0x78}, {0xFF59, 0x79}, {0xFF5A, 0x7A}, {0xFF5B, 0x7B},
    {0xFF5C, 0x7C}, {0xFF5D, 0x7D}, {0xFF5E, 0x7E},
};

// VerQueryValueA's text case: the value's wValueLength characters converted
// to the ANSI code page into the spare half of the buffer, at
// wLength + 4 + value offset, with at most wLength - value offset bytes
// (WideCharToMultiByte fills what fits, one character after another from the
// first: where the copy overlaps its source, later characters are read from
// bytes already converted; measured under Wine over 600 crafted blocks, the
// whole buffer compared after the query: wtype_1_key0_wlength_22.dll).
// How many characters that conversion writes; 0 for none.
std::uint32_t ConvertedCount(std::uint32_t length, std::uint32_t value_length, std::uint32_t pos) {
  const auto dst_len = static_cast<std::int32_t>(length - pos);
  if (value_length == 0 || dst_len <= 0) return 0;
  return std::min(value_length, static_cast<std::uint32_t>(dst_len));
}

// Reading the source or writing the copy past the buffer is undefined:
// under Wine the overflow of wtype_1_wlength_100.dll corrupts the heap, the
// numbers read back depend on what lay beyond the buffer, and a later call
// in the same process crashes.
bool ConversionInside(std::uint32_t size, std::uint32_t length, std::uint32_t value_length,
                      std::uint32_t pos) {
  const std::uint32_t n = ConvertedCount(length, value_length, pos);
  if (n == 0) return true;
  const std::uint32_t out = length + 4 + pos;
  return std::uint64_t{pos} + 2ull * n <= size && std::uint64_t{out} + n <= size;
}

std::optional<VersionPair> TextValue(Buffer& buffer, std::uint32_t size, std::uint32_t length,
                                     std::uint32_t value_length, std::uint32_t pos) {
  const std::uint32_t out = length + 4 + pos;
  if (const std::uint32_t n = ConvertedCount(length, value_length, pos); n != 0) {
    if (!ConversionInside(size, length, value_length, pos)) return std::nullopt;
    if (std::uint64_t{out} + kFixedPrefix > size) return std::nullopt;
    // The source and destination may overlap: simulate in the platform's
    // order over a private copy of the region they touch.
    const std::uint32_t lo = pos;
    const std::uint32_t hi = std::max(out + n, pos + 2 * n);
    std::vector<std::uint8_t> region(hi - lo);
    for (std::uint32_t i = lo; i < hi; ++i) {
      const auto b = buffer.U8(i);
      if (!b) return std::nullopt;
      region[i - lo] = *b;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t s = pos + 2 * k - lo;
      const auto c = static_cast<std::uint16_t>(region[s] | region[s + 1] << 8);
      region[out + k - lo] = AnsiFromUtf16(c);
    }
    std::array<std::uint8_t, 8> words{};
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t at = out + kFileVersionMs + i;
      if (at >= size) return std::nullopt;
      if (at >= lo && at < hi) {
        words[i] = region[at - lo];
      } else {
        const auto b = buffer.U8(at);
        if (!b) return std::nullopt;
        words[i] = *b;
      }
    }
    const ByteView v(words);
    return VersionPair{*v.U32(0), *v.U32(4)};
  }
  const auto ms = buffer.U32(out + kFileVersionMs);
  const auto ls = buffer.U32(out + kFileVersionLs);
  if (!ms || !ls || std::uint64_t{out} + kFixedPrefix > size) return std::nullopt;
  return VersionPair{*ms, *ls};
}

}  // namespace

std::uint8_t AnsiFromUtf16(std::uint16_t unit) {
  // Windows-1252 proper: Latin-1 except 0x80-0x9F, where five bytes are
  // undefined and map to themselves.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<std::uint8_t>(unit);
  if (unit == 0x81 || unit == 0x8D || unit == 0x8F || unit == 0x90 || unit == 0x9D) {
    return static_cast<std::uint8_t>(unit);
  }
  static constexpr std::array<std::uint16_t, 32> kHigh = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  for (std::size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] != 0 && kHigh[i] == unit) return static_cast<std::uint8_t>(0x80 + i);
  }
  const auto* fit = std::lower_bound(std::begin(kBestFit1252), std::end(kBestFit1252), unit,
                                     [](const BestFit& f, std::uint16_t u) { return f.unit < u; });
  if (fit != std::end(kBestFit1252) && fit->unit == unit) return fit->byte;
  return '?';  // the default character
}

std::uint32_t PeVersionBufferSize(std::uint32_t size) {
  return static_cast<std::uint32_t>(size * 2u + 4u);
}
std::uint32_t NeVersionBufferSize(std::uint32_t size) {
  return static_cast<std::uint32_t>((size - kNeFixedInfoSize) * 4u);
}

namespace {

// Where VerQueryValueA(block, "\\") finds the root value: the block's length
// and value length, the value's offset, and whether it is text (a 32-bit
// block with wType set). Nothing where its scan of the key leaves the buffer.
struct RootValue {
  std::uint16_t length = 0;
  std::uint16_t value_length = 0;
  std::uint32_t offset = 0;
  bool text = false;
};

std::optional<RootValue> FindRootValue(Buffer& buffer, const VersionBuffer& b) {
  const auto declared = buffer.U16(kLengthOffset);
  if (!declared) return std::nullopt;
  if (b.pe_tail && std::uint64_t{*declared} + kTail.size() <= b.size) buffer.SetTail(*declared);
  // The query reads the block as the tail left it: a wLength of 0 or 1 is
  // itself written over by "FE2X" (measured under Wine: wlength_0_wtype_1.dll,
  // whose text conversion then runs past the buffer).
  const auto length = buffer.U16(kLengthOffset);
  if (!length) return std::nullopt;
  const auto first_key_byte = buffer.U8(kKey16Offset);
  if (!first_key_byte) return std::nullopt;
  // VersionInfoIs16: szKey[0] >= ' ' with a signed CHAR, so bytes 0x80 and
  // up count as 32-bit.
  const bool is16 = static_cast<std::int8_t>(*first_key_byte) >= 0x20;
  RootValue root;
  root.length = *length;
  if (is16) {
    std::uint32_t at = kKey16Offset;
    for (;; ++at) {
      const auto c = buffer.U8(at);
      if (!c) return std::nullopt;
      if (*c == 0) break;
    }
    root.offset = Align4(at + 1);
    return root;
  }
  std::uint32_t at = kKey32Offset;
  for (;; at += 2) {
    const auto c = buffer.U16(at);
    if (!c) return std::nullopt;
    if (*c == 0) break;
  }
  root.offset = Align4(at + 2);
  const auto type = buffer.U16(kTypeOffset);
  const auto value_length = buffer.U16(kValueLengthOffset);
  if (!type || !value_length) return std::nullopt;
  root.value_length = *value_length;
  root.text = *type != 0;
  return root;
}

}  // namespace

std::optional<VersionPair> QueryRootVersion(const VersionBuffer& b) {
  // The probe's GlobalAlloc does not grant larger blocks
  // (version_buffer_too_large.dll).
  if (b.size == 0 || b.size > kMaxHeapBlock) return std::nullopt;
  Buffer buffer(b);
  const std::optional<RootValue> root = FindRootValue(buffer, b);
  if (!root) return std::nullopt;
  if (root->text) {
    return TextValue(buffer, b.size, root->length, root->value_length, root->offset);
  }
  const std::uint32_t value = root->offset;
  if (std::uint64_t{value} + kFixedPrefix > b.size) return std::nullopt;
  const auto ms = buffer.U32(value + kFileVersionMs);
  const auto ls = buffer.U32(value + kFileVersionLs);
  if (!ms || !ls) return std::nullopt;
  return VersionPair{*ms, *ls};
}

bool RootQueryLeavesBuffer(const VersionBuffer& b) {
  if (b.size == 0) return true;
  Buffer buffer(b);
  const std::optional<RootValue> root = FindRootValue(buffer, b);
  if (!root) return true;
  return root->text && !ConversionInside(b.size, root->length, root->value_length, root->offset);
}

VersionBuffer FilledVersionBuffer(std::span<const std::uint8_t> block) {
  VersionBuffer b;
  b.size = static_cast<std::uint32_t>(std::min<std::size_t>(block.size(), 0xFFFFFFFFu));
  b.copied = b.size;
  b.read = [block](std::uint32_t offset, std::size_t length) {
    std::vector<std::uint8_t> out;
    if (offset < block.size()) {
      const std::size_t n = std::min<std::size_t>(length, block.size() - offset);
      out.assign(block.begin() + static_cast<std::ptrdiff_t>(offset),
                 block.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
    return out;
  };
  return b;
}

std::optional<VersionPair> QueryRootVersion(std::span<const std::uint8_t> resource,
                                            std::uint32_t declared_size, bool pe) {
  VersionBuffer b = FilledVersionBuffer(resource);
  b.size = pe ? PeVersionBufferSize(declared_size) : NeVersionBufferSize(declared_size);
  b.copied = std::min(declared_size, b.size);
  b.pe_tail = pe;
  return QueryRootVersion(b);
}

std::optional<VersionPair> ReadFileVersionFrom(const ByteSource& file) {
  const std::vector<std::uint16_t> languages = LanguageOrder(kDefaultUserLanguage);
  if (const auto module = PeModule::MapImage(file)) {
    // The image loader took the file: only its lookup counts.
    const auto data = module->LookUpResource(ResourceName::Id(16), ResourceName::Id(1), languages);
    if (!data) return std::nullopt;
    VersionBuffer b;
    b.size = PeVersionBufferSize(data->size);
    b.copied = std::min(data->size, b.size);
    b.pe_tail = true;
    // The copy runs from base + RVA unchecked: beyond the image the platform
    // faults
    // (measured under Wine: data_beyond_image.dll, declared_size_past_image.dll),
    // and in a section without access rights (data_in_no_access_section.dll).
    if (!module->Readable(data->address, b.copied)) return std::nullopt;
    const std::uint64_t base = data->address;
    const PeModule& m = *module;
    b.read = [&m, base](std::uint32_t offset, std::size_t length) {
      return m.Read(base + offset, length).value_or(std::vector<std::uint8_t>{});
    };
    return QueryRootVersion(b);
  }
  if (const auto headers = ReadPeHeaders(file)) {
    const auto data = FindVersionResourceDirect(file, *headers, languages);
    if (!data) return std::nullopt;
    VersionBuffer b;
    b.size = PeVersionBufferSize(data->size);
    b.copied = std::min(data->size, b.size);
    b.pe_tail = true;
    const std::uint64_t base = data->file_offset;
    b.read = [&file, base](std::uint32_t offset, std::size_t length) {
      return file.ReadAt(base + offset, length);
    };
    return QueryRootVersion(b);
  }
  const auto ne = FindNeResource(file, NeResourceType{kVersionTypeNe, {}}, kVersionNameNe);
  if (!ne) return std::nullopt;
  if (ne->length > 0xFFFFFFFF) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(ne->length);
  VersionBuffer b;
  b.size = NeVersionBufferSize(length);
  b.copied = std::min(length, b.size);
  b.pe_tail = false;
  // A seek to 2 GiB or more fails: the block is read from where the file
  // stands, just after the resource table (measured under Wine:
  // ne_data_seek_fails.exe).
  const std::uint64_t base =
      ne->file_offset < kSeekLimit ? ne->file_offset : NeResourceTableEnd(file);
  b.read = [&file, base](std::uint32_t offset, std::size_t n) {
    return file.ReadAt(base + offset, n);
  };
  return QueryRootVersion(b);
}

}  // namespace tamblewick
