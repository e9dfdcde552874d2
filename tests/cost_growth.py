#!/usr/bin/env python3
"""Counts the POSIX tool's instructions (callgrind) on each member of the
cost families and checks that they grow in proportion to the input: the
instructions each further byte costs, from the smallest member to the
largest, are at most 1.25 times what they cost from the smallest to the
next. Instruction counts do not depend on the machine's speed or load.

    cost_growth.py VALGRIND TOOL FAMILIES_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FAMILIES = {
    "deep SLTG": ["sltg_deep_x%d.tlb" % k for k in (1, 2, 4, 8, 16)],
    "alternating packed chain": ["szdd_alternating_%s.ex_" % n
                                 for n in ("100k", "400k", "1m", "4m")],
}
ANSWERS = {"deep SLTG": (4, 2), "alternating packed chain": (3, 0)}
MOST_SLOPE_GROWTH = 1.25


def Instructions(valgrind, tool, target):
    """The tool's instructions on `target`, and its answer."""
    run = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          tool, "T", target], capture_output=True, text=True, check=True)
    collected = re.search(r"Collected : (\d+)", run.stderr)
    with open(os.path.join(os.path.dirname(tool), "Tamblewick.kdh")) as f:
        result = f.read()
    high = re.search(r"LIBRARY_VERSION_HIGH (\S+)", result)
    low = re.search(r"LIBRARY_VERSION_LOW (\S+)", result)
    return int(collected.group(1)), (int(high.group(1)), int(low.group(1)))


def main():
    valgrind, tool, families = sys.argv[1:4]
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        # A copy of its own: the tool writes its result beside itself.
        copy = shutil.copy(tool, os.path.join(folder, "Tamblewick"))
        for family, names in FAMILIES.items():
            sizes, counts = [], []
            for name in names:
                path = os.path.join(families, name)
                count, answer = Instructions(valgrind, copy, path)
                sizes.append(os.path.getsize(path))
                counts.append(count)
                print("%s: %d bytes, %d instructions, %d.%d" % ((name, sizes[-1], count) + answer))
                if answer != ANSWERS[family]:
                    print("  FAIL: the answer is %d.%d" % answer)
                    failed = True
            first = (counts[1] - counts[0]) / (sizes[1] - sizes[0])
            whole = (counts[-1] - counts[0]) / (sizes[-1] - sizes[0])
            print("%s: %.1f instructions a byte from the first to the next, %.1f to the last"
                  % (family, first, whole))
            if whole > MOST_SLOPE_GROWTH * first:
                print("  FAIL: the cost grows faster than the size")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
