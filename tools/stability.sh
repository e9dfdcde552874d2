#!/usr/bin/env bash
# Runs the tests whose work depends on timing, load or core count again and
# again in three settings: idle with every core, every core kept busy by an
# unrelated load (stress-ng), and pinned to two CPUs. Every run must pass.
# The builds must exist (tools/test.sh, or the presets' workflows).
#
#   tools/stability.sh [REPEATS [SETTING...]]   (defaults: 10; idle loaded two)
#
# CPUS=<list> keeps the idle and loaded settings (the tests and the load) on
# those CPUs, for a run beside other work; "two" is always CPUs 0 and 1.
#
# Writes each setting's ctest output to build/stability/<preset>-<setting>.log
# and prints a line per preset and setting: passed or failed, and the time.
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-10}
shift || true
settings=("$@")
[ "${#settings[@]}" -gt 0 ] || settings=(idle loaded two)

# The tests that start many runs at once, kill runs, hold files, fill a
# disk or time their work; the rest are plain tables.
native_tests='^(e2e_contention|e2e_crowded_folder|e2e_flipped_folder|e2e_target_held|examples_shell_function_and_parallel_make|version_command|readers_bench)$'
win32_tests='^(e2e_contention|e2e_crowded_folder|e2e_sweep_past_junk|e2e_flipped_folder|e2e_held_result_file|e2e_target_held|e2e_loader_faults|version_command_cmd_under_wine|diff_mutants_against_platform)$'

mkdir -p build/stability
status=0
for setting in "${settings[@]}"; do
  load_pid=""
  pin=()
  [ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
  case "$setting" in
    idle) ;;
    loaded)
      command -v stress-ng >/dev/null || { echo "stress-ng is not installed (tools/setup.sh --bench)"; exit 1; }
      "${pin[@]}" stress-ng --cpu "$("${pin[@]}" nproc)" --timeout 0 >/dev/null 2>&1 &
      load_pid=$!
      ;;
    two) pin=(taskset -c 0,1) ;;
    *) echo "unknown setting $setting"; exit 2 ;;
  esac
  for preset in native win32; do
    [ -d "build/$preset" ] || { echo "build/$preset is missing"; status=1; continue; }
    tests=$native_tests
    [ "$preset" = win32 ] && tests=$win32_tests
    log=build/stability/$preset-$setting.log
    began=$(date +%s)
    if "${pin[@]}" ctest --test-dir "build/$preset" -R "$tests" --repeat "until-fail:$repeats" -j 4 \
        --output-on-failure >"$log" 2>&1; then
      verdict=passed
    else
      verdict=FAILED
      status=1
    fi
    echo "$preset $setting: $verdict, $repeats repeats in $(( $(date +%s) - began )) s ($log)"
  done
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
done
exit "$status"
