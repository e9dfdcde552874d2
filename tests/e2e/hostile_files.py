"""Files that make the platform's own readers fault, for the guard cases.

Measured under Wine: the first two end the process with an unhandled
exception when read without a guard (probe_list reports FAULT for them), the
third makes LoadTypeLib hang. Run as a script, it writes them into a folder
for the differential test.
"""

import os
import struct
import sys


def PeWithVersionBeyondImage() -> bytes:
    """A PE32 DLL whose version data entry points past the end of its image.

    Layout: DOS header (e_lfanew 0x40); "PE\\0\\0"; file header (i386, one
    section, DLL); PE32 optional header (SectionAlignment 0x1000,
    FileAlignment 0x200, SizeOfImage 0x2000, SizeOfHeaders 0x200, 16 data
    directories, the resource one at RVA 0x1000); one section at RVA 0x1000
    (raw 0x200 bytes at file offset 0x200) holding the resource tree
    type 16 -> id 1 -> language 0 -> data entry {RVA 0x00100000, Size 0x400},
    which lies far beyond the 0x2000-byte image.
    """
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    file_header = struct.pack("<HHIIIHH", 0x014C, 1, 0, 0, 0, 0xE0, 0x2102)
    directories = [(0, 0)] * 16
    directories[2] = (0x1000, 0x200)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x010B, 14, 0,          # magic, linker version
        0, 0, 0,                # code, initialised data, uninitialised data sizes
        0, 0x1000, 0x1000,      # entry point (none), base of code, base of data
        0x10000000, 0x1000, 0x200,  # image base, section and file alignment
        6, 0, 0, 0, 6, 0,       # OS, image and subsystem versions
        0, 0x2000, 0x200, 0,    # Win32VersionValue, SizeOfImage, SizeOfHeaders, checksum
        2, 0x0140,              # subsystem GUI, DLL characteristics
        0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", rva, size) for rva, size in directories)
    section = struct.pack("<8sIIIIIIHHI", b".rsrc", 0x1000, 0x1000, 0x200, 0x200,
                          0, 0, 0, 0, 0x40000040)
    headers = bytes(dos) + b"PE\0\0" + file_header + optional + section
    headers += bytes(0x200 - len(headers))

    def Directory(entry_id, target, is_leaf):
        return (struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1)
                + struct.pack("<II", entry_id, target | (0 if is_leaf else 0x80000000)))

    tree = Directory(16, 0x18, False)           # at 0x00: type 16
    tree += Directory(1, 0x30, False)           # at 0x18: id 1
    tree += Directory(0, 0x48, True)            # at 0x30: language 0
    tree += struct.pack("<IIII", 0x00100000, 0x400, 0, 0)  # at 0x48: data entry
    return headers + tree + bytes(0x200 - len(tree))


def TruncatedMsftLibrary() -> bytes:
    """An MSFT type library cut after its segment directory.

    Layout: the 0x54-byte header ("MSFT", magic2 0x00010002, lcid 0x409,
    syskind 1, version 1.0, no type infos, the other offsets -1) and the
    15-entry segment directory (offset, length, -1, 0x0F), whose segments
    all lie past the end of the file. Wine accepts the 0x0F marks and then
    reads the segments, which ends in a breakpoint exception.
    """
    header = bytearray(0x54)
    struct.pack_into("<4sIiIIIIIi", header, 0, b"MSFT", 0x00010002, 0, 0x409, 0x409,
                     1, 0x00000001, 0, 0)
    for offset in range(0x24, 0x54, 4):
        struct.pack_into("<i", header, offset, -1)
    segment_start = 0x54 + 15 * 16
    segments = b"".join(struct.pack("<iiiI", segment_start + 0x40 * i, 0x40, -1, 0x0F)
                        for i in range(15))
    return bytes(header) + segments


def CyclicSltgLibrary() -> bytes:
    """An SLTG type library whose block chain links its first block to itself.

    Layout: the 0x24-byte header ("SLTG", 3 file blocks, res06 9, first
    block 1, the SLTG GUID, 0x44, 0xFFFF0000); two 8-byte block entries
    (block 1: length 0x10, next 1, that is itself; block 2: length 0x20,
    last); the "\\x01CompObj\\0" "dir\\0" magic; one 11-byte index string;
    9 pad bytes; then the blocks. Wine's chain walk has no cycle guard and
    never returns (measured: LoadTypeLib hangs).
    """
    guid = bytes.fromhex("ff040200" "0000" "0000" "c000000000000046")
    header = (b"SLTG" + struct.pack("<HHHH", 3, 9, 0, 1) + guid
              + struct.pack("<II", 0x44, 0xFFFF0000))
    entries = struct.pack("<IHH", 0x10, 0, 1) + struct.pack("<IHH", 0x20, 11, 0)
    magic = b"\x01CompObj\x00" + b"dir\x00"
    index_strings = b"A" * 11 + bytes(9)
    library_block = struct.pack("<HHHH", 0x51CC, 0, 0, 0xFFFF) + bytes(0x18)
    return header + entries + magic + index_strings + bytes(0x10) + library_block


def main(argv):
    """Writes the files into the folder argv[1], for the differential test."""
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, make in (("version_beyond_image.dll", PeWithVersionBeyondImage),
                       ("truncated_msft.tlb", TruncatedMsftLibrary),
                       ("cyclic_sltg.tlb", CyclicSltgLibrary)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(make())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
