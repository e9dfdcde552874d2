#include "formats/type_library.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "formats/ne_image.h"
#include "formats/pe_image.h"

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

// --- MSFT --------------------------------------------------------------------

constexpr std::size_t kMsftVarFlags = 0x14;
constexpr std::size_t kMsftVersion = 0x18;
constexpr std::size_t kMsftTypeInfoCount = 0x20;
constexpr std::uint32_t kMsftHelpDllFlag = 0x100;
constexpr std::uint32_t kMsftSegmentMark = 0x0F;
constexpr std::size_t kMsftCustomData = 0x40;
constexpr std::int32_t kMsftAbsent = -1;
constexpr std::int32_t kMsftMaxTableLength = 16 << 20;
constexpr std::size_t kMsftNameTable = 7;
constexpr std::size_t kMsftCustomValues = 11;
constexpr std::size_t kMsftCustomGuids = 12;
constexpr std::size_t kMsftMemberOffset = 0x04;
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
    MsftSegmentUse::kNever,
    MsftSegmentUse::kNever,
};
constexpr std::size_t kMsftElementCounts = 0x18;

std::int32_t Signed(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// --- SLTG --------------------------------------------------------------------

constexpr std::size_t kSltgHeaderSize = 0x24;
constexpr std::size_t kSltgBlockCount = 0x04;
constexpr std::size_t kSltgFirstBlock = 0x0A;
constexpr std::size_t kSltgEntrySize = 8;
constexpr std::array<std::uint8_t, 13> kSltgMagic = {
    0x01, 'C', 'o', 'm', 'p', 'O', 'b', 'j', 0, 'd', 'i', 'r', 0};
constexpr std::uint32_t kSltgIndexSize = 11;
constexpr std::uint32_t kSltgPadSize = 9;
constexpr std::uint16_t kSltgLibraryMagic = 0x51CC;
constexpr std::uint16_t kSltgTypeInfoMagic = 0x0501;
constexpr std::uint16_t kSltgNoString = 0xFFFF;
constexpr std::uint32_t kSltgLibraryFiller = 0x40;
constexpr std::uint32_t kSltgOtherTypeInfoSize = 0x24;
constexpr std::uint32_t kSltgNameTableSkip = 0x216 + 2;
constexpr std::size_t kSltgTypeInfoTailSize = 0x36;
// A chain longer than every entry index it can name has looped.
constexpr std::uint32_t kSltgMaxChain = 0x10001;

// The loader's pointer arithmetic runs in a 32-bit process: offsets from the
// start of the library wrap at 2^32.
std::uint32_t Wrap(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// A NUL-terminated string at `offset`, the NUL inside `data`.
std::optional<std::string_view> CString(ByteView data, std::uint32_t offset) {
  const std::optional<ByteView> rest = data.From(offset);
  if (!rest) return std::nullopt;
  const auto bytes = rest->Bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0) return std::string_view(reinterpret_cast<const char*>(bytes.data()), i);
  }
  return std::nullopt;
}

struct SltgLibrary {
  VersionPair version;
  std::uint32_t length = 0;  // what the loader takes as the block's length
};

// The library block as SLTG_ReadLibBlk reads it: a wrong magic is only
// logged and leaves the version 0.0 with length 0 (measured under Wine:
// sltg_bad_library_magic).
std::optional<SltgLibrary> ReadSltgLibrary(ByteView data, std::uint32_t library) {
  const std::optional<std::uint16_t> magic = data.U16(library);
  if (!magic) return std::nullopt;
  if (*magic != kSltgLibraryMagic) return SltgLibrary{};
  std::uint32_t at = Wrap(std::uint64_t{library} + 6);
  const std::optional<std::uint16_t> extra = data.U16(at);
  if (!extra) return std::nullopt;
  if (*extra != 0xFFFF) at = Wrap(std::uint64_t{at} + *extra);
  at = Wrap(std::uint64_t{at} + 2);
  for (int text = 0; text < 2; ++text) {  // help string, help file
    const std::optional<std::uint16_t> length = data.U16(at);
    if (!length) return std::nullopt;
    at = Wrap(std::uint64_t{at} + (*length == kSltgNoString ? 2 : std::uint64_t{*length} + 2));
  }
  at = Wrap(std::uint64_t{at} + 4 + 2 + 2 + 4 + 2);  // help context, syskind, lcid, reserved, flags
  const std::optional<std::uint16_t> major = data.U16(at);
  const std::optional<std::uint16_t> minor = data.U16(Wrap(std::uint64_t{at} + 2));
  if (!major || !minor || !data.Sub(Wrap(std::uint64_t{at} + 4), 16)) return std::nullopt;
  at = Wrap(std::uint64_t{at} + 4 + 16);
  return SltgLibrary{VersionPair{*major, *minor}, Wrap(std::uint64_t{at} - library)};
}

// `base` + `offset` as the loader's 32-bit pointers add them.
std::uint32_t At(std::uint32_t base, std::uint64_t offset) {
  return Wrap(std::uint64_t{base} + offset);
}

// A custom data chain: 12-byte entries (GUID offset, value offset, next) in
// the custom data GUID table, each value a VARTYPE and its bytes in the
// custom data table. The library has one, and so has every type info. The
// loader follows a chain with no bound and seeks to every entry and value
// (past the end it crashes; measured under Wine with the custom data fields
// of msft_3_12).
struct MsftCustomDataTables {
  std::int32_t guids = 0;
  std::int32_t values = 0;
};

MsftCustomDataTables CustomDataTables(ByteView segment_directory) {
  return {Signed(*segment_directory.U32(16 * kMsftCustomGuids)),
          Signed(*segment_directory.U32(16 * kMsftCustomValues))};
}

// The loader's step from the entry at `entry`: the next entry, or nothing
// where it would seek outside the library.
std::optional<std::int32_t> MsftCustomDataNext(const ByteSource& library,
                                               const MsftCustomDataTables& tables,
                                               std::int32_t entry) {
  constexpr std::size_t kEntrySize = 12;
  const std::int64_t at = std::int64_t{tables.guids} + entry;
  if (at < 0 || static_cast<std::uint64_t>(at) + kEntrySize > library.size) return std::nullopt;
  const std::vector<std::uint8_t> bytes = library.ReadAt(static_cast<std::uint64_t>(at), kEntrySize);
  const ByteView record(bytes);
  const std::optional<std::uint32_t> value = record.U32(4);
  const std::optional<std::uint32_t> next = record.U32(8);
  if (!value || !next) return std::nullopt;
  if (Signed(*value) >= 0) {  // a negative value is packed into the offset
    const std::int64_t where = std::int64_t{tables.values} + Signed(*value);
    // The VARTYPE and, for a string, its length must be there. A seek to
    // -1 passes too, as for the tables (measured: values table at -1 loads).
    if (where < -1 || where + 6 > static_cast<std::int64_t>(library.size)) return std::nullopt;
    if (where >= 0) {
      const std::vector<std::uint8_t> head = library.ReadAt(static_cast<std::uint64_t>(where), 6);
      const std::optional<std::uint16_t> type = ByteView(head).U16(0);
      const std::optional<std::uint32_t> string_length = ByteView(head).U32(2);
      if (!type || !string_length) return std::nullopt;
      constexpr std::uint16_t kBstr = 8;
      if (*type == kBstr && Signed(*string_length) != -1 &&
          (Signed(*string_length) < 0 || Signed(*string_length) > kMsftMaxTableLength)) {
        return std::nullopt;
      }
    }
  }
  return Signed(*next);
}

// True when the loader's walk of the chain from `first` ends, every entry
// and value it reads being there.
bool MsftCustomDataReadable(const ByteSource& library, ByteView segment_directory,
                            std::int32_t first) {
  const MsftCustomDataTables tables = CustomDataTables(segment_directory);
  if (tables.guids < 0) return true;  // no chain is followed at all
  const std::uint64_t max_steps = library.size / 12 + 1;
  std::int32_t entry = first;
  for (std::uint64_t step = 0; entry >= 0; ++step) {
    if (step >= max_steps) return false;
    const std::optional<std::int32_t> next = MsftCustomDataNext(library, tables, entry);
    if (!next) return false;
    entry = *next;
  }
  return true;
}

// True when that walk never ends: every entry and value it reads is there
// and the chain comes back to an entry it has read. The loader then takes a
// record per step until the 32-bit address space is gone, and the process
// dies (measured under Wine: 2 GB in about 10 s, then a write through the
// null pointer of a failed allocation that no handler survives). Exact, as
// the walk is deterministic (Brent's cycle search: it ends within a few
// times the chain's length).
bool MsftCustomDataLoops(const ByteSource& library, ByteView segment_directory,
                         std::int32_t first) {
  const MsftCustomDataTables tables = CustomDataTables(segment_directory);
  if (tables.guids < 0) return false;
  std::int32_t seen = first;
  std::int32_t entry = first;
  std::uint64_t power = 1;
  std::uint64_t steps = 0;
  while (entry >= 0) {
    const std::optional<std::int32_t> next = MsftCustomDataNext(library, tables, entry);
    if (!next) return false;
    entry = *next;
    if (entry == seen) return true;
    if (++steps == power) {
      seen = entry;
      power *= 2;
      steps = 0;
    }
  }
  return false;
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

// True when a table the loader reads is declared longer than 16 MiB. It
// reads such a table entry by entry to its declared length whatever the
// file holds (measured under Wine on msft_3_12: a name, string, GUID or
// import table of length 0x7FFFFFFF takes all of the 32-bit address space
// in 8 to 26 s and the process dies; 0x400000 and 0x1000001 load in under
// a second). No real library comes near that size.
bool MsftTablesTooLong(ByteView segment_directory) {
  for (std::size_t i = 0; i < kMsftSegmentCount; ++i) {
    const std::int32_t offset = Signed(*segment_directory.U32(16 * i));
    const std::int32_t length = Signed(*segment_directory.U32(16 * i + 4));
    if (MsftSegmentRead(i, offset, length) && length > kMsftMaxTableLength) return true;
  }
  return false;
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

std::optional<std::uint64_t> MsftSegmentDirectoryOffset(ByteView header) {
  const std::optional<std::uint32_t> flags = header.U32(kMsftVarFlags);
  const std::optional<std::uint32_t> count = header.U32(kMsftTypeInfoCount);
  if (!flags || !count || header.Size() < kMsftHeaderSize) return std::nullopt;
  // Computed as the loader does, in 32 bits: a negative count puts the
  // directory before the end of the header, a wrapped one far away.
  return Wrap(kMsftHeaderSize + std::uint64_t{*count} * 4 +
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
    const std::int32_t offset = Signed(*segment_directory.U32(16 * i));
    const std::int32_t length = Signed(*segment_directory.U32(16 * i + 4));
    if (!MsftSegmentRead(i, offset, length)) continue;
    // A table millions of entries long exhausts the loader (MsftTablesTooLong).
    if (length > kMsftMaxTableLength) return std::nullopt;
    if (offset == kMsftAbsent) continue;
    if (offset < 0 || static_cast<std::uint64_t>(offset) > data_size) return std::nullopt;
    // Names read from the very end start from garbage (measured: crashes).
    if (i == kMsftNameTable && length > 0 && static_cast<std::uint64_t>(offset) == data_size) {
      return std::nullopt;
    }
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

bool MsftMembersFit(const MsftMembers& members, std::uint32_t info_length,
                    std::uint64_t data_size) {
  if (members.functions == 0 && members.variables == 0) return true;
  if (members.offset < 0 || Signed(info_length) < 0) return false;
  // The farthest seek: the record offsets of the variables, else the name
  // offset of the last function; both after the records and two arrays.
  const std::uint64_t f = members.functions;
  const std::uint64_t v = members.variables;
  const std::uint64_t slots = v > 0 ? 3 * f + 2 * v + 1 : 2 * f + v;
  return static_cast<std::uint64_t>(members.offset) + info_length + 4 * slots <= data_size;
}

namespace {

struct SltgEntry {
  std::uint32_t length;
  std::uint16_t index_string;
  std::uint32_t block;
};

// The header's checks and the block chain as the loader walks it to the
// library block. Nothing where they fail or a read leaves the data.
struct SltgChain {
  bool loops = false;               // the walk would never end
  std::uint32_t magic = 0;          // where the directory magic starts
  std::int64_t type_infos = 0;      // as the header counts them
  std::vector<SltgEntry> blocks;    // the blocks before the library's
  std::uint32_t library = 0;        // the last block of the chain
};

std::optional<SltgChain> WalkSltgChain(ByteView data) {
  const std::optional<std::uint16_t> blocks = data.U16(kSltgBlockCount);
  const std::optional<std::uint16_t> first = data.U16(kSltgFirstBlock);
  if (!blocks || !first || data.Size() < kSltgHeaderSize) return std::nullopt;
  SltgChain chain;
  // nrOfFileBlks - 1 entries, then the magic; nrOfFileBlks - 2 type infos.
  chain.type_infos = std::int64_t{*blocks} - 2;
  chain.magic = Wrap(static_cast<std::uint64_t>(
      static_cast<std::int64_t>(kSltgHeaderSize) + (std::int64_t{*blocks} - 1) * 8));
  const std::optional<ByteView> magic_bytes = data.Sub(chain.magic, kSltgMagic.size());
  if (!magic_bytes) return std::nullopt;
  for (std::size_t i = 0; i < kSltgMagic.size(); ++i) {
    if (magic_bytes->U8(i) != kSltgMagic[i]) return std::nullopt;
  }
  std::uint32_t block =
      Wrap(static_cast<std::uint64_t>(static_cast<std::int64_t>(chain.magic) + 13 +
                                      chain.type_infos * kSltgIndexSize + kSltgPadSize));

  // The loader has no cycle guard (a looped chain hangs it, measured under
  // Wine: sltg_loop).
  std::uint32_t order = Wrap(std::uint64_t{*first} + 0xFFFFFFFFu);  // first_blk - 1
  for (;;) {
    const std::uint32_t entry = Wrap(kSltgHeaderSize + std::uint64_t{order} * kSltgEntrySize);
    const std::optional<std::uint32_t> length = data.U32(entry);
    const std::optional<std::uint16_t> index_string = data.U16(At(entry, 4));
    const std::optional<std::uint16_t> next = data.U16(At(entry, 6));
    if (!length || !index_string || !next) return std::nullopt;
    if (*next == 0) break;
    if (chain.blocks.size() + 1 >= kSltgMaxChain) {
      chain.loops = true;
      return chain;
    }
    chain.blocks.push_back(SltgEntry{*length, *index_string, block});
    block = Wrap(std::uint64_t{block} + *length);
    order = std::uint32_t{*next} - 1;
  }
  chain.library = block;
  return chain;
}

}  // namespace

bool SltgChainLoops(ByteView data) {
  const std::optional<SltgChain> chain = WalkSltgChain(data);
  return chain && chain->loops;
}

std::optional<VersionPair> SltgVersion(ByteView data) {
  const std::optional<SltgChain> walk = WalkSltgChain(data);
  if (!walk || walk->loops) return std::nullopt;
  const std::vector<SltgEntry>& chain = walk->blocks;
  const std::uint32_t magic = walk->magic;
  // More blocks than type infos overruns the loader's array; fewer fails.
  if (walk->type_infos < 0 || chain.size() != static_cast<std::uint64_t>(walk->type_infos)) {
    return std::nullopt;
  }

  const std::uint32_t library = walk->library;
  const std::optional<SltgLibrary> read = ReadSltgLibrary(data, library);
  if (!read) return std::nullopt;

  // The type info records after the library block give each block's index
  // string, which must match the one its entry names.
  std::uint32_t at = Wrap(std::uint64_t{library} + read->length + kSltgLibraryFiller);
  std::vector<std::uint16_t> type_names;  // each type info's name offset
  for (const SltgEntry& entry : chain) {
    // small_no, index name, other name, res1a, name offset, more bytes,
    // res20, help context, res26, GUID; read with the loader's own offsets.
    const std::optional<std::uint16_t> name_length = data.U16(At(at, 2));
    if (!name_length || *name_length == kSltgNoString) return std::nullopt;
    const std::optional<ByteView> name = data.Sub(At(at, 4), *name_length);
    std::uint64_t length = *name_length;
    const std::optional<std::uint16_t> other = data.U16(At(at, 4 + length));
    if (!name || !other) return std::nullopt;
    if (*other != kSltgNoString) {
      length += *other;
      if (!data.Sub(At(at, 6 + length), *other)) return std::nullopt;
    }
    const std::optional<std::uint16_t> more = data.U16(At(at, 10 + length));
    if (!more) return std::nullopt;
    if (*more != 0) {
      if (!data.Sub(At(at, 12), *more)) return std::nullopt;
      length += *more;
    }
    if (!data.Sub(At(at, 12 + length), 8) || !data.Sub(At(at, 20 + length), 16)) {
      return std::nullopt;
    }
    length += kSltgOtherTypeInfoSize;

    const std::optional<std::string_view> expected = CString(data, At(magic, entry.index_string));
    if (!expected) return std::nullopt;
    std::string_view stored(reinterpret_cast<const char*>(name->Bytes().data()), name->Size());
    stored = stored.substr(0, stored.find('\0'));
    if (stored != *expected) return std::nullopt;
    if (data.U16(entry.block) != kSltgTypeInfoMagic) return std::nullopt;
    // The member header at elem_table and the tail after its extra bytes.
    const std::optional<std::uint32_t> elements = data.U32(At(entry.block, 0x0A));
    if (!elements) return std::nullopt;
    const std::uint32_t member_header = At(entry.block, *elements);
    const std::optional<std::uint32_t> extra = data.U32(At(member_header, 5));
    if (!extra || !data.Sub(At(member_header, 9 + std::uint64_t{*extra}), kSltgTypeInfoTailSize)) {
      return std::nullopt;
    }
    const std::uint64_t names = std::uint64_t{*name_length} +
                                (*other != kSltgNoString ? std::uint64_t{*other} : 0);
    const std::optional<std::uint16_t> type_name = data.U16(At(at, 8 + names));
    if (!type_name) return std::nullopt;
    type_names.push_back(*type_name);
    at = At(at, length);
  }

  // The name table, found from the DWORD after the records; the library's
  // name is read from it as a C string.
  const std::optional<std::uint32_t> table_offset = data.U32(At(at, 2));
  if (!table_offset) return std::nullopt;
  std::uint32_t table = Wrap(std::uint64_t{library} + *table_offset);
  const std::optional<std::uint16_t> jump = data.U16(table);
  if (!jump) return std::nullopt;
  if (*jump == 0x0200) table = Wrap(std::uint64_t{table} + 0x20);
  table = Wrap(std::uint64_t{table} + kSltgNameTableSkip);
  const std::optional<std::uint16_t> name_offset = data.U16(At(library, 4));
  if (!name_offset || !CString(data, Wrap(std::uint64_t{table} + *name_offset))) {
    return std::nullopt;
  }
  for (const std::uint16_t type_name : type_names) {
    if (!CString(data, Wrap(std::uint64_t{table} + type_name))) return std::nullopt;
  }
  return read->version;
}

namespace {

constexpr std::uint32_t kSltgSignature = 0x47544C53u;  // "SLTG"
constexpr std::uint32_t kMsftSignature = 0x5446534Du;  // "MSFT"

// What the SLTG reader can touch. It has no bounds of its own: it reads
// whatever the mapping holds past the library (zeros to the end of a raw
// file's last page; measured under Wine: sltg_one_type_info cut short still
// loads). Nothing in the file bounds what it touches, so all of that is
// read; SLTG libraries are small.
std::optional<std::vector<std::uint8_t>> SltgBytes(const ByteSource& data,
                                                   std::uint64_t length) {
  constexpr std::uint64_t kMaxSltgSize = std::uint64_t{64} << 20;
  if (data.size > kMaxSltgSize) return std::nullopt;
  std::vector<std::uint8_t> bytes = data.ReadAt(0, static_cast<std::size_t>(data.size));
  if (bytes.size() < std::min(length, data.size)) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(data.size));  // the rest reads as zero
  return bytes;
}

}  // namespace

std::optional<VersionPair> ReadTypeLibData(const ByteSource& data, std::uint64_t length) {
  if (length < 4) return std::nullopt;
  const std::vector<std::uint8_t> signature = data.ReadAt(0, 4);
  if (signature.size() < 4) return std::nullopt;
  const ByteView view(signature);
  if (view.U32(0) == kMsftSignature) {
    // Its reads stop at the library's declared length, or fault past the
    // mapping.
    ByteSource library = data;
    library.size = std::min(length, data.size);
    const std::vector<std::uint8_t> header = library.ReadAt(0, kMsftHeaderSize);
    const std::optional<std::uint64_t> directory = MsftSegmentDirectoryOffset(ByteView(header));
    if (!directory) return std::nullopt;
    const std::vector<std::uint8_t> segments =
        library.ReadAt(*directory, kMsftSegmentDirectorySize);
    const std::optional<VersionPair> version =
        MsftVersion(ByteView(header), ByteView(segments), length, library.size);
    if (!version) return std::nullopt;
    if (!MsftCustomDataReadable(library, ByteView(segments),
                                Signed(*ByteView(header).U32(kMsftCustomData)))) {
      return std::nullopt;
    }
    // The loader then builds every type info; one whose member data lies
    // past the end kills it (measured under Wine: the truncation series of
    // msft_3_12).
    const std::optional<MsftTypeInfoTable> table =
        MsftTypeInfos(ByteView(header), ByteView(segments), length);
    if (!table) return std::nullopt;
    // The base records are read a bounded batch at a time.
    constexpr std::uint32_t kBatch = 640;
    for (std::uint32_t first = 0; first < table->count; first += kBatch) {
      const std::uint32_t records = std::min(kBatch, table->count - first);
      const std::vector<std::uint8_t> bases =
          library.ReadAt(table->offset + std::uint64_t{first} * kMsftTypeInfoBaseSize,
                         std::size_t{records} * kMsftTypeInfoBaseSize);
      if (bases.size() != std::size_t{records} * kMsftTypeInfoBaseSize) return std::nullopt;
      for (std::uint32_t i = 0; i < records; ++i) {
        const std::optional<ByteView> base = ByteView(bases).Sub(
            std::size_t{i} * kMsftTypeInfoBaseSize, kMsftTypeInfoBaseSize);
        const std::optional<MsftMembers> members = base ? MsftMembersOf(*base) : std::nullopt;
        if (!members) return std::nullopt;
        // Each type info's own custom data chain is walked as the library's is.
        if (!MsftCustomDataReadable(library, ByteView(segments),
                                    Signed(*base->U32(kMsftTypeInfoCustomData)))) {
          return std::nullopt;
        }
        if (members->functions == 0 && members->variables == 0) continue;
        if (members->offset < 0) return std::nullopt;
        const std::vector<std::uint8_t> info =
            library.ReadAt(static_cast<std::uint32_t>(members->offset), 4);
        const std::optional<std::uint32_t> info_length = ByteView(info).U32(0);
        if (!info_length || !MsftMembersFit(*members, *info_length, length)) {
          return std::nullopt;
        }
      }
    }
    return version;
  }
  if (view.U32(0) == kSltgSignature) {
    const std::optional<std::vector<std::uint8_t>> bytes = SltgBytes(data, length);
    if (!bytes) return std::nullopt;
    return SltgVersion(ByteView(*bytes));
  }
  return std::nullopt;
}


namespace {

// The `size` bytes a mapped module holds at `address`, as a source.
ByteSource ModuleWindow(const PeModule& module, std::uint64_t address, std::uint64_t size) {
  ByteSource window;
  window.size = size;
  window.read = [&module, address](std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::optional<std::vector<std::uint8_t>> bytes =
        module.Read(address + offset, out.size());
    if (!bytes) return std::size_t{0};
    for (std::size_t i = 0; i < bytes->size(); ++i) out[i] = (*bytes)[i];
    return bytes->size();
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

}  // namespace

namespace {

// The library data the loader takes from `file` for resource `index`, handed
// to `read` with the library's length; `read` is not called where the loader
// takes none.
template <typename Reader>
void WithTypeLibData(const ByteSource& file, std::uint16_t index, Reader read) {
  const std::vector<std::uint8_t> start = file.ReadAt(0, 2);
  if (start.size() == 2 && start[0] == 'M' && start[1] == 'Z') {
    // LoadLibraryEx takes any "MZ" + "PE\0\0" file as a data file; one
    // without the resource is not read any further (measured under Wine:
    // msft_after_pe).
    if (const std::optional<PeModule> module = PeModule::MapDataFile(file)) {
      const std::optional<ResourceData> resource = module->LookUpResource(
          ResourceName::Named(kTypeLibType), ResourceName::Id(index));
      if (!resource) return;
      // The loader may read on to the end of the mapping.
      if (resource->address >= module->SpaceEnd()) return;
      const std::uint64_t readable = module->SpaceEnd() - resource->address;
      read(ModuleWindow(*module, resource->address, readable), resource->size);
      return;
    }
    // An NE file is searched for its resource; any other "MZ" file is read
    // as itself and cannot start with a library signature.
    // The type name in any case (measured under Wine: ne_lower_case).
    const std::optional<NeResource> resource = FindNeResource(
        file, NeResourceType{0, "TYPELIB"}, static_cast<std::uint16_t>(index | 0x8000));
    if (!resource) return;
    // The data is copied into a buffer of its own, cut at the end of the file.
    const ByteSource window = FileWindow(file, resource->file_offset, resource->length);
    read(window, window.size);
    return;
  }
  // A raw file is mapped whole: past its end the last page reads as zero.
  constexpr std::uint64_t kPageSize = 4096;
  const std::optional<std::uint64_t> mapped = AlignUp(file.size, kPageSize);
  if (!mapped) return;
  ByteSource padded = file;
  padded.size = *mapped;
  read(padded, file.size);
}

}  // namespace

std::optional<VersionPair> ReadTypeLibVersionFrom(const ByteSource& file,
                                                  std::uint16_t index) {
  std::optional<VersionPair> version;
  WithTypeLibData(file, index, [&version](const ByteSource& data, std::uint64_t length) {
    version = ReadTypeLibData(data, length);
  });
  return version;
}

namespace {

// True when the MSFT loader would never come back from `library` with an
// answer: a table too long (MsftTablesTooLong), or the library's or a type
// info's custom data chain looping (MsftCustomDataLoops). Where the loader
// stops earlier on the same file, it fails there, so the answer is none
// either way.
bool MsftLoaderRunsAway(const ByteSource& library) {
  const std::vector<std::uint8_t> header = library.ReadAt(0, kMsftHeaderSize);
  const std::optional<std::uint64_t> directory = MsftSegmentDirectoryOffset(ByteView(header));
  if (!directory) return false;
  const std::vector<std::uint8_t> segments = library.ReadAt(*directory, kMsftSegmentDirectorySize);
  if (segments.size() < kMsftSegmentDirectorySize) return false;
  const ByteView directory_view(segments);
  if (MsftTablesTooLong(directory_view)) return true;
  if (MsftCustomDataLoops(library, directory_view,
                          Signed(*ByteView(header).U32(kMsftCustomData)))) {
    return true;
  }
  // The type infos are built in order; those inside the library are looked at.
  const std::int32_t count = Signed(*ByteView(header).U32(kMsftTypeInfoCount));
  const std::int32_t table = Signed(*directory_view.U32(0));
  if (count <= 0 || table < 0) return false;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(table) + std::uint64_t{i} * kMsftTypeInfoBaseSize;
    if (at + kMsftTypeInfoBaseSize > library.size) return false;
    const std::vector<std::uint8_t> first = library.ReadAt(at + kMsftTypeInfoCustomData, 4);
    const std::optional<std::uint32_t> chain = ByteView(first).U32(0);
    if (!chain) return false;
    if (MsftCustomDataLoops(library, directory_view, Signed(*chain))) return true;
  }
  return false;
}

}  // namespace

bool TypeLibLoaderRunsAway(const ByteSource& file, std::uint16_t index) {
  bool runs_away = false;
  WithTypeLibData(file, index, [&runs_away](const ByteSource& data, std::uint64_t length) {
    const std::vector<std::uint8_t> signature = data.ReadAt(0, 4);
    if (length < 4 || signature.size() < 4) return;
    if (ByteView(signature).U32(0) == kMsftSignature) {
      ByteSource library = data;
      library.size = std::min(length, data.size);
      runs_away = MsftLoaderRunsAway(library);
    } else if (ByteView(signature).U32(0) == kSltgSignature) {
      const std::optional<std::vector<std::uint8_t>> bytes = SltgBytes(data, length);
      runs_away = bytes && SltgChainLoops(ByteView(*bytes));
    }
  });
  return runs_away;
}

}  // namespace tamblewick
