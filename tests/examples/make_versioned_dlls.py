#!/usr/bin/env python3
"""Makes COUNT resource-only DLLs, each with a file version of its own, from
.rc text through windres and ld (no code, entry point 0), and a list of
their versions:

  make_versioned_dlls.py WINDRES LD OUT_DIR COUNT

The versions spread over the whole 16-bit range of every part, so the
callers' decoding sees parts of 32768 and more (a signed 32-bit half would
turn them negative or clamp them).
"""

import os
import subprocess
import sys

RC = """1 VERSIONINFO
FILEVERSION {0},{1},{2},{3}
FILEOS 0x40004
FILETYPE 2
{{
  BLOCK "StringFileInfo" {{ BLOCK "040904B0" {{ VALUE "FileVersion", "{0}.{1}.{2}.{3}" }} }}
  BLOCK "VarFileInfo" {{ VALUE "Translation", 0x409, 1200 }}
}}
"""


# First the cases a signed decoding gets wrong: 40000 * 65536 + 5 is past
# 2^31, and so is every high half from 32768.
FIRST = [(1, 2, 40000, 5), (40000, 1, 2, 3), (65535, 65535, 65535, 65535)]


def Version(i):
    if i < len(FIRST):
        return FIRST[i]
    return (i + 1, (i * 7919) % 65536, 40000 + i * 13, 65535 - i) if i % 2 else \
           (65535 - i, i, (i * 104729) % 65536, 32768 + i)


def main():
    windres, ld, out, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    os.makedirs(out, exist_ok=True)
    lines = []
    for i in range(count):
        version = Version(i)
        name = "v%02d" % i
        rc = os.path.join(out, name + ".rc")
        with open(rc, "w") as f:
            f.write(RC.format(*version))
        subprocess.run([windres, "-O", "coff", "-i", rc, "-o", rc + ".o"], check=True)
        subprocess.run([ld, "-shared", "-e", "0", "-s", "-o", os.path.join(out, name + ".dll"),
                        rc + ".o"], check=True)
        lines.append("%s.dll %s\n" % (name, ".".join(map(str, version))))
    with open(os.path.join(out, "versions.txt"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
