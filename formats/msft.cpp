#include "formats/msft.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "formats/msft_walks.h"
#include "formats/process_limits.h"

namespace tamblewick {
namespace {

constexpr std::size_t kMsftVarFlags = 0x14;
constexpr std::size_t kMsftVersion = 0x18;
constexpr std::size_t kMsftTypeInfoCount = 0x20;
constexpr std::uint32_t kMsftHelpDllFlag = 0x100;
constexpr std::uint32_t kMsftSegmentMark = 0x0F;
constexpr std::size_t kMsftCustomData = 0x40;
constexpr std::int32_t kMsftAbsent = -1;
constexpr std::size_t kMsftMemberOffset = 0x04;
constexpr std::size_t kMsftTypeInfoName = 0x34;
constexpr std::size_t kMsftTypeInfoCustomData = 0x48;

// When the loader reads each segment while it builds the library.
enum class MsftSegmentUse {
  kNever,       // not read here (the type info table is checked per record)
  kAlways,      // seeked to whatever its length
  kIfLength,    // only when its length is positive
  kIfPositive,  // only when offset and length are positive
};
constexpr std::array<MsftSegmentUse, 15> kMsftSegmentUse = {
    MsftSegmentUse::kNever,       // type infos
    MsftSegmentUse::kAlways,      // import infos
    MsftSegmentUse::kIfPositive,  // import files
    MsftSegmentUse::kNever,       // references (only for implemented types)
    MsftSegmentUse::kNever,       // GUID hash
    MsftSegmentUse::kAlways,      // GUIDs
    MsftSegmentUse::kNever,       // name hash
    MsftSegmentUse::kAlways,      // names
    MsftSegmentUse::kAlways,      // strings
    MsftSegmentUse::kIfLength,    // type descriptions
    MsftSegmentUse::kNever,       // array descriptions (only for C arrays)
    MsftSegmentUse::kNever,       // custom data values (through the chain)
    MsftSegmentUse::kNever,       // custom data GUIDs (through the chain)
    MsftSegmentUse::kNever,       // res0e
    MsftSegmentUse::kNever,       // res0f
};
constexpr std::size_t kMsftElementCounts = 0x18;

// The farthest the loader's loop over one table gets in the 32-bit process
// before the heap runs out (measured under Wine by bisection on msft_3_12,
// each table alone grown past the end of the file: the import info loop
// allocates a record per 12 bytes, the GUID loop one per 24; the name and
// string loops repeat the last entry read, whose length decides the step,
// and near the top their 32-bit offset wraps). The type descriptions are
// one calloc of the length rounded down to 8.
struct MsftTableLimit {
  std::size_t table;
  std::int64_t longest;
};
constexpr std::array<MsftTableLimit, 5> kMsftTableLimits = {{
    {1, 0x2484E4FF},                                          // import infos
    {5, 0x4904DFBA},                                          // GUIDs
    {7, 0x7FFFFFDC},                                          // names
    {8, 0x7FFFFEC8},                                          // strings
    {9, static_cast<std::int64_t>(kMaxLoaderHeapBlock) | 7},  // type descriptions
}};

bool MsftTableLengthLoads(std::size_t table, std::int32_t length) {
  for (const MsftTableLimit& limit : kMsftTableLimits) {
    if (limit.table == table) return length <= limit.longest;
  }
  return true;
}

// Whether the loader reads table `i` of the segment directory while it
// builds the library.
bool MsftSegmentRead(std::size_t i, std::int32_t offset, std::int32_t length) {
  switch (kMsftSegmentUse[i]) {
    case MsftSegmentUse::kNever: return false;
    case MsftSegmentUse::kAlways: return true;
    case MsftSegmentUse::kIfLength: return length > 0;
    case MsftSegmentUse::kIfPositive: return offset > 0 && length > 0;
  }
  return false;
}

// True when a table the loader reads is declared longer than it can take:
// it reads such a table entry by entry to its declared length whatever the
// file holds, until the 32-bit address space is gone and the process dies
// (MsftTableLengthLoads).
bool MsftTablesTooLong(ByteView segment_directory) {
  for (std::size_t i = 0; i < kMsftSegmentCount; ++i) {
    const auto [offset, length] = MsftSegmentAt(segment_directory, i);
    if (MsftSegmentRead(i, offset, length) && !MsftTableLengthLoads(i, length)) return true;
  }
  return false;
}

// The bytes a name or string entry takes, from its length with the head
// before it: in 16 bits, rounded up to 4, at least 8.
std::int32_t MsftPiece(std::int32_t length) {
  auto piece = static_cast<std::int16_t>(length);
  if (piece % 4 != 0) piece = static_cast<std::int16_t>((piece + 4) & ~3);
  return std::max<std::int32_t>(piece, 8);
}

// True when a negative length word puts the string's terminator where it
// harms the heap: the loader writes it at buffer[length], before its
// 9-byte block. Measured under Wine on msft_3_12's first string, with the
// heap checked after the load (tail and free checking, filled blocks kept
// around, in four layouts): from -32768 to -17 the zero lands in another
// block and the load dies or leaves the heap damaged in some layout; -8 is
// the block's size (the load always dies), -2 and -1 damage its header;
// the rest of -16 to -3 hit bytes no layout was seen to use, and it loads.
bool MsftStringTerminatorHarmsHeap(std::int16_t length) {
  return length < -16 || length == -8 || (length < 0 && length >= -2);
}

// True when no string of the string table has its terminator written
// outside its buffer where that harms: a length word from 0x7FFB on makes
// the piece wrap to 8 bytes in 16 bits, and the zero lands about 32 KiB
// past a 9-byte heap block, where the load dies or goes on with the heap
// (measured under Wine on msft_3_12's first string: 0x7FFA loads, 0x7FFB
// to 0x7FFF die or load from one heap to the next); a negative one writes
// it before the block (MsftStringTerminatorHarmsHeap). A table at -1 is
// not followed; one whose length word is cut by the end of the library
// gives false.
bool MsftStringsTerminatedInside(WindowedReads& reads, ByteView segments) {
  const ByteSource& library = reads.Source();
  const auto [offset, length] = MsftSegmentAt(segments, kMsftStrings);
  if (offset < 0) return true;
  std::uint64_t at = static_cast<std::uint32_t>(offset);
  for (std::int64_t taken = 0; taken < length && at < library.size;) {
    const ByteView bytes(reads.At(at, 2));
    if (bytes.Size() == 0) return true;  // the rest keeps the last length
    // A word cut by the end takes its high byte from the loader's stack,
    // found there as 0xFF: the length is negative and its zero lands before
    // the block (measured under Wine: the table moved to the last byte of
    // msft_long_custom_string and of msft_words answers as the word 0xFF00
    // there does, in eight layouts, dying in three of them).
    if (!bytes.U16(0)) return false;
    const auto string = static_cast<std::int16_t>(*bytes.U16(0));
    if (string >= 0x7FFB || MsftStringTerminatorHarmsHeap(string)) return false;
    const std::int32_t piece = MsftPiece(string + 2);
    at += static_cast<std::uint64_t>(piece);
    taken = static_cast<std::int32_t>(static_cast<std::uint32_t>(taken + piece));
  }
  return true;
}

// Where the reads of import file entries from `offset` while they start
// before `end` stop, in a library declared longer than what is mapped: past
// the last entry's name (a 14-byte head, the name's length in the upper 14
// bits of its last word, the next entry at the DWORD boundary after the
// name). Nothing where an entry starts or its head or name ends past the
// mapping, which faults (as MsftImportFilesFit sees).
std::optional<std::uint64_t> MsftImportFileNamesEnd(WindowedReads& reads, std::int32_t offset,
                                                    std::int32_t end) {
  const std::uint64_t mapped = reads.Source().size;
  constexpr std::size_t kEntryHead = 14;
  std::uint64_t names_end = 0;
  // Entries start at least 16 bytes apart, each inside the mapping.
  for (std::int64_t at = offset; at < end;) {
    const ByteView head(reads.At(static_cast<std::uint64_t>(at), kEntryHead));
    if (head.Size() < kEntryHead) return std::nullopt;
    names_end = static_cast<std::uint64_t>(at) + kEntryHead + (*head.U16(12) >> 2);
    if (names_end > mapped) return std::nullopt;
    at = (static_cast<std::int64_t>(names_end) + 3) & ~std::int64_t{3};
  }
  return names_end;
}

// Where the loader's reads of the tables it reads entry by entry end, for
// a library declared longer than what is mapped: it cuts its reads at the
// declared length, so a read past the mapping faults (measured under Wine
// on pe_size_huge: a string whose piece ends at the end of the mapping
// loads, one byte more faults, as does a table at -1 read on from where
// the last read ended). Names and strings are pieces of their own length
// (a name's intro of 12 bytes, its length in the low byte of the third
// DWORD; a string's signed WORD length with the WORD itself), rounded up
// to 4 and at least 8; GUIDs take 24 bytes, import infos 12, and type
// descriptions 8 each, at least one. Each table is read while the bytes
// taken stay below its length, from its offset or, at -1, from where the
// last read ended (not followed past the custom data chain or the import
// files). False when any of those reads leaves the mapping.
bool MsftTableReadsMapped(WindowedReads& reads, ByteView header, ByteView segments) {
  const ByteSource& library = reads.Source();
  const std::uint64_t mapped = library.size;
  // The position of the last read's end, while it is followed.
  std::uint64_t position = *MsftSegmentDirectoryOffset(header) + kMsftSegmentDirectorySize;
  bool followed = true;
  // The table's reads from where it starts, entry by entry; false when one
  // leaves the mapping.
  const auto table_fits = [&](std::size_t table, std::size_t entry) {
    const auto [offset, length] = MsftSegmentAt(segments, table);
    if (offset != kMsftAbsent) {
      position = static_cast<std::uint32_t>(offset);
      followed = true;
    }
    if (!followed) return true;
    std::uint64_t at = position;
    for (std::int64_t taken = 0; taken < length;) {
      std::int64_t piece = static_cast<std::int64_t>(entry);
      if (table == kMsftNameTable || table == kMsftStrings) {
        const std::size_t head = table == kMsftNameTable ? 12 : 2;
        const std::span<const std::uint8_t> bytes = reads.At(at, head);
        if (bytes.size() < head) return false;
        piece = table == kMsftNameTable
                    ? MsftPiece(bytes[8] + 12)
                    : MsftPiece(static_cast<std::int16_t>(bytes[0] | bytes[1] << 8) + 2);
      }
      if (at + static_cast<std::uint64_t>(piece) > mapped) return false;
      at += static_cast<std::uint64_t>(piece);
      taken = static_cast<std::int32_t>(static_cast<std::uint32_t>(taken + piece));
    }
    position = at;
    return true;
  };
  if (!table_fits(kMsftNameTable, 0) || !table_fits(kMsftStrings, 0) ||
      !table_fits(kMsftGuids, 24)) {
    return false;
  }
  // The help DLL's string offset, then the library's custom data chain.
  if ((*header.U32(kMsftVarFlags) & kMsftHelpDllFlag) != 0) {
    position = kMsftHeaderSize + 4;
    followed = true;
  }
  if (Signed(*header.U32(kMsftCustomData)) >= 0 &&
      MsftSegmentAt(segments, kMsftCustomGuids).offset >= 0) {
    followed = false;
  }
  const std::int32_t descriptions = MsftSegmentAt(segments, kMsftTypeDescriptions).length;
  if (descriptions > 0) {
    if (MsftSegmentAt(segments, kMsftTypeDescriptions).offset != kMsftAbsent) {
      position = static_cast<std::uint32_t>(MsftSegmentAt(segments, kMsftTypeDescriptions).offset);
      followed = true;
    }
    if (followed) {
      const std::uint64_t count =
          std::max<std::uint64_t>(static_cast<std::uint64_t>(descriptions / 8), 1);
      const std::uint64_t start = position;
      if (start + 8 * count > mapped) return false;
      position = start + 8 * count;
      // A C array's bounds are then read from the array descriptions.
      constexpr std::uint16_t kCArray = 0x1C;
      if (MsftSegmentAt(segments, kMsftArrayDescriptions).offset > 0) {
        for (std::uint64_t k = 0; k < count && followed; ++k) {
          if (ByteView(reads.At(start + 8 * k, 2)).U16(0) == kCArray) followed = false;
        }
      }
    }
  }
  // The import files are read entry by entry, each seeked to; a table that
  // holds no entry (its end, a 32-bit sum, not past its offset) seeks
  // nowhere, and the import infos at -1 read on from the type descriptions
  // (measured under Wine: pe_import_infos_past_mapping with its import
  // files at 0x2FC and a length of 0 faults, as at -1). After entries
  // they read on from the end of the last entry's name (measured under
  // Wine: pe_import_file_then_infos_past_mapping faults).
  const auto [files, files_length] = MsftSegmentAt(segments, kMsftImportFiles);
  const auto files_end = static_cast<std::int32_t>(Sum(files, files_length));
  if (files > 0 && files < files_end) {
    const std::optional<std::uint64_t> names_end = MsftImportFileNamesEnd(reads, files, files_end);
    if (!names_end) return false;
    position = *names_end;
    followed = true;
  }
  return table_fits(kMsftImportInfos, 12);
}

}  // namespace

std::optional<std::uint64_t> MsftSegmentDirectoryOffset(ByteView header) {
  const std::optional<std::uint32_t> flags = header.U32(kMsftVarFlags);
  const std::optional<std::uint32_t> count = header.U32(kMsftTypeInfoCount);
  if (!flags || !count || header.Size() < kMsftHeaderSize) return std::nullopt;
  // Computed as the loader does, in 32 bits: a negative count puts the
  // directory before the end of the header, a wrapped one far away.
  return static_cast<std::uint32_t>(kMsftHeaderSize + std::uint64_t{*count} * 4 +
                                    ((*flags & kMsftHelpDllFlag) != 0 ? 4 : 0));
}

std::optional<VersionPair> MsftVersion(ByteView header, ByteView segment_directory,
                                       std::uint64_t data_size, std::uint64_t readable) {
  const std::optional<std::uint32_t> version = header.U32(kMsftVersion);
  const std::optional<std::uint32_t> count = header.U32(kMsftTypeInfoCount);
  if (!version || !count || header.Size() < kMsftHeaderSize ||
      segment_directory.Size() < kMsftSegmentDirectorySize) {
    return std::nullopt;
  }
  // The loader's only acceptance test (measured under Wine: msft_no_mark).
  if (segment_directory.U32(12) != kMsftSegmentMark ||
      segment_directory.U32(16 + 12) != kMsftSegmentMark) {
    return std::nullopt;
  }
  // Then it reads the tables it needs. A seek past the end kills the
  // process, a read past the end is only cut short (measured under Wine
  // with every segment field of msft_3_12 set to 0, -1, the size, the size
  // plus one and 0x7FFFFFFF: msft_segment_past_end crashes,
  // msft_segment_overrun loads, a table at -1 loads, an unused table may lie
  // anywhere).
  for (std::size_t i = 0; i < kMsftSegmentCount; ++i) {
    const auto [offset, length] = MsftSegmentAt(segment_directory, i);
    if (!MsftSegmentRead(i, offset, length)) continue;
    // A table long past the end of the file keeps the loader going over
    // its last entry until the heap runs out (0x10000000 takes it 1-4 s).
    if (!MsftTableLengthLoads(i, length)) return std::nullopt;
    if (offset == kMsftAbsent) continue;
    // A table at the very end reads nothing (measured under Wine: names
    // there load where no type info reads its name's hreftype past the end,
    // which BuildMsft sees).
    if (offset < 0 || static_cast<std::uint64_t>(offset) > data_size) return std::nullopt;
    // What a table's reads touch, cut at the declared size, must be mapped
    // (measured under Wine: pe_size_huge loads, the reads stay inside).
    const std::uint64_t end = std::min(
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(std::max(length, 0)),
        data_size);
    if (end > readable) return std::nullopt;
  }
  // Low word major, high word minor (measured under Wine: msft_words).
  return VersionPair{*version & 0xFFFF, *version >> 16};
}

std::optional<MsftTypeInfoTable> MsftTypeInfos(ByteView header, ByteView segment_directory,
                                               std::uint64_t data_size) {
  const std::optional<std::uint32_t> count = header.U32(kMsftTypeInfoCount);
  const std::optional<std::uint32_t> offset = segment_directory.U32(0);
  if (!count || !offset) return std::nullopt;
  // A negative count reads no type info at all (msft_negative_count).
  if (Signed(*count) <= 0) return MsftTypeInfoTable{};
  // Every base record is read whole, from inside the file.
  const std::uint64_t size = std::uint64_t{*count} * kMsftTypeInfoBaseSize;
  if (Signed(*offset) < 0 || *offset > data_size || size > data_size - *offset) {
    return std::nullopt;
  }
  return MsftTypeInfoTable{*offset, *count};
}

std::optional<MsftMembers> MsftMembersOf(ByteView type_info) {
  const std::optional<std::uint32_t> offset = type_info.U32(kMsftMemberOffset);
  const std::optional<std::uint32_t> elements = type_info.U32(kMsftElementCounts);
  if (!offset || !elements) return std::nullopt;
  return MsftMembers{Signed(*offset), *elements & 0xFFFF, *elements >> 16};
}

namespace {

// The implemented types a type info declares: a coclass reads that many
// from the reference table, any other kind keeps one (its base type), yet
// the loader's release walks all it declares, past that one entry into
// whatever the heap holds there. Measured under Wine on msft_3_12's type
// infos, in five address-space layouts: 1 loads; 3, 0x10, 0x8000 and
// 0xFFFF die; 2 dies on the first two and on the last when it has its own
// custom data (their allocations follow the entry). On the last with
// functions and no custom data the entry past is free heap (the function
// walk's record buffer, freed just before): the load answers, but the
// release has taken free blocks off the heap's lists, and the process dies
// at a later allocation (the Windows tool wrote no result in 6 runs of 6;
// a probe answers and then hangs in some layouts). So more than one on any
// other kind gives nothing, and the Windows build does not call the loader
// on it (MsftLoaderRunsAway).
bool MsftImplementedTypesKept(ByteView type_info) {
  constexpr std::size_t kTypeKind = 0x00;
  constexpr std::size_t kImplementedTypes = 0x4C;
  constexpr std::uint32_t kCoclass = 5;
  const std::optional<std::uint32_t> kind = type_info.U32(kTypeKind);
  const std::optional<std::uint16_t> count = type_info.U16(kImplementedTypes);
  if (!kind || !count) return false;
  return (*kind & 0xF) == kCoclass || *count <= 1;
}

// Every slot k in [first, last] of the member arrays the loader seeks to, at
// `base` + 4k as a 32-bit sum: past the library it dies, at -1 it does not
// seek at all.
bool SlotsFit(std::int64_t base, std::int64_t first, std::int64_t last, std::uint64_t length) {
  if (first > last) return true;
  std::uint32_t position = Sum(base, 4 * first);
  if (position == kMsftNoSeek) {
    position = Sum(position, 4);
    ++first;
    if (first > last) return true;
  }
  return std::uint64_t{position} + 4 * static_cast<std::uint64_t>(last - first) <= length;
}

}  // namespace

bool MsftMembersFit(const MsftMembers& members, std::uint32_t info_length,
                    std::uint64_t data_size) {
  const std::int64_t f = members.functions;
  const std::int64_t v = members.variables;
  if (f == 0 && v == 0) return true;
  if (members.offset < 0) return false;
  // Member ids, names, then (for variables) the first record's offset, all
  // after the records: the record length is signed, so a negative one
  // moves them back, and they need only stay inside the library (measured
  // under Wine: msft_members_negative_length loads).
  const std::int64_t base = std::int64_t{members.offset} + Signed(info_length);
  if (f > 0 &&
      (!SlotsFit(base, 1, f, data_size) || !SlotsFit(base, f + v + 1, 2 * f + v, data_size))) {
    return false;
  }
  return v == 0 || (SlotsFit(base, f + 1, f + v, data_size) &&
                    SlotsFit(base, 2 * f + v + 1, 3 * f + 2 * v + 1, data_size));
}

namespace {

// The loader's build of an MSFT library whose header and segment directory
// passed MsftVersion: the library's custom data, the import files, then
// every type info with its members, names and custom data. Nothing where
// the loader dies or what it meets is not known. `released_past` tells
// whether a type info keeps fewer implemented types than its release walks
// (MsftImplementedTypesKept): that happens after the build.
std::optional<VersionPair> BuildMsft(WindowedReads& reads, std::uint64_t length, ByteView header,
                                     ByteView segments, VersionPair version,
                                     MsftCustomData& custom_data, LoaderHeap& heap,
                                     bool& released_past) {
  const ByteSource& library = reads.Source();
  if (custom_data.Walk(Signed(*header.U32(kMsftCustomData)), heap) != ChainWalk::kEnds ||
      !MsftImportFilesFit(reads, segments, custom_data.PastMappingFaults())) {
    return std::nullopt;
  }
  // The loader then builds every type info; one whose member data lies
  // past the end kills it (measured under Wine: the truncation series of
  // msft_3_12).
  const std::optional<MsftTypeInfoTable> table = MsftTypeInfos(header, segments, length);
  if (!table) return std::nullopt;
  // Type infos may share member data: a block is walked at most twice, and
  // what it takes from the heap taken again for every type info that names
  // it. A block past every block walked so far is new, and walked without
  // being remembered; one at or below that is looked up, and remembered
  // once walked. So a library whose blocks rise, as compilers lay them out,
  // keeps none of them.
  struct Block {
    std::int32_t offset;
    std::uint32_t functions;
    std::uint32_t variables;
    std::uint32_t info_length;
    bool operator==(const Block&) const = default;
  };
  struct BlockHash {
    std::size_t operator()(const Block& b) const {
      return std::hash<std::uint64_t>()(
          (std::uint64_t{static_cast<std::uint32_t>(b.offset)} << 32 | b.info_length) ^
          (std::uint64_t{b.functions} << 16 | b.variables) * 0x9E3779B97F4A7C15u);
    }
  };
  std::unordered_map<Block, std::uint64_t, BlockHash> walked_blocks;
  const MsftTypeDescriptions types(segments);
  // Where the member arrays' slots may lie: a slot past the mapping of a
  // library declared longer faults when it is read.
  const std::uint64_t seek_limit = custom_data.PastMappingFaults()
                                       ? library.size - std::min<std::uint64_t>(library.size, 4)
                                       : length;
  std::optional<std::int32_t> highest_block;
  // The function walks' record buffer, after tables that grew the heap, is
  // memory never written but for what the walks fill.
  MsftRecordBuffer record_buffer{MsftTablesGrewHeap(
      segments, *MsftSegmentDirectoryOffset(header) + kMsftSegmentDirectorySize, library.size)};
  // The base records are read through the window a batch at a time, and
  // what the build needs of each is kept while the member walks move the
  // window on.
  struct TypeInfo {
    MsftMembers members;
    std::int32_t name;
    std::int32_t custom_data;
    bool kept;  // MsftImplementedTypesKept
  };
  constexpr std::uint32_t kBatch = 128;
  static_assert(kBatch * kMsftTypeInfoBaseSize <= WindowedReads::kSpan);
  std::array<TypeInfo, kBatch> batch;
  for (std::uint32_t first = 0; first < table->count; first += kBatch) {
    const std::uint32_t records = std::min(kBatch, table->count - first);
    const ByteView bases(reads.At(table->offset + std::uint64_t{first} * kMsftTypeInfoBaseSize,
                                  std::size_t{records} * kMsftTypeInfoBaseSize));
    if (bases.Size() != std::size_t{records} * kMsftTypeInfoBaseSize) return std::nullopt;
    for (std::uint32_t i = 0; i < records; ++i) {
      const ByteView base =
          *bases.Sub(std::size_t{i} * kMsftTypeInfoBaseSize, kMsftTypeInfoBaseSize);
      batch[i] =
          TypeInfo{*MsftMembersOf(base), Signed(*base.U32(kMsftTypeInfoName)),
                   Signed(*base.U32(kMsftTypeInfoCustomData)), MsftImplementedTypesKept(base)};
    }
    for (std::uint32_t i = 0; i < records; ++i) {
      const MsftMembers& members = batch[i].members;
      released_past = released_past || !batch[i].kept;
      if (!heap.Take(1, MsftHeapCost::kTypeInfo)) return std::nullopt;
      if (members.functions != 0 || members.variables != 0) {
        if (members.offset < 0) return std::nullopt;
        const std::optional<std::uint32_t> info_length =
            ByteView(reads.At(static_cast<std::uint32_t>(members.offset), 4)).U32(0);
        if (!info_length || !MsftMembersFit(members, *info_length, seek_limit)) {
          return std::nullopt;
        }
        const Block block{members.offset, members.functions, members.variables, *info_length};
        const bool is_new = !highest_block || block.offset > *highest_block;
        const auto walked = is_new ? walked_blocks.end() : walked_blocks.find(block);
        if (walked != walked_blocks.end()) {
          if (!heap.Take(1, walked->second)) return std::nullopt;
        } else {
          const std::uint64_t before = heap.Taken();
          if (members.functions != 0 &&
              !MsftFunctionsReadable(reads, custom_data, types, members, heap, record_buffer)) {
            return std::nullopt;
          }
          if (members.variables != 0 && !MsftVariablesReadable(reads, custom_data, types, members,
                                                               Signed(*info_length), heap)) {
            return std::nullopt;
          }
          if (is_new) {
            highest_block = block.offset;
          } else {
            walked_blocks.emplace(block, heap.Taken() - before);
          }
        }
      }
      // Its name's hreftype is read from the name table (measured under
      // Wine: the name table moved to the last bytes of msft_1_0 dies).
      const std::int32_t name = batch[i].name;
      const std::int32_t names = MsftSegmentAt(segments, kMsftNameTable).offset;
      if (name >= 0 && !MsftSeekFits(Sum(names, name), library.size)) return std::nullopt;
      // Its own custom data chain, last.
      if (custom_data.Walk(batch[i].custom_data, heap) != ChainWalk::kEnds) {
        return std::nullopt;
      }
    }
  }
  return version;
}

}  // namespace

std::optional<VersionPair> ReadMsft(const ByteSource& data, std::uint64_t length) {
  // Its reads stop at the library's declared length, or fault past the
  // mapping.
  ByteSource library = data;
  library.size = std::min(length, data.size);
  const std::vector<std::uint8_t> header = library.ReadAt(0, kMsftHeaderSize);
  const std::optional<std::uint64_t> directory = MsftSegmentDirectoryOffset(ByteView(header));
  if (!directory) return std::nullopt;
  const std::vector<std::uint8_t> segments = library.ReadAt(*directory, kMsftSegmentDirectorySize);
  const std::optional<VersionPair> version =
      MsftVersion(ByteView(header), ByteView(segments), length, library.size);
  if (!version) return std::nullopt;
  // Declared longer than what is mapped, the loader's reads are cut only at
  // the declared length, and fault where they leave the mapping.
  const bool past_mapping_faults = length > library.size;
  // Every walk of the build reads the library through one window, so a
  // library no longer than the window is read once.
  WindowedReads reads(library);
  if ((past_mapping_faults && !MsftTableReadsMapped(reads, ByteView(header), ByteView(segments))) ||
      !MsftStringsTerminatedInside(reads, ByteView(segments))) {
    return std::nullopt;
  }
  MsftCustomData custom_data(library, ByteView(segments), past_mapping_faults);
  LoaderHeap heap;
  bool released_past = false;
  const std::optional<VersionPair> built =
      BuildMsft(reads, length, ByteView(header), ByteView(segments), *version, custom_data, heap,
                released_past);
  if (released_past) return std::nullopt;
  return built;
}

bool MsftLoaderRunsAway(const ByteSource& data, std::uint64_t length) {
  ByteSource library = data;
  library.size = std::min(length, data.size);
  const std::vector<std::uint8_t> header = library.ReadAt(0, kMsftHeaderSize);
  const std::optional<std::uint64_t> directory = MsftSegmentDirectoryOffset(ByteView(header));
  if (!directory) return false;
  const std::vector<std::uint8_t> segments = library.ReadAt(*directory, kMsftSegmentDirectorySize);
  if (segments.size() < kMsftSegmentDirectorySize) return false;
  const ByteView directory_view(segments);
  if (MsftTablesTooLong(directory_view)) return true;
  // Both looks share what the chains were seen to do.
  MsftCustomData custom_data(library, directory_view, length > library.size);
  LoaderHeap chains;
  const auto runs_away = [&](std::int32_t chain) {
    return custom_data.Walk(chain, chains) == ChainWalk::kLoops || chains.Exhausted();
  };
  if (runs_away(Signed(*ByteView(header).U32(kMsftCustomData)))) return true;
  // The type infos are built in order; those inside the library are looked
  // at, a batch of records at a time.
  const std::int32_t count = Signed(*ByteView(header).U32(kMsftTypeInfoCount));
  const std::int32_t table = Signed(*directory_view.U32(0));
  constexpr std::uint32_t kBatch = 640;
  for (std::uint32_t first = 0;
       count > 0 && table >= 0 && first < static_cast<std::uint32_t>(count); first += kBatch) {
    const std::uint32_t records = std::min(kBatch, static_cast<std::uint32_t>(count) - first);
    const std::vector<std::uint8_t> bases = library.ReadAt(
        static_cast<std::uint64_t>(table) + std::uint64_t{first} * kMsftTypeInfoBaseSize,
        std::size_t{records} * kMsftTypeInfoBaseSize);
    const std::size_t whole = bases.size() / kMsftTypeInfoBaseSize;
    for (std::size_t i = 0; i < whole; ++i) {
      const std::uint32_t chain =
          *ByteView(bases).U32(i * kMsftTypeInfoBaseSize + kMsftTypeInfoCustomData);
      if (!chains.Take(1, MsftHeapCost::kTypeInfo) || runs_away(Signed(chain))) return true;
    }
    if (whole < records) break;
  }
  const std::optional<VersionPair> version =
      MsftVersion(ByteView(header), directory_view, length, library.size);
  if (!version) return false;
  // A string's terminator written where it harms the heap: the process
  // may die then or later, without a result.
  WindowedReads reads(library);
  if (!MsftStringsTerminatedInside(reads, directory_view)) return true;
  LoaderHeap heap;
  bool released_past = false;
  const bool built = BuildMsft(reads, length, ByteView(header), directory_view, *version,
                               custom_data, heap, released_past)
                         .has_value();
  // A release that reads past what a type info kept may answer and leave
  // the heap broken, so that the process dies later without a result.
  return custom_data.Looped() || heap.Exhausted() || (built && released_past);
}

}  // namespace tamblewick
