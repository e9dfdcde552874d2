#!/usr/bin/env bash
# A long fuzz run: the fuzz-long preset's targets (the CI fuzz build without
# compare tracing, which costs the byte-copy loops most of their time; the
# dictionary stands in for it), all three at once, each in JOBS processes
# (libFuzzer's -fork) for SECONDS, then every final corpus replayed with
# leak detection. The corpora stay in build/fuzz-long/tests/fuzz/corpus and
# grow from run to run; `tools/fuzz_coverage.sh build/fuzz-long` reports
# their coverage. Crashes land in build/fuzz-long/artifacts.
#
#   tools/fuzz_long.sh [SECONDS [JOBS]]    (defaults: 3600 s, 2 jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
jobs=${2:-2}
build=build/fuzz-long
targets=(fuzz_pe fuzz_ne fuzz_type_library)

cmake --preset fuzz-long >/dev/null
cmake --build --preset fuzz-long >/dev/null
mkdir -p "$build/artifacts"

pids=()
for t in "${targets[@]}"; do
  corpus=$build/tests/fuzz/corpus/$t
  mkdir -p "$corpus"
  ASAN_OPTIONS=detect_leaks=1 "$build/tests/fuzz/$t" -fork="$jobs" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -dict=tests/fuzz/formats.dict \
    -artifact_prefix="$build/artifacts/$t-" "$corpus" "$build/tests/fuzz/seeds" \
    "$build/tests/fixtures/file_version" "$build/tests/fixtures/type_library" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: $(grep '^#' "$build/${targets[$i]}.log" | tail -1 | cut -d' ' -f1-7)," \
      "$(find "$build/tests/fuzz/corpus/${targets[$i]}" -type f | wc -l) inputs"
  else
    echo "${targets[$i]}: failed, see $build/${targets[$i]}.log" >&2
    failed=1
  fi
done
for t in "${targets[@]}"; do
  ASAN_OPTIONS=detect_leaks=1 "$build/tests/fuzz/$t" -runs=0 "$build/tests/fuzz/corpus/$t" \
    >"$build/$t.replay.log" 2>&1 || { echo "$t: the replay failed, see $build/$t.replay.log" >&2; failed=1; }
done
exit "$failed"
