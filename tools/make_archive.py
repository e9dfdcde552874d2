#!/usr/bin/env python3
"""Makes a release archive whose bytes depend only on the files put in it:
entries sorted by name under one top folder, every time the given epoch,
owner and group 0 with no names, modes 0755 (executables) or 0644, and for
.tar.gz a gzip header without a name or time.

  make_archive.py --output Tamblewick-<version>-win32.zip [--epoch SECONDS] [--crlf] \\
                  <file>=<name in the archive> ...

With --crlf every text file (one without a NUL byte) gets CR LF line ends,
as Windows editors and cmd expect.

The epoch defaults to SOURCE_DATE_EPOCH, which must then be set.

The top folder is the archive's name without .zip or .tar.gz.
"""

import argparse
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def Mode(path):
    return 0o755 if os.stat(path).st_mode & 0o111 else 0o644


def Contents(path, crlf):
    with open(path, "rb") as f:
        data = f.read()
    if crlf and b"\0" not in data:
        data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return data


def WriteTarGz(output, top, entries, epoch, crlf):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        def Add(info, data=None):
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data) if data is not None else None)

        for name, path in [("", None)] + entries:
            if path is None:
                folder = tarfile.TarInfo((top + "/" + name).rstrip("/"))
                folder.type = tarfile.DIRTYPE
                folder.mode = 0o755
                Add(folder)
                continue
            data = Contents(path, crlf)
            info = tarfile.TarInfo(top + "/" + name)
            info.size = len(data)
            info.mode = Mode(path)
            Add(info, data)
    with open(output, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as gz:
            gz.write(buffer.getvalue())


def WriteZip(output, top, entries, epoch, crlf):
    # Zip times are local times without a zone; this one is the epoch in UTC.
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times begin in 1980
    with zipfile.ZipFile(output, "w") as archive:
        for name, path in [("", None)] + entries:
            if path is None:
                folder = zipfile.ZipInfo(top + "/" + name, stamp)
                folder.create_system = 3
                folder.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(folder, b"")
                continue
            data = Contents(path, crlf)
            info = zipfile.ZipInfo(top + "/" + name, stamp)
            info.create_system = 3
            info.external_attr = (0o100000 | Mode(path)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--epoch", type=int, default=os.environ.get("SOURCE_DATE_EPOCH"))
    parser.add_argument("--crlf", action="store_true", help="CR LF line ends in text files")
    parser.add_argument("files", nargs="+", help="<file>=<name in the archive>")
    options = parser.parse_args()
    if options.epoch is None:
        parser.error("no --epoch and no SOURCE_DATE_EPOCH")
    options.epoch = int(options.epoch)
    entries = [(name, path) for path, name in (item.rsplit("=", 1) for item in options.files)]
    # A folder entry (path None, name ending in /) before the files in it.
    folders = {name[:name.rfind("/") + 1] for name, _ in entries if "/" in name}
    entries = sorted(entries + [(folder, None) for folder in folders])
    base = os.path.basename(options.output)
    if base.endswith(".tar.gz"):
        WriteTarGz(options.output, base[:-len(".tar.gz")], entries, options.epoch,
                   options.crlf)
    elif base.endswith(".zip"):
        WriteZip(options.output, base[:-len(".zip")], entries, options.epoch, options.crlf)
    else:
        sys.exit("make_archive.py: the output must end in .zip or .tar.gz")
    return 0


if __name__ == "__main__":
    sys.exit(main())
