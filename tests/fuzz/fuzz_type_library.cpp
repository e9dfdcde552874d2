// libFuzzer target over files read as a type library itself (not "MZ"), packed ones
// included.
// Every input runs through the readers; only these stay in the corpus.
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tamblewick::fuzz::RunInput(tamblewick::fuzz::Container::kRaw, {data, size});
}
