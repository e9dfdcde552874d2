#!/usr/bin/env bash
# The benchmark in one command: installs the peers and measuring tools,
# builds the POSIX tool, the Windows build, the minimal C reader and the
# synthetic targets, then runs everything side by side. The output, ending
# with the table, goes to build/bench/bench.txt and the plot to
# build/bench/bench.png: never over a tracked file (bench/bench.png is the
# documented plot). Options go to bench/bench.py; --quick measures two sizes
# and skips Wine's files.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=(4K 64K 1M 16M 128M 512M)
extra=()
for arg in "$@"; do
  if [ "$arg" = --quick ]; then
    sizes=(4K 1M)
    extra+=(--no-corpus --rounds 4 --slow-rounds 1)
  else
    extra+=("$arg")
  fi
done

tools/setup.sh --bench
for preset in native win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j4 >/dev/null
done

work=build/bench
mkdir -p "$work/bin"
cc -O2 -static -o "$work/min_reader" bench/min_reader.c
# Both programs are copied the same way, as an install would: how the page
# cache holds a binary (as the linker wrote it, or copied) changes its
# resident size by up to a fifth.
cp build/native/Tamblewick "$work/min_reader" "$work/bin/"
i686-w64-mingw32-widl -t -o "$work/v3_12.tlb" tests/fixtures/type_library/v3_12.idl
python3 bench/make_targets.py "$work/targets" "$work/v3_12.tlb" "${sizes[@]}" >/dev/null
bytes=$(python3 -c 'import sys
s = {"K": 1 << 10, "M": 1 << 20}
print(",".join(str(int(a[:-1]) * s[a[-1]]) for a in sys.argv[1:]))' "${sizes[@]}")

build/win32/wine-prefix.sh start
trap 'build/win32/wine-prefix.sh stop' EXIT
python3 bench/bench.py --bin "$work/bin" --win32 build/win32 \
  --targets "$work/targets" --sizes "$bytes" --plot "$work/bench.png" \
  --json "$work/results.json" "${extra[@]}" | tee "$work/bench.txt"
echo "output and table: $work/bench.txt, plot: $work/bench.png"
