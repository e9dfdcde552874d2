// MSFT type libraries as the platform's automation loader reads them: the
// header, the segment directory the loader checks, and the build of every
// type info whose reads decide whether a load comes back with the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/version_pair.h"

namespace tamblewick {

inline constexpr std::size_t kMsftHeaderSize = 0x54;
inline constexpr std::size_t kMsftSegmentCount = 15;
inline constexpr std::size_t kMsftSegmentEntrySize = 16;
inline constexpr std::size_t kMsftSegmentDirectorySize = kMsftSegmentCount * kMsftSegmentEntrySize;
// The segments the loader reads by name: their places in the directory
// (MsftSegmentAt gives an entry's offset and length).
inline constexpr std::size_t kMsftImportInfos = 1;
inline constexpr std::size_t kMsftImportFiles = 2;
inline constexpr std::size_t kMsftGuids = 5;
inline constexpr std::size_t kMsftNameTable = 7;
inline constexpr std::size_t kMsftStrings = 8;
inline constexpr std::size_t kMsftTypeDescriptions = 9;
inline constexpr std::size_t kMsftArrayDescriptions = 10;
inline constexpr std::size_t kMsftCustomValues = 11;
inline constexpr std::size_t kMsftCustomGuids = 12;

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
[[nodiscard]] std::optional<VersionPair> MsftVersion(ByteView header, ByteView segment_directory,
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

// The version of an MSFT library of `length` bytes at the start of `data`,
// as the loader builds it; nothing where the loader dies or what it meets
// is not known.
[[nodiscard]] std::optional<VersionPair> ReadMsft(const ByteSource& data, std::uint64_t length);

// True when the MSFT loader would never come back from the library (the
// first `length` bytes of `data`, cut where the data ends) with an
// answer: a table too long (MsftTablesTooLong); the library's or a type
// info's custom data chain looping, or those chains and the type infos
// taking more than the heap holds (LoaderHeap), looked at even past where
// the build stops; or the build itself (BuildMsft) ending at a chain that
// loops or with more than the heap holds; or the build completing with a
// type info of any kind but a coclass that declares more than one
// implemented type, after whose release the process may die
// (MsftImplementedTypesKept); or a string whose terminator the loader
// writes outside its buffer where that harms the heap (a length word from
// 0x7FFB, or a negative one: MsftStringsTerminatedInside). Where the
// loader stops earlier on the same file, it fails there, so the answer is
// none either way.
[[nodiscard]] bool MsftLoaderRunsAway(const ByteSource& data, std::uint64_t length);

}  // namespace tamblewick
