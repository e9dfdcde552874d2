#include "formats/ne_image.h"

#include <cctype>
#include <vector>

#include "formats/byte_view.h"

namespace tamblewick {
namespace {

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNewHeaderOffset = 0x3C;  // e_lfanew
// IMAGE_OS2_HEADER: 64 bytes, read whole by the platform.
constexpr std::size_t kNeHeaderSize = 64;
constexpr std::size_t kResourceTable = 0x24;  // ne_rsrctab, relative to the NE header
constexpr std::size_t kResidentNames = 0x26;  // ne_restab: ends the resource table
// Resource table: WORD shift, then type records (WORD id, WORD count,
// DWORD reserved) each followed by `count` 12-byte name records (WORD
// offset, WORD length, WORD flags, WORD id, WORD handle, WORD usage).
constexpr std::size_t kTypeRecordSize = 8;
constexpr std::size_t kNameRecordSize = 12;
constexpr std::size_t kNameId = 6;
constexpr std::uint32_t kSignedLimit = 0x80000000;

struct NeHeader {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

std::optional<NeHeader> ReadNeHeader(const ByteSource& file) {
  const std::vector<std::uint8_t> dos = file.ReadAt(0, kDosHeaderSize);
  const ByteView dos_view(dos);
  if (dos.size() < kDosHeaderSize || dos_view.U16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  NeHeader h;
  h.offset = *dos_view.U32(kNewHeaderOffset);
  // e_lfanew is a signed LONG: the platform's seek fails for negative ones.
  if (h.offset >= kSignedLimit) return std::nullopt;
  h.bytes = file.ReadAt(h.offset, kNeHeaderSize);
  if (h.bytes.size() < 2 || ByteView(h.bytes).U16(0) != 0x454E) return std::nullopt;  // "NE"
  return h;
}

bool NameMatches(ByteView table, std::size_t at, std::string_view name) {
  const auto length = table.U8(at);
  if (!length || *length != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = table.U8(at + 1 + i);
    if (!c) return false;
    if (std::tolower(*c) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<NeResource> FindNeResource(const ByteSource& file, const NeResourceType& type,
                                         std::uint16_t name_id) {
  const auto header = ReadNeHeader(file);
  if (!header || header->bytes.size() < kNeHeaderSize) return std::nullopt;
  const ByteView ne(header->bytes);
  const std::uint16_t table_offset = *ne.U16(kResourceTable);
  // WORD difference kept in a DWORD: a negative one asks for ~4 GiB, which
  // the heap refuses.
  const auto table_size = static_cast<std::uint32_t>(*ne.U16(kResidentNames) - table_offset);
  if (table_size == 0 || table_size >= kSignedLimit) return std::nullopt;
  const std::vector<std::uint8_t> bytes =
      file.ReadAt(std::uint64_t{header->offset} + table_offset, table_size);
  if (bytes.size() != table_size) return std::nullopt;
  const ByteView table(bytes);
  const auto shift = table.U16(0);
  if (!shift) return std::nullopt;
  // Each record is bounded by the table: the platform would read past it.
  std::size_t at = 2;
  for (;;) {
    const auto type_id = table.U16(at);
    const auto count = table.U16(at + 2);
    if (!type_id) return std::nullopt;
    if (*type_id == 0) return std::nullopt;
    if (!count) return std::nullopt;
    bool match = false;
    if (type.name.empty()) {
      match = *type_id == type.id;
    } else if ((*type_id & 0x8000) == 0) {
      match = NameMatches(table, *type_id, type.name);
    }
    const std::size_t names = at + kTypeRecordSize;
    if (match) {
      for (std::size_t i = 0; i < *count; ++i) {
        const std::size_t record = names + i * kNameRecordSize;
        const auto id = table.U16(record + kNameId);
        if (!id) return std::nullopt;
        if (*id != name_id) continue;
        const auto offset = table.U16(record);
        const auto length = table.U16(record + 2);
        if (!offset || !length) return std::nullopt;
        // value << shift in 32-bit arithmetic; the x86 shift uses the low
        // five bits of the count.
        const unsigned s = *shift & 31u;
        return NeResource{static_cast<std::uint32_t>(std::uint32_t{*offset} << s),
                          static_cast<std::uint32_t>(std::uint32_t{*length} << s)};
      }
      return std::nullopt;
    }
    at = names + std::size_t{*count} * kNameRecordSize;
  }
}

}  // namespace tamblewick
