// The direct parse the version functions fall back to when the image
// mapper refuses a module.
#include <algorithm>
#include <utility>

#include "formats/pe_image.h"
#include "formats/pe_layout.h"
#include "formats/process_limits.h"

namespace tamblewick {
namespace {

constexpr std::uint16_t kVersionType = 16;  // RT_VERSION
constexpr std::uint16_t kVersionName = 1;   // VS_VERSION_INFO

// Wine's find_pe_resource works on one heap copy of the resource section and
// checks each index and offset against it: SizeOfRawData bytes from the
// file, zeros up to VirtualSize. Read lazily, through a ByteReader.
ByteSource SectionCopy(const ByteSource& file, std::uint64_t file_offset, std::uint64_t data_size,
                       std::uint64_t size) {
  ByteSource copy;
  copy.size = size;
  copy.read = [&file, file_offset, data_size](std::uint64_t at, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    if (at < data_size) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data_size - at));
      got = file.ReadInto(file_offset + at, out.first(n));
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), std::uint8_t{0});
    return out.size();
  };
  return copy;
}
// The copy's windows: a page-aligned 16 KiB covers a small directory whole.
constexpr std::size_t kCopyWindow = 0x4000;

// The file position after a seek to `target` from `position`: the platform
// seeks with a signed 32-bit distance, so 2 GiB and more fail and leave the
// position unchanged.
std::uint64_t SeekTo(std::uint64_t position, std::uint64_t target) {
  return target < kHighBit ? target : position;
}

// kernelbase's find_entry_by_id: the id range must fit in the copy and the
// found offset must leave room for a directory header.
std::optional<std::uint64_t> DirectFindById(ByteReader& copy, std::uint64_t root,
                                            std::uint64_t dir, std::uint16_t id) {
  const std::uint64_t root_size = copy.Size() - root;
  const auto named = copy.U16(dir + kNumberOfNamedEntries);
  const auto ids = copy.U16(dir + kNumberOfIdEntries);
  if (!named || !ids) return std::nullopt;
  int min = *named;
  int max = min + *ids - 1;
  // DWORD arithmetic in the platform: root_size - (dir - root) - 16.
  const auto room = static_cast<std::uint32_t>(root_size - (dir - root) - kDirectoryHeaderSize);
  if (static_cast<std::uint32_t>(max) >= room / kEntrySize) return std::nullopt;
  while (min <= max) {
    const int pos = (min + max) / 2;
    const std::uint64_t entry =
        dir + kDirectoryHeaderSize + static_cast<std::uint64_t>(pos) * kEntrySize;
    const auto name = copy.U32(entry);
    const auto target = copy.U32(entry + 4);
    if (!name || !target) return std::nullopt;
    const auto entry_id = static_cast<std::uint16_t>(*name & 0xFFFF);
    if (entry_id == id) {
      const std::uint32_t offset = *target & ~kHighBit;
      if (offset > root_size - kDirectoryHeaderSize) return std::nullopt;
      return root + offset;
    }
    if (entry_id > id) {
      max = pos - 1;
    } else {
      min = pos + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DirectResource> FindVersionResourceDirect(const ByteSource& file, const PeHeaders& h,
                                                        std::span<const std::uint16_t> languages) {
  // The header read must cover the file header (20 bytes after the 4-byte
  // signature read would do, but the platform compares against 20).
  if (h.nt_bytes_in_file < 20) return std::nullopt;
  if (h.magic != kPe32Magic && h.magic != kPe32PlusMagic) return std::nullopt;
  if (h.resource_size == 0 || !h.sections) return std::nullopt;
  const std::vector<PeSection>& sections = *h.sections;
  const auto holding = [&sections](std::uint32_t rva) -> const PeSection* {
    for (const PeSection& s : sections) {
      if (rva >= s.virtual_address &&
          rva < static_cast<std::uint32_t>(s.virtual_address + s.size_of_raw_data)) {
        return &s;
      }
    }
    return nullptr;
  };
  const PeSection* dir_section = holding(h.resource_rva);
  if (!dir_section) return std::nullopt;
  const std::uint64_t data_size = dir_section->size_of_raw_data;
  const std::uint64_t section_size = std::max(data_size, std::uint64_t{dir_section->virtual_size});
  // The heap copy of the section: larger blocks are not granted
  // (section_copy_too_large.dll).
  if (section_size > kMaxHeapBlock) return std::nullopt;
  // The file is read sequentially: the headers, then (after a seek) the
  // section table, then the section's raw data, then the block. A seek to
  // 2 GiB or more fails and leaves the position where it was, and the read
  // carries on from there (measured under Wine: direct_section_seek_fails.dll
  // reads the section from the end of the section table,
  // direct_data_seek_fails.dll the block from the end of the section).
  std::uint64_t position =
      SeekTo(std::uint64_t{h.nt_offset} + h.nt_bytes_in_file, h.section_table_offset);
  position += std::uint64_t{h.number_of_sections} * kSectionHeaderSize;
  const std::uint64_t section_start = SeekTo(position, dir_section->pointer_to_raw_data);
  // The whole raw data must be read.
  if (section_start + data_size > file.size) return std::nullopt;
  position = section_start + data_size;
  const ByteSource section = SectionCopy(file, section_start, data_size, section_size);
  ByteReader copy(section, kPage, kCopyWindow);
  const std::uint64_t root = h.resource_rva - dir_section->virtual_address;
  // With less than a directory header after the root the platform reads past
  // its copy.
  if (section_size - root < kDirectoryHeaderSize) return std::nullopt;
  const auto type_dir = DirectFindById(copy, root, root, kVersionType);
  if (!type_dir) return std::nullopt;
  const auto name_dir = DirectFindById(copy, root, *type_dir, kVersionName);
  if (!name_dir) return std::nullopt;
  std::optional<std::uint64_t> data;
  for (const std::uint16_t lang : languages) {
    data = DirectFindById(copy, root, *name_dir, lang);
    if (data) break;
  }
  if (!data) {
    // Entry 0, unchecked by the platform: outside the copy is undefined.
    const auto target = copy.U32(*name_dir + kDirectoryHeaderSize + 4);
    if (!target) return std::nullopt;
    data = root + (*target & ~kHighBit);
  }
  const auto entry = copy.View(*data, kDataEntrySize);
  if (!entry) return std::nullopt;
  const auto data_rva = entry->U32(0);
  const auto size = entry->U32(4);
  if (!data_rva || !size) return std::nullopt;
  const PeSection* data_section = holding(*data_rva);
  if (!data_section) return std::nullopt;
  const auto offset = static_cast<std::uint32_t>(*data_rva - data_section->virtual_address +
                                                 data_section->pointer_to_raw_data);
  return DirectResource{SeekTo(position, offset), *size};
}

}  // namespace tamblewick
