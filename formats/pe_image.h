// PE files as the platform's loaders see them: the headers, the two ways a
// module is mapped for resource access, and the resource directory lookup.
//
// A module is read through a ByteSource in a few small reads (headers, the
// part of the resource directory that a lookup touches, then whatever the
// caller asks for); nothing here holds the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/byte_source.h"
#include "formats/byte_view.h"

namespace tamblewick {

struct PeSection {
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t size_of_raw_data = 0;
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t characteristics = 0;
  friend bool operator==(const PeSection&, const PeSection&) = default;
};

// Header fields, read leniently: bytes past the end of the file read as zero
// (the direct parse of the version functions zero-fills a short header too).
struct PeHeaders {
  std::uint32_t nt_offset = 0;         // e_lfanew
  bool full_signature = false;         // "PE\0\0"; only "PE" is required here
  std::uint32_t nt_bytes_in_file = 0;  // how much of the 264-byte NT header the file holds
  std::uint16_t machine = 0;
  std::uint16_t number_of_sections = 0;
  std::uint16_t size_of_optional_header = 0;
  std::uint16_t magic = 0;  // 0x10B PE32, 0x20B PE32+, anything else as found
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t number_of_rva_and_sizes = 0;
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;
  std::uint64_t section_table_offset = 0;  // file offset of the section table
  // The whole section table, or nothing when the file ends inside it.
  std::optional<std::vector<PeSection>> sections;
};

inline constexpr std::uint16_t kPe32Magic = 0x10B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;

// "MZ" at 0 and "PE" at e_lfanew; nothing otherwise.
[[nodiscard]] std::optional<PeHeaders> ReadPeHeaders(const ByteSource& file);

// A resource type or name: a numeric id, or a string matched exactly
// (case-sensitive, UTF-16) against the stored name.
struct ResourceName {
  std::uint16_t id = 0;
  std::u16string_view name;  // used when non-empty
  static ResourceName Id(std::uint16_t id) { return ResourceName{id, {}}; }
  static ResourceName Named(std::u16string_view name) { return ResourceName{0, name}; }
};

// The order in which the platform tries languages for a resource asked for
// with LANG_NEUTRAL, given the user/system language (measured under Wine with
// LANG=C.UTF-8, which gives 0x0409): neutral, the language, its primary
// language with SUBLANG_NEUTRAL, then 0x0409; duplicates dropped. When none
// of these is present the first data entry is taken.
[[nodiscard]] std::vector<std::uint16_t> LanguageOrder(std::uint16_t user_language);
inline constexpr std::uint16_t kDefaultUserLanguage = 0x0409;

// Where a resource's data lies in a mapped module, and its declared size.
struct ResourceData {
  std::uint64_t address = 0;  // in the module's address space (see PeModule::Read)
  std::uint32_t size = 0;
  friend bool operator==(const ResourceData&, const ResourceData&) = default;
};

// The first bytes of a file, read once: what a module's headers are parsed
// from, kept for its reads.
struct FileHead {
  std::unique_ptr<std::uint8_t[]> bytes;  // not cleared first: the read fills them
  std::size_t size = 0;
  std::span<const std::uint8_t> View() const { return {bytes.get(), size}; }
};

// A module mapped the way one of the platform's loaders maps it.
//  - Image (LoadLibraryEx LOAD_LIBRARY_AS_IMAGE_RESOURCE, used by the version
//    functions): sections at their RVAs, raw pointers rounded down to 512,
//    headers up to SizeOfHeaders, unbacked bytes zero, later sections win.
//    Addresses are RVAs; the space ends at SizeOfImage (page-rounded).
//  - Data file (LOAD_LIBRARY_AS_DATAFILE, used by the type library loader):
//    the file as it is. Addresses are file offsets; RVAs are converted with
//    the section table (VA <= RVA < VA + SizeOfRawData, no rounding), and a
//    resource directory RVA below SizeOfHeaders is taken as a file offset.
//    The space ends at the file size rounded up to the page.
class PeModule {
 public:
  enum class Mapping { kImage, kDataFile };

  // Nothing when the platform's loader refuses the file in that mode.
  [[nodiscard]] static std::optional<PeModule> MapImage(const ByteSource& file);
  [[nodiscard]] static std::optional<PeModule> MapDataFile(const ByteSource& file);

  const PeHeaders& Headers() const { return headers_; }
  // End of the address space: reading beyond it faults on the platform.
  std::uint64_t SpaceEnd() const { return space_end_; }

  // Looks up type / name id / language as FindResourceW does (bisection at
  // each level, Wine's find_entry_by_id / find_entry_by_name): nothing when
  // the platform finds nothing. In the data-file mapping a data RVA that no
  // section holds gives nothing (the platform's LockResource gives NULL).
  [[nodiscard]] std::optional<ResourceData> LookUpResource(
      const ResourceName& type, const ResourceName& name,
      std::span<const std::uint16_t> languages) const;
  [[nodiscard]] std::optional<ResourceData> LookUpResource(const ResourceName& type,
                                                           const ResourceName& name) const;

  // The bytes at [address, address + length) of the mapped module; nothing
  // when any of them lies beyond SpaceEnd().
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> Read(std::uint64_t address,
                                                              std::size_t length) const;
  // The same bytes, filled into `out` (no vector per read); false when any
  // of them lies beyond SpaceEnd(), `out` then left as it was.
  [[nodiscard]] bool ReadInto(std::uint64_t address, std::span<std::uint8_t> out) const;
  // Whether [address, address + length) lies inside the space and in pages
  // that can be read (a section without read, write or execute rights
  // faults on the platform). Reads nothing.
  [[nodiscard]] bool Readable(std::uint64_t address, std::uint64_t length) const;

 private:
  // One run of the address space: file bytes, zeros, or a change of page
  // protection (a section without read, write or execute rights faults).
  struct Span {
    enum class Kind { kFile, kZero, kReadable, kNoAccess };
    Kind kind = Kind::kFile;
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    std::uint64_t file_offset = 0;
  };
  PeModule(const ByteSource& file, PeHeaders headers, Mapping mapping, FileHead head)
      : file_(&file), headers_(std::move(headers)), mapping_(mapping), head_(std::move(head)) {}
  // File bytes at [offset, offset + out.size()), from the head when it holds them.
  void ReadFile(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Every byte of [address, address + out.size()) from the file and zero
  // spans; bytes no span covers read as zero.
  void FillFromSpans(std::uint64_t address, std::span<std::uint8_t> out) const;
  [[nodiscard]] std::optional<std::uint64_t> ResourceRoot() const;
  [[nodiscard]] std::optional<std::uint64_t> DataAddress(std::uint32_t rva) const;

  const ByteSource* file_;
  PeHeaders headers_;
  Mapping mapping_;
  std::uint64_t space_end_ = 0;
  std::vector<Span> spans_;  // applied in order; later spans win
  FileHead head_;
};

// The direct parse that the version functions fall back to when the image
// mapper refuses a PE file (Wine's find_pe_resource): type 16, id 1, the
// languages in order then entry 0. Gives the file offset the block is read
// from (where a seek to 2 GiB or more fails, the position the file was left
// at) and the declared size.
struct DirectResource {
  std::uint64_t file_offset = 0;
  std::uint32_t size = 0;
  friend bool operator==(const DirectResource&, const DirectResource&) = default;
};
[[nodiscard]] std::optional<DirectResource> FindVersionResourceDirect(
    const ByteSource& file, const PeHeaders& headers, std::span<const std::uint16_t> languages);

}  // namespace tamblewick
