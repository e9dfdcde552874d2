#!/usr/bin/env python3
"""Writes the synthetic bench targets into OUT: for each size, a PE32 DLL
whose large .data section comes first and whose resources lie at the end of
the file, one with a version resource (1.2.3.4) and one with a TYPELIB
resource 1 (the library given, as widl writes it) beside the same version.

  make_targets.py OUT LIBRARY.tlb SIZE...   (sizes in bytes, K/M suffixes)

A target already present with the right size is kept.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import pe_craft  # noqa: E402


def Size(text: str) -> int:
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def Layout(size: int, resources: pe_craft.Directory):
    """The raw sizes of .data and .rsrc for a file of about `size` bytes."""
    rsrc_raw = pe_craft.Align(len(pe_craft.BuildResourceSection(resources, 0)), 0x200)
    return max(0x200, pe_craft.Align(size - 0x200 - rsrc_raw, 0x200)), rsrc_raw


def Target(size: int, resources: pe_craft.Directory) -> bytes:
    data_raw, _ = Layout(size, resources)
    data_rva = 0x1000
    rsrc_rva = data_rva + pe_craft.Align(data_raw, 0x1000)
    sections = [
        pe_craft.Section(b".data", data_rva, b"", virtual_size=data_raw, raw_size=data_raw),
        pe_craft.Section(b".rsrc", rsrc_rva, pe_craft.BuildResourceSection(resources, rsrc_rva)),
    ]
    return pe_craft.Pe(sections=sections).Build()


def main(argv) -> int:
    out, library, sizes = argv[1], argv[2], [Size(s) for s in argv[3:]]
    os.makedirs(out, exist_ok=True)
    with open(library, "rb") as f:
        typelib = f.read()
    ms, ls = pe_craft.ParseVersion("1.2.3.4")
    version = pe_craft.Data(pe_craft.VersionBlock(ms, ls))
    for size in sizes:
        for kind, tree in (
                ("version", pe_craft.Tree((16, 1, 0x0409, version))),
                ("typelib", pe_craft.Tree(("TYPELIB", 1, 0, pe_craft.Data(typelib)),
                                          (16, 1, 0x0409, version)))):
            path = os.path.join(out, f"{kind}_{size}.dll")
            data_raw, rsrc_raw = Layout(size, tree)
            if os.path.exists(path) and os.path.getsize(path) == 0x200 + data_raw + rsrc_raw:
                continue
            with open(path + ".tmp", "wb") as f:
                f.write(Target(size, tree))
            os.replace(path + ".tmp", path)
            print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
