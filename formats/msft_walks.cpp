#include "formats/msft_walks.h"

#include <algorithm>
#include <array>
#include <memory>

#include "formats/process_limits.h"

namespace tamblewick {
namespace {

// A value as MSFT_ReadValue reads it from the custom data table, the read
// starting at `at`: a VARTYPE (bytes the read does not reach stay 0: the
// variant is zeroed) and, for a string, a length and its bytes. The
// string's buffer comes from calloc: one larger than the heap gives is
// NULL, and copying any byte into it kills the process (measured under
// Wine: a string of 0x224EFFE0 bytes loads, of 0x224EFFE8 dies unless the
// file ends right after the length). -1 is no string; a length the file
// cuts short is copied only as far as the file goes. Where reads past the
// end fault (`past_mapping_faults`), every byte the read takes must be
// there: the type, then 4 or 8 bytes of a number (as the loader sizes each
// type), or a string's length and bytes (measured under Wine on
// pe_size_huge: a string of 0x0FFFFFFF bytes faults).
std::size_t MsftValueSize(std::uint16_t type) {
  switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 10:
    case 11:
    case 16:
    case 17:
    case 18:
    case 19:
    case 22:
    case 23:
    case 24:
    case 25: return 4;
    case 5:
    case 6:
    case 7:
    case 14:
    case 20:
    case 21:
    case 64: return 8;
    default: return 0;
  }
}

bool MsftValueAtReadable(const ByteSource& library, std::uint64_t at, bool past_mapping_faults) {
  if (at > library.size) return false;
  const std::vector<std::uint8_t> head = library.ReadAt(at, 6);
  if (past_mapping_faults && head.size() < 2) return false;
  std::uint16_t type = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 2); ++i) {
    type = static_cast<std::uint16_t>(type | head[i] << (8 * i));
  }
  constexpr std::uint16_t kBstr = 8;
  if (type != kBstr) return !past_mapping_faults || at + 2 + MsftValueSize(type) <= library.size;
  // A length the end of the library cuts short is a local the read fills
  // only in part, but its bytes would start past the end, so nothing is
  // copied whatever the rest holds (measured under Wine: the string at the
  // very end of msft_too_long_custom_string_at_end cut by 1 to 4 bytes, with
  // any bytes left, and its type cut to one byte, load with the heap and the
  // stack below the call filled with 0 or 0xFF).
  const std::optional<std::uint32_t> length = ByteView(head).U32(2);
  if (!length) return !past_mapping_faults;
  if (Signed(*length) == -1) return true;
  const std::uint64_t position = at + 6;
  const std::uint32_t end = Sum(static_cast<std::int64_t>(position), *length);
  const std::uint64_t copied = end > library.size ? library.size - position : *length;
  if (*length > kMaxLoaderHeapBlock && copied != 0) return false;
  return !past_mapping_faults || end <= library.size;
}

}  // namespace

[[gnu::noinline]] std::span<const std::uint8_t> WindowedReads::Refill(std::uint64_t offset,
                                                                      std::size_t length) {
  const std::uint64_t held_end = at_ + held_;
  // Past the end of a window that ends with the source, nothing more comes.
  if (held_ == 0 || offset < at_ || held_end < source_.size) {
    at_ = offset - std::min<std::uint64_t>(offset, kBehind);
    // Near the end the window starts earlier, so that it is read whole (the
    // file source keeps a copy of a read of a page or less), and a source
    // no longer than a window is read once.
    at_ = std::min(at_, source_.size - std::min<std::uint64_t>(source_.size, kWindow));
    const auto lead = static_cast<std::size_t>(offset - at_);
    std::size_t wanted = std::max(kWindow, lead + length);
    if (at_ >= source_.size) {
      wanted = 0;
    } else if (wanted > source_.size - at_) {
      wanted = static_cast<std::size_t>(source_.size - at_);
    }
    // The buffer is sized for a window anywhere in the source, so a walk
    // that moves on does not grow it (a new block leaves the heap's pages
    // of the old one in use).
    const std::size_t room =
        std::max(wanted, static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, source_.size)));
    if (room > capacity_) {
      window_.reset();
      window_ = std::make_unique_for_overwrite<std::uint8_t[]>(room);
      capacity_ = room;
    }
    held_ = source_.read && wanted != 0 ? source_.read(at_, std::span(window_.get(), wanted)) : 0;
    end_ = at_ + held_;
  }
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset - at_, held_));
  return {window_.get() + start, std::min(length, held_ - start)};
}

MsftCustomData::MsftCustomData(const ByteSource& library, ByteView segment_directory,
                               bool past_mapping_faults)
    : library_(library),
      guids_(MsftSegmentAt(segment_directory, kMsftCustomGuids).offset),
      values_(MsftSegmentAt(segment_directory, kMsftCustomValues).offset),
      past_mapping_faults_(past_mapping_faults) {}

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
  const auto skip =
      static_cast<std::size_t>(std::min<std::uint64_t>(at - from, last_bytes_.size()));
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
  if (!remember) return MsftValueAtReadable(library_, at, past_mapping_faults_);
  const auto [known, inserted] = values_read_.try_emplace(at, false);
  if (inserted) known->second = MsftValueAtReadable(library_, at, past_mapping_faults_);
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
    if (!whole && past_mapping_faults_) {
      outcome = ChainWalk::kFails;
      break;
    }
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

bool MsftImportFilesFit(WindowedReads& reads, ByteView segment_directory,
                        bool past_mapping_faults) {
  const ByteSource& library = reads.Source();
  const auto [offset, length] = MsftSegmentAt(segment_directory, kMsftImportFiles);
  if (offset <= 0) return true;
  const auto end = static_cast<std::int32_t>(Sum(offset, length));
  constexpr std::size_t kEntryHead = 14;
  // Entries start at least 16 bytes apart and inside the library.
  for (std::int64_t at = offset; at < end;) {
    if (!MsftSeekFits(static_cast<std::uint32_t>(at), library.size)) return false;
    const std::span<const std::uint8_t> head = reads.At(static_cast<std::uint64_t>(at), kEntryHead);
    std::uint32_t word = 0;
    for (std::size_t i = 12; i < head.size(); ++i) word |= std::uint32_t{head[i]} << (8 * (i - 12));
    const std::uint64_t name_end = static_cast<std::uint64_t>(at) + kEntryHead + (word >> 2);
    if (past_mapping_faults && (head.size() < kEntryHead || name_end > library.size)) return false;
    at = (at + static_cast<std::int64_t>(kEntryHead + (word >> 2) + 3)) & ~std::int64_t{3};
  }
  return true;
}

bool MsftTablesGrewHeap(ByteView segment_directory, std::uint64_t directory_end,
                        std::uint64_t length) {
  // Four times the 4,000 entries that were enough in every measurement.
  constexpr std::uint64_t kEntries = 16384;
  // The entries a table read from `start` takes at least: those in the
  // library end less than a piece past it, each after that takes at most
  // `piece` bytes.
  const auto entries = [&](std::size_t table, std::uint64_t start, std::uint64_t piece) {
    const std::int32_t declared = MsftSegmentAt(segment_directory, table).length;
    if (start > length || declared <= 0) return std::uint64_t{0};
    const std::uint64_t inside = length - start + piece;
    const auto bytes = static_cast<std::uint64_t>(declared);
    return bytes > inside ? (bytes - inside) / piece : 0;
  };
  // The name table is read first, at -1 from the segment directory's end;
  // the strings at -1 follow where the names ended, not followed here.
  const std::int32_t names = MsftSegmentAt(segment_directory, kMsftNameTable).offset;
  const std::int32_t strings = MsftSegmentAt(segment_directory, kMsftStrings).offset;
  constexpr std::uint64_t kLongestName = 268;
  constexpr std::uint64_t kLongestString = 0x7FFC;
  const std::uint64_t name_entries =
      names == -1  ? entries(kMsftNameTable, directory_end, kLongestName)
      : names >= 0 ? entries(kMsftNameTable, static_cast<std::uint32_t>(names), kLongestName)
                   : 0;
  const std::uint64_t string_entries =
      strings >= 0 ? entries(kMsftStrings, static_cast<std::uint32_t>(strings), kLongestString) : 0;
  return name_entries >= kEntries || string_entries >= kEntries;
}

MsftTypeDescriptions::MsftTypeDescriptions(ByteView segment_directory) {
  const std::int32_t length = MsftSegmentAt(segment_directory, kMsftTypeDescriptions).length;
  // How far past the block a copy was seen to load in every layout.
  constexpr std::uint32_t kSlack = 0x2000;
  if (length > 0) limit_ = (static_cast<std::uint32_t>(length) & ~7u) + kSlack;
  unfollowed_ = limit_ < 0x80000000u ? 0x80000000u - limit_ : 0;
}

namespace {

// A function record's fields and flags, as MSFT_DoFuncs reads them.
namespace function_record {
constexpr std::size_t kDataType = 0x04;
constexpr std::size_t kFlags = 0x10;
constexpr std::size_t kArguments = 0x14;
constexpr std::size_t kCustomData = 0x30;
constexpr std::size_t kArgumentCustomData = 0x34;
constexpr std::uint32_t kHasCustomData = 0x80;
constexpr std::uint32_t kHasDefaults = 0x1000;
constexpr std::uint32_t kParameterHasDefault = 0x20;
constexpr std::int64_t kParameterSize = 12;
constexpr std::size_t kStep = kParameterSize;
constexpr std::int64_t kDefaultSize = 4;  // a parameter's default value, before the parameters
}  // namespace function_record

struct PlainRun {
  std::size_t bytes = 0;
  std::uint32_t functions = 0;
  std::uint64_t parameters = 0;
};

// The run of plain records at the start of `held` (at most `most` of them):
// each whole there, no custom data, its parameters inside it and none with
// a default, its return and parameter types copied where they load. A
// function of its own, so that the walk's state stays in registers: inside
// the general path the compiler kept the type limit and the held bytes on
// the stack and reloaded them each record.
PlainRun PlainRecords(ByteView held, std::uint32_t most, const MsftTypeDescriptions types) {
  using namespace function_record;
  constexpr std::size_t kShortest = kArguments + 2;
  ByteView rest = held;
  std::uint32_t functions = 0;
  std::uint64_t parameters = 0;
  for (; functions != most; ++functions) {
    // The head's fields, all inside the shortest record.
    const std::optional<ByteView> head = rest.Sub(0, kShortest);
    if (!head) break;
    const std::size_t length = *head->U16(0);
    // Read unsigned, a negative count is past any record's end.
    const std::size_t count = *head->U16(kArguments);
    if (length < kShortest || (*head->U8(kFlags) & kHasCustomData) != 0 ||
        !types.Readable(*head->U32(kDataType))) {
      break;
    }
    const std::optional<ByteView> record = rest.Sub(0, length);
    if (!record) break;
    // The parameters end the record, kStep bytes each: a type at 0, flags at 8.
    std::optional<ByteView> left = record->Sub(length - count * kStep, count * kStep);
    if (!left) break;
    std::uint8_t parameter_flags = 0;
    bool types_readable = true;
    for (auto parameter = left->Sub(0, kStep); parameter;
         left = left->Sub(kStep, left->Size() - kStep), parameter = left->Sub(0, kStep)) {
      parameter_flags |= *parameter->U8(8);
      types_readable &= types.Readable(*parameter->U32(0));
    }
    if ((parameter_flags & kParameterHasDefault) != 0 || !types_readable) break;
    parameters += count;
    rest = *rest.Sub(length, rest.Size() - length);
  }
  return {held.Size() - rest.Size(), functions, parameters};
}

}  // namespace

namespace {

// One function record's bytes as the walk reads them. A record that one
// window read holds whole is read from that span, its parameters with it;
// a longer one, or a value outside the span, is read through the window,
// which moves it: the span is not used after that. Past what the record
// fills, its fields keep the buffer's bytes: zeros from `zeros_at` on in a
// buffer never written, else not known (docs/behaviour.md,
// MsftFunctionsReadable).
class FunctionRecord {
 public:
  FunctionRecord(WindowedReads& reads, std::uint32_t at, std::uint64_t filled, bool zeroed,
                 std::uint64_t zeros_at)
      : reads_(reads), at_(at), filled_(filled), zeroed_(zeroed), zeros_at_(zeros_at) {
    if (filled <= WindowedReads::kSpan) held_ = reads.At(at, static_cast<std::size_t>(filled));
    in_span_ = held_.size() == filled;
  }

  std::uint32_t At() const { return at_; }
  // The record's bytes, whole, while it is read from its span; else empty.
  std::span<const std::uint8_t> Span() const {
    return in_span_ ? held_ : std::span<const std::uint8_t>();
  }

  // The little-endian value of `size` bytes (2 or 4) at `position`.
  std::optional<std::uint32_t> ValueAt(std::uint64_t position, std::size_t size) {
    std::span<const std::uint8_t> bytes;
    if (in_span_ && position >= at_ && position - at_ + size <= held_.size()) {
      bytes = held_.subspan(static_cast<std::size_t>(position - at_), size);
    } else {
      in_span_ = false;
      bytes = reads_.At(position, size);
    }
    if (size == 2) return ByteView(bytes).U16(0);
    return ByteView(bytes).U32(0);
  }

  // The field of `size` bytes at `offset` from the record's start.
  std::optional<std::uint32_t> Field(std::int64_t offset, std::size_t size) {
    if (offset < 4) return std::nullopt;
    const auto from = static_cast<std::uint64_t>(offset);
    if (from + size > filled_) {
      return zeroed_ && from >= zeros_at_ ? std::optional<std::uint32_t>(0) : std::nullopt;
    }
    return ValueAt(at_ + from, size);
  }

 private:
  WindowedReads& reads_;
  const std::uint32_t at_;
  const std::uint64_t filled_;
  const bool zeroed_;
  const std::uint64_t zeros_at_;
  std::span<const std::uint8_t> held_;
  bool in_span_ = false;
};

// What the walk knows of one function record once its head is read.
struct FunctionHead {
  std::uint32_t length = 0;
  std::uint32_t flags = 0;
  std::int16_t arguments = 0;
  bool custom = false;        // it has custom data
  std::int64_t optional = 0;  // the length left for its optional fields
};

// Whether the function's parameters ask for nothing more than their flags
// and types: the whole record in its span, its parameters inside it (so
// every seek to them fits), no custom data and no parameter with a default.
bool ParametersPlain(const FunctionRecord& record, const FunctionHead& head,
                     const MsftTypeDescriptions& types) {
  using namespace function_record;
  const std::span<const std::uint8_t> held = record.Span();
  const std::size_t length = head.length;
  const std::size_t parameters = static_cast<std::size_t>(head.arguments) * kStep;
  if (held.empty() || head.custom || held.size() != length || parameters > length ||
      std::uint64_t{record.At()} + length >= kMsftNoSeek) {
    return false;
  }
  for (std::size_t k = length - parameters + 8; k < length; k += kStep) {
    if ((held[k] & kParameterHasDefault) != 0 ||
        !types.Readable(*ByteView(held.subspan(k - 8, 4)).U32(0))) {
      return false;
    }
  }
  return true;
}

// The parameters as the loader reads them, each seeked to from the
// record's end `end`: its type, its flags, a default's value and its
// custom data chain.
bool ParametersReadable(FunctionRecord& record, const FunctionHead& head, std::int64_t end,
                        const ByteSource& library, MsftCustomData& custom_data,
                        const MsftTypeDescriptions& types, LoaderHeap& heap) {
  using namespace function_record;
  const std::int64_t arguments = head.arguments;
  std::optional<std::uint32_t> parameter =
      MsftSeekTo(Sum(end, -arguments * kParameterSize), library.size);
  if (!parameter) return false;
  for (std::int64_t j = 0; j < arguments; ++j) {
    const std::optional<std::uint32_t> parameter_type = record.ValueAt(*parameter, 4);
    const std::optional<std::uint32_t> parameter_flags =
        record.ValueAt(std::uint64_t{*parameter} + 8, 4);
    if (!parameter_type || !parameter_flags || !types.Readable(*parameter_type)) return false;
    // A default the function's flags do not provide dies (docs/behaviour.md).
    const bool has_default = (*parameter_flags & kParameterHasDefault) != 0;
    if (has_default && (head.flags & kHasDefaults) == 0) return false;
    if (has_default) {
      // The default values, one DWORD each, lie before the parameters.
      const std::optional<std::uint32_t> value =
          record.Field(std::int64_t{head.length} - arguments * (kParameterSize + kDefaultSize) +
                           kDefaultSize * j,
                       4);
      if (!value ||
          !custom_data.ValueReadable(Signed(*value), std::uint64_t{*parameter} + kParameterSize)) {
        return false;
      }
    }
    const std::int64_t chain_at = static_cast<std::int64_t>(kArgumentCustomData) + 4 * j;
    if (head.custom && head.optional > chain_at) {
      const std::optional<std::uint32_t> chain = record.Field(chain_at, 4);
      if (!chain || custom_data.Walk(Signed(*chain), heap) != ChainWalk::kEnds) return false;
    }
    parameter = MsftSeekTo(Sum(end, -(arguments - j - 1) * kParameterSize), library.size);
    if (!parameter) return false;
  }
  return true;
}

// The function's head fields, its heap block and its own custom data and
// return type; nothing where the loader dies on them.
std::optional<FunctionHead> FunctionHeadReadable(FunctionRecord& record, std::uint32_t length,
                                                 MsftCustomData& custom_data,
                                                 const MsftTypeDescriptions& types,
                                                 LoaderHeap& heap) {
  using namespace function_record;
  const std::optional<std::uint32_t> flags = record.Field(kFlags, 4);
  const std::optional<std::uint32_t> count = record.Field(kArguments, 2);
  if (!flags || !count) return std::nullopt;
  FunctionHead head{length, *flags, static_cast<std::int16_t>(*count)};
  // A negative count dies (measured under Wine: -1, -2 and -0x8000).
  if (head.arguments < 0) return std::nullopt;
  // The function and its parameters at once: taking them in turn runs
  // out at the same point.
  if (!heap.Take(1, MsftHeapCost::kFunction +
                        static_cast<std::uint64_t>(head.arguments) * MsftHeapCost::kParameter)) {
    return std::nullopt;
  }
  head.optional = std::int64_t{length} - head.arguments * kParameterSize;
  if ((*flags & kHasDefaults) != 0) head.optional -= head.arguments * kDefaultSize;
  head.custom = (*flags & kHasCustomData) != 0;
  if (head.custom && head.optional > static_cast<std::int64_t>(kCustomData)) {
    const std::optional<std::uint32_t> chain = record.Field(kCustomData, 4);
    if (!chain || custom_data.Walk(Signed(*chain), heap) != ChainWalk::kEnds) {
      return std::nullopt;
    }
  }
  // Its return type (the record holds it: its argument count lies past it).
  const std::optional<std::uint32_t> type = record.Field(kDataType, 4);
  if (!type || !types.Readable(*type)) return std::nullopt;
  return head;
}

}  // namespace

bool MsftFunctionsReadable(WindowedReads& reads, MsftCustomData& custom_data,
                           const MsftTypeDescriptions& types, const MsftMembers& members,
                           LoaderHeap& heap, MsftRecordBuffer& buffer) {
  const ByteSource& library = reads.Source();
  std::uint32_t record = Sum(members.offset, 4);
  // Where the buffer is known to hold zeros for this walk's records,
  // and how far this walk's records fill it (their lengths added up: at
  // least the longest).
  const std::uint64_t zeros_from = buffer.written;
  std::uint64_t filled_here = 0;
  for (std::uint32_t i = 0; i < members.functions; ++i) {
    // A run of plain records is decoded in one place from what the window
    // already holds (PlainRecords), each checked to lie inside the held
    // bytes first; the run stops at the first other record, which takes the
    // general path below. Its functions and parameters are taken from the
    // heap together: taking them in turn runs out at the same point.
    if (record != kMsftNoSeek) {
      const std::span<const std::uint8_t> held = reads.Held(record);
      const std::size_t usable = static_cast<std::size_t>(
          std::min<std::uint64_t>(held.size(), kMsftNoSeek - 1 - std::uint64_t{record}));
      const PlainRun plain =
          PlainRecords(ByteView(held.first(usable)), members.functions - i, types);
      i += plain.functions;
      if (!heap.Take(1, std::uint64_t{plain.functions} * MsftHeapCost::kFunction +
                            plain.parameters * MsftHeapCost::kParameter)) {
        return false;
      }
      record = Sum(record, static_cast<std::int64_t>(plain.bytes));
      filled_here += plain.bytes;
      if (i == members.functions) break;
    }
    const std::optional<std::uint32_t> at = MsftSeekTo(record, library.size);
    if (!at) return false;
    const std::optional<std::uint32_t> info = ByteView(reads.At(*at, 4)).U32(0);
    if (!info) return false;
    const std::uint32_t length = *info & 0xFFFF;
    if (length < 4) return false;
    const std::uint64_t filled =
        4 + std::min<std::uint64_t>(length - 4, library.size - (std::uint64_t{*at} + 4));
    if (filled < length && custom_data.PastMappingFaults()) return false;
    // Even in a buffer never written its first 8 bytes hold the heap's
    // free-list links (docs/behaviour.md).
    constexpr std::uint64_t kFreeListLinks = 8;
    const std::uint64_t zeros_at = std::max({kFreeListLinks, zeros_from, filled_here});
    FunctionRecord function(reads, *at, filled, buffer.zeroed, zeros_at);
    filled_here += filled;
    const std::optional<FunctionHead> head =
        FunctionHeadReadable(function, length, custom_data, types, heap);
    if (!head) return false;
    const std::int64_t end = std::int64_t{Signed(record)} + length;
    if (head->arguments != 0 && !ParametersPlain(function, *head, types) &&
        !ParametersReadable(function, *head, end, library, custom_data, types, heap)) {
      return false;
    }
    record = Sum(record, length);
  }
  buffer.written = std::max(buffer.written, filled_here);
  return true;
}

bool MsftVariablesReadable(WindowedReads& reads, MsftCustomData& custom_data,
                           const MsftTypeDescriptions& types, const MsftMembers& members,
                           std::int32_t info_length, LoaderHeap& heap) {
  const ByteSource& library = reads.Source();
  if (!heap.Take(members.variables, MsftHeapCost::kVariable)) return false;
  const std::int64_t f = members.functions;
  const std::int64_t v = members.variables;
  const std::int64_t base = std::int64_t{members.offset} + info_length;
  const std::optional<std::uint32_t> first =
      MsftSeekTo(Sum(base, 4 * (3 * f + 2 * v + 1)), library.size);
  if (!first) return false;
  const std::optional<std::uint32_t> first_record = ByteView(reads.At(*first, 4)).U32(0);
  if (!first_record) return false;  // a local the read must fill
  std::uint32_t record = Sum(Signed(*first_record), std::int64_t{members.offset} + 4);
  constexpr std::size_t kBufferSize = 0x100;
  constexpr std::size_t kDataType = 0x04;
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
    if (copied < length - 4 && custom_data.PastMappingFaults()) return false;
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
    // A type the first record leaves unfilled is the stack's: not looked at.
    if (const std::optional<std::uint32_t> type = field(kDataType, 4);
        type && !types.Readable(*type)) {
      return false;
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

}  // namespace tamblewick
