// libFuzzer target over 16-bit NE modules and every other "MZ" file (e_lfanew
// pointing nowhere, a DOS header cut short).
// Every input runs through the readers; only these stay in the corpus.
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tamblewick::fuzz::RunInput(tamblewick::fuzz::Container::kNe, {data, size});
}
