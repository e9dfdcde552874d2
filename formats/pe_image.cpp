#include "formats/pe_image.h"

#include <algorithm>
#include <utility>

#include "formats/process_limits.h"

namespace tamblewick {
namespace {

// IMAGE_DOS_HEADER
constexpr std::size_t kNewHeaderOffset = 0x3C;  // e_lfanew
constexpr std::size_t kDosHeaderSize = 64;
// IMAGE_NT_HEADERS: signature, IMAGE_FILE_HEADER, optional header.
constexpr std::size_t kFileHeaderOffset = 4;
constexpr std::size_t kMachine = kFileHeaderOffset + 0;
constexpr std::size_t kNumberOfSections = kFileHeaderOffset + 2;
constexpr std::size_t kSizeOfOptionalHeader = kFileHeaderOffset + 16;
constexpr std::size_t kOptionalHeaderOffset = 24;
constexpr std::size_t kMagic = kOptionalHeaderOffset + 0;
constexpr std::size_t kSectionAlignment = kOptionalHeaderOffset + 32;
constexpr std::size_t kFileAlignment = kOptionalHeaderOffset + 36;
constexpr std::size_t kSizeOfImage = kOptionalHeaderOffset + 56;
constexpr std::size_t kSizeOfHeaders = kOptionalHeaderOffset + 60;
constexpr std::size_t kNumberOfRvaAndSizes32 = kOptionalHeaderOffset + 92;
constexpr std::size_t kNumberOfRvaAndSizes64 = kOptionalHeaderOffset + 108;
constexpr std::size_t kResourceDirectory32 = kOptionalHeaderOffset + 112;
constexpr std::size_t kResourceDirectory64 = kOptionalHeaderOffset + 128;
// sizeof(IMAGE_NT_HEADERS64), the most either parser reads.
constexpr std::size_t kNtHeadersSize = 264;
// sizeof(IMAGE_NT_HEADERS32): the 32-bit loader requires this much inside
// the mapped headers.
constexpr std::uint64_t kNtHeaders32Size = 248;
constexpr std::size_t kResourceDirectoryIndex = 2;
// IMAGE_SECTION_HEADER
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kVirtualSize = 8;
constexpr std::size_t kVirtualAddress = 12;
constexpr std::size_t kSizeOfRawData = 16;
constexpr std::size_t kPointerToRawData = 20;
constexpr std::size_t kCharacteristics = 36;
constexpr std::uint32_t kScnMemAccess = 0xE0000000;  // execute, read, write
constexpr std::uint32_t kScnShared = 0x10000000;
constexpr std::uint32_t kScnWrite = 0x80000000;
// The image mapper's limits.
constexpr std::uint16_t kMaxImageSections = 96;
constexpr std::uint64_t kPage = 0x1000;
// The first read of a file: the headers of almost every module fit.
constexpr std::size_t kHeadSize = 0x1000;
constexpr std::uint64_t kSector = 0x200;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
// IMAGE_RESOURCE_DIRECTORY and its entries.
constexpr std::size_t kDirectoryHeaderSize = 16;
constexpr std::size_t kNumberOfNamedEntries = 12;
constexpr std::size_t kNumberOfIdEntries = 14;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::size_t kDataEntrySize = 16;
constexpr std::uint16_t kVersionType = 16;  // RT_VERSION
constexpr std::uint16_t kVersionName = 1;   // VS_VERSION_INFO

constexpr std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The same in the 32-bit process's SIZE_T: a sum past 4 GiB wraps.
constexpr std::uint32_t RoundUp32(std::uint64_t value, std::uint64_t alignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) & ~(alignment - 1));
}

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return ByteView(b).U16(at).value_or(0);
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return ByteView(b).U32(at).value_or(0);
}

// Parses NT headers from `nt` (zero-padded to kNtHeadersSize).
void ParseNtFields(std::span<const std::uint8_t> nt, PeHeaders& h) {
  h.machine = Le16(nt, kMachine);
  h.number_of_sections = Le16(nt, kNumberOfSections);
  h.size_of_optional_header = Le16(nt, kSizeOfOptionalHeader);
  h.magic = Le16(nt, kMagic);
  h.section_alignment = Le32(nt, kSectionAlignment);
  h.file_alignment = Le32(nt, kFileAlignment);
  h.size_of_image = Le32(nt, kSizeOfImage);
  h.size_of_headers = Le32(nt, kSizeOfHeaders);
  const bool plus = h.magic == kPe32PlusMagic;
  h.number_of_rva_and_sizes = Le32(nt, plus ? kNumberOfRvaAndSizes64 : kNumberOfRvaAndSizes32);
  const std::size_t dir = plus ? kResourceDirectory64 : kResourceDirectory32;
  h.resource_rva = Le32(nt, dir);
  h.resource_size = Le32(nt, dir + 4);
}

PeSection ParseSection(std::span<const std::uint8_t> b, std::size_t at) {
  PeSection s;
  s.virtual_size = Le32(b, at + kVirtualSize);
  s.virtual_address = Le32(b, at + kVirtualAddress);
  s.size_of_raw_data = Le32(b, at + kSizeOfRawData);
  s.pointer_to_raw_data = Le32(b, at + kPointerToRawData);
  s.characteristics = Le32(b, at + kCharacteristics);
  return s;
}

// Reads through an address space with a few cached windows, so a lookup
// that touches many entries costs a few reads of the file.
class CachedSpace {
 public:
  explicit CachedSpace(const PeModule& module) : module_(module) {}

  // Exactly `length` bytes at `address`, nothing if any is out of the space.
  std::optional<std::vector<std::uint8_t>> Get(std::uint64_t address, std::size_t length) {
    for (const Window& w : windows_) {
      if (address >= w.base && address - w.base <= w.bytes.size() &&
          length <= w.bytes.size() - (address - w.base)) {
        const auto first = w.bytes.begin() + static_cast<std::ptrdiff_t>(address - w.base);
        return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
      }
    }
    if (length > kWindow) return Direct(address, length);
    const std::uint64_t base = address & ~(kPage - 1);
    std::uint64_t end = std::min<std::uint64_t>(base + kWindow, module_.SpaceEnd());
    if (end < address + length) end = address + length;
    auto bytes = module_.Read(base, static_cast<std::size_t>(end - base));
    if (!bytes) return Direct(address, length);
    if (windows_.size() >= kMaxWindows) windows_.erase(windows_.begin());
    windows_.push_back(Window{base, std::move(*bytes)});
    return Get(address, length);
  }
  // Reads [address, address + length) clipped to the space as one window:
  // the resource directory in one read.
  void Prefetch(std::uint64_t address, std::uint64_t length) {
    if (address >= module_.SpaceEnd()) return;
    length = std::min(length, module_.SpaceEnd() - address);
    auto bytes = module_.Read(address, static_cast<std::size_t>(length));
    if (bytes) windows_.push_back(Window{address, std::move(*bytes)});
  }
  std::optional<std::uint16_t> U16(std::uint64_t address) {
    auto b = Get(address, 2);
    if (!b) return std::nullopt;
    return Le16(*b, 0);
  }
  std::optional<std::uint32_t> U32(std::uint64_t address) {
    auto b = Get(address, 4);
    if (!b) return std::nullopt;
    return Le32(*b, 0);
  }
  // Whether any read so far fell outside the space (a fault on the platform).
  bool Faulted() const { return faulted_; }

 private:
  std::optional<std::vector<std::uint8_t>> Direct(std::uint64_t address, std::size_t length) {
    auto bytes = module_.Read(address, length);
    if (!bytes) faulted_ = true;
    return bytes;
  }
  static constexpr std::uint64_t kWindow = 0x1000;
  static constexpr std::size_t kMaxWindows = 16;
  struct Window {
    std::uint64_t base;
    std::vector<std::uint8_t> bytes;
  };
  const PeModule& module_;
  std::vector<Window> windows_;
  bool faulted_ = false;
};

// One directory level of the mapped walk (ntdll's find_entry_by_id /
// find_entry_by_name / find_first_entry). Faults (reads outside the space)
// make the lookup fail, as the platform's exception handler does.
struct Found {
  std::uint32_t offset = 0;  // OffsetToDirectory, relative to the root
};

std::optional<Found> FindById(CachedSpace& space, std::uint64_t dir, std::uint16_t id,
                              bool want_dir) {
  const auto named = space.U16(dir + kNumberOfNamedEntries);
  const auto ids = space.U16(dir + kNumberOfIdEntries);
  if (!named || !ids) return std::nullopt;
  int min = *named;
  int max = min + *ids - 1;
  while (min <= max) {
    const int pos = (min + max) / 2;
    const std::uint64_t entry =
        dir + kDirectoryHeaderSize + static_cast<std::uint64_t>(pos) * kEntrySize;
    const auto name = space.U32(entry);
    if (!name) return std::nullopt;
    const auto entry_id = static_cast<std::uint16_t>(*name & 0xFFFF);
    if (entry_id == id) {
      const auto target = space.U32(entry + 4);
      if (!target) return std::nullopt;
      if (((*target & kHighBit) != 0) != want_dir) return std::nullopt;
      return Found{*target & ~kHighBit};
    }
    if (entry_id > id) {
      max = pos - 1;
    } else {
      min = pos + 1;
    }
  }
  return std::nullopt;
}

// wcsncmp(name, stored, length) as the platform computes it.
int CompareName(std::u16string_view name, CachedSpace& space, std::uint64_t stored,
                std::uint16_t length, bool& fault) {
  if (length == 0) return 0;
  for (std::uint32_t i = 0;; ++i) {
    const int c1 = i < name.size() ? name[i] : 0;
    const auto c2 = space.U16(stored + 2 * static_cast<std::uint64_t>(i));
    if (!c2) {
      fault = true;
      return 0;
    }
    if (i + 1 == length || c1 == 0 || c1 != *c2) return c1 - *c2;
  }
}

std::optional<Found> FindByName(CachedSpace& space, std::uint64_t root, std::uint64_t dir,
                                const ResourceName& key, bool want_dir) {
  if (key.name.empty()) return FindById(space, dir, key.id, want_dir);
  const auto named = space.U16(dir + kNumberOfNamedEntries);
  if (!named) return std::nullopt;
  int min = 0;
  int max = *named - 1;
  while (min <= max) {
    const int pos = (min + max) / 2;
    const std::uint64_t entry =
        dir + kDirectoryHeaderSize + static_cast<std::uint64_t>(pos) * kEntrySize;
    const auto name = space.U32(entry);
    if (!name) return std::nullopt;
    const std::uint64_t str = root + (*name & ~kHighBit);
    const auto length = space.U16(str);
    if (!length) return std::nullopt;
    bool fault = false;
    const int res = CompareName(key.name, space, str + 2, *length, fault);
    if (fault) return std::nullopt;
    if (res == 0 && key.name.size() == *length) {
      const auto target = space.U32(entry + 4);
      if (!target) return std::nullopt;
      if (((*target & kHighBit) != 0) != want_dir) return std::nullopt;
      return Found{*target & ~kHighBit};
    }
    if (res < 0) {
      max = pos - 1;
    } else {
      min = pos + 1;
    }
  }
  return std::nullopt;
}

std::optional<Found> FindFirst(CachedSpace& space, std::uint64_t dir, bool want_dir) {
  const auto named = space.U16(dir + kNumberOfNamedEntries);
  const auto ids = space.U16(dir + kNumberOfIdEntries);
  if (!named || !ids) return std::nullopt;
  const std::uint32_t count = std::uint32_t{*named} + *ids;
  for (std::uint32_t pos = 0; pos < count; ++pos) {
    const auto target = space.U32(dir + kDirectoryHeaderSize + std::uint64_t{pos} * kEntrySize + 4);
    if (!target) return std::nullopt;
    if (((*target & kHighBit) != 0) == want_dir) return Found{*target & ~kHighBit};
  }
  return std::nullopt;
}

}  // namespace

namespace {

// `length` file bytes at `offset`, from `head` when it holds all of them.
std::vector<std::uint8_t> HeadOrFile(const ByteSource& file, std::span<const std::uint8_t> head,
                                     std::uint64_t offset, std::size_t length) {
  if (offset <= head.size() && length <= head.size() - offset) {
    const auto first = head.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
  }
  // Read whole from the file when the head holds only part (the file may
  // be longer than the head).
  if (head.size() < kHeadSize && offset + length > head.size()) {
    // The head is the whole file: what lies past it does not exist.
    if (offset >= head.size()) return {};
    const auto first = head.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(first, head.end());
  }
  return file.ReadAt(offset, length);
}

std::optional<PeHeaders> ParseHeaders(const ByteSource& file, std::span<const std::uint8_t> head) {
  const std::vector<std::uint8_t> dos = HeadOrFile(file, head, 0, kDosHeaderSize);
  const ByteView dos_view(dos);
  if (dos.size() < kDosHeaderSize || dos_view.U16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  PeHeaders h;
  h.nt_offset = *dos_view.U32(kNewHeaderOffset);
  // e_lfanew is a signed LONG: the platform's seek fails for negative ones.
  if (h.nt_offset >= kHighBit) return std::nullopt;
  std::vector<std::uint8_t> nt = HeadOrFile(file, head, h.nt_offset, kNtHeadersSize);
  if (nt.size() < 2 || ByteView(nt).U16(0) != 0x4550) return std::nullopt;  // "PE"
  h.nt_bytes_in_file = static_cast<std::uint32_t>(nt.size());
  h.full_signature = nt.size() >= 4 && ByteView(nt).U32(0) == 0x00004550;
  nt.resize(kNtHeadersSize, 0);
  ParseNtFields(nt, h);
  h.section_table_offset =
      std::uint64_t{h.nt_offset} + kOptionalHeaderOffset + h.size_of_optional_header;
  const std::size_t table_size = std::size_t{h.number_of_sections} * kSectionHeaderSize;
  const std::vector<std::uint8_t> table =
      HeadOrFile(file, head, h.section_table_offset, table_size);
  if (table.size() == table_size) {
    std::vector<PeSection> sections;
    sections.reserve(h.number_of_sections);
    for (std::size_t i = 0; i < h.number_of_sections; ++i) {
      sections.push_back(ParseSection(table, i * kSectionHeaderSize));
    }
    h.sections = std::move(sections);
  }
  return h;
}

}  // namespace

std::optional<PeHeaders> ReadPeHeaders(const ByteSource& file) {
  const std::vector<std::uint8_t> head = file.ReadAt(0, kHeadSize);
  return ParseHeaders(file, head);
}

bool IsPeFile(const ByteSource& file) { return PeModule::MapDataFile(file).has_value(); }

std::vector<std::uint16_t> LanguageOrder(std::uint16_t user_language) {
  std::vector<std::uint16_t> list;
  const auto push = [&list](std::uint16_t lang) {
    if (std::find(list.begin(), list.end(), lang) == list.end()) list.push_back(lang);
  };
  push(0x0000);
  push(user_language);                                    // thread, user and system locale
  push(static_cast<std::uint16_t>(user_language & 0x3FF));  // primary language, SUBLANG_NEUTRAL
  push(0x0409);
  return list;
}

std::optional<PeModule> PeModule::MapImage(const ByteSource& file) {
  std::vector<std::uint8_t> head = file.ReadAt(0, kHeadSize);
  auto headers = ParseHeaders(file, head);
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
  // into uninitialised entries past the copy: under Wine 8 those mostly fail
  // its checks and the module is refused (section_va_0_count_4.dll, Wine's
  // own DLLs with .text moved to 0), but with a large SizeOfImage they map.
  // That answer is not defined, so the module is taken with nothing
  // readable in it.
  const std::uint64_t count_at = std::uint64_t{h.nt_offset} + kNumberOfSections;
  std::size_t count = sections.size();
  // After [va, written_end) was written: the count as the headers now hold it.
  const auto count_after = [&](std::uint64_t va, std::uint64_t written_end)
      -> std::optional<std::size_t> {
    if (va >= count_at + 2 || written_end <= count_at) return count;
    const auto mapped = module.Read(count_at, 2);
    if (!mapped) return std::nullopt;
    return Le16(*mapped, 0);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= sections.size()) {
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
    std::uint64_t file_size = RoundUp32(
        s.size_of_raw_data + (s.pointer_to_raw_data & (kSector - 1)), kSector);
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
    spans.push_back(
        Span{readable ? Span::Kind::kReadable : Span::Kind::kNoAccess, va, size, 0});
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

std::optional<PeModule> PeModule::MapDataFile(const ByteSource& file) {
  std::vector<std::uint8_t> head = file.ReadAt(0, kHeadSize);
  auto headers = ParseHeaders(file, head);
  if (!headers || !headers->full_signature || file.size == 0) return std::nullopt;
  PeModule module(file, std::move(*headers), Mapping::kDataFile, std::move(head));
  module.space_end_ = RoundUp(file.size, kPage);
  module.spans_.push_back(Span{Span::Kind::kFile, 0, module.space_end_, 0});
  return module;
}

std::optional<std::vector<std::uint8_t>> PeModule::Read(std::uint64_t address,
                                                        std::size_t length) const {
  if (!Readable(address, length)) return std::nullopt;
  std::vector<std::uint8_t> out(length, 0);
  FillFromSpans(address, out);
  return out;
}

bool PeModule::ReadInto(std::uint64_t address, std::span<std::uint8_t> out) const {
  if (!Readable(address, out.size())) return false;
  // An image may leave gaps between its sections, which read as zero; the
  // data-file mapping is one file span, which fills every byte itself.
  if (mapping_ == Mapping::kImage) std::fill(out.begin(), out.end(), std::uint8_t{0});
  FillFromSpans(address, out);
  return true;
}

void PeModule::FillFromSpans(std::uint64_t address, std::span<std::uint8_t> out) const {
  const std::uint64_t end = address + out.size();
  for (const Span& span : spans_) {
    const std::uint64_t lo = std::max(address, span.address);
    const std::uint64_t hi = std::min(end, span.address + span.length);
    if (lo >= hi) continue;
    const auto at = static_cast<std::size_t>(lo - address);
    const auto n = static_cast<std::size_t>(hi - lo);
    switch (span.kind) {
      case Span::Kind::kFile:
        ReadFile(span.file_offset + (lo - span.address), out.subspan(at, n));
        break;
      case Span::Kind::kZero:
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), n, std::uint8_t{0});
        break;
      case Span::Kind::kReadable:
      case Span::Kind::kNoAccess:
        break;
    }
  }
}

bool PeModule::Readable(std::uint64_t address, std::uint64_t length) const {
  if (address > space_end_ || length > space_end_ - address) return false;
  // The last protection covering each byte decides whether it can be read.
  const std::uint64_t end = address + length;
  for (std::uint64_t a = address; a < end;) {
    bool readable = true;
    std::uint64_t next = end;
    for (const Span& span : spans_) {
      if (span.kind != Span::Kind::kReadable && span.kind != Span::Kind::kNoAccess) continue;
      const std::uint64_t s_end = span.address + span.length;
      if (a >= span.address && a < s_end) {
        readable = span.kind == Span::Kind::kReadable;
        next = std::min(next, s_end);
      } else if (span.address > a) {
        next = std::min(next, span.address);
      }
    }
    if (!readable) return false;
    a = next;
  }
  return true;
}

void PeModule::ReadFile(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  if (offset < head_.size()) {
    done = std::min<std::size_t>(out.size(), head_.size() - static_cast<std::size_t>(offset));
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(offset), done, out.begin());
  }
  // A short head is the whole file. The rest is read in place, cut at the
  // end of the file.
  const std::uint64_t at = offset + done;
  if (done < out.size() && head_.size() == kHeadSize && at < file_->size && file_->read) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, file_->size - at));
    done += file_->read(at, out.subspan(done, n));
  }
  // Past the end of the file the bytes read as zero.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), std::uint8_t{0});
}

std::optional<std::uint64_t> PeModule::ResourceRoot() const {
  // What RtlImageDirectoryEntryToData reads, from the mapped headers.
  CachedSpace space(*this);
  const auto mz = space.U16(0);
  const auto lfanew = space.U32(kNewHeaderOffset);
  if (!mz || *mz != 0x5A4D || !lfanew) return std::nullopt;
  const std::uint64_t nt = *lfanew;
  if (space.U32(nt) != 0x00004550) return std::nullopt;
  const auto magic = space.U16(nt + kMagic);
  if (!magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic)) return std::nullopt;
  const bool plus = *magic == kPe32PlusMagic;
  const auto count = space.U32(nt + (plus ? kNumberOfRvaAndSizes64 : kNumberOfRvaAndSizes32));
  if (!count || *count <= kResourceDirectoryIndex) return std::nullopt;
  const std::uint64_t dir = nt + (plus ? kResourceDirectory64 : kResourceDirectory32);
  const auto rva = space.U32(dir);
  const auto size = space.U32(dir + 4);
  if (!rva || !size || *rva == 0) return std::nullopt;
  // Measured under Wine: a directory Size below 16 finds nothing.
  if (*size < kDirectoryHeaderSize) return std::nullopt;
  if (mapping_ == Mapping::kImage) return std::uint64_t{*rva};
  const auto size_of_headers = space.U32(nt + kSizeOfHeaders);
  if (!size_of_headers) return std::nullopt;
  if (*rva < *size_of_headers) return std::uint64_t{*rva};
  return DataAddress(*rva);
}

std::optional<std::uint64_t> PeModule::DataAddress(std::uint32_t rva) const {
  if (mapping_ == Mapping::kImage) return std::uint64_t{rva};
  // RtlImageRvaToSection over the mapped section table.
  CachedSpace space(*this);
  const auto lfanew = space.U32(kNewHeaderOffset);
  if (!lfanew) return std::nullopt;
  const std::uint64_t nt = *lfanew;
  const auto count = space.U16(nt + kNumberOfSections);
  const auto optional_size = space.U16(nt + kSizeOfOptionalHeader);
  if (!count || !optional_size) return std::nullopt;
  const std::uint64_t table = nt + kOptionalHeaderOffset + *optional_size;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t sec = table + std::uint64_t{i} * kSectionHeaderSize;
    const auto va = space.U32(sec + kVirtualAddress);
    const auto raw_size = space.U32(sec + kSizeOfRawData);
    const auto raw = space.U32(sec + kPointerToRawData);
    if (!va || !raw_size || !raw) return std::nullopt;
    if (*va <= rva && static_cast<std::uint32_t>(*va + *raw_size) > rva) {
      return std::uint64_t{*raw} + (rva - *va);
    }
  }
  return std::nullopt;
}

std::optional<ResourceData> PeModule::LookUpResource(const ResourceName& type,
                                                   const ResourceName& name,
                                                   std::span<const std::uint16_t> languages) const {
  const auto root = ResourceRoot();
  if (!root) return std::nullopt;
  CachedSpace space(*this);
  // Directories usually sit together at the start of the resource data.
  space.Prefetch(*root, std::clamp<std::uint64_t>(headers_.resource_size, 0x1000, 0x4000));
  // The platform's exception handler wraps the whole walk: a fault at any
  // step ends the lookup, even if a later language would have matched
  // (measured under Wine with a language directory whose counts point past
  // the image: nothing is found, not the first entry).
  const auto type_dir = FindByName(space, *root, *root, type, true);
  if (!type_dir || space.Faulted()) return std::nullopt;
  const auto name_dir = FindByName(space, *root, *root + type_dir->offset, name, true);
  if (!name_dir || space.Faulted()) return std::nullopt;
  const std::uint64_t lang_dir = *root + name_dir->offset;
  std::optional<Found> data;
  for (const std::uint16_t lang : languages) {
    data = FindById(space, lang_dir, lang, false);
    if (space.Faulted()) return std::nullopt;
    if (data) break;
  }
  if (!data) data = FindFirst(space, lang_dir, false);
  if (!data || space.Faulted()) return std::nullopt;
  const auto entry = space.Get(*root + data->offset, kDataEntrySize);
  if (!entry) return std::nullopt;
  const auto address = DataAddress(Le32(*entry, 0));
  if (!address) return std::nullopt;
  return ResourceData{*address, Le32(*entry, 4)};
}

std::optional<ResourceData> PeModule::LookUpResource(const ResourceName& type,
                                                   const ResourceName& name) const {
  const std::vector<std::uint16_t> languages = LanguageOrder(kDefaultUserLanguage);
  return LookUpResource(type, name, languages);
}

namespace {

// Wine's find_pe_resource works on one heap copy of the resource section and
// checks each index and offset against it; these helpers read that copy
// lazily: SizeOfRawData bytes from the file, zeros up to VirtualSize.
class SectionCopy {
 public:
  SectionCopy(const ByteSource& file, std::uint64_t file_offset, std::uint64_t data_size,
              std::uint64_t size)
      : file_(file), file_offset_(file_offset), data_size_(data_size), size_(size) {}
  std::uint64_t Size() const { return size_; }
  std::optional<std::vector<std::uint8_t>> Get(std::uint64_t at, std::size_t length) {
    if (at > size_ || length > size_ - at) return std::nullopt;
    if (!window_ || at < window_base_ || at + length > window_base_ + window_->size()) {
      window_base_ = at & ~(kPage - 1);
      const std::uint64_t want = std::min<std::uint64_t>(
          std::max<std::uint64_t>(0x4000, at + length - window_base_), size_ - window_base_);
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(want), 0);
      if (window_base_ < data_size_) {
        const std::uint64_t n = std::min(want, data_size_ - window_base_);
        const std::vector<std::uint8_t> got =
            file_.ReadAt(file_offset_ + window_base_, static_cast<std::size_t>(n));
        std::copy(got.begin(), got.end(), bytes.begin());
      }
      window_ = std::move(bytes);
    }
    const auto first = window_->begin() + static_cast<std::ptrdiff_t>(at - window_base_);
    return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
  }
  std::optional<std::uint16_t> U16(std::uint64_t at) {
    auto b = Get(at, 2);
    if (!b) return std::nullopt;
    return Le16(*b, 0);
  }
  std::optional<std::uint32_t> U32(std::uint64_t at) {
    auto b = Get(at, 4);
    if (!b) return std::nullopt;
    return Le32(*b, 0);
  }

 private:
  const ByteSource& file_;
  std::uint64_t file_offset_;
  std::uint64_t data_size_;
  std::uint64_t size_;
  std::uint64_t window_base_ = 0;
  std::optional<std::vector<std::uint8_t>> window_;
};

// The file position after a seek to `target` from `position`: the platform
// seeks with a signed 32-bit distance, so 2 GiB and more fail and leave the
// position unchanged.
std::uint64_t SeekTo(std::uint64_t position, std::uint64_t target) {
  return target < kHighBit ? target : position;
}

// kernelbase's find_entry_by_id: the id range must fit in the copy and the
// found offset must leave room for a directory header.
std::optional<std::uint64_t> DirectFindById(SectionCopy& copy, std::uint64_t root,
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

std::optional<DirectResource> FindVersionResourceDirect(const ByteSource& file,
                                                        const PeHeaders& h,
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
  std::uint64_t position = SeekTo(std::uint64_t{h.nt_offset} + h.nt_bytes_in_file,
                                  h.section_table_offset);
  position += std::uint64_t{h.number_of_sections} * kSectionHeaderSize;
  const std::uint64_t section_start = SeekTo(position, dir_section->pointer_to_raw_data);
  // The whole raw data must be read.
  if (section_start + data_size > file.size) return std::nullopt;
  position = section_start + data_size;
  SectionCopy copy(file, section_start, data_size, section_size);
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
  const auto entry = copy.Get(*data, kDataEntrySize);
  if (!entry) return std::nullopt;
  const std::uint32_t data_rva = Le32(*entry, 0);
  const PeSection* data_section = holding(data_rva);
  if (!data_section) return std::nullopt;
  const auto offset = static_cast<std::uint32_t>(data_rva - data_section->virtual_address +
                                                 data_section->pointer_to_raw_data);
  return DirectResource{SeekTo(position, offset), Le32(*entry, 4)};
}

}  // namespace tamblewick
