// Nanoseconds per parse of each reader on fixtures held in memory: a
// regression in a reader shows here without the noise of process start-up.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/byte_source.h"
#include "formats/type_library.h"
#include "formats/version_info.h"

namespace tamblewick {
namespace {

// A file that cannot be opened gives an empty vector, not an error, so each caller tests for that
// before timing.
std::vector<std::uint8_t> Load(const std::string& name) {
  std::ifstream file(std::string(TAMBLEWICK_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Loading and one trial parse stay outside the timed loop. `bytes` must outlive `source`, which
// holds only a span over it.
void FileVersion(benchmark::State& state, const char* name) {
  const std::vector<std::uint8_t> bytes = Load(name);
  const ByteSource source = MemorySource(bytes);
  if (bytes.empty() || !ReadFileVersionFrom(source)) state.SkipWithError("fixture gives no version");
  for (auto _ : state) benchmark::DoNotOptimize(ReadFileVersionFrom(source));
}

// The trial parse takes the same arguments as the timed one, so a fixture without a version is
// reported as an error: after SkipWithError the loop body does not run, and a quick failure is
// never timed as a parse.
void TypeLibVersion(benchmark::State& state, const char* name) {
  const std::vector<std::uint8_t> bytes = Load(name);
  const ByteSource source = MemorySource(bytes);
  if (bytes.empty() || !ReadTypeLibVersionFrom(source, 1)) state.SkipWithError("fixture gives no version");
  for (auto _ : state) benchmark::DoNotOptimize(ReadTypeLibVersionFrom(source, 1));
}

// The second argument only names the case, here FileVersion/pe32; the third reaches `name`, a path
// below TAMBLEWICK_FIXTURES.
BENCHMARK_CAPTURE(FileVersion, pe32, "file_version/v1_0_0_0.dll");
BENCHMARK_CAPTURE(FileVersion, pe32_plus_languages, "file_version/languages_x64.dll");
BENCHMARK_CAPTURE(FileVersion, ne, "file_version/crafted/ne.exe");
BENCHMARK_CAPTURE(TypeLibVersion, msft, "type_library/v3_12.tlb");
BENCHMARK_CAPTURE(TypeLibVersion, msft_in_pe32, "type_library/typelib_dll.dll");
BENCHMARK_CAPTURE(TypeLibVersion, msft_in_pe32_plus, "type_library/typelib_dll64.dll");
BENCHMARK_CAPTURE(TypeLibVersion, sltg, "type_library/sltg_with_strings.tlb");
BENCHMARK_CAPTURE(TypeLibVersion, sltg_in_pe32, "type_library/pe_sltg.dll");
BENCHMARK_CAPTURE(TypeLibVersion, msft_in_ne, "type_library/ne_typelib.exe");

}  // namespace
}  // namespace tamblewick

// Supplies main and the library's flags: --benchmark_filter=TypeLibVersion runs just the six type
// library cases.
BENCHMARK_MAIN();
