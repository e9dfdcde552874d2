#include "formats/pe_image.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "formats/pe_layout.h"

namespace tamblewick {
namespace {

// Parses NT headers from `nt`, whose size holds every field read here.
void ParseNtFields(std::span<const std::uint8_t, kNtHeadersSize> nt, PeHeaders& h) {
  const ByteView v(nt);
  h.machine = *v.U16(kMachine);
  h.number_of_sections = *v.U16(kNumberOfSections);
  h.size_of_optional_header = *v.U16(kSizeOfOptionalHeader);
  h.magic = *v.U16(kMagic);
  h.section_alignment = *v.U32(kSectionAlignment);
  h.file_alignment = *v.U32(kFileAlignment);
  h.size_of_image = *v.U32(kSizeOfImage);
  h.size_of_headers = *v.U32(kSizeOfHeaders);
  const bool plus = h.magic == kPe32PlusMagic;
  h.number_of_rva_and_sizes = *v.U32(plus ? kNumberOfRvaAndSizes64 : kNumberOfRvaAndSizes32);
  const std::size_t dir = plus ? kResourceDirectory64 : kResourceDirectory32;
  h.resource_rva = *v.U32(dir);
  h.resource_size = *v.U32(dir + 4);
}

PeSection ParseSection(std::span<const std::uint8_t, kSectionHeaderSize> entry) {
  const ByteView v(entry);
  PeSection s;
  s.virtual_size = *v.U32(kVirtualSize);
  s.virtual_address = *v.U32(kVirtualAddress);
  s.size_of_raw_data = *v.U32(kSizeOfRawData);
  s.pointer_to_raw_data = *v.U32(kPointerToRawData);
  s.characteristics = *v.U32(kCharacteristics);
  return s;
}

// `length` file bytes at `offset` (cut at the end of the file): a view of
// `head` when it holds them, else read into `spill`.
std::span<const std::uint8_t> HeadOrFile(const ByteSource& file, std::span<const std::uint8_t> head,
                                         std::uint64_t offset, std::size_t length,
                                         std::vector<std::uint8_t>& spill) {
  if (offset <= head.size() && length <= head.size() - offset) {
    return head.subspan(static_cast<std::size_t>(offset), length);
  }
  // Read whole from the file when the head holds only part (the file may
  // be longer than the head).
  if (head.size() < kHeadSize && offset + length > head.size()) {
    // The head is the whole file: what lies past it does not exist.
    if (offset >= head.size()) return {};
    return head.subspan(static_cast<std::size_t>(offset));
  }
  spill = file.ReadAt(offset, length);
  return spill;
}

}  // namespace

std::optional<PeHeaders> ParsePeHeaders(const ByteSource& file,
                                        std::span<const std::uint8_t> head) {
  std::vector<std::uint8_t> dos_read;
  const std::span<const std::uint8_t> dos = HeadOrFile(file, head, 0, kDosHeaderSize, dos_read);
  // The platform's seek fails for a negative e_lfanew.
  const std::optional<std::int32_t> lfanew = MzNewHeader(ByteView(dos));
  if (!lfanew || *lfanew < 0) return std::nullopt;
  PeHeaders h;
  h.nt_offset = static_cast<std::uint32_t>(*lfanew);
  std::vector<std::uint8_t> nt_read;
  const std::span<const std::uint8_t> nt =
      HeadOrFile(file, head, h.nt_offset, kNtHeadersSize, nt_read);
  if (nt.size() < 2 || ByteView(nt).U16(0) != 0x4550) return std::nullopt;  // "PE"
  h.nt_bytes_in_file = static_cast<std::uint32_t>(nt.size());
  h.full_signature = nt.size() >= 4 && ByteView(nt).U32(0) == 0x00004550;
  if (nt.size() < kNtHeadersSize) {
    // A field the file cuts short keeps its bytes there, zeros after them.
    std::vector<std::uint8_t> padded(nt.begin(), nt.end());
    padded.resize(kNtHeadersSize, 0);
    ParseNtFields(std::span<const std::uint8_t, kNtHeadersSize>(padded), h);
  } else {
    ParseNtFields(nt.first<kNtHeadersSize>(), h);
  }
  h.section_table_offset =
      std::uint64_t{h.nt_offset} + kOptionalHeaderOffset + h.size_of_optional_header;
  const std::size_t table_size = std::size_t{h.number_of_sections} * kSectionHeaderSize;
  std::vector<std::uint8_t> table_read;
  const std::span<const std::uint8_t> table =
      HeadOrFile(file, head, h.section_table_offset, table_size, table_read);
  if (table.size() == table_size) {
    std::vector<PeSection> sections;
    sections.reserve(h.number_of_sections);
    for (std::size_t i = 0; i < h.number_of_sections; ++i) {
      sections.push_back(
          ParseSection(table.subspan(i * kSectionHeaderSize).first<kSectionHeaderSize>()));
    }
    h.sections = std::move(sections);
  }
  return h;
}

FileHead ReadFileHead(const ByteSource& file) {
  FileHead head;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kHeadSize, file.size));
  if (length == 0 || !file.read) return head;
  head.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
  head.size = file.read(0, std::span(head.bytes.get(), length));
  return head;
}

std::optional<PeHeaders> ReadPeHeaders(const ByteSource& file) {
  const FileHead head = ReadFileHead(file);
  return ParsePeHeaders(file, head.View());
}

std::vector<std::uint16_t> LanguageOrder(std::uint16_t user_language) {
  std::vector<std::uint16_t> list;
  list.reserve(4);
  const auto push = [&list](std::uint16_t lang) {
    if (std::find(list.begin(), list.end(), lang) == list.end()) list.push_back(lang);
  };
  push(0x0000);
  push(user_language);                                      // thread, user and system locale
  push(static_cast<std::uint16_t>(user_language & 0x3FF));  // primary language, SUBLANG_NEUTRAL
  push(0x0409);
  return list;
}

std::optional<PeModule> PeModule::MapDataFile(const ByteSource& file) {
  FileHead head = ReadFileHead(file);
  auto headers = ParsePeHeaders(file, head.View());
  if (!headers || !headers->full_signature || file.size == 0) return std::nullopt;
  PeModule module(file, std::move(*headers), Mapping::kDataFile, std::move(head));
  module.space_end_ = RoundUp(file.size, kPage);
  module.spans_.push_back(Span{Span::Kind::kFile, 0, module.space_end_, 0});
  return module;
}

std::optional<std::vector<std::uint8_t>> PeModule::Read(std::uint64_t address,
                                                        std::size_t length) const {
  if (!Readable(address, length)) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  FillFromSpans(address, out);
  return out;
}

bool PeModule::ReadInto(std::uint64_t address, std::span<std::uint8_t> out) const {
  if (!Readable(address, out.size())) return false;
  FillFromSpans(address, out);
  return true;
}

void PeModule::FillFromSpans(std::uint64_t address, std::span<std::uint8_t> out) const {
  // Each byte once, from the last file or zero span that covers it (later
  // spans win); the gaps an image leaves between its sections read as zero.
  // Clearing the whole read first and then writing the spans over it was
  // most of a version read's instructions.
  const std::uint64_t end = address + out.size();
  for (std::uint64_t a = address; a < end;) {
    const Span* last = nullptr;
    std::uint64_t next = end;
    for (const Span& span : spans_) {
      if (span.kind != Span::Kind::kFile && span.kind != Span::Kind::kZero) continue;
      const std::uint64_t span_end = span.address + span.length;
      if (a >= span.address && a < span_end) {
        last = &span;
        next = std::min(next, span_end);
      } else if (span.address > a) {
        next = std::min(next, span.address);
      }
    }
    const std::span<std::uint8_t> part =
        out.subspan(static_cast<std::size_t>(a - address), static_cast<std::size_t>(next - a));
    if (last != nullptr && last->kind == Span::Kind::kFile) {
      ReadFile(last->file_offset + (a - last->address), part);
    } else {
      std::fill(part.begin(), part.end(), std::uint8_t{0});
    }
    a = next;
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
  if (offset < head_.size) {
    done = std::min<std::size_t>(out.size(), head_.size - static_cast<std::size_t>(offset));
    std::copy_n(head_.bytes.get() + offset, done, out.begin());
  }
  // A short head is the whole file. The rest is read in place, cut at the
  // end of the file.
  const std::uint64_t at = offset + done;
  if (done < out.size() && head_.size == kHeadSize && at < file_->size && file_->read) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, file_->size - at));
    done += file_->read(at, out.subspan(done, n));
  }
  // Past the end of the file the bytes read as zero.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), std::uint8_t{0});
}

namespace {

// Reads through an address space with a few cached windows, so a lookup
// that touches many entries costs a few reads of the file. The windows are
// a sector long: a lookup reads a few entries of each directory, and every
// byte a window holds is copied from the file or cleared (the header page's
// zeros and a 16 KiB read of the whole directory were most of what a lookup
// cost).
class CachedSpace {
 public:
  explicit CachedSpace(const PeModule& module) : module_(module) {}

  // Exactly `length` bytes at `address`, nothing if any is out of the space;
  // the bytes stay valid until the next read.
  std::optional<std::span<const std::uint8_t>> Get(std::uint64_t address, std::size_t length) {
    for (std::size_t i = 0; i < held_; ++i) {
      const Window& w = windows_[i];
      if (address >= w.base && address - w.base <= w.size &&
          length <= w.size - (address - w.base)) {
        return std::span<const std::uint8_t>(w.bytes.data() + (address - w.base), length);
      }
    }
    const std::uint64_t base = address & ~(kWindow - 1);
    std::uint64_t end = std::min<std::uint64_t>(base + kWindow, module_.SpaceEnd());
    if (end < address + length) end = address + length;
    if (end - base > kWindowCapacity) return Direct(address, length);
    // The oldest window makes room; a failed read leaves it as it was.
    Window& w = windows_[next_];
    const auto size = static_cast<std::size_t>(end - base);
    if (!module_.ReadInto(base, std::span(w.bytes.data(), size))) return Direct(address, length);
    w.base = base;
    w.size = size;
    next_ = (next_ + 1) % kMaxWindows;
    held_ = std::max(held_, next_ == 0 ? kMaxWindows : next_);
    return std::span<const std::uint8_t>(w.bytes.data() + (address - base), length);
  }
  std::optional<std::uint16_t> U16(std::uint64_t address) {
    auto b = Get(address, 2);
    if (!b) return std::nullopt;
    return ByteView(*b).U16(0);
  }
  std::optional<std::uint32_t> U32(std::uint64_t address) {
    auto b = Get(address, 4);
    if (!b) return std::nullopt;
    return ByteView(*b).U32(0);
  }
  // Whether any read so far fell outside the space (a fault on the platform).
  bool Faulted() const { return faulted_; }

 private:
  std::optional<std::span<const std::uint8_t>> Direct(std::uint64_t address, std::size_t length) {
    auto bytes = module_.Read(address, length);
    if (!bytes) {
      faulted_ = true;
      return std::nullopt;
    }
    direct_ = std::move(*bytes);
    return std::span<const std::uint8_t>(direct_);
  }
  static constexpr std::uint64_t kWindow = 0x200;
  // A window also holds what a read that starts in it runs past its end.
  static constexpr std::size_t kWindowCapacity = kWindow + 16;
  static constexpr std::size_t kMaxWindows = 16;
  struct Window {
    std::uint64_t base = 0;
    std::size_t size = 0;
    std::array<std::uint8_t, kWindowCapacity> bytes;  // not cleared first: the read fills them
  };
  const PeModule& module_;
  std::array<Window, kMaxWindows> windows_;
  std::size_t held_ = 0;              // windows read so far, at most kMaxWindows
  std::size_t next_ = 0;              // the one the next read replaces
  std::vector<std::uint8_t> direct_;  // the last read no window holds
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

// Where a data file holds the bytes at `rva`: RtlImageRvaToSection over
// the mapped section table, read through `space` (the caller's: one more
// space on the stack costs the run two or three pages).
std::optional<std::uint64_t> SectionDataAddress(CachedSpace& space, std::uint32_t rva) {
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

}  // namespace

std::optional<std::uint64_t> PeModule::ResourceRoot() const {
  // What RtlImageDirectoryEntryToData reads, from the mapped headers.
  CachedSpace space(*this);
  const auto mz = space.U16(0);
  const auto lfanew = space.U32(kNewHeaderOffset);
  if (!mz || *mz != kMzMagic || !lfanew) return std::nullopt;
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
  return SectionDataAddress(space, *rva);
}

std::optional<std::uint64_t> PeModule::DataAddress(std::uint32_t rva) const {
  if (mapping_ == Mapping::kImage) return std::uint64_t{rva};
  CachedSpace space(*this);
  return SectionDataAddress(space, rva);
}

std::optional<ResourceData> PeModule::LookUpResource(
    const ResourceName& type, const ResourceName& name,
    std::span<const std::uint16_t> languages) const {
  const auto root = ResourceRoot();
  if (!root) return std::nullopt;
  CachedSpace space(*this);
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
  const auto data_rva = ByteView(*entry).U32(0);
  const auto size = ByteView(*entry).U32(4);
  if (!data_rva || !size) return std::nullopt;
  const auto address = DataAddress(*data_rva);
  if (!address) return std::nullopt;
  return ResourceData{*address, *size};
}

std::optional<ResourceData> PeModule::LookUpResource(const ResourceName& type,
                                                     const ResourceName& name) const {
  const std::vector<std::uint16_t> languages = LanguageOrder(kDefaultUserLanguage);
  return LookUpResource(type, name, languages);
}

}  // namespace tamblewick
