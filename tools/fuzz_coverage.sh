#!/usr/bin/env bash
# Line coverage of formats/ from the fuzz corpora: builds the fuzz targets
# with clang's source-based coverage in build/fuzz-coverage, runs each once
# over its corpus (no fuzzing), and reports per target and for all three.
#
#   tools/fuzz_coverage.sh [CORPUS_ROOT]
#
# CORPUS_ROOT holds one folder per target (fuzz_pe, fuzz_ne,
# fuzz_type_library); the default is the fuzz preset's own corpus folder.
# The fixtures the fuzz build made are added to each.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${1:-build/fuzz/tests/fuzz/corpus}
fixtures=build/fuzz/tests/fixtures
out=build/fuzz-coverage
targets=(fuzz_pe fuzz_ne fuzz_type_library)

profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
llvm_cov=$(command -v llvm-cov-14 || command -v llvm-cov)

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMBLEWICK_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
cmake --build "$out" -j4 --target "${targets[@]}" >/dev/null

objects=()
for t in "${targets[@]}"; do
  rm -f "$out/$t".*.profraw
  dirs=("$root/$t")
  [ -d "$fixtures" ] && dirs+=("$fixtures/file_version" "$fixtures/type_library")
  LLVM_PROFILE_FILE="$out/$t.%p.profraw" "$out/tests/fuzz/$t" -runs=0 "${dirs[@]}" \
    >"$out/$t.log" 2>&1
  "$profdata" merge -sparse "$out/$t".*.profraw -o "$out/$t.profdata"
  echo "=== $t"
  "$llvm_cov" report "$out/tests/fuzz/$t" -instr-profile="$out/$t.profdata" formats/*.cpp formats/*.h |
    sed 's|^.*/formats/|formats/|'
  objects+=(-object "$out/tests/fuzz/$t")
done

"$profdata" merge -sparse "$out"/fuzz_*.profdata -o "$out/all.profdata"
echo "=== all targets"
"$llvm_cov" report "${objects[@]:1}" -instr-profile="$out/all.profdata" formats/*.cpp formats/*.h |
  sed 's|^.*/formats/|formats/|'
