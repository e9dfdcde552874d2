#!/usr/bin/env bash
# Builds and tests everything, stopping at the first failure: the native
# build, the native build with AddressSanitizer and UBSan, a bounded fuzz run
# over the byte readers and the readers' coverage from the fixtures and
# seeds, then the Windows build under Wine, whose
# differential test compares with the native build; then the aarch64 build
# and its UBSan build, whose tests run under qemu-aarch64-static and compare
# with the native build too; last, two release builds in two folders must
# give the same bytes, and the Debian package installs, answers and removes
# cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
for preset in native native-asan fuzz win32; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
# Their tests are short emulated runs, as many at once as there are CPUs.
for preset in aarch64 aarch64-ubsan; do
  echo "=== $preset"
  CTEST_PARALLEL_LEVEL=$(nproc) cmake --workflow --preset "$preset"
done
echo "=== reproducible release"
tools/check_reproducible.sh
echo "=== the Debian package installed, called and removed"
tests/release/deb_install.sh build/reproducible/second-build-in-a-longer-folder/build/release/tamblewick_*_amd64.deb \
  build/native/tests/examples/versioned
