#!/usr/bin/env bash
# Builds the POSIX tool, runs it on a sample DLL that the build makes (file
# version 1.2.3.4) and shows the result file it writes beside itself.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target Tamblewick e2e_samples >/dev/null

target=build/native/tests/e2e/samples/demo_version.dll
echo "\$ build/native/Tamblewick D $target"
build/native/Tamblewick D "$target"
echo "build/native/Tamblewick.kdh (lines end in CR LF):"
tr -d '\r' <build/native/Tamblewick.kdh
