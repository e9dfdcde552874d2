// libFuzzer target over PE modules: "MZ" and "PE" at e_lfanew.
// Every input runs through the readers; only these stay in the corpus.
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tamblewick::fuzz::RunInput(tamblewick::fuzz::Container::kPe, {data, size});
}
