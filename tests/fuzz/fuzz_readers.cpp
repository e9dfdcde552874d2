// libFuzzer entry: every byte-format reader over the same input, whole and as
// a TYPELIB resource index. Any crash, hang, leak or sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/byte_source.h"
#include "formats/type_library.h"
#include "formats/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tamblewick::ByteSource source =
      tamblewick::MemorySource(std::span<const std::uint8_t>(data, size));
  (void)tamblewick::ReadFileVersionFrom(source);
  (void)tamblewick::ReadTypeLibVersionFrom(source, 1);
  (void)tamblewick::ReadTypeLibVersionFrom(source, 2);
  return 0;
}
