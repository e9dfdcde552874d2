#!/usr/bin/env python3
"""The file version as a Linux user gets it with pefile: fast load, then
the resource directory only. Prints a.b.c.d, or NONE."""
import sys

import pefile

try:
    pe = pefile.PE(sys.argv[1], fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    info = None
    for entry in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if entry.id == pefile.RESOURCE_TYPE["RT_VERSION"]:
            leaf = entry.directory.entries[0].directory.entries[0]
            pe.parse_version_information(leaf.data.struct)
            info = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
            break
    if info is None:
        print("NONE")
    else:
        ms, ls = info.FileVersionMS, info.FileVersionLS
        print(f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
except Exception:  # not a PE, or a damaged one: what a script would print
    print("NONE")
