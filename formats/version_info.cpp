#include "formats/version_info.h"

#include <algorithm>
#include <array>

#include "formats/byte_view.h"
#include "formats/ne_image.h"
#include "formats/pe_image.h"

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
// Buffers this large are not allocated here: whether the platform's
// GlobalAlloc grants them in a 32-bit process is not known exactly.
constexpr std::uint32_t kMaxBuffer = 0x40000000;
constexpr std::uint16_t kVersionTypeNe = 0x8010;
constexpr std::uint16_t kVersionNameNe = 0x8001;
constexpr std::uint32_t kNeFixedInfoSize = 52;  // sizeof(VS_FIXEDFILEINFO)

std::uint32_t Align4(std::uint32_t v) { return (v + 3) & ~3u; }

// The probe's buffer, read in chunks: copied bytes, zeros after them, and
// the "FE2X" tail written over them.
class Buffer {
 public:
  explicit Buffer(const VersionBuffer& b) : b_(b) {}

  std::optional<std::uint8_t> U8(std::uint32_t at) {
    if (at >= b_.size) return std::nullopt;
    if (tail_at_ && at >= *tail_at_ && at - *tail_at_ < kTail.size()) {
      return kTail[at - *tail_at_];
    }
    if (at >= b_.copied) return 0;
    if (!(at >= base_ && at - base_ < chunk_.size())) {
      base_ = at & ~(kChunk - 1);
      const std::uint32_t n = std::min<std::uint32_t>(kChunk, b_.copied - base_);
      chunk_ = b_.read ? b_.read(base_, n) : std::vector<std::uint8_t>{};
      chunk_.resize(n, 0);
    }
    return chunk_[at - base_];
  }
  std::optional<std::uint16_t> U16(std::uint32_t at) {
    const auto lo = U8(at);
    const auto hi = at + 1 > at ? U8(at + 1) : std::nullopt;
    if (!lo || !hi) return std::nullopt;
    return static_cast<std::uint16_t>(*lo | *hi << 8);
  }
  std::optional<std::uint32_t> U32(std::uint32_t at) {
    const auto lo = U16(at);
    if (!lo || at + 2 < at) return std::nullopt;
    const auto hi = U16(at + 2);
    if (!hi) return std::nullopt;
    return static_cast<std::uint32_t>(*lo | std::uint32_t{*hi} << 16);
  }
  void SetTail(std::uint32_t at) { tail_at_ = at; }

 private:
  const VersionBuffer& b_;
  std::optional<std::uint32_t> tail_at_;
  std::uint32_t base_ = 0;
  std::vector<std::uint8_t> chunk_;
};

// Windows-1252 for the characters whose mapping is exact; nothing for the
// rest (best-fit mappings are not reproduced).
std::optional<std::uint8_t> ToCp1252(std::uint16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint8_t>(c);
  if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) {
    return static_cast<std::uint8_t>(c);
  }
  static constexpr std::array<std::uint16_t, 32> kHigh = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  for (std::size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] != 0 && kHigh[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

// VerQueryValueA's text case: the value's wValueLength characters converted
// to the ANSI code page into the spare half of the buffer, at
// wLength + 4 + value offset, with at most wLength - value offset bytes
// (WideCharToMultiByte fills what fits, 16 characters at a time, the last
// partial group from its end down).
std::optional<VersionPair> TextValue(Buffer& buffer, std::uint32_t size, std::uint32_t length,
                                     std::uint32_t value_length, std::uint32_t pos) {
  const std::uint32_t out = length + 4 + pos;
  std::vector<std::uint8_t> written;  // bytes written at out.., by index
  std::vector<bool> done;
  const auto dst_len = static_cast<std::int32_t>(length - pos);
  if (value_length != 0 && dst_len > 0) {
    std::uint32_t n = value_length;
    if (static_cast<std::uint32_t>(dst_len) < n) n = static_cast<std::uint32_t>(dst_len);
    if (std::uint64_t{out} + n > size) return std::nullopt;
    if (std::uint64_t{pos} + 2ull * n > size) return std::nullopt;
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
    const auto convert = [&](std::uint32_t k) -> bool {
      const std::uint32_t s = pos + 2 * k - lo;
      const auto c = static_cast<std::uint16_t>(region[s] | region[s + 1] << 8);
      const auto b = ToCp1252(c);
      if (!b) return false;
      region[out + k - lo] = *b;
      return true;
    };
    std::uint32_t k = 0;
    for (; n - k >= 16; k += 16) {
      for (std::uint32_t j = 0; j < 16; ++j) {
        if (!convert(k + j)) return std::nullopt;
      }
    }
    for (std::uint32_t j = n - k; j > 0; --j) {
      if (!convert(k + j - 1)) return std::nullopt;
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

std::uint32_t PeVersionBufferSize(std::uint32_t size) {
  return static_cast<std::uint32_t>(size * 2u + 4u);
}
std::uint32_t NeVersionBufferSize(std::uint32_t size) {
  return static_cast<std::uint32_t>((size - kNeFixedInfoSize) * 4u);
}

std::optional<VersionPair> QueryRootVersion(const VersionBuffer& b) {
  if (b.size == 0 || b.size >= kMaxBuffer) return std::nullopt;
  Buffer buffer(b);
  const auto length = buffer.U16(kLengthOffset);
  if (!length) return std::nullopt;
  if (b.pe_tail && std::uint64_t{*length} + kTail.size() <= b.size) buffer.SetTail(*length);
  const auto first_key_byte = buffer.U8(kKey16Offset);
  if (!first_key_byte) return std::nullopt;
  // VersionInfoIs16: szKey[0] >= ' ' with a signed CHAR, so bytes 0x80 and
  // up count as 32-bit.
  const bool is16 = static_cast<std::int8_t>(*first_key_byte) >= 0x20;
  std::uint32_t value = 0;
  if (is16) {
    std::uint32_t at = kKey16Offset;
    for (;; ++at) {
      const auto c = buffer.U8(at);
      if (!c) return std::nullopt;
      if (*c == 0) break;
    }
    value = Align4(at + 1);
  } else {
    std::uint32_t at = kKey32Offset;
    for (;; at += 2) {
      const auto c = buffer.U16(at);
      if (!c) return std::nullopt;
      if (*c == 0) break;
    }
    value = Align4(at + 2);
    const auto type = buffer.U16(kTypeOffset);
    const auto value_length = buffer.U16(kValueLengthOffset);
    if (!type || !value_length) return std::nullopt;
    if (*type != 0) return TextValue(buffer, b.size, *length, *value_length, value);
  }
  if (std::uint64_t{value} + kFixedPrefix > b.size) return std::nullopt;
  const auto ms = buffer.U32(value + kFileVersionMs);
  const auto ls = buffer.U32(value + kFileVersionLs);
  if (!ms || !ls) return std::nullopt;
  return VersionPair{*ms, *ls};
}

std::optional<VersionPair> QueryRootVersion(std::span<const std::uint8_t> resource,
                                            std::uint32_t declared_size, bool pe) {
  VersionBuffer b;
  b.size = pe ? PeVersionBufferSize(declared_size) : NeVersionBufferSize(declared_size);
  b.copied = std::min(declared_size, b.size);
  b.pe_tail = pe;
  b.read = [resource](std::uint32_t offset, std::size_t length) {
    std::vector<std::uint8_t> out;
    if (offset < resource.size()) {
      const std::size_t n = std::min<std::size_t>(length, resource.size() - offset);
      out.assign(resource.begin() + static_cast<std::ptrdiff_t>(offset),
                 resource.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
    return out;
  };
  return QueryRootVersion(b);
}

std::optional<VersionPair> ReadFileVersionFrom(const ByteSource& file) {
  const std::vector<std::uint16_t> languages = LanguageOrder(kDefaultUserLanguage);
  if (const auto module = PeModule::MapImage(file)) {
    // The image loader took the file: only its lookup counts.
    const auto data =
        module->FindResource(ResourceName::Id(16), ResourceName::Id(1), languages);
    if (!data) return std::nullopt;
    VersionBuffer b;
    b.size = PeVersionBufferSize(data->size);
    b.copied = std::min(data->size, b.size);
    b.pe_tail = true;
    // The copy runs from base + RVA unchecked: beyond the image the platform
    // faults.
    if (data->address > module->SpaceEnd() || b.copied > module->SpaceEnd() - data->address) {
      return std::nullopt;
    }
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
  if (ne->file_offset >= 0x80000000 || ne->length > 0xFFFFFFFF) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(ne->length);
  VersionBuffer b;
  b.size = NeVersionBufferSize(length);
  b.copied = std::min(length, b.size);
  b.pe_tail = false;
  const std::uint64_t base = ne->file_offset;
  b.read = [&file, base](std::uint32_t offset, std::size_t n) {
    return file.ReadAt(base + offset, n);
  };
  return QueryRootVersion(b);
}

}  // namespace tamblewick
