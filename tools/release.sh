#!/usr/bin/env bash
# Builds the release archives of the checked-out commit into
# build/release/, with SHA256SUMS beside them (sha256sum -c SHA256SUMS):
#   Tamblewick-<version>-win32.zip               Tamblewick.exe
#   Tamblewick-<version>-linux-x86_64.tar.gz     the static POSIX tool
#   Tamblewick-<version>-linux-aarch64.tar.gz    the same for 64-bit ARM
#   tamblewick_<version>_amd64.deb               the same, as a Debian package
#   tamblewick_<version>_arm64.deb               and for 64-bit ARM
# each with the user README, LICENSE, CHANGELOG.md, VERSION, the man page
# and the example callers for its platform. Their bytes depend on the
# commit alone: SOURCE_DATE_EPOCH is the commit's time unless already set,
# the executables hold no time stamp and no build folder.
#
# A tree with uncommitted changes is refused: its archives would carry the
# commit's name and version but other bytes. --dirty builds it anyway, with
# -dirty after the version in every name and in VERSION.
set -euo pipefail
cd "$(dirname "$0")/.."

suffix=""
case "${1:-}" in
  "") ;;
  --dirty) suffix=-dirty ;;
  *) echo "usage: tools/release.sh [--dirty]" >&2; exit 2 ;;
esac
if [ -z "$suffix" ] && [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
  echo "tools/release.sh: the tree has uncommitted changes (git status); commit them," >&2
  echo "or build anyway with --dirty, which puts -dirty in the archives' names" >&2
  exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# The archive tools and the compilers see one locale and time zone.
export LC_ALL=C TZ=UTC

out=build/release
mkdir -p "$out"
rm -f "$out"/Tamblewick-* "$out"/*/Tamblewick-*.zip "$out"/*/Tamblewick-*.tar.gz "$out/SHA256SUMS"
configure() {  # <folder> <cmake options...>
  local folder=$1
  shift
  cmake -S . -B "$folder" -G Ninja -DTAMBLEWICK_BUILD_TESTS=OFF \
    "-DTAMBLEWICK_VERSION_SUFFIX=$suffix" "$@" >/dev/null
}
configure "$out/win32" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel
# Static and stripped: the tool needs nothing beside it on any Linux.
configure "$out/native" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=-static -s"
configure "$out/aarch64" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux.cmake \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=-static -s"
for folder in "$out/win32" "$out/native" "$out/aarch64"; do
  cmake --build "$folder" -j4 --target release_archive >/dev/null
done
cp "$out"/win32/Tamblewick-*-win32.zip "$out"/native/Tamblewick-*.tar.gz "$out/"
cp "$out"/aarch64/Tamblewick-*.tar.gz "$out/"
# The Debian packages, from the two POSIX builds (tools/make_deb.sh).
rm -f "$out"/tamblewick_*.deb
tools/make_deb.sh --arch amd64 "$out/native" "$out" >/dev/null
tools/make_deb.sh --arch arm64 "$out/aarch64" "$out" >/dev/null
(
  cd "$out"
  sha256sum Tamblewick-*-win32.zip Tamblewick-*.tar.gz tamblewick_*.deb >SHA256SUMS
)
ls "$out"/Tamblewick-*-win32.zip "$out"/Tamblewick-*.tar.gz "$out"/tamblewick_*.deb "$out/SHA256SUMS"
