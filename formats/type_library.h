// Type libraries as the platform's automation loader reads them: the path's
// resource index, the container (PE resource, NE resource or the file
// itself), and the version in an MSFT or SLTG library.
//
// The rules follow Wine's LoadTypeLib + GetLibAttr, measured under Wine 8 with
// the fixtures in tests/fixtures/type_library. Where Wine crashes or hangs on
// a file (a truncated MSFT library, a looped SLTG block chain or custom data
// chain, a library that takes more than its heap holds) these readers give
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/version_pair.h"

namespace tamblewick {

// --- the path --------------------------------------------------------------

// The file to load and the resource index to look for in it.
struct TypeLibTarget {
  std::string path;
  // The index as a resource id: the low 16 bits of the parsed number, as
  // MAKEINTRESOURCE keeps them.
  std::uint16_t index = 1;
  friend bool operator==(const TypeLibTarget&, const TypeLibTarget&) = default;
};

// A last component (after the last `separator`) that is a whole decimal
// number in wcstol's sense (leading blanks and one sign allowed, every
// character consumed; overflow clamps to the 32-bit range) is the resource
// index and is cut off with its separator. Otherwise the path is kept whole
// with index 1. So a library file literally named "7" cannot be loaded.
[[nodiscard]] TypeLibTarget SplitTypeLibIndex(std::string_view path, char separator);

// --- MSFT ------------------------------------------------------------------

inline constexpr std::size_t kMsftHeaderSize = 0x54;
inline constexpr std::size_t kMsftSegmentCount = 15;
inline constexpr std::size_t kMsftSegmentDirectorySize = kMsftSegmentCount * 16;

// Where the segment directory starts, from the complete 0x54-byte header:
// after nrtypeinfos offsets and the help DLL's string offset when flagged,
// computed in 32 bits as the loader does (a negative count moves it back, a
// huge one wraps). Nothing for a short header.
[[nodiscard]] std::optional<std::uint64_t> MsftSegmentDirectoryOffset(ByteView header);

// The version from the header, once the segment directory passes the
// loader's checks: every segment the loader seeks to while building the
// library starts inside the `data_size` bytes the library declares (or at
// -1), is not absurdly long, and what its reads touch (cut at that size)
// lies inside the `readable` bytes mapped there. Nothing otherwise.
[[nodiscard]] std::optional<VersionPair> MsftVersion(ByteView header,
                                                     ByteView segment_directory,
                                                     std::uint64_t data_size,
                                                     std::uint64_t readable);

// Where the loader reads the type infos' base records: `count` records of
// kMsftTypeInfoBaseSize bytes from `offset`. Nothing when they do not all
// lie inside the library.
inline constexpr std::size_t kMsftTypeInfoBaseSize = 0x64;
struct MsftTypeInfoTable {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
};
[[nodiscard]] std::optional<MsftTypeInfoTable> MsftTypeInfos(ByteView header,
                                                             ByteView segment_directory,
                                                             std::uint64_t data_size);

// A type info's member data: where it starts (a DWORD length of the
// records first) and how many functions and variables it describes.
struct MsftMembers {
  std::int32_t offset = 0;
  std::uint32_t functions = 0;
  std::uint32_t variables = 0;
};
[[nodiscard]] std::optional<MsftMembers> MsftMembersOf(ByteView type_info_base);
// True when every position the loader seeks to in that member data, given
// the records' length, lies inside the library.
[[nodiscard]] bool MsftMembersFit(const MsftMembers& members, std::uint32_t info_length,
                                  std::uint64_t data_size);

// --- SLTG ------------------------------------------------------------------

// The version in the library block, found through the block chain. `data`
// is the whole library. Nothing for a chain that loops or leaves the data.
[[nodiscard]] std::optional<VersionPair> SltgVersion(ByteView data);

// True when the loader's walk of the block chain to the library block would
// never end: every entry it reads lies inside `data` and the chain links
// back on itself; or when a dispinterface's list of implemented types does.
// The loader has no guard against either and never returns (measured under
// Wine).
[[nodiscard]] bool SltgChainLoops(ByteView data);

// --- the whole load ----------------------------------------------------------

// The version of a library of `length` bytes at the start of `data` (MSFT
// or SLTG at offset 0); `data` holds everything the loader can read there
// without faulting, which may run past the library.
[[nodiscard]] std::optional<VersionPair> ReadTypeLibData(const ByteSource& data,
                                                         std::uint64_t length);

// LoadTypeLib's container choice on a file's bytes: a PE file must carry a
// "TYPELIB" resource with id `index` (data-file mapping), an NE file a
// "TYPELIB" resource (type name in any case) with id `index`; any other file
// is read as the library itself.
[[nodiscard]] std::optional<VersionPair> ReadTypeLibVersionFrom(const ByteSource& file,
                                                                std::uint16_t index);

// True when the loader, given the library it takes from `file` (the same
// container choice), would never come back with an answer: an SLTG library
// whose block chain loops (SltgChainLoops), which it walks for ever, or an
// MSFT library on which it takes memory until the process dies (measured
// under Wine): a looped custom data chain (the library's, a type info's or
// a member's), a table it reads declared longer than its loop can go
// before the heap runs out (from 0x224EFFE7 bytes for the type
// descriptions to 0x7FFFFFDC for the names; a name table of 16 MiB loads),
// or more than its heap holds of custom data entries, type infos,
// functions, parameters and variables, counted again for every record that
// names them (about 51 million entries, or 23 million functions). The
// Windows build checks this before it calls the loader.
[[nodiscard]] bool TypeLibLoaderRunsAway(const ByteSource& file, std::uint16_t index);

}  // namespace tamblewick
