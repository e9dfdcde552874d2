#!/usr/bin/env bash
# Builds and tests everything, stopping at the first failure: the native
# build, the native build with AddressSanitizer and UBSan, a bounded fuzz run
# over the byte readers and the readers' coverage from the fixtures and
# seeds, then the Windows build under Wine, whose
# differential test compares with the native build; last, two release
# builds in two folders must give the same bytes, and the Debian package
# installs, answers and removes cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
for preset in native native-asan fuzz win32; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
echo "=== reproducible release"
tools/check_reproducible.sh
echo "=== the Debian package installed, called and removed"
tests/release/deb_install.sh build/reproducible/second-build-in-a-longer-folder/build/release/tamblewick_*_amd64.deb \
  build/native/tests/examples/versioned
