#include "tests/fuzz/fuzz_harness.h"

#include <algorithm>
#include <array>
#include <vector>

#include "formats/pe_image.h"
#include "formats/sltg.h"
#include "formats/szdd.h"
#include "formats/type_library.h"
#include "formats/version_info.h"

namespace tamblewick::fuzz {
namespace {

// The bounds below follow from the readers' code, for an input of N bytes.
// Each is what the code can reach, not what a well-formed file costs, so
// the loose ones say where a reader reads more than it needs. Where the
// number of reads has no bound in N (kNoBound), each read still has one.
constexpr std::uint64_t kHead = 4096;       // the PE head read, the mapped-read window, the page
constexpr std::uint64_t kNtHeaders = 264;   // the NT header read past the head
constexpr std::uint64_t kDosHeader = 64;    // the NE reader's DOS and NE header reads
constexpr std::uint64_t kNeTable = 65535;   // the NE resource table, read whole
constexpr std::uint64_t kPrefetch = 16384;  // the resource directory prefetch
constexpr std::uint64_t kChunk = 4096;      // the version block's read chunk
constexpr std::uint64_t kMsftWindow = 0x5000;  // the MSFT walks' read window

std::uint64_t Pages(std::uint64_t n) { return (n + kHead - 1) / kHead; }

// The version block read in chunks: two passes over the bytes the block
// spans in the file (the key scan, then the text value's region), and up to
// eight chunks fetched again when a read jumps back (wType, wValueLength,
// the two version words).
Cost VersionChunks(std::uint64_t n) { return {2 * Pages(n) + 8, 2 * n + 8 * kChunk}; }

// How many section spans one read of the image mapping touches: the headers
// and each section with file data, later ones winning where they overlap.
// Every span that a read crosses is read from the file, the ones later
// sections cover included.
std::uint64_t ImageSpans(std::span<const std::uint8_t> input) {
  const std::optional<PeHeaders> headers = ReadPeHeaders(MemorySource(input));
  if (!headers || headers->number_of_sections > 96) return 1;
  return 1 + std::uint64_t{headers->number_of_sections};
}

// The PE resource lookup, counted in window fetches of at most a page and
// 16 bytes (one read of each span the window crosses): the NT header
// fields (3 windows), the prefetch, six bisections by id of at most 16
// probes of 2 windows each plus the counts (type, name, the four
// languages: 6 x 33), the first-entry walk over at most 1 MiB of
// entries (258), the data entry (2), and for the type library's named
// type a bisection by name (16 probes of 3 windows). The data file mapping
// adds two section table walks of at most N bytes. The direct parse that
// the version reader falls back to reads at most 105 windows of 16 KiB,
// which the same figure covers.
constexpr std::uint64_t kLookupWindows = 3 + 1 + 6 * 33 + 258 + 2 + 49;

Bound FileVersionBound(Container container, std::span<const std::uint8_t> input) {
  const std::uint64_t n = input.size();
  const std::uint64_t head = std::min(n, kHead);
  switch (container) {
    case Container::kRaw:
      // The head twice (image mapper, then the direct parse) and the DOS header.
      return {3, 2 * head + std::min(n, kDosHeader)};
    case Container::kNe: {
      // Head and NT header twice, DOS header, NE header, resource table.
      const Cost chunks = VersionChunks(n);
      return {7 + chunks.reads,
              2 * (head + kNtHeaders) + 2 * kDosHeader + std::min(n, kNeTable) + chunks.bytes};
    }
    case Container::kPe: {
      // Headers and section table twice, then per span the lookup's windows
      // and the version block's chunks.
      const std::uint64_t spans = ImageSpans(input);
      const Cost chunks = VersionChunks(n + 512);
      return {6 + spans * (kLookupWindows + 2 * Pages(n) + chunks.reads),
              2 * (head + kNtHeaders + n) +
                  spans * (kPrefetch + kLookupWindows * std::min(kHead + 16, n + 512) +
                           chunks.bytes)};
    }
  }
  return {};
}

// Whether the type library reader can meet an MSFT library in `bytes`, the
// bytes its library is taken from: the signature must be there.
bool MayHoldMsft(std::span<const std::uint8_t> bytes) {
  constexpr std::array<std::uint8_t, 4> kMsft = {'M', 'S', 'F', 'T'};
  return std::search(bytes.begin(), bytes.end(), kMsft.begin(), kMsft.end()) != bytes.end();
}

// Likewise an SLTG library.
bool MayHoldSltg(std::span<const std::uint8_t> bytes) {
  constexpr std::array<std::uint8_t, 4> kSltg = {'S', 'L', 'T', 'G'};
  return std::search(bytes.begin(), bytes.end(), kSltg.begin(), kSltg.end()) != bytes.end();
}

// The reads of the MSFT walks over a library of L bytes. Every read returns
// at most kMsftWindow bytes (the walks' read window; any other read is
// shorter). Once each:
//   the header and the segment directory (2); the type info records in
//   batches of 128 through the window, each batch one read at most
//   (T <= L / 100 records, at most 2 + T / 128 batches);
//   each type info's member length (T); the import file walk, whose entries
//   rise and whose window moves on at least kMsftWindow - 512 - 14 = 19954
//   bytes a refill, or ends with the library (L / 19954 + 2); the walk over
//   the string table's length words, rising by 8 bytes or more through its
//   own window (L / 19954 + 2); and, for a library declared longer than its
//   mapping, the walks over the names, strings, GUIDs, type descriptions,
//   import files (to where the import infos read on) and import infos: six
//   more walks through one window, each rising within its table, so
//   L / 19954 + 2 each.
// Custom data: a walk remembers its first entry read whole and every 64th
// after it, so an entry read whole (at one of L - 11 places) is read once,
// and again at most 64 times for each other first entry that joins its
// chain (at most L - 11), each time with its value: 2 * 65 * L. The last 12
// bytes are read once for the entries they cut, and those entries' values
// once per place (L + 1): 131 L + 2 in all.
// Member walks: a block once when it lies past every block walked before,
// and once more where a later type info names it, so at most one walk a
// type info (at most T). A function costs at
// most 4 window reads and 4 per parameter (3 in the window, its default
// value), a variable 2 (its record, a constant's value) and the block 1.
// The heap count (in hundredths of a custom data entry, 5.1e9 in all) takes
// 218 for a function and 129 per parameter before their reads, 165 per
// variable before the walk: at least 32 a read, so the walks together make
// at most 5.1e9 / 32 reads, plus 1 a block and the 3 of a function whose
// count the heap refuses. One block makes at most 4 F (1 + A) + 2 V + 1,
// with at most F = min(65535, L / 22 + 1) functions (records of 22 bytes
// or more, rising, inside the library), A = min(32767, L / 12 + 1)
// parameters each (12 bytes apart, inside the library) and
// V = min(65535, L / 4 + 1) variables (4 bytes or more apart).
// So the work grows faster than the size only in the member walks, whose
// steps the platform makes too and which stop where its heap ends.
constexpr std::uint64_t kHeapReads = 5'100'000'000 / 32;

std::uint64_t MsftReads(std::uint64_t l) {
  const std::uint64_t type_infos = l / 100;
  const std::uint64_t functions = std::min<std::uint64_t>(65535, l / 22 + 1);
  const std::uint64_t parameters = std::min<std::uint64_t>(32767, l / 12 + 1);
  const std::uint64_t variables = std::min<std::uint64_t>(65535, l / 4 + 1);
  const std::uint64_t block = 4 * functions * (1 + parameters) + 2 * variables + 1;
  const std::uint64_t members = std::min(type_infos * block, kHeapReads + 3 + type_infos);
  return 2 + (2 + type_infos / 128) + type_infos + 8 * (l / 19954 + 2) + (131 * l + 2) + members;
}

// The SLTG reader reads its space in pages of 4096 bytes from the space's
// start, on demand, and keeps the 64 it used last (256 KiB).
constexpr std::uint64_t kSltgKeptSpace = kSltgKeptPages * kSltgPageSize;
static_assert(kSltgPageSize == kHead);

// A type library in a space of L bytes, taken from N bytes of a file: the
// signature (4 bytes), then for SLTG the pages its walks touch, one read of
// at most 4096 bytes each. Over a space of at most 64 pages no page is
// dropped, so each is read at most once: at most L / 4096 reads, rounded
// up, and min(L, N) bytes (a page past the file's end gives none). Over a
// larger space a dropped page is read again when a walk comes back to it,
// at most once for each byte the walks read: no bound in L, 4096 bytes a
// read. MSFT: the header and the segment directory (84 + 240) and
// MsftReads(L) reads of at most kMsftWindow bytes.
Bound Library(std::uint64_t l, std::uint64_t n, bool msft) {
  const std::uint64_t whole = std::min(l, n);
  if (!msft) {
    if (l > kSltgKeptSpace) return {kNoBound, 4, 4096};
    return {1 + Pages(l), 4 + whole, 0};
  }
  return {1 + MsftReads(l), 4 + 84 + 240, kMsftWindow};
}

// The expanded bytes of a packed file, as the LZ functions read them.
std::vector<std::uint8_t> Expanded(std::span<const std::uint8_t> input) {
  const ByteSource packed = MemorySource(input);
  const ByteSource expanded = SzddExpanded(packed);
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    const std::vector<std::uint8_t> more = expanded.ReadAt(bytes.size(), kStep);
    bytes.insert(bytes.end(), more.begin(), more.end());
    if (more.size() < kStep) return bytes;
  }
}

// A packed file (not "MZ"): its first 14 bytes, then every read is the
// decoder's, a chunk of at most 4096 packed bytes. The decoder serves the
// reads made on the expanded bytes: the NE header and resource table
// (DOS header, "NE", the header again, the table: 4), the length of the
// resource data (steps of 64 KiB over at most 9 expanded bytes per packed
// byte, plus the short one), then the library's (2: an SLTG library's
// signature and pages come from the copy's held bytes, so they cost none
// while the copy is at most kSzddHeldCopy long). A read that does not go
// on from where the last one stopped decodes again from the nearest kept
// state before it, which may be the start: each read can cost one pass
// over the packed data (chunks of 4096 from the 14th byte on), so the
// decoder reads the packed data once for every read made on the expanded
// bytes; with an MSFT library there is no bound on those, nor with an SLTG
// library in a longer copy, whose pages past the held bytes may be read
// again (Library).
Bound Packed(std::span<const std::uint8_t> input) {
  const std::uint64_t n = input.size();
  const std::uint64_t body = n > kSzddHeaderSize ? n - kSzddHeaderSize : 0;
  const std::uint64_t head = std::min(n, kSzddHeaderSize);
  const std::vector<std::uint8_t> expanded = Expanded(input);
  if (MayHoldMsft(expanded) || (expanded.size() > kSzddHeldCopy && MayHoldSltg(expanded))) {
    return {kNoBound, head, std::min(kChunk, body)};
  }
  const std::uint64_t passes = 4 + (9 * body + 65535) / 65536 + 1 + 2;
  return {1 + passes * Pages(body), head + passes * body, 0};
}

Bound TypeLibBound(Container container, std::span<const std::uint8_t> input) {
  const std::uint64_t n = input.size();
  // Every container starts with the first 14 bytes ("MZ", or a packed
  // file's header).
  const std::uint64_t start = std::min<std::uint64_t>(n, kSzddHeaderSize);
  switch (container) {
    case Container::kRaw: {
      if (SzddDeclaredLength(ByteView(input))) return Packed(input);
      // The library mapped whole, to the end of its last page.
      const bool msft = input.size() >= 4 && std::equal(input.begin(), input.begin() + 4, "MSFT");
      const Bound library = Library(Pages(n) * kHead, n, msft);
      return {library.reads == kNoBound ? kNoBound : 1 + library.reads, start + library.bytes,
              library.bytes_per_read};
    }
    case Container::kNe: {
      // The data file mapper's head and NT header, then through the LZ
      // functions the DOS header, "NE", the NE header and the resource
      // table, then the library, at most N bytes of the file.
      const Bound library = Library(n, n, MayHoldMsft(input));
      return {library.reads == kNoBound ? kNoBound : 7 + library.reads,
              start + kHead + kNtHeaders + kDosHeader + 2 + kDosHeader + std::min(n, kNeTable) +
                  library.bytes,
              library.bytes_per_read};
    }
    case Container::kPe: {
      // The first bytes, head, NT header and section table, the lookup, the
      // library: the loader may read to the end of the last page.
      const Bound library = Library(Pages(n) * kHead, n, MayHoldMsft(input));
      return {library.reads == kNoBound ? kNoBound
                                        : 4 + kLookupWindows + 2 * (Pages(n) + 2) + library.reads,
              start + kHead + kNtHeaders + n + kPrefetch +
                  kLookupWindows * std::min(kHead + 16, n) + 2 * (n + 2 * kHead) + library.bytes,
              library.bytes_per_read};
    }
  }
  return {};
}

}  // namespace

void CheckReaders(Container container, std::span<const std::uint8_t> input) {
  Check("D", input, FileVersionBound(container, input),
        [](const ByteSource& s) { return ReadFileVersionFrom(s); });
  const Bound library = TypeLibBound(container, input);
  Check("T index 1", input, library, [](const ByteSource& s) { return ReadTypeLibVersionFrom(s, 1); });
  // A module holds several libraries; a raw file is read the same way for any index.
  if (container != Container::kRaw) {
    Check("T index 2", input, library,
          [](const ByteSource& s) { return ReadTypeLibVersionFrom(s, 2); });
  }
  CheckWindowsSkips(input);
}

int RunInput(Container kept, std::span<const std::uint8_t> input) {
  const Container container = ContainerOf(input);
  CheckReaders(container, input);
  return container == kept ? 0 : -1;
}

void CheckWindowsSkips(std::span<const std::uint8_t> input) {
  // Where the Windows build skips the loader, or the version query, the
  // reader must give nothing too, or the two builds would differ.
  const ByteSource source = MemorySource(input);
  if (TypeLibLoaderRunsAway(source, 1) && ReadTypeLibVersionFrom(source, 1)) {
    std::fprintf(stderr, "T answers where the Windows build skips the loader\n");
    std::abort();
  }
  // The input taken as the block the platform filled.
  const VersionBuffer filled = FilledVersionBuffer(input);
  if (RootQueryLeavesBuffer(filled) && QueryRootVersion(filled)) {
    std::fprintf(stderr, "D answers where the Windows build skips the version query\n");
    std::abort();
  }
}

}  // namespace tamblewick::fuzz
