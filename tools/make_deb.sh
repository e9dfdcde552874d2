#!/usr/bin/env bash
# Builds tamblewick_<version>_<arch>.deb from a configured and built POSIX
# release folder (tools/release.sh makes one), into OUT:
#   tools/make_deb.sh [--arch ARCH] BUILD_FOLDER OUT
# ARCH is the Debian architecture the folder's tool was built for (amd64
# unless given). The package installs /usr/bin/tamblewick-version, the tool
# in /usr/lib/tamblewick, the two man pages, and the documents and POSIX
# example callers in /usr/share/doc/tamblewick. Its bytes depend on the
# build folder's files and SOURCE_DATE_EPOCH alone: every time is that
# epoch, every mode is set here, owners are root (--root-owner-group).
set -euo pipefail

arch=amd64
if [ "${1:-}" = --arch ]; then
  arch=$2
  shift 2
fi
if [ "$#" -ne 2 ]; then
  echo "usage: tools/make_deb.sh [--arch ARCH] BUILD_FOLDER OUT" >&2
  exit 2
fi
build=$1
out=$2
: "${SOURCE_DATE_EPOCH:?must be set (the commit time)}"
source=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^Tamblewick \(.*\)$/\1/p' "$build/VERSION")
# A native package's version has no "-": 1.0.0-dirty becomes 1.0.0+dirty.
version=${version//-/+}
package=tamblewick_${version}_${arch}.deb

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
doc=$root/usr/share/doc/tamblewick
# The compiler's notes are of no use on a user's machine.
# The strip of the tool's own processor (STRIP, else by ARCH).
strip_tool=${STRIP:-strip}
[ -n "${STRIP:-}" ] || [ "$arch" != arm64 ] || strip_tool=aarch64-linux-gnu-strip
"$strip_tool" --remove-section=.comment "$root/usr/lib/tamblewick/Tamblewick"
# Debian's places: compressed man pages and changelog, the copyright file.
gzip -9n "$root"/usr/share/man/man1/*.1
rm "$doc/CHANGELOG.md" "$doc/LICENSE"
# The user's README, as in the archives: the examples this package holds.
# shellcheck disable=SC2046  # the example names hold no blanks
python3 "$source/tools/archive_readme.py" "$source/README.md" "$doc/README.md" \
  $(ls "$doc/examples")
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: Tamblewick"
  echo
  echo "Files: *"
  sed -n 's/^Copyright /Copyright: /p' "$source/LICENSE"
  echo "License: Expat"
  sed -e '/^MIT License$/d' -e '/^Copyright /d' "$source/LICENSE" | sed -e '/./,$!d' |
    sed -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"
# A native package's changelog, in Debian's format; what changed is in
# the project's own, CHANGELOG.md.gz.
{
  echo "tamblewick ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version. What changed is in CHANGELOG.md.gz beside this file."
  echo
  echo " -- The Tamblewick developers <tamblewick@users.noreply.github.com>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
gzip -9n -c "$source/CHANGELOG.md" >"$doc/CHANGELOG.md.gz"

# Lintian's overrides, each with its reason.
mkdir -p "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/tamblewick" <<'EOF'
# Static on purpose: started without the dynamic loader, a run of the tool
# costs a fraction of what resolving the C++ runtime's symbols took, and
# every call of tamblewick-version runs it once per file.
tamblewick: statically-linked-binary [usr/lib/tamblewick/Tamblewick]
# The tool is off PATH, but its man page is the contract tamblewick-version
# builds on, for callers that run the tool themselves.
tamblewick: spare-manual-page [usr/share/man/man1/Tamblewick.1.gz]
EOF

mkdir -p "$root/DEBIAN"
installed_size=$(du -k -s --apparent-size --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: tamblewick
Version: $version
Architecture: $arch
Maintainer: The Tamblewick developers <tamblewick@users.noreply.github.com>
Installed-Size: $installed_size
Section: devel
Priority: optional
Description: print the version of Windows files (EXE, DLL, type libraries)
 tamblewick-version D|T FILE... prints a module's file version (1.2.3.4) or
 a type library's version (3.12), read from the file's bytes, for build and
 release scripts. Each call runs a private copy of the tool, so parallel
 callers and several users need no lock.
EOF
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"

# Modes and times as the package states them, whatever the umask and clock.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/tamblewick-version" "$root/usr/lib/tamblewick/Tamblewick"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$package" >/dev/null
echo "$out/$package"
