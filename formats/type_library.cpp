#include "formats/type_library.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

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

// --- MSFT --------------------------------------------------------------------

constexpr std::size_t kMsftVarFlags = 0x14;
constexpr std::size_t kMsftVersion = 0x18;
constexpr std::size_t kMsftTypeInfoCount = 0x20;
constexpr std::uint32_t kMsftHelpDllFlag = 0x100;
constexpr std::uint32_t kMsftSegmentMark = 0x0F;
constexpr std::size_t kMsftCustomData = 0x40;
constexpr std::int32_t kMsftAbsent = -1;
constexpr std::size_t kMsftNameTable = 7;
constexpr std::size_t kMsftCustomValues = 11;
constexpr std::size_t kMsftCustomGuids = 12;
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

// --- MSFT reads --------------------------------------------------------------

// The loader's seek (MSFT_Seek): the position is a 32-bit sum; -1 means
// "no seek", anything else past the library's length kills the process,
// compared unsigned (so a negative position does too).
constexpr std::uint32_t kMsftNoSeek = 0xFFFFFFFF;
bool MsftSeekFits(std::uint32_t position, std::uint64_t length) {
  return position == kMsftNoSeek || position <= length;
}

// A seek the loader makes before a read whose bytes matter here: -1 would
// read on from wherever the last read ended, which is not followed.
std::optional<std::uint32_t> MsftSeekTo(std::uint32_t position, std::uint64_t length) {
  if (position == kMsftNoSeek || position > length) return std::nullopt;
  return position;
}

std::uint32_t Sum(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(a + b));
}

// What the loader takes from its heap while it builds the library, in
// hundredths of what one custom data entry takes (a calloc of 28 bytes,
// allocated again for every record that names its chain). The heap of the
// 32-bit process holds about 51 million entries; when it runs out, the
// loader writes through the null pointer of the failed allocation and
// dies. Measured under Wine with 1,000 type infos sharing what they name,
// the figures in millions for all the records together:
//   custom data entries  50.95 load, 51.15 die (in between a run may load
//                        or die from one run to the next);
//   functions            23.25 load, 23.5 die (2.17 to 2.19 entries each);
//   parameters           39.0 load, 39.5 die, beside 0.1 functions (1.29
//                        to 1.30 entries each);
//   variables            30.5 load, 31.0 die (1.65 to 1.67 entries each).
// A type info costs at least an entry. The costs below put each of those
// libraries on the side it was measured on.
struct MsftHeapCost {
  static constexpr std::uint64_t kEntry = 100;
  static constexpr std::uint64_t kTypeInfo = 100;
  static constexpr std::uint64_t kFunction = 218;
  static constexpr std::uint64_t kParameter = 129;
  static constexpr std::uint64_t kVariable = 165;
};
constexpr std::uint64_t kMsftHeapSize = 51'000'000 * MsftHeapCost::kEntry;

class LoaderHeap {
 public:
  // False once what was taken so far is more than the heap holds.
  bool Take(std::uint64_t count, std::uint64_t cost) {
    if (cost != 0 && count > left_ / cost) {
      left_ = 0;
      exhausted_ = true;
      return false;
    }
    left_ -= count * cost;
    return !exhausted_;
  }
  bool Exhausted() const { return exhausted_; }
  std::uint64_t Taken() const { return kMsftHeapSize - left_; }

 private:
  std::uint64_t left_ = kMsftHeapSize;
  bool exhausted_ = false;
};

// A value as MSFT_ReadValue reads it from the custom data table, the read
// starting at `at`: a VARTYPE (bytes the read does not reach stay 0: the
// variant is zeroed) and, for a string, a length and its bytes. The
// string's buffer comes from calloc: one larger than the heap gives is
// NULL, and copying any byte into it kills the process (measured under
// Wine: a string of 0x224EFFE0 bytes loads, of 0x224EFFE8 dies unless the
// file ends right after the length). -1 is no string; a length the file
// cuts short is copied only as far as the file goes.
bool MsftValueAtReadable(const ByteSource& library, std::uint64_t at) {
  if (at > library.size) return false;
  const std::vector<std::uint8_t> head = library.ReadAt(at, 6);
  std::uint16_t type = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 2); ++i) {
    type = static_cast<std::uint16_t>(type | head[i] << (8 * i));
  }
  constexpr std::uint16_t kBstr = 8;
  if (type != kBstr) return true;
  // The length is a local the read must fill.
  const std::optional<std::uint32_t> length = ByteView(head).U32(2);
  if (!length) return false;
  if (Signed(*length) == -1) return true;
  const std::uint64_t position = at + 6;
  const std::uint32_t end = Sum(static_cast<std::int64_t>(position), *length);
  const std::uint64_t copied = end > library.size ? library.size - position : *length;
  return *length <= kMaxLoaderHeapBlock || copied == 0;
}

// How a custom data chain's walk ends: at its last entry, at a seek or a
// read the loader cannot make, or back at an entry it has read, where the
// loader takes a record per step until the 32-bit address space is gone
// and the process dies without an answer (measured under Wine: 2 GB in
// about 10 s, then a write through the null pointer of a failed allocation
// that no handler survives).
enum class ChainWalk { kEnds, kFails, kLoops };

// The custom data and values of one MSFT library, read for one load. Many
// records may name the same chain, or chains that join; the loader reads
// each chain again for every record that names it and allocates its entries
// each time, but what a walk from an entry meets depends only on that entry
// (once its 12 bytes are read whole). So each walk's first entry and every
// 64th after it are remembered with the outcome and length from there, and
// a walk that meets one takes them: an entry is read once, and again at
// most 64 times for each other start that joins its chain, while what is
// kept is at most one entry in 64.
class MsftCustomData {
 public:
  MsftCustomData(const ByteSource& library, ByteView segment_directory)
      : library_(library),
        guids_(Signed(*segment_directory.U32(16 * kMsftCustomGuids))),
        values_(Signed(*segment_directory.U32(16 * kMsftCustomValues))) {}

  // The chain from `entry` as MSFT_CustData reads it, its entries taken from
  // `heap` where it ends.
  ChainWalk Walk(std::int32_t entry, LoaderHeap& heap);

  // A value at `offset` in the custom data value table (MSFT_ReadValue), the
  // last read having ended at `current`: a negative offset holds the value
  // itself; at -1 the read goes on from `current` (measured under Wine: the
  // custom data values table at -1 loads). `remember` keeps the answer for
  // the place it was read from.
  bool ValueReadable(std::int32_t offset, std::uint64_t current, bool remember = false);

  // Whether a walk came back to an entry it had read.
  bool Looped() const { return looped_; }

 private:
  struct Walked {
    ChainWalk outcome = ChainWalk::kEnds;
    std::uint64_t entries = 0;  // from this entry to the chain's end
    bool open = false;          // on the walk being made
  };
  std::span<const std::uint8_t> Entry(std::uint64_t at);

  const ByteSource& library_;
  const std::int32_t guids_;
  const std::int32_t values_;
  std::unordered_map<std::int32_t, Walked> walked_;
  std::unordered_map<std::uint64_t, bool> values_read_;  // for entries cut short
  std::vector<std::uint8_t> last_bytes_;  // the library's last 12, read once
  bool last_read_ = false;
  bool looped_ = false;
  std::vector<std::uint8_t> entry_;
};

// The 12 bytes of an entry at `at`, fewer where the library ends.
std::span<const std::uint8_t> MsftCustomData::Entry(std::uint64_t at) {
  constexpr std::size_t kEntrySize = 12;
  if (at + kEntrySize <= library_.size) {
    entry_ = library_.ReadAt(at, kEntrySize);
    return entry_;
  }
  const std::uint64_t from = library_.size - std::min<std::uint64_t>(library_.size, kEntrySize);
  if (!last_read_) {
    last_bytes_ = library_.ReadAt(from, kEntrySize);
    last_read_ = true;
  }
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(at - from, last_bytes_.size()));
  return std::span<const std::uint8_t>(last_bytes_).subspan(skip);
}

bool MsftCustomData::ValueReadable(std::int32_t offset, std::uint64_t current, bool remember) {
  if (offset < 0) return true;
  const std::uint32_t seek = Sum(values_, offset);
  std::uint64_t at = current;
  if (seek != kMsftNoSeek) {
    const std::optional<std::uint32_t> sought = MsftSeekTo(seek, library_.size);
    if (!sought) return false;
    at = *sought;
  }
  if (!remember) return MsftValueAtReadable(library_, at);
  const auto [known, inserted] = values_read_.try_emplace(at, false);
  if (inserted) known->second = MsftValueAtReadable(library_, at);
  return known->second;
}

// The loader follows the chain with no bound and seeks to every entry (past
// the end it dies). A read cut short by the end of the library fills only
// part of the entry: the rest keeps what the previous entry of the chain
// left there, and for the first entry a value whose top byte is 0
// (measured under Wine: empty_library cut by one byte, inside the last
// entry's next field, loads; cut by two it dies, as it does when a first
// entry cut by one names 0x00FFFFFF). What else the first entry would hold
// is not known, so that gives nothing.
ChainWalk MsftCustomData::Walk(std::int32_t entry, LoaderHeap& heap) {
  if (guids_ < 0) return ChainWalk::kEnds;  // no chain is followed at all
  constexpr std::size_t kEntrySize = 12;
  // What the walk carries from one entry to the next.
  struct State {
    std::int32_t entry = 0;
    std::array<std::uint8_t, kEntrySize> record{};
    std::array<bool, kEntrySize> known{};
    bool operator==(const State&) const = default;
  };
  State state;
  state.entry = entry;
  state.known[kEntrySize - 1] = true;
  // The entries remembered, in walk order, with the step each was met at.
  std::vector<std::pair<std::int32_t, std::uint64_t>> path;
  constexpr std::uint64_t kCheckpoint = 64;
  std::uint64_t steps = 0;
  std::uint64_t next_checkpoint = 0;
  // After an entry read whole the walk depends on nothing before it; among
  // entries cut short (only the library's last 11 bytes) Brent's cycle
  // search over the whole state finds a loop.
  State saved;
  std::uint64_t power = 1;
  std::uint64_t length = 0;
  bool cut_run = false;
  ChainWalk outcome = ChainWalk::kEnds;
  std::uint64_t tail = 0;  // entries after the last one walked here
  while (state.entry >= 0) {
    const std::optional<std::uint32_t> at = MsftSeekTo(Sum(guids_, state.entry), library_.size);
    if (!at) {
      outcome = ChainWalk::kFails;
      break;
    }
    const bool whole = std::uint64_t{*at} + kEntrySize <= library_.size;
    if (whole) {
      // A loop comes back to a remembered entry of this walk within one
      // turn after the walk has gone 64 steps round it.
      if (const auto it = walked_.find(state.entry); it != walked_.end()) {
        if (it->second.open) {
          outcome = ChainWalk::kLoops;
        } else {
          outcome = it->second.outcome;
          tail = it->second.entries;
        }
        break;
      }
      if (steps >= next_checkpoint) {
        walked_.emplace(state.entry, Walked{ChainWalk::kEnds, 0, true});
        path.emplace_back(state.entry, steps);
        next_checkpoint = steps + kCheckpoint;
      }
      cut_run = false;
    } else {
      if (cut_run && state == saved) {
        outcome = ChainWalk::kLoops;
        break;
      }
      if (!cut_run || ++length == power) {
        saved = state;
        power = cut_run ? power * 2 : 1;
        length = 0;
        cut_run = true;
      }
    }
    ++steps;
    const std::span<const std::uint8_t> bytes = Entry(*at);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      state.record[i] = bytes[i];
      state.known[i] = true;
    }
    if (!std::all_of(state.known.begin() + 4, state.known.end(), [](bool k) { return k; })) {
      outcome = ChainWalk::kFails;
      break;
    }
    const ByteView view(state.record);
    if (!ValueReadable(Signed(*view.U32(4)), *at + bytes.size(), !whole)) {
      outcome = ChainWalk::kFails;
      break;
    }
    state.entry = Signed(*view.U32(8));
  }
  for (const auto& [walked_entry, step] : path) {
    walked_[walked_entry] = Walked{outcome, steps - step + tail, false};
  }
  looped_ = looped_ || outcome == ChainWalk::kLoops;
  if (outcome == ChainWalk::kEnds && !heap.Take(steps + tail, MsftHeapCost::kEntry)) {
    return ChainWalk::kFails;
  }
  return outcome;
}

// Small reads at nearby, mostly rising offsets, served from a window of
// the source so that a walk over many entries costs few reads. The window
// starts a little before the offset asked for: a function's fields are read
// again after its parameters, which lie at the record's end.
class WindowedReads {
 public:
  explicit WindowedReads(const ByteSource& source) : source_(source) {}
  // The bytes at [offset, offset + length), cut short where the source ends.
  std::span<const std::uint8_t> At(std::uint64_t offset, std::size_t length) {
    // Most reads fall inside the window: kept short so that it inlines.
    if (offset >= at_ && offset + length <= end_) return {window_.get() + (offset - at_), length};
    return Refill(offset, length);
  }

 private:
  [[gnu::noinline]] std::span<const std::uint8_t> Refill(std::uint64_t offset, std::size_t length) {
    const std::uint64_t held_end = at_ + held_;
    // Past the end of a window that ends with the source, nothing more comes.
    if (held_ == 0 || offset < at_ || held_end < source_.size) {
      at_ = offset - std::min<std::uint64_t>(offset, kBehind);
      const auto lead = static_cast<std::size_t>(offset - at_);
      std::size_t wanted = std::max(kWindow, lead + length);
      if (at_ >= source_.size) {
        wanted = 0;
      } else if (wanted > source_.size - at_) {
        wanted = static_cast<std::size_t>(source_.size - at_);
      }
      if (wanted > capacity_) {
        window_.reset();
        window_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
        capacity_ = wanted;
      }
      held_ = source_.read && wanted != 0
                  ? source_.read(at_, std::span(window_.get(), wanted))
                  : 0;
      end_ = at_ + held_;
    }
    const std::size_t start =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset - at_, held_));
    return {window_.get() + start, std::min(length, held_ - start)};
  }

  static constexpr std::size_t kWindow = 0x1000;
  static constexpr std::size_t kBehind = 0x200;
  const ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> window_;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;  // bytes of the window read from at_
  std::uint64_t at_ = 0;
  std::uint64_t end_ = 0;  // at_ + held_
};

// The import file table (the loop over pImpFiles in the loader): entries
// from the table's offset while they start before its end (a 32-bit sum:
// a length that wraps it reads none), each seeked to, then a GUID offset,
// LCID, two version words and a word whose upper 14 bits are the name's
// length; the next entry starts at the DWORD boundary after the name.
// Every entry reached must start inside the library, so a table longer than
// the rest of the library dies on the first entry past its end (measured
// under Wine: lengths 0x01000000 to 0x40000000 at the end of msft_3_12 die,
// 0x7FFFFFFF loads). A word the file cuts short reads as 0 here (the loader
// keeps the previous entry's).
bool MsftImportFilesFit(const ByteSource& library, ByteView segment_directory) {
  constexpr std::size_t kImportFiles = 2;
  const std::int32_t offset = Signed(*segment_directory.U32(16 * kImportFiles));
  const std::int32_t length = Signed(*segment_directory.U32(16 * kImportFiles + 4));
  if (offset <= 0) return true;
  const auto end = static_cast<std::int32_t>(Sum(offset, length));
  constexpr std::size_t kEntryHead = 14;
  // Entries start at least 16 bytes apart and inside the library.
  WindowedReads reads(library);
  for (std::int64_t at = offset; at < end;) {
    if (!MsftSeekFits(static_cast<std::uint32_t>(at), library.size)) return false;
    const std::span<const std::uint8_t> head = reads.At(static_cast<std::uint64_t>(at), kEntryHead);
    std::uint32_t word = 0;
    for (std::size_t i = 12; i < head.size(); ++i) word |= std::uint32_t{head[i]} << (8 * (i - 12));
    at = (at + static_cast<std::int64_t>(kEntryHead + (word >> 2) + 3)) & ~std::int64_t{3};
  }
  return true;
}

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

// A type info's functions as MSFT_DoFuncs reads them, from member data at
// `members.offset`: each record in turn from just after the records'
// length, its own length in the low word of its first DWORD, the rest
// copied into a 64 KiB buffer (a length under 4 asks for nearly 4 GiB and
// dies, as for variables). Then the parameter records at the record's end,
// each seeked to, their default values and the custom data chains the
// flags ask for (measured under Wine: the function record of msft_3_12
// with lengths 0x2C7 and -4 dies). A
// field the record does not fill keeps an earlier record's bytes, which
// are not followed: it gives nothing here. The buffer is a 64 KiB heap
// block that nobody clears, so what a first record leaves unfilled is heap
// luck (measured under Wine: a record's two 20-byte variable records read
// as function records, short of the argument count, load alone, and die
// after the library's help string is 0x20-0x2F bytes long).
bool MsftFunctionsReadable(const ByteSource& library, MsftCustomData& custom_data,
                           const MsftMembers& members, LoaderHeap& heap) {
  constexpr std::size_t kFlags = 0x10;
  constexpr std::size_t kArguments = 0x14;
  constexpr std::size_t kCustomData = 0x30;
  constexpr std::size_t kArgumentCustomData = 0x34;
  constexpr std::uint32_t kHasCustomData = 0x80;
  constexpr std::uint32_t kHasDefaults = 0x1000;
  constexpr std::uint32_t kParameterHasDefault = 0x20;
  constexpr std::int64_t kParameterSize = 12;
  WindowedReads reads(library);
  std::uint32_t record = Sum(members.offset, 4);
  for (std::uint32_t i = 0; i < members.functions; ++i) {
    const std::optional<std::uint32_t> at = MsftSeekTo(record, library.size);
    if (!at) return false;
    const std::optional<std::uint32_t> info = ByteView(reads.At(*at, 4)).U32(0);
    if (!info) return false;
    const std::uint32_t length = *info & 0xFFFF;
    if (length < 4) return false;
    const std::uint64_t filled =
        4 + std::min<std::uint64_t>(length - 4, library.size - (std::uint64_t{*at} + 4));
    // A field of this record, read from the file.
    const auto field = [&](std::int64_t offset, std::size_t size) -> std::optional<std::uint32_t> {
      if (offset < 4 || static_cast<std::uint64_t>(offset) + size > filled) return std::nullopt;
      const std::span<const std::uint8_t> bytes =
          reads.At(*at + static_cast<std::uint64_t>(offset), size);
      if (bytes.size() < size) return std::nullopt;
      std::uint32_t value = 0;
      for (std::size_t k = 0; k < size; ++k) value |= std::uint32_t{bytes[k]} << (8 * k);
      return value;
    };
    const std::optional<std::uint32_t> flags = field(kFlags, 4);
    const std::optional<std::uint32_t> count = field(kArguments, 2);
    if (!flags || !count) return false;
    const auto arguments = static_cast<std::int16_t>(*count);
    // A negative count dies (measured under Wine: -1, -2 and -0x8000).
    if (arguments < 0) return false;
    if (!heap.Take(1, MsftHeapCost::kFunction) ||
        !heap.Take(static_cast<std::uint64_t>(arguments), MsftHeapCost::kParameter)) {
      return false;
    }
    std::int64_t optional = std::int64_t{length} - arguments * kParameterSize;
    if ((*flags & kHasDefaults) != 0) optional -= arguments * 4;
    const bool custom = (*flags & kHasCustomData) != 0;
    if (custom && optional > static_cast<std::int64_t>(kCustomData)) {
      const std::optional<std::uint32_t> chain = field(kCustomData, 4);
      if (!chain || custom_data.Walk(Signed(*chain), heap) != ChainWalk::kEnds) {
        return false;
      }
    }
    const std::int64_t end = std::int64_t{Signed(record)} + length;
    if (arguments != 0) {
      std::optional<std::uint32_t> parameter =
          MsftSeekTo(Sum(end, -arguments * kParameterSize), library.size);
      if (!parameter) return false;
      for (std::int64_t j = 0; j < arguments; ++j) {
        const std::optional<std::uint32_t> parameter_flags =
            ByteView(reads.At(*parameter, kParameterSize)).U32(8);
        if (!parameter_flags) return false;
        // A default the function's flags do not provide dies (measured under
        // Wine: msft_3_12's parameter flagged 0x20 without 0x1000 in the
        // function's flags).
        if ((*parameter_flags & kParameterHasDefault) != 0 && (*flags & kHasDefaults) == 0) {
          return false;
        }
        if ((*parameter_flags & kParameterHasDefault) != 0) {
          const std::optional<std::uint32_t> value =
              field(std::int64_t{length} - arguments * 16 + 4 * j, 4);
          if (!value || !custom_data.ValueReadable(Signed(*value),
                                                   std::uint64_t{*parameter} + kParameterSize)) {
            return false;
          }
        }
        if (custom && optional > static_cast<std::int64_t>(kArgumentCustomData) + 4 * j) {
          const std::optional<std::uint32_t> chain =
              field(static_cast<std::int64_t>(kArgumentCustomData) + 4 * j, 4);
          if (!chain || custom_data.Walk(Signed(*chain), heap) != ChainWalk::kEnds) {
            return false;
          }
        }
        parameter = MsftSeekTo(Sum(end, -(arguments - j - 1) * kParameterSize), library.size);
        if (!parameter) return false;
      }
    }
    record = Sum(record, length);
  }
  return true;
}

// A type info's variables as MSFT_DoVars reads them, from member data at
// `members.offset` whose records take `info_length` bytes: the offset of
// the first record is read from the end of the member arrays, then each
// record in turn, its length in the low byte of its first DWORD, the rest
// copied into a 256-byte buffer that keeps what the previous record left
// past a shorter one (what the first finds there is not known: a field it
// does not fill gives nothing here). A constant's value and a record's
// custom data are read as above.
bool MsftVariablesReadable(const ByteSource& library, MsftCustomData& custom_data,
                           const MsftMembers& members, std::int32_t info_length,
                           LoaderHeap& heap) {
  if (!heap.Take(members.variables, MsftHeapCost::kVariable)) return false;
  const std::int64_t f = members.functions;
  const std::int64_t v = members.variables;
  const std::int64_t base = std::int64_t{members.offset} + info_length;
  const std::optional<std::uint32_t> first =
      MsftSeekTo(Sum(base, 4 * (3 * f + 2 * v + 1)), library.size);
  if (!first) return false;
  WindowedReads reads(library);
  const std::optional<std::uint32_t> first_record = ByteView(reads.At(*first, 4)).U32(0);
  if (!first_record) return false;  // a local the read must fill
  std::uint32_t record = Sum(Signed(*first_record), std::int64_t{members.offset} + 4);
  constexpr std::size_t kBufferSize = 0x100;
  constexpr std::size_t kVarKind = 0x0C;
  constexpr std::size_t kValue = 0x10;
  constexpr std::size_t kCustomData = 0x20;
  constexpr std::uint16_t kVarConst = 2;
  std::array<std::uint8_t, kBufferSize> buffer{};
  std::array<bool, kBufferSize> known{};
  const auto field = [&](std::size_t at, std::size_t size) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (!known[at + i]) return std::nullopt;
      value |= std::uint32_t{buffer[at + i]} << (8 * i);
    }
    return value;
  };
  for (std::int64_t i = 0; i < v; ++i) {
    const std::optional<std::uint32_t> at = MsftSeekTo(record, library.size);
    if (!at) return false;
    // Only the fields below matter, the first 0x24 bytes.
    constexpr std::size_t kUsed = 0x24;
    const std::span<const std::uint8_t> bytes = reads.At(*at, kUsed);
    const std::optional<std::uint32_t> info = ByteView(bytes).U32(0);
    if (!info) return false;  // a local the read must fill
    const std::uint32_t length = *info & 0xFF;
    // The rest of the record lands at buffer + 4, cut where the library
    // ends; a length under 4 asks for nearly 4 GiB, which that 32-bit sum
    // does not cut (measured under Wine: a record length of 0 dies).
    if (length < 4) return false;
    const std::uint64_t copied =
        std::min<std::uint64_t>(length - 4, library.size - (std::uint64_t{*at} + 4));
    const auto tail =
        bytes.subspan(4, std::min<std::size_t>(static_cast<std::size_t>(copied), bytes.size() - 4));
    for (std::size_t k = 0; k < tail.size(); ++k) {
      buffer[4 + k] = tail[k];
      known[4 + k] = true;
    }
    if (length > kCustomData) {
      const std::optional<std::uint32_t> custom = field(kCustomData, 4);
      if (!custom || custom_data.Walk(Signed(*custom), heap) != ChainWalk::kEnds) {
        return false;
      }
    }
    // A kind the first record leaves unfilled is the stack's: taken as no
    // constant (measured under Wine: a first record of length 12 loads).
    const std::optional<std::uint32_t> kind = field(kVarKind, 2);
    const std::optional<std::uint32_t> value = field(kValue, 4);
    if (kind == kVarConst &&
        (!value || !custom_data.ValueReadable(Signed(*value), *at + 4 + copied))) {
      return false;
    }
    record = Sum(record, length);
  }
  return true;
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
    const std::int32_t offset = Signed(*segment_directory.U32(16 * i));
    const std::int32_t length = Signed(*segment_directory.U32(16 * i + 4));
    if (MsftSegmentRead(i, offset, length) && !MsftTableLengthLoads(i, length)) return true;
  }
  return false;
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
    // A table long past the end of the file keeps the loader going over
    // its last entry until the heap runs out (0x10000000 takes it 1-4 s).
    if (!MsftTableLengthLoads(i, length)) return std::nullopt;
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

namespace {

// The implemented types a type info declares: a coclass reads that many
// from the reference table, any other kind keeps one (its base type), yet
// the loader's release walks all it declares, past that one entry into
// whatever the heap holds there (measured under Wine on msft_3_12's type
// infos: 1 loads, 3, 0x8000 and 0xFFFF die, 2 dies for the first two and
// loads for the last, which is heap luck). So more than one on any other
// kind gives nothing.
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
  if (f > 0 && (!SlotsFit(base, 1, f, data_size) || !SlotsFit(base, f + v + 1, 2 * f + v, data_size))) {
    return false;
  }
  return v == 0 || (SlotsFit(base, f + 1, f + v, data_size) &&
                    SlotsFit(base, 2 * f + v + 1, 3 * f + 2 * v + 1, data_size));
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

// A dispinterface's implemented types as the loader counts them: entries
// from its member data + impls_off, each naming the next by a WORD at +2
// (an offset from the first entry, 0xFFFF for none), with no guard, so a
// chain that comes back on itself never ends (measured under Wine:
// sltg_one_type_info as a dispinterface hangs with impls_off 0, whose
// first entry names itself, and loads with 0xFFFF; an interface or coclass
// with the same bytes loads). `budget` bounds the steps over all type
// infos; a library that spends it is taken as one that never ends.
bool SltgImplementedTypesLoop(ByteView data, std::uint32_t block, std::uint64_t& budget) {
  constexpr std::uint8_t kDispatch = 4;
  const std::optional<std::uint8_t> kind = data.U8(At(block, 0x1D));
  const std::optional<std::uint32_t> elements = data.U32(At(block, 0x0A));
  if (kind != kDispatch || !elements) return false;
  const std::uint32_t member_header = At(block, *elements);
  const std::optional<std::uint32_t> extra = data.U32(At(member_header, 5));
  if (!extra) return false;
  const std::uint32_t items = At(member_header, 9);
  const std::optional<std::uint16_t> impls = data.U16(At(items, std::uint64_t{*extra} + 0x0C));
  if (!impls || *impls == kSltgNoString) return false;
  const std::uint32_t first = At(items, *impls);
  // Brent's cycle search over the entries visited.
  std::uint32_t offset = 0;
  std::uint32_t saved = 0;
  std::uint64_t power = 1;
  std::uint64_t length = 0;
  for (;;) {
    if (budget == 0) return true;
    --budget;
    const std::optional<std::uint16_t> next = data.U16(At(first, std::uint64_t{offset} + 2));
    if (!next || *next == kSltgNoString) return false;
    offset = *next;
    if (offset == saved) return true;
    if (++length == power) {
      saved = offset;
      power *= 2;
      length = 0;
    }
  }
}

constexpr std::uint64_t kSltgImplementedTypesBudget = std::uint64_t{1} << 22;

// True when a dispinterface among the chain's type infos counts its
// implemented types for ever.
bool SltgTypeInfosLoop(ByteView data, const SltgChain& chain) {
  std::uint64_t budget = kSltgImplementedTypesBudget;
  for (const SltgEntry& entry : chain.blocks) {
    if (data.U16(entry.block) == kSltgTypeInfoMagic &&
        SltgImplementedTypesLoop(data, entry.block, budget)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool SltgChainLoops(ByteView data) {
  const std::optional<SltgChain> chain = WalkSltgChain(data);
  return chain && (chain->loops || SltgTypeInfosLoop(data, *chain));
}

std::optional<VersionPair> SltgVersion(ByteView data) {
  const std::optional<SltgChain> walk = WalkSltgChain(data);
  if (!walk || walk->loops || SltgTypeInfosLoop(data, *walk)) return std::nullopt;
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
  // Name offsets are signed (measured under Wine on pe_sltg and pe_sltg64,
  // the library's and a type info's: 0x800 loads, 0xC00 to 0xF000 die,
  // 0xFE00 to 0xFFFF load).
  const auto name_at = [table](std::uint16_t offset) {
    return Wrap(static_cast<std::uint64_t>(std::int64_t{table} + static_cast<std::int16_t>(offset)));
  };
  const std::optional<std::uint16_t> name_offset = data.U16(At(library, 4));
  if (!name_offset || !CString(data, name_at(*name_offset))) return std::nullopt;
  for (const std::uint16_t type_name : type_names) {
    if (!CString(data, name_at(type_name))) return std::nullopt;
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

// The loader's build of an MSFT library whose header and segment directory
// passed MsftVersion: the library's custom data, the import files, then
// every type info with its members, names and custom data. Nothing where
// the loader dies or what it meets is not known.
std::optional<VersionPair> BuildMsft(const ByteSource& library, std::uint64_t length,
                                     ByteView header, ByteView segments, VersionPair version,
                                     MsftCustomData& custom_data, LoaderHeap& heap) {
  if (custom_data.Walk(Signed(*header.U32(kMsftCustomData)), heap) != ChainWalk::kEnds ||
      !MsftImportFilesFit(library, segments)) {
    return std::nullopt;
  }
  // The loader then builds every type info; one whose member data lies
  // past the end kills it (measured under Wine: the truncation series of
  // msft_3_12).
  const std::optional<MsftTypeInfoTable> table = MsftTypeInfos(header, segments, length);
  if (!table) return std::nullopt;
  // Type infos may share member data: each block is walked once, and its
  // blocks taken from the heap again for every type info that names it.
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
      if (!members || !MsftImplementedTypesKept(*base) ||
          !heap.Take(1, MsftHeapCost::kTypeInfo)) {
        return std::nullopt;
      }
      if (members->functions != 0 || members->variables != 0) {
        if (members->offset < 0) return std::nullopt;
        const std::vector<std::uint8_t> info =
            library.ReadAt(static_cast<std::uint32_t>(members->offset), 4);
        const std::optional<std::uint32_t> info_length = ByteView(info).U32(0);
        if (!info_length || !MsftMembersFit(*members, *info_length, length)) {
          return std::nullopt;
        }
        const Block block{members->offset, members->functions, members->variables,
                          *info_length};
        if (const auto walked = walked_blocks.find(block); walked != walked_blocks.end()) {
          if (!heap.Take(1, walked->second)) return std::nullopt;
        } else {
          const std::uint64_t before = heap.Taken();
          if (members->functions != 0 &&
              !MsftFunctionsReadable(library, custom_data, *members, heap)) {
            return std::nullopt;
          }
          if (members->variables != 0 &&
              !MsftVariablesReadable(library, custom_data, *members, Signed(*info_length),
                                     heap)) {
            return std::nullopt;
          }
          walked_blocks.emplace(block, heap.Taken() - before);
        }
      }
      // Its name's hreftype is read from the name table (measured under
      // Wine: the name table moved to the last bytes of msft_1_0 dies).
      const std::int32_t name = Signed(*base->U32(kMsftTypeInfoName));
      const std::int32_t names = Signed(*segments.U32(16 * kMsftNameTable));
      if (name >= 0 && !MsftSeekFits(Sum(names, name), library.size)) return std::nullopt;
      // Its own custom data chain, last.
      if (custom_data.Walk(Signed(*base->U32(kMsftTypeInfoCustomData)), heap) !=
          ChainWalk::kEnds) {
        return std::nullopt;
      }
    }
  }
  return version;
}

// An MSFT library as the loader reads it, from its first `length` bytes.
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
  MsftCustomData custom_data(library, ByteView(segments));
  LoaderHeap heap;
  return BuildMsft(library, length, ByteView(header), ByteView(segments), *version, custom_data,
                   heap);
}

}  // namespace

std::optional<VersionPair> ReadTypeLibData(const ByteSource& data, std::uint64_t length) {
  if (length < 4) return std::nullopt;
  const std::vector<std::uint8_t> signature = data.ReadAt(0, 4);
  if (signature.size() < 4) return std::nullopt;
  const ByteView view(signature);
  if (view.U32(0) == kMsftSignature) return ReadMsft(data, length);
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

}  // namespace

namespace {

// The library data the loader takes from `file` for resource `index`, handed
// to `read` with the library's length; `read` is not called where the loader
// takes none.
template <typename Reader>
void WithTypeLibData(const ByteSource& file, std::uint16_t index, Reader read) {
  // The first bytes: "MZ" for a module, or the LZ functions' header.
  const std::vector<std::uint8_t> start = file.ReadAt(0, kSzddHeaderSize);
  const bool mz = start.size() >= 2 && start[0] == 'M' && start[1] == 'Z';
  if (mz) {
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
  }
  // Then the LZ functions open the file, expanding a packed one, and an NE
  // module is searched for its resource. Neither a module without it nor a
  // packed file of anything else can be a library when mapped as it is.
  const std::optional<std::uint32_t> declared = SzddDeclaredLength(ByteView(start));
  if (mz || declared) {
    const ByteSource opened = declared ? SzddExpanded(file) : file;
    // LZSeek takes a LONG; a packed file's seeks stop at its declared length.
    constexpr std::uint64_t kLongMax = 0x7FFFFFFF;
    const std::uint64_t seek_limit = declared ? std::min<std::uint64_t>(*declared, kLongMax)
                                              : kLongMax;
    // The type name in any case (measured under Wine: ne_lower_case).
    const std::optional<NeResourceRead> resource =
        FindNeResourceThroughLz(opened, seek_limit, NeResourceType{0, "TYPELIB"},
                                static_cast<std::uint16_t>(index | 0x8000));
    if (!resource || resource->length > kMaxLoaderHeapBlock) return;
    // The data is copied into a buffer of its own, cut where the bytes end.
    // Packed data decodes cheaply only forwards: it is decoded once into a
    // copy here too, which the walks read in any order.
    const ByteSource window = declared
                                  ? SzddCopy(opened, resource->offset, resource->length)
                                  : FileWindow(file, resource->offset, resource->length);
    read(window, window.size);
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

// True when the MSFT loader would never come back from `library` (the
// first `length` bytes it declares, cut where the data ends) with an
// answer: a table too long (MsftTablesTooLong); the library's or a type
// info's custom data chain looping, or those chains and the type infos
// taking more than the heap holds (LoaderHeap), looked at even past where
// the build stops; or the build itself (BuildMsft) ending at a chain that
// loops or with more than the heap holds. Where the loader stops earlier on
// the same file, it fails there, so the answer is none either way.
bool MsftLoaderRunsAway(const ByteSource& library, std::uint64_t length) {
  const std::vector<std::uint8_t> header = library.ReadAt(0, kMsftHeaderSize);
  const std::optional<std::uint64_t> directory = MsftSegmentDirectoryOffset(ByteView(header));
  if (!directory) return false;
  const std::vector<std::uint8_t> segments = library.ReadAt(*directory, kMsftSegmentDirectorySize);
  if (segments.size() < kMsftSegmentDirectorySize) return false;
  const ByteView directory_view(segments);
  if (MsftTablesTooLong(directory_view)) return true;
  // Both looks share what the chains were seen to do.
  MsftCustomData custom_data(library, directory_view);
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
  for (std::uint32_t first = 0; count > 0 && table >= 0 && first < static_cast<std::uint32_t>(count);
       first += kBatch) {
    const std::uint32_t records = std::min(kBatch, static_cast<std::uint32_t>(count) - first);
    const std::vector<std::uint8_t> bases = library.ReadAt(
        static_cast<std::uint64_t>(table) + std::uint64_t{first} * kMsftTypeInfoBaseSize,
        std::size_t{records} * kMsftTypeInfoBaseSize);
    const std::size_t whole = bases.size() / kMsftTypeInfoBaseSize;
    for (std::size_t i = 0; i < whole; ++i) {
      const std::uint32_t chain = *ByteView(bases).U32(i * kMsftTypeInfoBaseSize + kMsftTypeInfoCustomData);
      if (!chains.Take(1, MsftHeapCost::kTypeInfo) || runs_away(Signed(chain))) return true;
    }
    if (whole < records) break;
  }
  const std::optional<VersionPair> version =
      MsftVersion(ByteView(header), directory_view, length, library.size);
  if (!version) return false;
  LoaderHeap heap;
  static_cast<void>(
      BuildMsft(library, length, ByteView(header), directory_view, *version, custom_data, heap));
  return custom_data.Looped() || heap.Exhausted();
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
      runs_away = MsftLoaderRunsAway(library, length);
    } else if (ByteView(signature).U32(0) == kSltgSignature) {
      const std::optional<std::vector<std::uint8_t>> bytes = SltgBytes(data, length);
      runs_away = bytes && SltgChainLoops(ByteView(*bytes));
    }
  });
  return runs_away;
}

}  // namespace tamblewick
