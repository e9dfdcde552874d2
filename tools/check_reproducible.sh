#!/usr/bin/env bash
# Two clean release builds of the checked-out commit, in two folders of
# different names and lengths, one after the other: the executables and the
# archives must be byte-identical. Prints their SHA-256 sums.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=$(git rev-parse HEAD)
work=$PWD/build/reproducible
rm -rf "$work"
mkdir -p "$work"
folders=("$work/a" "$work/second-build-in-a-longer-folder")
masks=(022 077)  # and with other file modes in the tree
for i in 0 1; do
  folder=${folders[$i]}
  (
    umask "${masks[$i]}"
    git clone -q --shared --no-checkout . "$folder"
    git -C "$folder" checkout -q --detach "$commit"
    "$folder/tools/release.sh" >/dev/null
  )
  sleep 1  # the second build starts at another second
done

products=(win32/Tamblewick.exe native/Tamblewick
          "win32/Tamblewick-*-win32.zip" "native/Tamblewick-*-linux-*.tar.gz")
status=0
for product in "${products[@]}"; do
  # shellcheck disable=SC2206  # the archive names are patterns
  first=(${folders[0]}/build/release/$product)
  second=(${folders[1]}/build/release/$product)
  if [ ! -f "${first[0]}" ] || [ ! -f "${second[0]}" ]; then
    echo "FAIL $product: not built"
    status=1
  elif cmp -s "${first[0]}" "${second[0]}"; then
    echo "same $(sha256sum "${first[0]}" | cut -d' ' -f1) ${first[0]##*/}"
  else
    echo "FAIL ${first[0]##*/} differs between the two builds"
    cmp "${first[0]}" "${second[0]}" | head -1 || true
    status=1
  fi
done

# What the archives hold, and that the POSIX tool is static (no loader).
python3 - "${folders[0]}/build/release" <<'PY' || status=1
import glob, sys, tarfile, zipfile
release = sys.argv[1]
want = {"zip": ["LICENSE", "README.md", "Tamblewick.exe"],
        "tar.gz": ["LICENSE", "README.md", "Tamblewick", "Tamblewick.1"]}
for kind, pattern in (("zip", "/win32/*.zip"), ("tar.gz", "/native/*.tar.gz")):
    path = glob.glob(release + pattern)[0]
    top = path.rsplit("/", 1)[1][:-len(kind) - 1]
    names = (zipfile.ZipFile(path).namelist() if kind == "zip"
             else [m.name + ("/" if m.isdir() else "") for m in tarfile.open(path)])
    expected = [top + "/"] + [top + "/" + name for name in want[kind]]
    if names != expected:
        sys.exit("FAIL %s holds %s, want %s" % (path, names, expected))
print("archives hold what they should")
PY
if readelf -l "${folders[0]}/build/release/native/Tamblewick" | grep -q INTERP; then
  echo "FAIL the POSIX tool asks for a dynamic loader: not static"
  status=1
fi
exit $status
