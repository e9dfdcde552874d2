#include "formats/type_library.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "formats/mz_layout.h"
#include "formats/ne_image.h"
#include "formats/pe_image.h"
#include "formats/process_limits.h"
#include "formats/szdd.h"

namespace tamblewick {
namespace {

// --- the path ----------------------------------------------------------------

// The blanks wcstol skips, for a path in code page 1252 (measured under
// Wine with the index fixtures of type_library_test: tab to carriage return,
// space and 0xA0 (no-break space) count; 0x1C-0x1F and 0x85 do not).
bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || static_cast<unsigned char>(c) == 0xA0;
}

// wcstol(text, &end, 10) when it consumes all of `text`; nothing otherwise.
std::optional<std::int32_t> WholeDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits = i;
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value <= kLimit) value = value * 10 + (text[i] - '0');
  }
  if (i == digits || i != text.size()) return std::nullopt;
  if (negative) {
    value = -value;
    if (value < std::numeric_limits<std::int32_t>::min()) {
      value = std::numeric_limits<std::int32_t>::min();
    }
  } else if (value > std::numeric_limits<std::int32_t>::max()) {
    value = std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

constexpr std::uint32_t kSltgSignature = 0x47544C53u;  // "SLTG"
constexpr std::uint32_t kMsftSignature = 0x5446534Du;  // "MSFT"

// --- the container -----------------------------------------------------------

// The `size` bytes a mapped module holds at `address`, as a source.
ByteSource ModuleWindow(const PeModule& module, std::uint64_t address, std::uint64_t size) {
  ByteSource window;
  window.size = size;
  window.read = [&module, address](std::uint64_t offset, std::span<std::uint8_t> out) {
    return module.ReadInto(address + offset, out) ? out.size() : std::size_t{0};
  };
  return window;
}

// The `size` bytes of `file` from `offset` on, cut at the end of the file.
ByteSource FileWindow(const ByteSource& file, std::uint64_t offset, std::uint64_t size) {
  ByteSource window;
  window.size = offset >= file.size ? 0 : std::min(size, file.size - offset);
  window.read = [&file, offset](std::uint64_t at, std::span<std::uint8_t> out) {
    return file.read ? file.read(offset + at, out) : std::size_t{0};
  };
  return window;
}

constexpr std::u16string_view kTypeLibType = u"TYPELIB";

// The library data the loader takes from `file` for resource `index`, handed
// to `read` with the library's length, where it starts in the data, and the
// length of the heap block it is copied into (0 where it is mapped); `read`
// is not called where the loader takes none.
template <typename Reader>
void WithTypeLibData(const ByteSource& file, std::uint16_t index, Reader read) {
  // The first bytes: "MZ" for a module, or the LZ functions' header.
  const std::vector<std::uint8_t> start = file.ReadAt(0, kSzddHeaderSize);
  const bool mz = StartsWithMz(ByteView(start));
  if (mz) {
    // LoadLibraryEx takes any "MZ" + "PE\0\0" file as a data file; one
    // without the resource is not read any further (measured under Wine:
    // msft_after_pe).
    if (const std::optional<PeModule> module = PeModule::MapDataFile(file)) {
      // The data file's view has the raw file's limit (measured under Wine
      // with pe_sltg and typelib_dll cut longer: a file one byte over it
      // gives no library).
      if (file.size > kMaxTypeLibraryFile) return;
      const std::optional<ResourceData> resource =
          module->LookUpResource(ResourceName::Named(kTypeLibType), ResourceName::Id(index));
      if (!resource) return;
      // The loader may read on to the end of the mapping, and back into the
      // image before the library: an SLTG name table placed before its
      // resource is found in the image's own bytes (measured under Wine:
      // pe_sltg_table_before_library, the same in every layout).
      if (resource->address >= module->SpaceEnd()) return;
      read(ModuleWindow(*module, 0, module->SpaceEnd()), resource->size, resource->address, 0);
      return;
    }
  }
  // Then the LZ functions open the file, expanding a packed one, and an NE
  // module is searched for its resource. Neither a module without it nor a
  // packed file of anything else can be a library when mapped as it is.
  const std::optional<std::uint32_t> declared = SzddDeclaredLength(ByteView(start));
  if (mz || declared) {
    const ByteSource opened = declared ? SzddExpanded(file) : file;
    // LZSeek takes a LONG; a packed file's seeks stop at its declared length.
    constexpr std::uint64_t kLongMax = 0x7FFFFFFF;
    const std::uint64_t seek_limit =
        declared ? std::min<std::uint64_t>(*declared, kLongMax) : kLongMax;
    // The type name in any case (measured under Wine: ne_lower_case).
    const std::optional<NeResourceRead> resource =
        FindNeResourceThroughLz(opened, seek_limit, NeResourceType{0, "TYPELIB"},
                                static_cast<std::uint16_t>(index | 0x8000));
    if (!resource || resource->length > kMaxLoaderHeapBlock) return;
    // The data is copied into a buffer of its own, cut where the bytes end.
    // Packed data decodes cheaply only forwards: it is decoded once into a
    // copy here too, which the walks read in any order.
    const ByteSource window = declared ? SzddCopy(opened, resource->offset, resource->length)
                                       : FileWindow(file, resource->offset, resource->length);
    read(window, window.size, 0, resource->length);
    return;
  }
  // A raw file is mapped whole: past its end the last page reads as zero.
  // A 32-bit process has no room for a larger view.
  if (file.size > kMaxTypeLibraryFile) return;
  constexpr std::uint64_t kPageSize = 4096;
  const std::optional<std::uint64_t> mapped = AlignUp(file.size, kPageSize);
  if (!mapped) return;
  ByteSource padded = file;
  padded.size = *mapped;
  read(padded, file.size, 0, 0);
}

}  // namespace

TypeLibTarget SplitTypeLibIndex(std::string_view path, char separator) {
  const std::size_t cut = path.rfind(separator);
  if (cut != std::string_view::npos && cut + 1 < path.size()) {
    if (const std::optional<std::int32_t> index = WholeDecimal(path.substr(cut + 1))) {
      return TypeLibTarget{std::string(path.substr(0, cut)),
                           static_cast<std::uint16_t>(static_cast<std::uint32_t>(*index))};
    }
  }
  return TypeLibTarget{std::string(path), 1};
}

std::optional<VersionPair> ReadTypeLibData(const ByteSource& data, std::uint64_t length,
                                           std::uint64_t start, std::uint64_t heap_copy) {
  if (length < 4 || start > data.size) return std::nullopt;
  const std::vector<std::uint8_t> signature = data.ReadAt(start, 4);
  if (signature.size() < 4) return std::nullopt;
  const ByteView view(signature);
  if (view.U32(0) == kMsftSignature) {
    return ReadMsft(FileWindow(data, start, data.size - start), length);
  }
  if (view.U32(0) == kSltgSignature) return ReadSltg(data, length, start, heap_copy);
  return std::nullopt;
}

std::optional<VersionPair> ReadTypeLibVersionFrom(const ByteSource& file, std::uint16_t index) {
  std::optional<VersionPair> version;
  WithTypeLibData(file, index,
                  [&version](const ByteSource& data, std::uint64_t length, std::uint64_t start,
                             std::uint64_t heap_copy) {
                    version = ReadTypeLibData(data, length, start, heap_copy);
                  });
  return version;
}

bool TypeLibLoaderRunsAway(const ByteSource& file, std::uint16_t index) {
  bool runs_away = false;
  WithTypeLibData(
      file, index,
      [&runs_away](const ByteSource& data, std::uint64_t length, std::uint64_t start,
                   std::uint64_t /*heap_copy*/) {
        const std::vector<std::uint8_t> signature = data.ReadAt(start, 4);
        if (length < 4 || signature.size() < 4) return;
        if (ByteView(signature).U32(0) == kMsftSignature) {
          runs_away = MsftLoaderRunsAway(FileWindow(data, start, data.size - start), length);
        } else if (ByteView(signature).U32(0) == kSltgSignature) {
          runs_away = SltgLoaderRunsAway(data, length, start);
        }
      });
  return runs_away;
}

}  // namespace tamblewick
