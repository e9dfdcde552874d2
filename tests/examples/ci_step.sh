#!/bin/sh
# examples/check_versions.sh as a CI job runs it: passes when every DLL has
# the version expected, fails naming each one that differs or is missing.
#   ci_step.sh check_versions.sh tamblewick-version VERSIONED_DIR WORK
set -u
check=$1 command=$2 dlls=$3 work=$4
rm -rf "$work" && mkdir -p "$work/bin" || exit 1
# The command on PATH, as installed; the tool beside it.
cp "$command" "$(dirname "$command")/Tamblewick" "$work/bin/" || exit 1
PATH=$work/bin:$PATH
export PATH
status=0
fail() { echo "FAIL $*"; status=1; }

first=$(sed -n 1p "$dlls/versions.txt")
version=${first#* }
v00=$dlls/${first%% *}
cp "$v00" "$work/same copy.dll" || exit 1
sh "$check" "$version" "$v00" "$work/same copy.dll" >"$work/out" 2>&1 ||
  fail "two DLLs of $version: $(cat "$work/out")"

# One of another version, one missing: status 1, a line naming each.
other=$dlls/$(sed -n 2p "$dlls/versions.txt" | cut -d' ' -f1)
if sh "$check" "$version" "$v00" "$other" "$work/gone.dll" >"$work/out" 2>&1; then
  fail "a differing and a missing DLL passed"
fi
grep -q "$other: version .*, not $version" "$work/out" || fail "no line for $other: $(cat "$work/out")"
grep -q "$work/gone.dll: not found" "$work/out" || fail "no line for the missing DLL: $(cat "$work/out")"
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "not one line per failing file: $(cat "$work/out")"
exit $status
