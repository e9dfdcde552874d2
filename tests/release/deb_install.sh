#!/bin/sh
# The Debian package on this machine: dpkg -i, calls by root and by nobody,
# dpkg -r, and nothing of it left. Run as root on a machine without the
# package; the package is removed again whatever fails.
#   deb_install.sh tamblewick_<version>_<arch>.deb VERSIONED_DLLS_DIR
set -u
deb=$1
dlls=$2
status=0
fail() { echo "FAIL $*"; status=1; }

if [ "$(id -u)" != 0 ]; then
  echo "FAIL run as root, as CI does: dpkg -i installs the package"
  exit 1
fi
if dpkg-query -W -f='${db:Status-Status}' tamblewick 2>/dev/null | grep -qx installed; then
  echo "FAIL tamblewick is installed already: this test installs and removes it"
  exit 1
fi
paths="/usr/bin/tamblewick-version /usr/lib/tamblewick /usr/share/doc/tamblewick
/usr/share/man/man1/tamblewick-version.1.gz /usr/share/man/man1/Tamblewick.1.gz"
for path in $paths; do
  [ ! -e "$path" ] || { echo "FAIL $path is there before the install"; exit 1; }
done

work=$(mktemp -d)
chmod 0755 "$work"
installed=0
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  [ "$installed" = 0 ] || dpkg -r tamblewick >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' HUP INT TERM

# A private TMPDIR for the calls, shared by the two users as /tmp is.
mkdir "$work/tmp" && chmod 1777 "$work/tmp"
first=$(sed -n 1p "$dlls/versions.txt")
cp "$dlls/${first%% *}" "$work/lib one.dll" && chmod 0644 "$work/lib one.dll"
want=${first#* }

installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; exit 1; }
for path in $paths /usr/lib/tamblewick/Tamblewick /usr/share/doc/tamblewick/copyright \
            /usr/share/doc/tamblewick/examples/Makefile; do
  [ -e "$path" ] || fail "not installed: $path"
done
[ "$(command -v tamblewick-version)" = /usr/bin/tamblewick-version ] || fail "not on PATH"
[ -z "$(command -v Tamblewick)" ] || fail "the tool itself is on PATH"

for user in root nobody; do
  if [ "$user" = root ]; then
    as=""
  else
    as="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
  fi
  # shellcheck disable=SC2086  # $as is a command prefix or nothing
  got=$(cd / && TMPDIR=$work/tmp $as tamblewick-version D "$work/lib one.dll" 2>&1)
  [ "$got" = "$want" ] || fail "$user: tamblewick-version said '$got', want $want"
  # shellcheck disable=SC2086
  (cd / && TMPDIR=$work/tmp $as tamblewick-version D "$work/missing.dll" >/dev/null 2>&1)
  [ "$?" = 2 ] || fail "$user: a missing file is not status 2"
done
[ -z "$(ls -A "$work/tmp")" ] || fail "the calls left $(ls -A "$work/tmp")"
[ ! -e /usr/lib/tamblewick/Tamblewick.kdh ] || fail "a result file beside the installed tool"

dpkg -r tamblewick >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=0
state=$(dpkg-query -W -f='${db:Status-Status}' tamblewick 2>/dev/null)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "after dpkg -r the package is '$state'"
for path in $paths; do
  [ ! -e "$path" ] || fail "left after dpkg -r: $path"
done
[ "$status" = 0 ] && echo "installed, answered root and nobody, removed: nothing left"
exit $status
