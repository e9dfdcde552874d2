// libFuzzer entry: every byte-format reader over the same input, whole and as
// a TYPELIB resource index. Any crash, hang, leak or sanitizer report is a bug,
// and so is a reader that answers where the Windows build's checks say none.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/byte_source.h"
#include "formats/type_library.h"
#include "formats/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tamblewick::ByteSource source =
      tamblewick::MemorySource(std::span<const std::uint8_t>(data, size));
  (void)tamblewick::ReadFileVersionFrom(source);
  const auto library = tamblewick::ReadTypeLibVersionFrom(source, 1);
  (void)tamblewick::ReadTypeLibVersionFrom(source, 2);
  // Where the Windows build skips the loader, or the version query, the
  // reader must give nothing too, or the two builds would differ.
  if (tamblewick::TypeLibLoaderRunsAway(source, 1) && library) __builtin_trap();
  tamblewick::VersionBuffer filled;
  filled.size = static_cast<std::uint32_t>(size);
  filled.copied = filled.size;
  filled.read = [data](std::uint32_t offset, std::size_t length) {
    return std::vector<std::uint8_t>(data + offset, data + offset + length);
  };
  if (tamblewick::RootQueryLeavesBuffer(filled) && tamblewick::QueryRootVersion(filled)) {
    __builtin_trap();
  }
  return 0;
}
