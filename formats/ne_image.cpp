#include "formats/ne_image.h"

#include <cctype>
#include <vector>

#include "formats/byte_view.h"
#include "formats/mz_layout.h"

namespace tamblewick {
namespace {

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
  // The platform's seek fails for a negative e_lfanew.
  const std::optional<std::int32_t> lfanew = MzNewHeader(ByteView(dos));
  if (!lfanew || *lfanew < 0) return std::nullopt;
  NeHeader h;
  h.offset = static_cast<std::uint32_t>(*lfanew);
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

// The resource table's size: a WORD difference kept in a DWORD, so a
// negative one asks for ~4 GiB, which the heap refuses.
std::optional<std::uint32_t> TableSize(ByteView ne) {
  const auto size = static_cast<std::uint32_t>(*ne.U16(kResidentNames) - *ne.U16(kResourceTable));
  if (size == 0 || size >= kSignedLimit) return std::nullopt;
  return size;
}

std::optional<NeResource> FindInTable(ByteView table, const NeResourceType& type,
                                      std::uint16_t name_id) {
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

// A file read through the LZ functions: a seek outside [0, limit] fails and
// leaves the position as it was; a read moves it by what it got.
struct LzCursor {
  const ByteSource& file;
  std::uint64_t limit = 0;
  std::uint64_t pos = 0;
  void Seek(std::int64_t to) {
    if (to >= 0 && static_cast<std::uint64_t>(to) <= limit) pos = static_cast<std::uint64_t>(to);
  }
  std::vector<std::uint8_t> Read(std::size_t length) {
    std::vector<std::uint8_t> bytes = file.ReadAt(pos, length);
    pos += bytes.size();
    return bytes;
  }
};

}  // namespace

std::optional<NeResource> FindNeResource(const ByteSource& file, const NeResourceType& type,
                                         std::uint16_t name_id) {
  const auto header = ReadNeHeader(file);
  if (!header || header->bytes.size() < kNeHeaderSize) return std::nullopt;
  const ByteView ne(header->bytes);
  const std::uint16_t table_offset = *ne.U16(kResourceTable);
  const std::optional<std::uint32_t> table_size = TableSize(ne);
  if (!table_size) return std::nullopt;
  const std::vector<std::uint8_t> bytes =
      file.ReadAt(std::uint64_t{header->offset} + table_offset, *table_size);
  if (bytes.size() != *table_size) return std::nullopt;
  return FindInTable(ByteView(bytes), type, name_id);
}

std::optional<NeResourceRead> FindNeResourceThroughLz(const ByteSource& file,
                                                      std::uint64_t seek_limit,
                                                      const NeResourceType& type,
                                                      std::uint16_t name_id) {
  LzCursor lz{file, seek_limit};
  const std::vector<std::uint8_t> dos = lz.Read(kDosHeaderSize);
  const std::optional<std::int32_t> lfanew = MzNewHeader(ByteView(dos));
  if (!lfanew) return std::nullopt;
  lz.Seek(*lfanew);
  const std::vector<std::uint8_t> magic = lz.Read(2);
  lz.Seek(*lfanew);
  if (magic.size() < 2 || ByteView(magic).U16(0) != 0x454E) return std::nullopt;  // "NE"
  const std::uint64_t header_at = lz.pos;
  const std::vector<std::uint8_t> header = lz.Read(kNeHeaderSize);
  if (header.size() < kNeHeaderSize) return std::nullopt;
  const ByteView ne(header);
  const std::optional<std::uint32_t> table_size = TableSize(ne);
  if (!table_size) return std::nullopt;
  lz.Seek(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(header_at + *ne.U16(kResourceTable))));
  const std::vector<std::uint8_t> bytes = lz.Read(*table_size);
  if (bytes.size() != *table_size) return std::nullopt;
  const std::optional<NeResource> found = FindInTable(ByteView(bytes), type, name_id);
  if (!found) return std::nullopt;
  lz.Seek(static_cast<std::int32_t>(found->file_offset));
  return NeResourceRead{lz.pos, found->length};
}

}  // namespace tamblewick
