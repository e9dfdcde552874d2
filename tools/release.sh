#!/usr/bin/env bash
# Builds the two release archives of the checked-out commit into
# build/release/: Tamblewick-<version>-win32.zip (Tamblewick.exe, README,
# LICENSE) and Tamblewick-<version>-linux-x86_64.tar.gz (the static POSIX
# tool, README, LICENSE, the man page). Their bytes depend on the commit
# alone: SOURCE_DATE_EPOCH is the commit's time unless already set, the
# executables hold no time stamp and no build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# The archive tools and the compilers see one locale and time zone.
export LC_ALL=C TZ=UTC

out=build/release
mkdir -p "$out"
configure() {  # <folder> <cmake options...>
  local folder=$1
  shift
  cmake -S . -B "$folder" -G Ninja -DTAMBLEWICK_BUILD_TESTS=OFF "$@" >/dev/null
}
configure "$out/win32" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel
# Static and stripped: the tool needs nothing beside it on any Linux.
configure "$out/native" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=-static -s"
for folder in "$out/win32" "$out/native"; do
  cmake --build "$folder" -j4 --target release_archive >/dev/null
done
ls "$out"/win32/Tamblewick-*-win32.zip "$out"/native/Tamblewick-*.tar.gz
