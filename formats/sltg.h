// SLTG type libraries as the platform's automation loader reads them: the
// block chain to the library block, the type info records and the name
// table, and the walks on which the loader never returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "formats/byte_source.h"
#include "formats/version_pair.h"

namespace tamblewick {

// The version in the library block of an SLTG library of `length` bytes
// `start` bytes into `data`, found through the block chain, where `data`
// holds everything the loader can touch (its view: before and past it the
// loader faults; a module's view starts at its image, before the library).
// Nothing for a chain that loops or leaves the data. `data` is read on
// demand, a page at a time, so a library up to the loader's file limit
// costs the pages the loader's walk reads, not its size: kSltgPageSize
// bytes each from the start of `data`, the last kSltgKeptPages used kept.
// `heap_copy` is the length of the heap block the loader copied the library
// into (an NE module's resource, packed or not), 0 for a mapped library:
// a name that starts inside that block, or just after it, ends wherever its
// bytes run.
inline constexpr std::size_t kSltgPageSize = 0x1000;
inline constexpr std::size_t kSltgKeptPages = 64;
[[nodiscard]] std::optional<VersionPair> ReadSltg(const ByteSource& data, std::uint64_t length,
                                                  std::uint64_t start = 0,
                                                  std::uint64_t heap_copy = 0);

// Copies up to this length lie among the heap's small blocks, whose bytes
// after a block hold a NUL before they end; the heap maps a larger one on
// its own, which was not measured, so it keeps the plain rule.
inline constexpr std::uint64_t kSltgSmallHeapBlock = 0x7F000;

// True when the loader's walk of the block chain to the library block would
// never end: every entry it reads lies inside `data` and the chain links
// back on itself; or when a dispinterface's list of implemented types does.
// The loader has no guard against either and never returns (measured under
// Wine). True too where the chain reads an entry outside `data`: the loader
// reads on into whatever memory lies there, and faults, loads or hangs as
// the process's layout falls.
[[nodiscard]] bool SltgLoaderRunsAway(const ByteSource& data, std::uint64_t length,
                                      std::uint64_t start = 0);

}  // namespace tamblewick
