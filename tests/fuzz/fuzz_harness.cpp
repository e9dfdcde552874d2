#include "tests/fuzz/fuzz_harness.h"

#include <algorithm>
#include <vector>

#include "formats/pe_image.h"
#include "formats/type_library.h"
#include "formats/version_info.h"

namespace tamblewick::fuzz {
namespace {

// The bounds below follow from the readers' code, for an input of N bytes.
// Each is what the code can reach, not what a well-formed file costs, so
// the loose ones say where a reader reads more than it needs.
constexpr std::uint64_t kHead = 4096;       // the PE head read, the mapped-read window, the page
constexpr std::uint64_t kNtHeaders = 264;   // the NT header read past the head
constexpr std::uint64_t kDosHeader = 64;    // the NE reader's DOS and NE header reads
constexpr std::uint64_t kNeTable = 65535;   // the NE resource table, read whole
constexpr std::uint64_t kPrefetch = 16384;  // the resource directory prefetch
constexpr std::uint64_t kChunk = 4096;      // the version block's read chunk

std::uint64_t Pages(std::uint64_t n) { return (n + kHead - 1) / kHead; }

// A type library of L bytes. MSFT: signature, header and segment
// directory (3 reads, 328 bytes); the custom data chain, 12 + 6 bytes a
// step for at most L/12 + 1 steps, since a looped chain is followed that
// many times before it counts as looped; the type info records in batches
// of 640 (at most L bytes); 4 bytes for each record's member data. SLTG:
// one read of at most L bytes.
Cost Library(std::uint64_t l) {
  const std::uint64_t steps = l / 12 + 1;
  const std::uint64_t records = l / kMsftTypeInfoBaseSize;
  return {3 + 2 * steps + records / 640 + 1 + records,
          328 + 18 * steps + l + 4 * records};
}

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

Cost FileVersionBound(Container container, std::span<const std::uint8_t> input) {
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

Cost TypeLibBound(Container container, std::uint64_t n) {
  switch (container) {
    case Container::kRaw: {
      // The first two bytes, then the library.
      const Cost library = Library(n);
      return {1 + library.reads, 2 + library.bytes};
    }
    case Container::kNe: {
      // The first two bytes, head and NT header, the NE reads, the library.
      const Cost library = Library(n);
      return {6 + library.reads, 2 + kHead + kNtHeaders + 2 * kDosHeader +
                                     std::min(n, kNeTable) + library.bytes};
    }
    case Container::kPe: {
      // The first two bytes, head, NT header and section table, the lookup,
      // the library: the loader may read to the end of the last page.
      const std::uint64_t mapped = Pages(n) * kHead;
      const Cost library = Library(mapped);
      return {4 + kLookupWindows + 2 * (Pages(n) + 2) + library.reads,
              2 + kHead + kNtHeaders + n + kPrefetch +
                  kLookupWindows * std::min(kHead + 16, n) + 2 * (n + 2 * kHead) +
                  library.bytes};
    }
  }
  return {};
}

}  // namespace

void CheckReaders(Container container, std::span<const std::uint8_t> input) {
  Check("D", input, FileVersionBound(container, input),
        [](const ByteSource& s) { return ReadFileVersionFrom(s); });
  const Cost library = TypeLibBound(container, input.size());
  Check("T index 1", input, library, [](const ByteSource& s) { return ReadTypeLibVersionFrom(s, 1); });
  // A module holds several libraries; a raw file is read the same way for any index.
  if (container != Container::kRaw) {
    Check("T index 2", input, library,
          [](const ByteSource& s) { return ReadTypeLibVersionFrom(s, 2); });
  }
  CheckWindowsSkips(input);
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
  VersionBuffer filled;
  filled.size = static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), 0xFFFFFFFFu));
  filled.copied = filled.size;
  filled.read = [input](std::uint32_t offset, std::size_t length) {
    const std::size_t begin = std::min<std::size_t>(offset, input.size());
    const std::size_t end = begin + std::min(length, input.size() - begin);
    return std::vector<std::uint8_t>(input.begin() + static_cast<std::ptrdiff_t>(begin),
                                     input.begin() + static_cast<std::ptrdiff_t>(end));
  };
  if (RootQueryLeavesBuffer(filled) && QueryRootVersion(filled)) {
    std::fprintf(stderr, "D answers where the Windows build skips the version query\n");
    std::abort();
  }
}

}  // namespace tamblewick::fuzz
