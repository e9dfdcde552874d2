#!/usr/bin/env python3
"""Copies of a module cut short inside its type library, where the
platform's loader, past the tool's own checks, ruins its process.

The module (loader_fault.dll) is linked with a file alignment of one page,
so the platform maps its sections straight from the file: past the cut, the
rest of the cut page reads as zeros. A cut inside the custom data GUID
segment or inside a type info's member records leaves that type info's
member table in those zeros, a record length of 0, and the loader then
copies 4 GiB less 4 bytes from the file over its heap and stack (measured
under Wine). Each copy is named by where it is cut:

  loader_fault_custom_data_guids.dll  halfway into the custom data GUIDs
  loader_fault_first_members.dll      halfway into the first type info's records
  loader_fault_second_members.dll     a little into the second type info's records

  cut_module.py <loader_fault.dll> <folder>
"""

import os
import struct
import sys


def TypeLibrary(module):
    """(file offset, bytes) of the TYPELIB resource 1 of a PE module with one
    language; sections are found by their raw data."""
    new_header = struct.unpack_from("<I", module, 0x3C)[0]
    sections = struct.unpack_from("<H", module, new_header + 6)[0]
    optional_size = struct.unpack_from("<H", module, new_header + 20)[0]
    optional = new_header + 24
    resources_rva = struct.unpack_from("<I", module, optional + 96 + 2 * 8)[0]
    table = [struct.unpack_from("<IIII", module, optional + optional_size + 40 * i + 8)
             for i in range(sections)]

    def Offset(rva):
        for virtual_size, address, raw_size, raw in table:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise ValueError("RVA %#x in no section" % rva)

    base = Offset(resources_rva)

    def Entries(at):
        named, numbered = struct.unpack_from("<HH", module, at + 12)
        return [struct.unpack_from("<II", module, at + 16 + 8 * i) for i in range(named + numbered)]

    for name, target in Entries(base):
        if name & 0x80000000:
            at = base + (name & 0x7FFFFFFF)
            length = struct.unpack_from("<H", module, at)[0]
            if module[at + 2:at + 2 + 2 * length].decode("utf-16-le") == "TYPELIB":
                _, ids = Entries(base + (target & 0x7FFFFFFF))[0]
                _, leaf = Entries(base + (ids & 0x7FFFFFFF))[0]
                rva, size = struct.unpack_from("<II", module, base + leaf)
                return Offset(rva), module[Offset(rva):Offset(rva) + size]
    raise ValueError("no TYPELIB resource")


def Cuts(library):
    """{name: offset in the library} of the cuts above (MSFT layout: the
    0x54-byte header, a help DLL word if flag 0x100, the type info offsets,
    then 15 segment entries of offset and length; a type info's member table
    offset is the word at 4 in its 0x64-byte entry)."""
    type_infos = struct.unpack_from("<i", library, 0x20)[0]
    flags = struct.unpack_from("<I", library, 0x14)[0]
    directory = 0x54 + (4 if flags & 0x100 else 0) + 4 * type_infos
    segment = [struct.unpack_from("<ii", library, directory + 16 * i) for i in range(15)]
    infos = segment[0][0]
    members = [struct.unpack_from("<i", library, infos + 0x64 * i + 4)[0] for i in range(2)]
    guids_offset, guids_length = segment[12]
    return {"custom_data_guids": guids_offset + guids_length // 2,
            "first_members": (members[0] + members[1]) // 2,
            "second_members": members[1] + 60}


def main():
    module_path, folder = sys.argv[1:3]
    with open(module_path, "rb") as f:
        module = f.read()
    start, library = TypeLibrary(module)
    for name, cut in Cuts(library).items():
        with open(os.path.join(folder, "loader_fault_%s.dll" % name), "wb") as f:
            f.write(module[:start + cut])
    return 0


if __name__ == "__main__":
    sys.exit(main())
