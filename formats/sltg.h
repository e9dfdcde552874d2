// SLTG type libraries as the platform's automation loader reads them: the
// block chain to the library block, the type info records and the name
// table, and the walks on which the loader never returns.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/version_pair.h"

namespace tamblewick {

// The version in the library block, found through the block chain. `data`
// is the whole library. Nothing for a chain that loops or leaves the data.
[[nodiscard]] std::optional<VersionPair> SltgVersion(ByteView data);

// True when the loader's walk of the block chain to the library block would
// never end: every entry it reads lies inside `data` and the chain links
// back on itself; or when a dispinterface's list of implemented types does.
// The loader has no guard against either and never returns (measured under
// Wine).
[[nodiscard]] bool SltgChainLoops(ByteView data);

// The version of an SLTG library of `length` bytes at the start of `data`,
// read with everything the loader can touch there (SltgVersion).
[[nodiscard]] std::optional<VersionPair> ReadSltg(const ByteSource& data, std::uint64_t length);

// True when the loader would never come back from that library
// (SltgChainLoops).
[[nodiscard]] bool SltgLoaderRunsAway(const ByteSource& data, std::uint64_t length);

}  // namespace tamblewick
