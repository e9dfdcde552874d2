#!/usr/bin/env python3
"""The file version as a Linux user gets it with pefile: fast load, then
the resource directory only. Prints a.b.c.d, or NONE."""
import sys

import pefile


def Version(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for entry in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries:
        if entry.id == pefile.RESOURCE_TYPE["RT_VERSION"]:
            leaf = entry.directory.entries[0].directory.entries[0]
            pe.parse_version_information(leaf.data.struct)
            fixed = pe.VS_FIXEDFILEINFO[0]
            ms, ls = fixed.FileVersionMS, fixed.FileVersionLS
            return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return "NONE"


try:
    print(Version(sys.argv[1]))
except Exception:  # not a PE, no resources, a damaged one: what a script would print
    print("NONE")
