// The version block and the whole "file bytes -> file version" rule, as
// GetFileVersionInfoSizeA / GetFileVersionInfoA / VerQueryValueA("\") give it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "formats/byte_source.h"
#include "formats/version_pair.h"

namespace tamblewick {

// The block as the probe's buffer holds it after GetFileVersionInfoA.
struct VersionBuffer {
  // The size GetFileVersionInfoSizeA reports, which is the buffer's size.
  std::uint32_t size = 0;
  // How many bytes of the resource were copied to the start of the buffer;
  // the rest of the buffer is zero.
  std::uint32_t copied = 0;
  // PE resources get "FE2X" written at offset wLength when it fits.
  bool pe_tail = false;
  // Reads copied bytes [offset, offset + length) (offset + length <= copied);
  // fewer bytes back means the rest is zero.
  std::function<std::vector<std::uint8_t>(std::uint32_t offset, std::size_t length)> read;
};

// The buffer as GetFileVersionInfoA left it in `block`: every byte copied,
// the tail already written. `block` must outlive the result.
[[nodiscard]] VersionBuffer FilledVersionBuffer(std::span<const std::uint8_t> block);

// GetFileVersionInfoSizeA's size for a resource of `size` bytes (PE: 2*size+4,
// NE: (size-52)*4, both in 32-bit arithmetic).
[[nodiscard]] std::uint32_t PeVersionBufferSize(std::uint32_t size);
[[nodiscard]] std::uint32_t NeVersionBufferSize(std::uint32_t size);

// WideCharToMultiByte(CP_ACP, 0, ...) of one UTF-16 unit with the ANSI code
// page 1252 (en-US), best-fit mappings and the default '?' included.
[[nodiscard]] std::uint8_t AnsiFromUtf16(std::uint16_t unit);

// VerQueryValueA(block, "\") and the two words the probe reads from the
// fixed file information. Nothing where the platform would read or write
// outside the buffer, or where its answer is not known exactly.
[[nodiscard]] std::optional<VersionPair> QueryRootVersion(const VersionBuffer& buffer);

// True when VerQueryValueA(block, "\\") on the filled buffer would read or
// write outside it on its way to the value: its scan of the key runs off the
// end, or a text value's conversion into the spare half reads its source or
// writes its copy past the end (under Wine the write corrupts the heap and
// the numbers read afterwards depend on what lay beyond). The Windows build
// checks this on the block GetFileVersionInfoA filled, before the query; the
// value's own 16 bytes it checks on the pointer the query returns.
[[nodiscard]] bool RootQueryLeavesBuffer(const VersionBuffer& buffer);

// The same over a resource held in memory (`resource` is what the file
// holds at the data's position, possibly shorter than its declared size).
[[nodiscard]] std::optional<VersionPair> QueryRootVersion(std::span<const std::uint8_t> resource,
                                                          std::uint32_t declared_size, bool pe);

// The whole probe over a file's bytes: PE through the image mapping (or the
// direct parse when the mapper refuses the file), 16-bit NE, nothing else.
[[nodiscard]] std::optional<VersionPair> ReadFileVersionFrom(const ByteSource& file);

}  // namespace tamblewick
