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

products=(win32/Tamblewick.exe native/Tamblewick aarch64/Tamblewick
          "Tamblewick-*-win32.zip" "Tamblewick-*-linux-x86_64.tar.gz"
          "Tamblewick-*-linux-aarch64.tar.gz" "tamblewick_*_amd64.deb" "tamblewick_*_arm64.deb"
          SHA256SUMS)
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

# What the archives hold: the user's files, text with CR LF in the zip, a
# README without links that lead out of the archive; the sums check.
python3 - "${folders[0]}/build/release" <<'PY' || status=1
import glob, re, sys, tarfile, zipfile
release = sys.argv[1]
common = ["CHANGELOG.md", "LICENSE", "README.md"]
want = {"zip": common + ["Tamblewick.1", "Tamblewick.exe", "VERSION", "examples/",
                         "examples/tamblewick.cmake", "examples/tamblewick.ps1",
                         "tamblewick-version.1", "tamblewick-version.cmd"],
        "tar.gz": common + ["Tamblewick", "Tamblewick.1", "VERSION", "examples/",
                            "examples/Makefile", "examples/check_versions.sh",
                            "examples/tamblewick.cmake", "examples/tamblewick.sh",
                            "tamblewick-version", "tamblewick-version.1"]}
archives = [("zip", path) for path in glob.glob(release + "/*.zip")]
archives += [("tar.gz", path) for path in sorted(glob.glob(release + "/*.tar.gz"))]
if len(archives) != 3:
    sys.exit("FAIL %s holds %s, want a zip and two tar.gz" % (release, archives))
for kind, path in archives:
    top = path.rsplit("/", 1)[1][:-len(kind) - 1]
    if kind == "zip":
        archive = zipfile.ZipFile(path)
        names = archive.namelist()
        read = lambda name: archive.read(top + "/" + name)
    else:
        archive = tarfile.open(path)
        names = [m.name + ("/" if m.isdir() else "") for m in archive]
        read = lambda name: archive.extractfile(top + "/" + name).read()
    expected = [top + "/"] + [top + "/" + name for name in want[kind]]
    if names != expected:
        sys.exit("FAIL %s holds %s, want %s" % (path, names, expected))
    readme = read("README.md")
    if kind == "zip" and readme.count(b"\n") != readme.count(b"\r\n"):
        sys.exit("FAIL the zip's README.md has line ends other than CR LF")
    # The user's README: no section for the repository, and an examples
    # table of what this archive holds.
    if b"from the repository" in readme:
        sys.exit("FAIL %s: README.md keeps the repository's sections" % path)
    for example in re.findall(rb"^\| `(examples/[^`]+)` \|", readme, re.M):
        if example.decode() not in want[kind]:
            sys.exit("FAIL %s: README.md lists %s, which is not in it" % (path, example))
    for link in re.findall(rb"\]\(([^)]*)\)", readme):
        if not link.startswith((b"https://", b"#")):
            sys.exit("FAIL %s: README.md links to %s, which is not in the archive" % (path, link))
    version = read("VERSION").decode().split()
    if version[0] != "Tamblewick" or version[1] not in top:
        sys.exit("FAIL %s: VERSION says %s" % (path, version))
print("archives hold what they should")
PY
(cd "${folders[0]}/build/release" && sha256sum --quiet -c SHA256SUMS) || status=1
# The Debian package: lintian finds nothing, not even a pedantic note, but
# what the package's overrides give a reason for.
for deb in "${folders[0]}"/build/release/tamblewick_*.deb; do
  if ! lintian --fail-on error,warning,info,pedantic -I --pedantic "$deb"; then
    echo "FAIL lintian on ${deb##*/}"
    status=1
  fi
done
# A tree with uncommitted changes: refused, or with --dirty built under
# names that say so (the build folders exist: this takes seconds).
(
  cd "${folders[0]}"
  echo "an uncommitted line" >>README.md
  if tools/release.sh >/dev/null 2>&1; then
    echo "FAIL tools/release.sh built a tree with uncommitted changes"
    exit 1
  fi
  tools/release.sh --dirty >/dev/null
  ls build/release/Tamblewick-*-dirty-win32.zip build/release/Tamblewick-*-dirty-linux-*.tar.gz \
    build/release/tamblewick_*+dirty_*.deb >/dev/null
  grep -q -- "-dirty" build/release/SHA256SUMS
  git checkout -q README.md
) || { echo "FAIL the uncommitted tree's release"; status=1; }
if readelf -l "${folders[0]}/build/release/native/Tamblewick" | grep -q INTERP; then
  echo "FAIL the POSIX tool asks for a dynamic loader: not static"
  status=1
fi
# The aarch64 tool: for that processor, static and stripped like the x86-64 one.
aarch64_tool=${folders[0]}/build/release/aarch64/Tamblewick
if ! readelf -h "$aarch64_tool" | grep -q "Machine: *AArch64"; then
  echo "FAIL the aarch64 tool is not an AArch64 executable"
  status=1
fi
if readelf -l "$aarch64_tool" | grep -q INTERP || readelf -S "$aarch64_tool" | grep -q "\.symtab"; then
  echo "FAIL the aarch64 tool asks for a dynamic loader or keeps its symbols"
  status=1
fi
# and, under the emulator, the x86-64 tool's answers on Wine's files.
python3 tests/diff/run_cross_build.py --host-tool "${folders[0]}/build/release/native/Tamblewick" \
  --tool "$aarch64_tool" --emulator qemu-aarch64-static --work "$work/cross" >"$work/cross.log" ||
  { cat "$work/cross.log"; echo "FAIL the released tools' answers differ"; status=1; }
exit $status
