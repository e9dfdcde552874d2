// What the MSFT loader walks while it builds a library, shared by the
// version read and the run-away check: its heap, the custom data chains
// and values, the import files, and each type info's functions and
// variables. Offsets are the loader's: 32-bit sums, seeks that die past the
// library's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/msft.h"

namespace tamblewick {

inline std::int32_t Signed(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// One entry of the segment directory: where a table starts and how long it
// is, as the loader's signed DWORDs (two more follow that it does not read).
struct MsftSegment {
  std::int32_t offset = 0;
  std::int32_t length = 0;
};
// Entry `table` of a directory view that holds all kMsftSegmentCount.
inline MsftSegment MsftSegmentAt(ByteView directory, std::size_t table) {
  const std::size_t at = kMsftSegmentEntrySize * table;
  return {Signed(*directory.U32(at)), Signed(*directory.U32(at + 4))};
}

// The loader's seek (MSFT_Seek): the position is a 32-bit sum; -1 means
// "no seek", anything else past the library's length kills the process,
// compared unsigned (so a negative position does too).
inline constexpr std::uint32_t kMsftNoSeek = 0xFFFFFFFF;
inline bool MsftSeekFits(std::uint32_t position, std::uint64_t length) {
  return position == kMsftNoSeek || position <= length;
}

// A seek the loader makes before a read whose bytes matter here: -1 would
// read on from wherever the last read ended, which is not followed.
inline std::optional<std::uint32_t> MsftSeekTo(std::uint32_t position, std::uint64_t length) {
  if (position == kMsftNoSeek || position > length) return std::nullopt;
  return position;
}

inline std::uint32_t Sum(std::int64_t a, std::int64_t b) {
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
inline constexpr std::uint64_t kMsftHeapSize = 51'000'000 * MsftHeapCost::kEntry;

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
  // `past_mapping_faults`: the library is declared longer than `library`
  // holds, so a read the loader makes past its end faults rather than being
  // cut short.
  MsftCustomData(const ByteSource& library, ByteView segment_directory,
                 bool past_mapping_faults = false);
  bool PastMappingFaults() const { return past_mapping_faults_; }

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
  const bool past_mapping_faults_;
  std::unordered_map<std::int32_t, Walked> walked_;
  std::unordered_map<std::uint64_t, bool> values_read_;  // for entries cut short
  std::vector<std::uint8_t> last_bytes_;                 // the library's last 12, read once
  bool last_read_ = false;
  bool looped_ = false;
  std::vector<std::uint8_t> entry_;
};

// Small reads at nearby, mostly rising offsets, served from a window of
// the source so that a walk over many entries costs few reads; one window
// serves a whole load, as the type infos' member data mostly follow each
// other. The window starts a little before the offset asked for: a long
// function record's fields are read again after its parameters, which lie
// at the record's end. It is longer than any read the file source keeps a
// copy of, so each byte is copied once (measured on mshtml.tlb: 4 KiB
// windows copied out of the source's own 96 KiB one took 128 KiB more
// peak RSS than a version read).
class WindowedReads {
 public:
  explicit WindowedReads(const ByteSource& source) : source_(source) {}
  const ByteSource& Source() const { return source_; }
  // The longest read that one window holds whole.
  static constexpr std::size_t kSpan = 0x5000 - 0x200;
  // The bytes at [offset, offset + length), cut short where the source ends.
  // The span points into the window: good until the next call.
  std::span<const std::uint8_t> At(std::uint64_t offset, std::size_t length) {
    // Most reads fall inside the window: kept short so that it inlines.
    if (offset >= at_ && offset + length <= end_) return {window_.get() + (offset - at_), length};
    return Refill(offset, length);
  }
  // What the window already holds from `offset` on; nothing is read.
  std::span<const std::uint8_t> Held(std::uint64_t offset) const {
    if (offset < at_ || offset >= end_) return {};
    return {window_.get() + (offset - at_), static_cast<std::size_t>(end_ - offset)};
  }

 private:
  std::span<const std::uint8_t> Refill(std::uint64_t offset, std::size_t length);

  static constexpr std::size_t kWindow = 0x5000;
  static constexpr std::size_t kBehind = 0x200;
  static_assert(kSpan == kWindow - kBehind);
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
// keeps the previous entry's). In a library declared longer than what is
// mapped (`past_mapping_faults`), a head or name that leaves the mapping
// faults (measured under Wine: import files at 0x2FC, 0x24 long, in a
// resource declared 1 MiB: the name read of 0x1F0A bytes faults).
[[nodiscard]] bool MsftImportFilesFit(WindowedReads& reads, ByteView segment_directory,
                                      bool past_mapping_faults);

// The type descriptions as the loader holds them: one calloc of the
// table's length rounded down to 8, none for a length of 0 or less. A
// member's data type is a base type when negative; any other is a byte
// offset into that block, and the loader copies the 8 bytes at the offset
// rounded down to 8, wherever they lie (MSFT_GetTdesc). Measured under
// Wine, functions' return and parameter types and variables' types alike,
// in a .tlb and in a DLL's resource, each in five address-space layouts:
// a copy that ends at most 0x2000 bytes past the block (8 bytes, 0x800 or
// 1 MiB long) loads in every one; from 0x2800 past an 8-byte block it
// faults in some layouts, from 0x20000 in nearly all (2-4 MiB and 16 MiB
// past meet other mappings: 16 MiB loads in the default layouts and faults
// with 16 MiB or more reserved at the bottom). With no block the copy reads
// near address 0: below 0x10000 it always faults, above that it meets what
// the process holds there. A GUID or string table read on far past the
// file grows the heap before the block is taken, and a copy far past it may
// then meet that heap in every layout, but not as a rule of the lengths:
// GUIDs 0x40000 long load a copy 64 KiB past and fault without a name table
// (and load 512 KiB past with 1 MiB of GUIDs), strings 0x1000000 long fault
// 384 KiB past and load 4 MiB past. So a copy that ends farther past the
// block, or any copy without one, gives nothing.
class MsftTypeDescriptions {
 public:
  explicit MsftTypeDescriptions(ByteView segment_directory);
  // Whether the loader's copy for data type `type` stays where it loads:
  // a base type, or an offset below the limit. One comparison: the offsets
  // not followed are the `unfollowed_` from the limit on.
  bool Readable(std::uint32_t type) const { return type - limit_ >= unfollowed_; }

 private:
  std::uint32_t limit_ = 0;  // the first offset whose copy is not followed
  std::uint32_t unfollowed_ = 0x80000000u;
};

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
// after the library's help string is 0x20-0x2F bytes long). Where the
// heap has grown past what it held before the load (MsftTablesGrewHeap),
// the buffer is memory never written, but for what earlier walks' records
// filled (each walk's buffer is the block the last one freed, or one after
// it): `buffer` says so for a walk's first record, and the walk adds its
// records to it. Each return
// and parameter type is copied as `types` says, the return type after the
// function's custom data, each parameter's before its default value.
struct MsftRecordBuffer {
  bool zeroed = false;        // memory never written, as far as `written`
  std::uint64_t written = 0;  // at least what earlier walks' records filled
};
[[nodiscard]] bool MsftFunctionsReadable(WindowedReads& reads, MsftCustomData& custom_data,
                                         const MsftTypeDescriptions& types,
                                         const MsftMembers& members, LoaderHeap& heap,
                                         MsftRecordBuffer& buffer);

// True when the name or the string table, read on far past the end of the
// library, has the loader allocate so many entries (two heap blocks each,
// at least) that every free block the heap held before is taken and the
// first function walk's record buffer comes from memory never written
// (measured under Wine with the heap's free blocks filled with 0xFF first,
// in four layouts: an enum's two 20-byte constants read as a function and
// a variable, the function's argument count past its record, die after
// 1,000 names of 12 bytes or strings of 8, and after 1,478 names of 268
// bytes; they load after 4,000 of the first two and 1,967 of the third,
// and after a million names of 268 bytes). The lower bound of entries
// counted here needs no read: past the end each entry repeats the last,
// whose piece is at most 268 bytes for a name and 0x7FFC for a string
// whose terminator lands in its buffer.
[[nodiscard]] bool MsftTablesGrewHeap(ByteView segment_directory, std::uint64_t directory_end,
                                      std::uint64_t length);

// A type info's variables as MSFT_DoVars reads them, from member data at
// `members.offset` whose records take `info_length` bytes: the offset of
// the first record is read from the end of the member arrays, then each
// record in turn, its length in the low byte of its first DWORD, the rest
// copied into a 256-byte buffer that keeps what the previous record left
// past a shorter one (what the first finds there is not known: a field it
// does not fill gives nothing here). A record's custom data, its type (as
// `types` says, where the buffer holds one) and a constant's value are
// read in that order, as above.
[[nodiscard]] bool MsftVariablesReadable(WindowedReads& reads, MsftCustomData& custom_data,
                                         const MsftTypeDescriptions& types,
                                         const MsftMembers& members, std::int32_t info_length,
                                         LoaderHeap& heap);

}  // namespace tamblewick
