// Type libraries as the platform's automation loader reads them: the path's
// resource index, the container (PE resource, NE resource or the file
// itself), and the version in an MSFT library (msft.h) or an SLTG one
// (sltg.h).
//
// The rules follow Wine's LoadTypeLib + GetLibAttr, measured under Wine 8 with
// the fixtures in tests/fixtures/type_library. Where Wine crashes or hangs on
// a file (a truncated MSFT library, a looped SLTG block chain or custom data
// chain, a library that takes more than its heap holds) these readers give
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/msft.h"
#include "formats/sltg.h"
#include "formats/version_pair.h"

namespace tamblewick {

// --- the path --------------------------------------------------------------

// The file to load and the resource index to look for in it.
struct TypeLibTarget {
  std::string path;
  // The index as a resource id: the low 16 bits of the parsed number, as
  // MAKEINTRESOURCE keeps them.
  std::uint16_t index = 1;
  friend bool operator==(const TypeLibTarget&, const TypeLibTarget&) = default;
};

// A last component (after the last `separator`) that is a whole decimal
// number in wcstol's sense (leading blanks and one sign allowed, every
// character consumed; overflow clamps to the 32-bit range) is the resource
// index and is cut off with its separator. Otherwise the path is kept whole
// with index 1. So a library file literally named "7" cannot be loaded.
[[nodiscard]] TypeLibTarget SplitTypeLibIndex(std::string_view path, char separator);

// --- the whole load ----------------------------------------------------------

// The version of a library of `length` bytes `start` bytes into `data`
// (MSFT or SLTG at the library's offset 0); `data` holds everything the
// loader can read there without faulting, which may run past the library
// and, in a module, start before it. `heap_copy` is the length of the heap
// block the loader copied the library into, 0 where it maps it (ReadSltg).
[[nodiscard]] std::optional<VersionPair> ReadTypeLibData(const ByteSource& data,
                                                         std::uint64_t length,
                                                         std::uint64_t start = 0,
                                                         std::uint64_t heap_copy = 0);

// LoadTypeLib's container choice on a file's bytes: a PE file must carry a
// "TYPELIB" resource with id `index` (data-file mapping), an NE file a
// "TYPELIB" resource (type name in any case) with id `index`; any other file
// is read as the library itself. A PE file or a raw library is mapped
// whole, so neither loads past kMaxTypeLibraryFile; an NE resource is
// copied, so only its own length counts (kMaxLoaderHeapBlock).
[[nodiscard]] std::optional<VersionPair> ReadTypeLibVersionFrom(const ByteSource& file,
                                                                std::uint16_t index);

// True when the loader, given the library it takes from `file` (the same
// container choice), would never come back with an answer: an SLTG library
// whose block chain loops (SltgChainLoops), which it walks for ever, or an
// MSFT library on which it takes memory until the process dies (measured
// under Wine): a looped custom data chain (the library's, a type info's or
// a member's), a table it reads declared longer than its loop can go
// before the heap runs out (from 0x224EFFE7 bytes for the type
// descriptions to 0x7FFFFFDC for the names; a name table of 16 MiB loads),
// or more than its heap holds of custom data entries, type infos,
// functions, parameters and variables, counted again for every record that
// names them (about 51 million entries, or 23 million functions); or one
// whose load or release leaves the heap broken (a string terminator
// written outside its buffer, a type info other than a coclass with more
// than one implemented type). The Windows build checks this
// before it calls the loader.
[[nodiscard]] bool TypeLibLoaderRunsAway(const ByteSource& file, std::uint16_t index);

}  // namespace tamblewick
