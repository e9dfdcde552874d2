#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when all
# packages are present it only checks and returns. With --bench, also what
# bench/run.sh needs: the peers it compares with and the measuring tools.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev python3 googletest libgtest-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools wine wine32:i386 wine64 libwine:i386 libwine:amd64
  g++-aarch64-linux-gnu qemu-user-static
  make util-linux mandoc strace
  dash shellcheck lintian
  libbenchmark-dev
  llvm-14
  valgrind
)
if [ "${1:-}" = --bench ]; then
  packages+=(hyperfine time gnuplot-nox python3-pefile libimage-exiftool-perl pev
    stress-ng)
fi

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "$need_i386" = 0 ] && [ "${#missing[@]}" = 0 ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
if [ "$need_i386" = 1 ]; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
