// libFuzzer target over PE modules: "MZ" and "PE\0\0" at e_lfanew. Other
// inputs are not kept, so the corpus and its coverage stay this format's.
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tamblewick::fuzz::Container;
  const std::span<const std::uint8_t> input(data, size);
  if (tamblewick::fuzz::ContainerOf(input) != Container::kPe) return -1;
  tamblewick::fuzz::CheckReaders(Container::kPe, input);
  return 0;
}
