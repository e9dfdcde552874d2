#include "formats/sltg.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "formats/byte_view.h"

namespace tamblewick {
namespace {

constexpr std::size_t kSltgHeaderSize = 0x24;
constexpr std::size_t kSltgBlockCount = 0x04;
constexpr std::size_t kSltgFirstBlock = 0x0A;
constexpr std::size_t kSltgEntrySize = 8;
constexpr std::array<std::uint8_t, 13> kSltgMagic = {0x01, 'C', 'o', 'm', 'p', 'O', 'b',
                                                     'j',  0,   'd', 'i', 'r', 0};
constexpr std::uint32_t kSltgIndexSize = 11;
constexpr std::uint32_t kSltgPadSize = 9;
constexpr std::uint16_t kSltgLibraryMagic = 0x51CC;
constexpr std::uint16_t kSltgTypeInfoMagic = 0x0501;
constexpr std::uint16_t kSltgNoString = 0xFFFF;
constexpr std::uint8_t kSltgInterface = 3;  // TKIND_INTERFACE; then dispatch, coclass
constexpr std::uint8_t kSltgAlias = 6;
constexpr std::uint32_t kSltgLibraryFiller = 0x40;
constexpr std::uint32_t kSltgOtherTypeInfoSize = 0x24;
constexpr std::uint32_t kSltgNameTableSkip = 0x216 + 2;
constexpr std::size_t kSltgTypeInfoTailSize = 0x36;
// A type info block's fields the loader reads, from the block's start.
constexpr std::uint32_t kSltgTypeInfoRefs = 0x02;      // href_table, 0xFFFFFFFF for none
constexpr std::uint32_t kSltgTypeInfoElements = 0x0A;  // elem_table: the member header
constexpr std::uint32_t kSltgTypeInfoKind = 0x1D;      // typekind
// The member header's fields, from its start: the extra bytes' length, then
// the items, whose tail follows those extra bytes.
constexpr std::uint32_t kSltgMemberExtra = 5;
constexpr std::uint32_t kSltgMemberItems = 9;
// A chain longer than every entry index it can name has looped.
constexpr std::uint32_t kSltgMaxChain = 0x10001;

// The loader's pointer arithmetic runs in a 32-bit process: offsets from the
// start of the library wrap at 2^32.
std::uint32_t Wrap(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Which of the kept pages' slots holds each page number: open addressing
// over twice as many cells as pages kept, probed linearly, a removal
// shifting back the cells after it; nothing is allocated.
class PageIndex {
 public:
  std::optional<std::size_t> Find(std::uint64_t number) const {
    for (std::size_t i = Home(number); cells_[i].slot != kEmpty; i = (i + 1) % kCells) {
      if (cells_[i].number == number) return cells_[i].slot;
    }
    return std::nullopt;
  }
  void Insert(std::uint64_t number, std::size_t slot) {
    std::size_t i = Home(number);
    while (cells_[i].slot != kEmpty) i = (i + 1) % kCells;
    cells_[i] = Cell{number, static_cast<std::uint8_t>(slot)};
  }
  // `number` must be held.
  void Erase(std::uint64_t number) {
    std::size_t i = Home(number);
    while (cells_[i].number != number || cells_[i].slot == kEmpty) i = (i + 1) % kCells;
    for (std::size_t j = (i + 1) % kCells; cells_[j].slot != kEmpty; j = (j + 1) % kCells) {
      // A cell whose probe starts after the gap, up to itself, stays.
      const std::size_t home = Home(cells_[j].number);
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      cells_[i] = cells_[j];
      i = j;
    }
    cells_[i].slot = kEmpty;
  }

 private:
  static constexpr std::size_t kCells = 2 * kSltgKeptPages;
  static_assert(kCells == 128 && kSltgKeptPages < 0xFF);
  static constexpr std::uint8_t kEmpty = 0xFF;
  static std::size_t Home(std::uint64_t number) {
    return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15u) >> 57);
  }
  struct Cell {
    std::uint64_t number = 0;
    std::uint8_t slot = kEmpty;
  };
  std::array<Cell, kCells> cells_{};
};

// The library's bytes as the loader sees them through its view, read from
// the source on demand: pages of kPageSize from the view's start, the last
// kKeptPages used kept, so memory does not grow with the library. Offsets
// count from the library's start, which lies `start` bytes into the view,
// and wrap at 2^32 as the loader's pointers do: one from 2^31 on lies
// before the library. Past what the file holds the view reads as zero; a
// read outside the view is nothing (the loader faults there). A page the
// source cannot give where the library lies fails the whole read, as a
// short read of the library did when it was read whole.
class SltgBytes {
 public:
  SltgBytes(const ByteSource& source, std::uint64_t length, std::uint64_t start)
      : source_(source),
        size_(source.size),
        start_(std::min(start, source.size)),
        needed_(start_ + std::min(length, source.size - start_)) {}

  // The bytes from the library's start to the view's end.
  std::uint64_t Size() const { return size_ - start_; }
  bool Failed() const { return failed_; }
  bool Fits(std::uint64_t offset, std::uint64_t length) const {
    return Position(offset, length).has_value();
  }
  // Where `offset` lies from the view's start, the view's bounds unchecked.
  std::int64_t Unbounded(std::uint64_t offset) const {
    return static_cast<std::int64_t>(start_) + static_cast<std::int32_t>(Wrap(offset));
  }
  // Where the `length` bytes at `offset` lie in the view; nothing where
  // they leave it.
  std::optional<std::uint64_t> Position(std::uint64_t offset, std::uint64_t length) const {
    const auto back = static_cast<std::int32_t>(Wrap(offset));
    const std::int64_t at = static_cast<std::int64_t>(start_) + back;
    if (at < 0) return std::nullopt;
    const auto position = static_cast<std::uint64_t>(at);
    if (position > size_ || length > size_ - position) return std::nullopt;
    return position;
  }

  std::optional<std::uint8_t> U8(std::uint64_t offset) {
    const std::optional<std::uint64_t> at = Position(offset, 1);
    if (!at) return std::nullopt;
    return Byte(*at);
  }
  std::optional<std::uint16_t> U16(std::uint64_t offset) {
    const std::optional<std::uint64_t> at = Position(offset, 2);
    if (!at) return std::nullopt;
    return static_cast<std::uint16_t>(Number<2>(*at));
  }
  std::optional<std::uint32_t> U32(std::uint64_t offset) {
    const std::optional<std::uint64_t> at = Position(offset, 4);
    if (!at) return std::nullopt;
    return Number<4>(*at);
  }

  // Where the first NUL at or after view position `offset` lies, as a view
  // position; nothing when the view ends first.
  std::optional<std::uint64_t> NulFrom(std::uint64_t offset) {
    for (std::uint64_t at = offset; at < size_;) {
      const std::span<const std::uint8_t> bytes = PageFrom(at);
      const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
      if (nul != bytes.end()) return at + static_cast<std::uint64_t>(nul - bytes.begin());
      at += bytes.size();
    }
    return std::nullopt;
  }

  static constexpr std::size_t kPageSize = kSltgPageSize;
  static constexpr std::size_t kKeptPages = kSltgKeptPages;

 private:
  struct Page {
    std::uint64_t number = 0;
    std::uint64_t used = 0;  // when last read, for the eviction
    std::unique_ptr<std::uint8_t[]> bytes;
  };

  // The `count` bytes at `offset`, inside the view, as a little-endian
  // number: from one page where they lie in one (most reads, and the
  // chain walk's many steps), else gathered from two.
  template <std::size_t count>
  std::uint32_t Number(std::uint64_t offset) {
    const std::size_t in_page = offset % kPageSize;
    if (in_page <= kPageSize - count) return Field<count>(PageView(offset), in_page);
    std::array<std::uint8_t, count> gathered;
    for (std::size_t i = 0; i < count; ++i) gathered[i] = Byte(offset + i);
    return Field<count>(ByteView(gathered), 0);
  }
  template <std::size_t count>
  static std::uint32_t Field(ByteView bytes, std::size_t at) {
    if constexpr (count == 2) {
      return *bytes.U16(at);
    } else {
      return *bytes.U32(at);
    }
  }
  // The whole page that holds `offset`, zeros past the view's end.
  ByteView PageView(std::uint64_t offset) {
    const std::uint64_t number = offset / kPageSize;
    if (last_ == nullptr || last_->number != number) last_ = &Load(number);
    return ByteView(std::span<const std::uint8_t>(last_->bytes.get(), kPageSize));
  }
  std::uint8_t Byte(std::uint64_t offset) {
    const std::uint64_t number = offset / kPageSize;
    if (last_ == nullptr || last_->number != number) last_ = &Load(number);
    return last_->bytes[offset % kPageSize];
  }
  // The view's bytes from `offset` to the end of its page.
  std::span<const std::uint8_t> PageFrom(std::uint64_t offset) {
    const std::uint64_t number = offset / kPageSize;
    if (last_ == nullptr || last_->number != number) last_ = &Load(number);
    const std::uint64_t end = std::min<std::uint64_t>((number + 1) * kPageSize, size_);
    return {last_->bytes.get() + offset % kPageSize, static_cast<std::size_t>(end - offset)};
  }
  // The kept page `number`, read first where it is not kept: a lookup in
  // the index of kept pages, and on a miss the least recently used evicted.
  Page& Load(std::uint64_t number) {
    ++clock_;
    if (const std::optional<std::size_t> kept = index_.Find(number)) {
      Page& page = pages_[*kept];
      page.used = clock_;
      return page;
    }
    std::size_t slot = pages_.size();
    if (slot < kKeptPages) {
      pages_.push_back(Page{0, 0, std::make_unique_for_overwrite<std::uint8_t[]>(kPageSize)});
    } else {
      slot = static_cast<std::size_t>(
          std::min_element(pages_.begin(), pages_.end(),
                           [](const Page& a, const Page& b) { return a.used < b.used; }) -
          pages_.begin());
      index_.Erase(pages_[slot].number);
    }
    index_.Insert(number, slot);
    Page* page = &pages_[slot];
    page->number = number;
    page->used = clock_;
    const std::uint64_t start = number * kPageSize;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, size_ - start));
    const std::size_t got =
        source_.read ? source_.read(start, std::span(page->bytes.get(), wanted)) : 0;
    if (got < wanted && start + got < needed_ && start + wanted > start_) failed_ = true;
    std::fill(page->bytes.get() + std::min(got, wanted), page->bytes.get() + kPageSize,
              std::uint8_t{0});
    return *page;
  }

  const ByteSource& source_;
  const std::uint64_t size_;
  const std::uint64_t start_;   // where the library starts in the view
  const std::uint64_t needed_;  // where the library's bytes the file must give end
  // Reserved up front: a page's address stays put while it is kept.
  std::vector<Page> pages_ = [] {
    std::vector<Page> pages;
    pages.reserve(kKeptPages);
    return pages;
  }();
  PageIndex index_;
  Page* last_ = nullptr;
  std::uint64_t clock_ = 0;
  bool failed_ = false;
};

struct SltgLibrary {
  VersionPair version;
  std::uint32_t length = 0;  // what the loader takes as the block's length
};

// The library block as SLTG_ReadLibBlk reads it: a wrong magic is only
// logged and leaves the version 0.0 with length 0 (measured under Wine:
// sltg_bad_library_magic).
std::optional<SltgLibrary> ReadSltgLibrary(SltgBytes& data, std::uint32_t library) {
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
  if (!major || !minor || !data.Fits(Wrap(std::uint64_t{at} + 4), 16)) return std::nullopt;
  at = Wrap(std::uint64_t{at} + 4 + 16);
  return SltgLibrary{VersionPair{*major, *minor}, Wrap(std::uint64_t{at} - library)};
}

// `base` + `offset` as the loader's 32-bit pointers add them.
std::uint32_t At(std::uint32_t base, std::uint64_t offset) {
  return Wrap(std::uint64_t{base} + offset);
}

struct SltgEntry {
  std::uint32_t length;
  std::uint16_t index_string;
  std::uint32_t block;
};

// The header's checks and the block chain as the loader walks it to the
// library block. Nothing where they fail or a read leaves the data.
struct SltgChain {
  bool loops = false;             // the walk would never end
  bool leaves = false;            // it reads an entry outside the view
  std::uint32_t magic = 0;        // where the directory magic starts
  std::int64_t type_infos = 0;    // as the header counts them
  std::vector<SltgEntry> blocks;  // the blocks before the library's
  std::uint32_t library = 0;      // the last block of the chain
};

std::optional<SltgChain> WalkSltgChain(SltgBytes& data) {
  const std::optional<std::uint16_t> blocks = data.U16(kSltgBlockCount);
  const std::optional<std::uint16_t> first = data.U16(kSltgFirstBlock);
  if (!blocks || !first || data.Size() < kSltgHeaderSize) return std::nullopt;
  SltgChain chain;
  // nrOfFileBlks - 1 entries, then the magic; nrOfFileBlks - 2 type infos.
  chain.type_infos = std::int64_t{*blocks} - 2;
  chain.magic = Wrap(static_cast<std::uint64_t>(static_cast<std::int64_t>(kSltgHeaderSize) +
                                                (std::int64_t{*blocks} - 1) * 8));
  if (!data.Fits(chain.magic, kSltgMagic.size())) return std::nullopt;
  for (std::size_t i = 0; i < kSltgMagic.size(); ++i) {
    if (data.U8(std::uint64_t{chain.magic} + i) != kSltgMagic[i]) return std::nullopt;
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
    if (!length || !index_string || !next) {
      chain.leaves = true;
      return chain;
    }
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

// A type info's member header, at elem_table from its block: the items
// after it and the tail after the items' extra bytes.
struct SltgMembers {
  std::uint32_t items = 0;
  std::uint32_t tail = 0;
};
std::optional<SltgMembers> SltgMembersAt(SltgBytes& data, std::uint32_t block,
                                         std::uint32_t elements) {
  const std::uint32_t header = At(block, elements);
  const std::optional<std::uint32_t> extra = data.U32(At(header, kSltgMemberExtra));
  if (!extra) return std::nullopt;
  const std::uint32_t items = At(header, kSltgMemberItems);
  return SltgMembers{items, At(items, *extra)};
}

// What the loader meets walking a dispinterface's implemented types: it
// reaches the end, counts for ever, or reads outside the view (and faults).
enum class SltgImpls { kEnds, kLoops, kLeaves };

// The walk of a dispinterface's implemented types: entries from its member
// data + impls_off, each naming the next by a WORD at +2 (an offset from
// the first entry, 0xFFFF for none), with no guard, so a chain that comes
// back on itself never ends (measured under Wine: sltg_one_type_info as a
// dispinterface hangs with impls_off 0, whose first entry names itself, and
// loads with 0xFFFF; an interface or coclass with the same bytes loads).
// A chain that ends is walked again for each entry's reference, the WORD
// at +0x0A: each entry's first kSltgImplEntryRead bytes must lie in the
// view (measured: sltg_dispatch_impls_at_page_end loads, 2 bytes further on
// the loader faults in every layout). `budget` bounds the steps over all
// type infos; a library that spends it is taken as one that never ends.
constexpr std::uint64_t kSltgImplEntryRead = 0x0C;
SltgImpls WalkSltgImplementedTypes(SltgBytes& data, std::uint32_t block, std::uint64_t& budget) {
  constexpr std::uint8_t kDispatch = 4;
  const std::optional<std::uint8_t> kind = data.U8(At(block, kSltgTypeInfoKind));
  const std::optional<std::uint32_t> elements = data.U32(At(block, kSltgTypeInfoElements));
  if (kind != kDispatch || !elements) return SltgImpls::kEnds;
  const std::optional<SltgMembers> members = SltgMembersAt(data, block, *elements);
  if (!members) return SltgImpls::kEnds;
  const std::uint32_t items = members->items;
  const std::optional<std::uint16_t> impls = data.U16(At(members->tail, 0x0C));
  if (!impls || *impls == kSltgNoString) return SltgImpls::kEnds;
  const std::uint32_t first = At(items, *impls);
  // Brent's cycle search over the entries visited; every entry of a chain
  // that ends is visited once.
  bool short_entry = false;
  std::uint32_t offset = 0;
  std::uint32_t saved = 0;
  std::uint64_t power = 1;
  std::uint64_t length = 0;
  for (;;) {
    if (budget == 0) return SltgImpls::kLoops;
    --budget;
    const std::uint32_t entry = At(first, offset);
    const std::optional<std::uint16_t> next = data.U16(At(entry, 2));
    if (!next) return SltgImpls::kLeaves;
    if (!data.Fits(entry, kSltgImplEntryRead)) short_entry = true;
    if (*next == kSltgNoString) return short_entry ? SltgImpls::kLeaves : SltgImpls::kEnds;
    offset = *next;
    if (offset == saved) return SltgImpls::kLoops;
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
bool SltgTypeInfosLoop(SltgBytes& data, const SltgChain& chain) {
  std::uint64_t budget = kSltgImplementedTypesBudget;
  for (const SltgEntry& entry : chain.blocks) {
    if (data.U16(entry.block) == kSltgTypeInfoMagic &&
        WalkSltgImplementedTypes(data, entry.block, budget) == SltgImpls::kLoops) {
      return true;
    }
  }
  return false;
}

// Whether the index name a type info's record holds (`length` bytes at
// `stored`, cut at a NUL) is the C string at `expected`, as strcmp finds
// it: it reads no further than the first difference.
bool IndexNameMatches(SltgBytes& data, std::uint32_t stored, std::uint16_t length,
                      std::uint32_t expected) {
  for (std::uint64_t i = 0;; ++i) {
    const std::uint8_t mine = i < length ? *data.U8(std::uint64_t{stored} + i) : 0;
    const std::optional<std::uint8_t> theirs = data.U8(std::uint64_t{expected} + i);
    if (!theirs || *theirs != mine) return false;
    if (mine == 0) return true;
  }
}

// Whether a NUL ends each C string the loader reads from `starts`, read in
// one pass from the lowest: however many names share the bytes, each byte
// is read once. Where the loader reads a heap copy of the library
// (`heap_end` its length), a name that starts inside the copy or less than
// kSltgHeapSlack bytes after it ends even where the bytes read hold no NUL:
// past the file's end the copy holds heap bytes, after it lie the heap's
// next block headers (measured under Wine: ne_sltg_names_past_resource and
// names 0 to 256 bytes after the copy load in eight layouts, the heap
// checked in two; from 512 bytes on the checked heap faults in the rebased
// probe).
constexpr std::uint64_t kSltgHeapSlack = 0x100;
bool AllTerminated(SltgBytes& data, const std::vector<std::uint32_t>& starts,
                   std::uint64_t heap_end) {
  const std::uint64_t heap_names_end = heap_end == 0 ? 0 : heap_end + kSltgHeapSlack;
  std::vector<std::uint64_t> positions;
  for (const std::uint32_t start : starts) {
    const std::optional<std::uint64_t> position = data.Position(start, 0);
    if (!position) {
      const std::int64_t at = data.Unbounded(start);
      if (at >= 0 && static_cast<std::uint64_t>(at) < heap_names_end) continue;
      return false;
    }
    positions.push_back(*position);
  }
  std::sort(positions.begin(), positions.end());
  std::optional<std::uint64_t> nul;
  for (const std::uint64_t position : positions) {
    if (nul && position <= *nul) continue;
    nul = data.NulFrom(position);
    if (!nul && position >= heap_names_end) return false;
    if (!nul) nul = heap_names_end;
  }
  return true;
}

// Whether the loader's walk goes where no bytes of the library are: round a
// loop for ever, or through a chain entry outside the view on into whatever
// lies there (measured under Wine: sltg_first_block_far and
// sltg_next_block_far fault, load or hang as the process's layout falls).
bool SltgWalkRunsAway(SltgBytes& data) {
  const std::optional<SltgChain> chain = WalkSltgChain(data);
  return chain && (chain->leaves || chain->loops || SltgTypeInfosLoop(data, *chain));
}

// A type info record after the library block, read with the loader's own
// offsets: small_no, index name, other name, res1a, name offset, more
// bytes, res20, help context, res26, GUID.
struct SltgRecord {
  std::uint32_t name = 0;  // the index name's bytes
  std::uint16_t name_length = 0;
  std::uint64_t length = 0;     // to the next record
  std::uint16_t type_name = 0;  // the type's name, from the name table
};

std::optional<SltgRecord> ReadSltgRecord(SltgBytes& data, std::uint32_t at) {
  const std::optional<std::uint16_t> name_length = data.U16(At(at, 2));
  if (!name_length || *name_length == kSltgNoString) return std::nullopt;
  SltgRecord record;
  record.name = At(at, 4);
  record.name_length = *name_length;
  std::uint64_t length = *name_length;
  const std::optional<std::uint16_t> other = data.U16(At(at, 4 + length));
  if (!data.Fits(record.name, *name_length) || !other) return std::nullopt;
  if (*other != kSltgNoString) {
    length += *other;
    if (!data.Fits(At(at, 6 + length), *other)) return std::nullopt;
  }
  const std::optional<std::uint16_t> more = data.U16(At(at, 10 + length));
  if (!more) return std::nullopt;
  if (*more != 0) {
    if (!data.Fits(At(at, 12), *more)) return std::nullopt;
    length += *more;
  }
  if (!data.Fits(At(at, 12 + length), 8) || !data.Fits(At(at, 20 + length), 16)) {
    return std::nullopt;
  }
  record.length = length + kSltgOtherTypeInfoSize;
  const std::uint64_t names =
      std::uint64_t{*name_length} + (*other != kSltgNoString ? std::uint64_t{*other} : 0);
  const std::optional<std::uint16_t> type_name = data.U16(At(at, 8 + names));
  if (!type_name) return std::nullopt;
  record.type_name = *type_name;
  return record;
}

// Whether the loader gets through a type info block: its magic, the member
// header and the tail after its extra bytes, the first byte of a reference
// table, and a dispinterface's implemented types. An interface,
// dispinterface, coclass or alias with a table (href_table not 0xFFFFFFFF)
// has that byte read wherever it lies: outside the view that is layout
// luck (docs/behaviour.md); an enum, record or union reads no table.
bool SltgTypeInfoLoads(SltgBytes& data, std::uint32_t block) {
  if (data.U16(block) != kSltgTypeInfoMagic) return false;
  const std::optional<std::uint32_t> elements = data.U32(At(block, kSltgTypeInfoElements));
  if (!elements) return false;
  const std::optional<SltgMembers> members = SltgMembersAt(data, block, *elements);
  if (!members || !data.Fits(members->tail, kSltgTypeInfoTailSize)) return false;
  const std::optional<std::uint8_t> kind = data.U8(At(block, kSltgTypeInfoKind));
  const std::optional<std::uint32_t> refs = data.U32(At(block, kSltgTypeInfoRefs));
  if (!kind || !refs) return false;
  const bool refs_read = *kind < kSltgInterface || *kind > kSltgAlias || *refs == 0xFFFFFFFF ||
                         data.U8(At(block, *refs)).has_value();
  std::uint64_t budget = kSltgImplementedTypesBudget;
  return refs_read && WalkSltgImplementedTypes(data, block, budget) != SltgImpls::kLeaves;
}

// Where the name table's names start, found from the DWORD after the
// records at `after`.
std::optional<std::uint32_t> SltgNameTable(SltgBytes& data, std::uint32_t library,
                                           std::uint32_t after) {
  const std::optional<std::uint32_t> table_offset = data.U32(At(after, 2));
  if (!table_offset) return std::nullopt;
  std::uint32_t table = Wrap(std::uint64_t{library} + *table_offset);
  const std::optional<std::uint16_t> jump = data.U16(table);
  if (!jump) return std::nullopt;
  if (*jump == 0x0200) table = Wrap(std::uint64_t{table} + 0x20);
  return Wrap(std::uint64_t{table} + kSltgNameTableSkip);
}

std::optional<VersionPair> SltgVersion(SltgBytes& data, std::uint64_t heap_end) {
  const std::optional<SltgChain> walk = WalkSltgChain(data);
  if (!walk || walk->leaves || walk->loops || SltgTypeInfosLoop(data, *walk)) return std::nullopt;
  // More blocks than type infos overruns the loader's array; fewer fails.
  if (walk->type_infos < 0 || walk->blocks.size() != static_cast<std::uint64_t>(walk->type_infos)) {
    return std::nullopt;
  }
  const std::uint32_t library = walk->library;
  const std::optional<SltgLibrary> read = ReadSltgLibrary(data, library);
  if (!read) return std::nullopt;

  // The type info records after the library block give each block's index
  // string, which must match the one its entry names.
  std::uint32_t at = Wrap(std::uint64_t{library} + read->length + kSltgLibraryFiller);
  std::vector<std::uint16_t> type_names;  // each type info's name offset
  for (const SltgEntry& entry : walk->blocks) {
    const std::optional<SltgRecord> record = ReadSltgRecord(data, at);
    if (!record ||
        !IndexNameMatches(data, record->name, record->name_length,
                          At(walk->magic, entry.index_string)) ||
        !SltgTypeInfoLoads(data, entry.block)) {
      return std::nullopt;
    }
    type_names.push_back(record->type_name);
    at = At(at, record->length);
  }

  // The library's name and each type's are read from the name table as C
  // strings. Name offsets count forward from the table; one that leaves
  // the bytes read is layout luck (docs/behaviour.md), so it gives nothing.
  const std::optional<std::uint32_t> table = SltgNameTable(data, library, at);
  const std::optional<std::uint16_t> name_offset = table ? data.U16(At(library, 4)) : std::nullopt;
  if (!name_offset) return std::nullopt;
  std::vector<std::uint32_t> names = {At(*table, *name_offset)};
  for (const std::uint16_t type_name : type_names) names.push_back(At(*table, type_name));
  if (!AllTerminated(data, names, heap_end)) return std::nullopt;
  return read->version;
}

}  // namespace

std::optional<VersionPair> ReadSltg(const ByteSource& data, std::uint64_t length,
                                    std::uint64_t start, std::uint64_t heap_copy) {
  SltgBytes bytes(data, length, start);
  // Only a copy among the heap's small blocks has the heap's bytes after it.
  const std::uint64_t heap_end = heap_copy <= kSltgSmallHeapBlock ? heap_copy : 0;
  const std::optional<VersionPair> version = SltgVersion(bytes, heap_end);
  if (bytes.Failed()) return std::nullopt;
  return version;
}

bool SltgLoaderRunsAway(const ByteSource& data, std::uint64_t length, std::uint64_t start) {
  SltgBytes bytes(data, length, start);
  return SltgWalkRunsAway(bytes) && !bytes.Failed();
}

}  // namespace tamblewick
