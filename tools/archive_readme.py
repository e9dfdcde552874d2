#!/usr/bin/env python3
"""Writes a release archive's README from README.md: without the sections
between "<!-- archive: leave out -->" and "<!-- archive: end -->" (those
serve the source repository only), and with only the rows of the examples
table ("| `examples/<file>` |") and the lines of code blocks naming
examples/<file> whose file the archive holds.

  archive_readme.py README.md OUTPUT EXAMPLE...
"""

import re
import sys


def ArchiveReadme(text, examples):
    kept = []
    skipping = fenced = False
    for line in text.splitlines(keepends=True):
        if line.strip() == "<!-- archive: leave out -->":
            skipping = True
        elif line.strip() == "<!-- archive: end -->":
            skipping = False
        elif not skipping:
            if line.startswith("```"):
                fenced = not fenced
            # A table row, or a line of a code block, naming an example.
            named = re.match(r"\| `examples/([^`]+)` \|", line) or \
                (re.search(r"examples/([\w.]+)", line) if fenced else None)
            if named is None or named.group(1) in examples:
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
