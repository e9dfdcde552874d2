#!/usr/bin/env bash
# Line coverage of formats/ from the fuzz corpora: the fuzz build's coverage
# targets (fuzz_pe_coverage, ...) replay each target's inputs once (no
# fuzzing), and llvm-cov reports every formats/ source per target and for
# all three. Fails when a reader's source is missing from the report or
# none of its lines ran: a report that names no reader measured nothing.
#
#   tools/fuzz_coverage.sh [--no-build] [--fixtures] [BUILD_DIR [CORPUS_ROOT]]
#
# BUILD_DIR is the fuzz preset's tree (build/fuzz); CORPUS_ROOT holds one
# folder per target (fuzz_pe, fuzz_ne, fuzz_type_library), by default the
# corpus folder the CTest runs fill. The fixtures and seeds the build made
# are added to each; with --fixtures they are the only inputs.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/.." && pwd)

build_first=1
corpora=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build_first=0 ;;
    --fixtures) corpora=0 ;;
    *) break ;;
  esac
  shift
done
build=$(cd "${1:-$source_root/build/fuzz}" && pwd)
root=${2:-$build/tests/fuzz/corpus}
out=$build/coverage
targets=(fuzz_pe fuzz_ne fuzz_type_library)

profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
llvm_cov=$(command -v llvm-cov-14 || command -v llvm-cov)

if [ "$build_first" = 1 ]; then
  cmake --build "$build" --target "${targets[@]/%/_coverage}" fuzz_seeds >/dev/null
fi
mkdir -p "$out"

readers=("$source_root"/formats/*.cpp)
report() {
  "$llvm_cov" report "$@" "$source_root"/formats/*.cpp "$source_root"/formats/*.h |
    sed "s|$source_root/||"
}

objects=()
for t in "${targets[@]}"; do
  rm -f "$out/$t".*.profraw
  dirs=("$build/tests/fixtures/file_version" "$build/tests/fixtures/type_library"
        "$build/tests/fuzz/seeds")
  [ "$corpora" = 1 ] && dirs+=("$root/$t")
  binary=$build/tests/fuzz/${t}_coverage
  LLVM_PROFILE_FILE="$out/$t.%p.profraw" "$binary" -runs=0 "${dirs[@]}" >"$out/$t.log" 2>&1 ||
    { echo "$t: the replay failed, see $out/$t.log" >&2; exit 1; }
  "$profdata" merge -sparse "$out/$t".*.profraw -o "$out/$t.profdata"
  echo "=== $t ($(grep -o '[0-9]* files found' "$out/$t.log" | awk '{n += $1} END {print n}') inputs)"
  report "$binary" -instr-profile="$out/$t.profdata"
  objects+=(-object "$binary")
done

"$profdata" merge -sparse "$out"/fuzz_*.profdata -o "$out/all.profdata"
echo "=== all targets"
report "${objects[@]:1}" -instr-profile="$out/all.profdata"

# Every reader's source must be in the report with some line run.
"$llvm_cov" export -summary-only "${objects[@]:1}" -instr-profile="$out/all.profdata" \
  "$source_root"/formats/*.cpp >"$out/all.json"
python3 - "$out/all.json" "${readers[@]}" <<'EOF'
import json, sys
report, readers = sys.argv[1], sys.argv[2:]
lines = {f["filename"]: f["summary"]["lines"]["covered"]
         for d in json.load(open(report))["data"] for f in d["files"]}
bad = [r for r in readers if lines.get(r, 0) == 0]
for r in bad:
    print(f"{r}: {'no line run' if r in lines else 'missing from the report'}", file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
