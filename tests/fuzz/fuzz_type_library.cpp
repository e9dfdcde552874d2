// libFuzzer target over files read as a type library itself (not "MZ"). Other
// inputs are not kept, so the corpus and its coverage stay this format's.
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tamblewick::fuzz::Container;
  const std::span<const std::uint8_t> input(data, size);
  if (tamblewick::fuzz::ContainerOf(input) != Container::kRaw) return -1;
  tamblewick::fuzz::CheckReaders(Container::kRaw, input);
  return 0;
}
