// The image mapping of a module, as the version functions' loader maps it
// (LoadLibraryEx with LOAD_LIBRARY_AS_IMAGE_RESOURCE).
#include <algorithm>
#include <utility>

#include "formats/pe_image.h"
#include "formats/pe_layout.h"
#include "formats/process_limits.h"

namespace tamblewick {
namespace {

// sizeof(IMAGE_NT_HEADERS32): the 32-bit loader requires this much inside
// the mapped headers.
constexpr std::uint64_t kNtHeaders32Size = 248;
constexpr std::uint32_t kScnMemAccess = 0xE0000000;  // execute, read, write
constexpr std::uint32_t kScnShared = 0x10000000;
constexpr std::uint32_t kScnWrite = 0x80000000;
// The most sections the mapper takes.
constexpr std::uint16_t kMaxImageSections = 96;
// Entries of the mapper's section table that keep what earlier calls left
// there; from this one on, the mapping call's own earlier steps have always
// overwritten them with values that fail its checks.
constexpr std::size_t kLeftoverSectionEntries = 62;
constexpr std::uint64_t kSector = 0x200;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;

// The same in the 32-bit process's SIZE_T: a sum past 4 GiB wraps.
constexpr std::uint32_t RoundUp32(std::uint64_t value, std::uint64_t alignment) {
  return static_cast<std::uint32_t>(RoundUp(value, alignment));
}

}  // namespace

std::optional<PeModule> PeModule::MapImage(const ByteSource& file) {
  FileHead head = ReadFileHead(file);
  auto headers = ParsePeHeaders(file, head.View());
  if (!headers || !headers->full_signature || file.size == 0) return std::nullopt;
  const PeHeaders& h = *headers;
  // The mapper needs the file header whole; it accepts only the machines the
  // platform runs, each with its own optional header.
  if (h.nt_bytes_in_file < kOptionalHeaderOffset) return std::nullopt;
  if (h.magic == kPe32Magic) {
    if (h.machine != kMachineI386) return std::nullopt;
  } else if (h.magic == kPe32PlusMagic) {
    if (h.machine != kMachineAmd64) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // SectionAlignment 0 maps like a page-aligned image (measured under Wine:
  // section_alignment_0_overlap.dll gives the later section's version).
  const std::uint64_t alignment = h.section_alignment != 0 ? h.section_alignment : kPage;
  // The view is SizeOfImage rounded to the page, whatever the alignment
  // (measured under Wine: section_alignment_0x40000000.dll maps,
  // section_alignment_0x2000_past_image.dll faults past the last page).
  const std::uint64_t map_size = RoundUp(h.size_of_image, kPage);
  // A larger view does not fit the 32-bit process (size_of_image_1g.dll).
  if (map_size > kMaxImageView || map_size == 0) return std::nullopt;
  const std::uint64_t table_end =
      h.section_table_offset + std::uint64_t{h.number_of_sections} * kSectionHeaderSize;
  if (table_end > map_size || !h.sections) return std::nullopt;
  std::uint64_t header_size = std::max<std::uint64_t>(h.size_of_headers, table_end);
  header_size = std::min<std::uint64_t>(header_size, file.size);
  const std::uint64_t header_end = RoundUp(header_size, kPage);
  if (std::uint64_t{h.nt_offset} + kNtHeaders32Size > header_end) return std::nullopt;
  if (h.number_of_sections > kMaxImageSections) return std::nullopt;
  if (table_end > header_end) return std::nullopt;

  PeModule module(file, std::move(*headers), Mapping::kImage, std::move(head));
  const std::vector<PeSection>& sections = *module.headers_.sections;
  std::vector<Span>& spans = module.spans_;
  // The headers' two spans and their protection, at most two spans and a
  // protection per section.
  spans.reserve(3 + 3 * sections.size());
  if ((alignment & (kPage - 1)) != 0) {
    // Low-alignment image: the file is mapped flat, and the sections must
    // already lie where they would be mapped. The view is the whole
    // SizeOfImage, zero past the end of the file (measured under Wine:
    // flat_data_past_file.dll reads 0.0, flat_data_past_image.dll faults).
    if (h.file_alignment != h.section_alignment) return std::nullopt;
    for (const PeSection& s : sections) {
      if (s.virtual_address != s.pointer_to_raw_data) return std::nullopt;
    }
    spans.push_back(Span{Span::Kind::kFile, 0, map_size, 0});
    module.space_end_ = map_size;
    return module;
  }
  spans.push_back(Span{Span::Kind::kFile, 0, header_size, 0});
  spans.push_back(Span{Span::Kind::kZero, header_size, header_end - header_size, 0});
  const std::uint64_t file_sectors_end = RoundUp(file.size, kSector);
  module.space_end_ = map_size;
  // The mapper walks a copy of the section table but takes the count from
  // the mapped headers at every step: a section mapped over them (at
  // VirtualAddress 0) changes it. A smaller count ends the walk, and the
  // sections after it are neither mapped nor protected (measured under
  // Wine: section_va_0_count_1.dll, _count_3.dll). A larger one walks on
  // past the copied entries, in the mapper's 96-entry table on the stack.
  // Its first 62 entries hold what earlier calls left there: they fail the
  // checks in a fresh process, and map after another module's table was
  // left there (section_va_0_count_4.dll): that answer is not defined, so
  // the module is taken with nothing readable in it. From entry 62 on, the
  // mapping call's own steps have always written values that fail the
  // checks, and past the table lie the mapper's frame and its callers':
  // a walk that reaches entry 62 refuses the module and the direct parse
  // answers (measured under Wine for counts 63 to 65535, whatever the
  // file's own count, after other modules' tables too: _count_63.dll,
  // _count_96.dll, _count_97.dll, _count_65535.dll).
  const std::uint64_t count_at = std::uint64_t{h.nt_offset} + kNumberOfSections;
  std::size_t count = sections.size();
  // After [va, written_end) was written: the count as the headers now hold it.
  const auto count_after = [&](std::uint64_t va,
                               std::uint64_t written_end) -> std::optional<std::size_t> {
    if (va >= count_at + 2 || written_end <= count_at) return count;
    const auto mapped = module.Read(count_at, 2);
    if (!mapped) return std::nullopt;
    return ByteView(*mapped).U16(0);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= sections.size()) {
      if (count > kLeftoverSectionEntries) return std::nullopt;
      spans.clear();
      module.space_end_ = 0;
      return module;
    }
    const PeSection& s = sections[i];
    // 32-bit arithmetic in the platform's mapper: a VirtualSize that rounds
    // past 4 GiB maps nothing (measured under Wine: virtual_size_wraps.dll).
    const std::uint64_t map_bytes =
        RoundUp32(s.virtual_size != 0 ? s.virtual_size : s.size_of_raw_data, kPage);
    const std::uint64_t file_start = s.pointer_to_raw_data & ~(kSector - 1);
    std::uint64_t file_size =
        RoundUp32(s.size_of_raw_data + (s.pointer_to_raw_data & (kSector - 1)), kSector);
    file_size = std::min(file_size, map_bytes);
    const std::uint32_t va = s.virtual_address;
    const std::uint32_t end = va + RoundUp32((va & (kPage - 1)) + map_bytes, kPage);
    if (va > map_size || end > map_size || end < va) return std::nullopt;
    if ((s.characteristics & kScnShared) != 0 && (s.characteristics & kScnWrite) != 0) {
      // Shared writable sections come whole from a copy the platform makes:
      // the raw data, zeros to the end of the section, at a page boundary
      // only and never empty (measured under Wine: shared_section_off_page.dll
      // is refused). The copy is read from the same sectors as any section,
      // the raw pointer rounded down to 512, and a read that ends more than a
      // partial sector past the end of the file refuses the module (measured
      // under Wine: shared_raw_pointer_0x210.dll, shared_sectors_past_file.dll).
      if ((va & (kPage - 1)) != 0 || map_bytes == 0) return std::nullopt;
      const std::uint64_t data = s.pointer_to_raw_data != 0 ? file_size : 0;
      if (data != 0 && file_start + data > file_sectors_end) return std::nullopt;
      spans.push_back(Span{Span::Kind::kFile, va, data, file_start});
      spans.push_back(Span{Span::Kind::kZero, va + data, map_bytes - data, 0});
      const auto next_count = count_after(va, va + map_bytes);
      if (!next_count) return std::nullopt;
      count = *next_count;
      continue;
    }
    if (s.pointer_to_raw_data == 0 || file_size == 0) continue;
    if (s.pointer_to_raw_data >= file.size || file_start + file_size > file_sectors_end) {
      return std::nullopt;
    }
    // File data is mapped only at page boundaries: a section with raw data
    // at any other VirtualAddress makes the mapper refuse the module
    // (measured under Wine: section_va_0x3100_mapped.dll; sections without
    // raw data may lie anywhere).
    if ((va & (kPage - 1)) != 0) return std::nullopt;
    spans.push_back(Span{Span::Kind::kFile, va, file_size, file_start});
    std::uint64_t written_end = va + file_size;
    if ((file_size & (kPage - 1)) != 0) {
      const std::uint64_t clear_end = std::min(RoundUp(file_size, kPage), map_bytes);
      spans.push_back(Span{Span::Kind::kZero, va + file_size, clear_end - file_size, 0});
      written_end = std::max(written_end, va + clear_end);
    }
    const auto next_count = count_after(va, written_end);
    if (!next_count) return std::nullopt;
    count = *next_count;
  }
  // Page protections: headers readable, each section by its rights. A
  // section off the page (one without raw data) keeps the pages as they
  // were (measured under Wine: no_access_section_off_page.dll).
  spans.push_back(Span{Span::Kind::kReadable, 0, RoundUp(header_size, kPage), 0});
  for (std::size_t i = 0; i < count; ++i) {
    const PeSection& s = sections[i];
    const std::uint32_t va = s.virtual_address;
    if ((va & (kPage - 1)) != 0) continue;
    const std::uint64_t size =
        RoundUp32(s.virtual_size != 0 ? s.virtual_size : s.size_of_raw_data, kPage);
    const bool readable = (s.characteristics & kScnMemAccess) != 0;
    spans.push_back(Span{readable ? Span::Kind::kReadable : Span::Kind::kNoAccess, va, size, 0});
  }
  // The loader then reads the mapped headers: if their page cannot be read
  // (a section at VirtualAddress 0 without rights), it refuses the module
  // (measured under Wine: headers_no_access.dll).
  if (!module.Readable(0, 2) || !module.Readable(kNewHeaderOffset, 4) ||
      !module.Readable(h.nt_offset, 4)) {
    return std::nullopt;
  }
  return module;
}

}  // namespace tamblewick
