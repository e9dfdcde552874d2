#!/usr/bin/env python3
"""Writes a release archive's README from README.md: without the sections
between "<!-- archive: leave out -->" and "<!-- archive: end -->" (those
serve the source repository only), and with only the rows of the examples
table ("| `examples/<file>` |") whose file the archive holds.

  archive_readme.py README.md OUTPUT EXAMPLE...
"""

import re
import sys


def ArchiveReadme(text, examples):
    kept = []
    skipping = False
    for line in text.splitlines(keepends=True):
        if line.strip() == "<!-- archive: leave out -->":
            skipping = True
        elif line.strip() == "<!-- archive: end -->":
            skipping = False
        elif not skipping:
            row = re.match(r"\| `examples/([^`]+)` \|", line)
            if row is None or row.group(1) in examples:
                kept.append(line)
    return "".join(kept)


def main():
    source, output, examples = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    with open(source, encoding="utf-8") as f:
        text = f.read()
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(ArchiveReadme(text, examples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
