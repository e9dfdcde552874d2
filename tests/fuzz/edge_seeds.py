#!/usr/bin/env python3
"""Crafts fuzz seeds for the readers' paths that the fixtures do not run
and mutation rarely finds: reads at the very edge of what a mapping or a
copy holds, odd header placements, and a packed file long enough for the
expander's kept states. Each seed is small and runs one such path; the
coverage report (tools/fuzz_coverage.sh) shows them run.

    edge_seeds.py OUT_DIR MSFT_TLB

MSFT_TLB is a widl library with type infos (version 3.12).
"""

import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "fixtures", "type_library"))
import pe_craft as pc  # noqa: E402
import type_library_craft as tc  # noqa: E402

HIGH_BIT = 0x80000000  # a name string, or a subdirectory


def Directory(named, ids, entries):
    """A resource directory header and its (name, offset) entries."""
    out = struct.pack("<IIHHHH", 0, 0, 0, 0, named, ids)
    return out + b"".join(struct.pack("<II", n, o) for n, o in entries)


def Put(buffer, at, data):
    buffer[at:at + len(data)] = data


def Utf16Name(text):
    return struct.pack("<H", len(text)) + text.encode("utf-16-le")


def RsrcImage(section, rva):
    """A module whose one .rsrc section at VA 0x1000 holds `section`, its
    resource directory at `rva`; the image ends with the section."""
    pe = pc.Pe(sections=[pc.Section(b".rsrc", 0x1000, bytes(section))])
    pe.resource_rva = rva
    pe.resource_size = 0x100
    return pe.Build()


# --- the image mapping's lookup (file version) ------------------------------

def IdTargetPastImage():
    """The type directory in the image's last 20 bytes: its entry for type
    16 is found, its target lies past the end."""
    section = bytearray(0x1000)
    Put(section, 0xFEC, Directory(0, 1, [])[:16] + struct.pack("<I", 16))
    return RsrcImage(section, 0x1FEC)


def FirstEntryPastImage():
    """The language directory in the image's last 20 bytes with no language
    asked for: the bisection reads its one id, the first-entry walk its
    target past the end."""
    section = bytearray(0x1000)
    Put(section, 0, Directory(0, 1, [(16, HIGH_BIT | 0x18)]))
    Put(section, 0x18, Directory(0, 1, [(1, HIGH_BIT | 0xFEC)]))
    Put(section, 0xFEC, Directory(0, 1, [])[:16] + struct.pack("<I", 0x7777))
    return RsrcImage(section, 0x1000)


def ManyWindows():
    """A language directory of 10,240 entries, none a language asked for
    and all subdirectories: the first-entry walk reads 20 pages of entries,
    more windows than the lookup keeps."""
    count = 10240
    section = bytearray()
    section += Directory(0, 1, [(16, HIGH_BIT | 0x18)])
    section += Directory(0, 1, [(1, HIGH_BIT | 0x30)])
    section += Directory(0, count, [(0x7000 + i, HIGH_BIT) for i in range(count)])
    pe = pc.Pe(sections=[pc.Section(b".rsrc", 0x1000, bytes(section))])
    pe.resource_size = 0x4000
    return pe.Build()


def TextValueShort():
    """A text root value (wType 1) of one character: the version words lie
    past the converted text, in the block as it was."""
    block = pc.VersionBlock(0x10002, 0x30004, wtype=1, value_length=1)
    return pc.ResourcePe(pc.Tree((16, 1, 0x0409, pc.Data(block)))).Build()


def TextValueNearEnd():
    """A text root value of one character whose wLength (150) runs past the
    declared size (100): the conversion fits the buffer, the 16 bytes of
    the value after it do not."""
    block = pc.VersionBlock(0x10002, 0x30004, wtype=1, value_length=1, wlength=150)
    return pc.ResourcePe(pc.Tree((16, 1, 0x0409, pc.Data(block, size=100)))).Build()


# --- the image mapper ---------------------------------------------------------

def NtHeaderCutShort():
    """The file ends 10 bytes into the NT header: too short for the mapper's
    file header and for the direct parse's."""
    return pc.VersionPe(0x10002, 0x30004, truncate=0x40 + 10).Build()

def NtInLastBytesOfHeaderPage():
    """e_lfanew 0xF10 with no optional header or sections declared: the
    headers end in the first page, the 248-byte NT header does not."""
    return pc.Pe(lfanew=0xF10, size_of_optional_header=0, sections=[]).Build()


def WithHeaderCopy(pe, header_section, edit):
    """`pe` built twice: `header_section`'s data becomes the first 0x200
    bytes of the first build, changed by `edit`."""
    first = bytearray(pe.Build())
    copy = bytearray(first[:0x200])
    edit(copy)
    header_section.data = bytes(copy)
    return pe.Build()


def SectionZeroOverSignature():
    """A section at VA 0 maps a copy of the headers with "PX" for "PE": the
    mapper takes the module, the resource lookup finds no NT header."""
    over = pc.Section(b".hdr", 0, b"", virtual_size=0x1000, raw_size=0x200)
    pe = pc.VersionPe(0x10002, 0x30004, rsrc_rva=0x1000)
    pe.sections.insert(0, over)
    return WithHeaderCopy(pe, over, lambda h: Put(h, 0x41, b"X"))


def SectionZeroBeforeCount():
    """The NT header in the second header page (SizeOfHeaders 0x1200), a
    section at VA 0 of one page: it ends before NumberOfSections, which
    the mapper reads again after each section."""
    zero = pc.Section(b".zero", 0, b"", virtual_size=0x1000, raw_size=0x200)
    pe = pc.VersionPe(0x10002, 0x30004, rsrc_rva=0x2000, lfanew=0x1000, size_of_headers=0x1200)
    pe.sections.insert(0, zero)
    return WithHeaderCopy(pe, zero, lambda h: None)


def NtHeaderNoAccess():
    """The NT header in the second header page, under a section at VA
    0x1000 without access rights: the mapper refuses the module."""
    none = pc.Section(b".none", 0x1000, b"", virtual_size=0x1000, raw_size=0, characteristics=0)
    pe = pc.VersionPe(0x10002, 0x30004, rsrc_rva=0x2000, lfanew=0x1000, size_of_headers=0x1200)
    pe.sections.insert(0, none)
    return pe.Build()


def DirectNameDirectoryAtEnd():
    """Machine 0, so the version functions parse the file directly: the
    directory under name 1 is the copy's last 16 bytes, empty, and the
    first entry read in its place lies past the copy."""
    section = bytearray(0x200)
    Put(section, 0, Directory(0, 1, [(16, HIGH_BIT | 0x18)]))
    Put(section, 0x18, Directory(0, 1, [(1, HIGH_BIT | 0x1F0)]))
    pe = pc.Pe(machine=0, sections=[pc.Section(b".rsrc", 0x1000, bytes(section))])
    return pe.Build()


def DirectRootAtEnd():
    """Machine 0 (the direct parse), the resource directory 8 bytes before
    the end of its section's copy: no room for a directory header."""
    pe = pc.Pe(machine=0, sections=[pc.Section(b".rsrc", 0x1000, bytes(0x200))])
    pe.resource_rva = 0x1000 + 0x200 - 8
    pe.resource_size = 0x10
    return pe.Build()


# --- the data-file mapping's lookup (type library) ----------------------------

def DataFile(section, root):
    """A module of 0x2000 bytes, its .rsrc section's raw data (0x1E00
    bytes at file offset 0x200, VA 0x1000) holding `section`, the resource
    directory at section offset `root`; the mapping ends with the file."""
    assert len(section) == 0x1E00
    pe = pc.Pe(sections=[pc.Section(b".rsrc", 0x1000, bytes(section))])
    pe.resource_rva = 0x1000 + root
    pe.resource_size = 0x100
    data = pe.Build()
    assert len(data) == 0x2000
    return data


def TypelibNameCut():
    """The bisection for "TYPELIB" meets "TYPELIBX" (the key ends first),
    then a name whose length is the mapping's last WORD."""
    section = bytearray(0x1E00)
    end_name = 0x1E00 - 2
    Put(section, 0, Directory(3, 0, [(HIGH_BIT | end_name, 0), (HIGH_BIT | 0x28, 0), (HIGH_BIT | 0x28, 0)]))
    Put(section, 0x28, Utf16Name("TYPELIBX"))
    Put(section, end_name, struct.pack("<H", 7))
    return DataFile(section, 0)


def TypelibTargetCut():
    """Nine named types: the bisection goes right past "TYPELIA" three
    times and finds "TYPELIB" in the last entry, the mapping's last DWORD;
    its target lies past the end. The names sit in entries never read."""
    section = bytearray(0x1E00)
    root = 0x1E00 - 84
    entries = [(0, 0)] * 4 + [(HIGH_BIT | 16, 0)] * 4 + [(HIGH_BIT | 32, 0)]
    Put(section, root, Directory(9, 0, entries)[:84])
    Put(section, root + 16, Utf16Name("TYPELIA"))
    Put(section, root + 32, Utf16Name("TYPELIB"))
    return DataFile(section, root)


def TypelibDataAtEnd():
    """TYPELIB 1 whose data starts 2 bytes before the end of the mapping:
    too short for a signature."""
    tree = pc.Tree(("TYPELIB", 1, 0x0409, pc.Data(b"", rva=0x1000 + 0x1E00 - 2, size=100)))
    section = pc.BuildResourceSection(tree, 0x1000)
    return DataFile(section + bytes(0x1E00 - len(section)), 0)


def NtHeaderCutByDataFile():
    """A file of one page whose NT header starts 0x40 bytes before its
    end: the data-file mapping holds the magic, not the directory count."""
    return pc.Pe(lfanew=0xFC0, sections=[], truncate=0x1000).Build()


# --- type libraries -------------------------------------------------------------

def MsftSlotAtMinusOne(msft):
    """The first type info with functions gets the records' length that puts
    its first member id slot at -1, where the loader does not seek."""
    data = bytearray(msft)
    count, = struct.unpack_from("<I", data, 0x20)
    flags, = struct.unpack_from("<I", data, 0x14)
    directory = 0x54 + 4 * count + (4 if flags & 0x100 else 0)
    table, = struct.unpack_from("<I", data, directory)
    for i in range(count):
        base = table + 0x64 * i
        offset, = struct.unpack_from("<i", data, base + 0x04)
        elements, = struct.unpack_from("<I", data, base + 0x18)
        if elements & 0xFFFF and offset >= 0:
            struct.pack_into("<I", data, offset, (-5 - offset) & 0xFFFFFFFF)
            return bytes(data)
    raise SystemExit("no type info with functions in the MSFT library")


def SltgFewBlocks(blocks):
    """An SLTG header of `blocks` (0 or 1) file blocks, so -2 or -1 type
    infos, and a chain that ends at once."""
    header = bytearray(b"SLTG" + struct.pack("<HHHH", blocks, 9, 0, 1 - blocks) + tc.SLTG_GUID)
    header += bytes(8)
    magic = 0x24 + (blocks - 1) * 8
    data = bytearray(0x60)
    Put(data, 0, header[:0x24])
    Put(data, magic, b"\x01CompObj\0dir\0")
    # The one entry read: 0x1C for first block 0, 0x24 for 1; its next is 0.
    struct.pack_into("<H", data, (0x1C if blocks == 1 else 0x24) + 6, 0)
    return bytes(data)


def NeTypeNameCut(msft):
    """An NE module whose resource table ends inside its type name."""
    data = bytearray(tc.ne(msft))
    rsrctab, restab = struct.unpack_from("<HH", data, 0x40 + 0x24)
    struct.pack_into("<H", data, 0x40 + 0x26, restab - 4)
    return bytes(data)


def SzddHeaderOnly():
    """The 14-byte header of a packed file and no data."""
    return tc.szdd(b"")[:14]


def SzddDataPastStream(msft):
    """A packed NE module whose stream ends before its resource's data
    (0x200), though the declared length reaches past it."""
    return tc.szdd(tc.ne(msft)[:0x180], declared=0x10000)


def SzddLong(library=None):
    """A packed NE module of 2.2 MiB expanded in 270 KiB: its NE header past
    2 MiB (the expander has thinned its kept states by then), its resource
    before it at 1.5 MiB, so the reads go back to a kept state: an SLTG
    library (`library`, or one of no type infos) in 320 KiB of resource
    data, copied whole, of which only the first 256 KiB are held."""
    if library is None:
        library = tc.sltg()
    ne_at, data_at, data_length, end = 0x220000, 0x180000, 0x50000, 0x230000
    shift = 9
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, ne_at)
    table = struct.pack("<H", shift) + struct.pack("<HHI", 2 + 8 + 12 + 2, 1, 0)
    table += struct.pack("<HHHHHH", data_at >> shift, data_length >> shift, 0x30, 0x8001, 0, 0)
    table += struct.pack("<H", 0) + b"\x07TYPELIB\0"
    ne = bytearray(64)
    ne[0:2] = b"NE"
    struct.pack_into("<HH", ne, 0x24, 0x40, 0x40 + len(table))
    pieces = [(0, bytes(dos)), (data_at, library), (ne_at, bytes(ne) + table)]
    return Packed(pieces, end)


def SltgNamesAt(offset):
    """An SLTG library of no type infos whose name table lies `offset` bytes
    from its library block (the DWORD after the block's filler), so that
    the names are read from there on, a page at a time."""
    library = bytearray(tc.sltg())
    # Header, one block entry, magic and pad; then the library block's
    # fixed 46 bytes, the 0x40 filler and WORD 3.
    block = 0x24 + 8 + 13 + 9
    struct.pack_into("<I", library, block + 46 + 0x40 + 2, offset)
    return bytes(library)


def SltgAcrossPages():
    """An SLTG library whose version lies across the end of its first
    page: 3975 more extra bytes in its library block (at 0x42) push it
    there, and the name table's offset (at 0xCE) with it."""
    grown = 3975
    library = bytearray(tc.sltg(major=7, minor=1, extra=b"xyzw", help_string=b"Tamblewick",
                                help_file=b"tamblewick.hlp"))
    library[0x4E:0x4E] = b"x" * grown
    struct.pack_into("<H", library, 0x48, 4 + grown)
    table, = struct.unpack_from("<I", library, 0xCE + grown)
    struct.pack_into("<I", library, 0xCE + grown, table + grown)
    return bytes(library)


def Packed(pieces, end):
    """SZDD data expanding to `pieces` (offset, bytes) with spaces between
    them to `end`: the pieces as literals, each followed by 4 KiB of
    literal spaces so the window is all spaces again, then runs of spaces
    as pairs of 18 copied from window position 0."""
    out = bytearray(b"SZDD\x88\xF0\x27\x33A_" + struct.pack("<I", end))
    items = []  # a literal byte, or None for a pair

    def Literals(data):
        items.extend(data)

    at = 0
    for offset, data in pieces + [(end, b"")]:
        gap = offset - at
        literal_gap = min(gap, 4096)
        Literals(b" " * literal_gap)
        gap -= literal_gap
        items.extend([None] * (gap // 18))
        Literals(b" " * (gap % 18))
        Literals(data)
        at = offset + len(data)
    for i in range(0, len(items), 8):
        group = items[i:i + 8]
        flags = sum(1 << k for k, item in enumerate(group) if item is not None)
        out.append(flags)
        for item in group:
            out += bytes([item]) if item is not None else b"\x00\x0F"
    return bytes(out)


def main():
    out_dir, msft_path = sys.argv[1], sys.argv[2]
    with open(msft_path, "rb") as f:
        msft = f.read()
    seeds = {
        "id_target_past_image.dll": IdTargetPastImage(),
        "first_entry_past_image.dll": FirstEntryPastImage(),
        "many_windows.dll": ManyWindows(),
        "text_value_short.dll": TextValueShort(),
        "text_value_near_end.dll": TextValueNearEnd(),
        "nt_header_cut_short.dll": NtHeaderCutShort(),
        "direct_root_at_end.dll": DirectRootAtEnd(),
        "nt_in_last_bytes_of_header_page.dll": NtInLastBytesOfHeaderPage(),
        "section_zero_over_signature.dll": SectionZeroOverSignature(),
        "section_zero_before_count.dll": SectionZeroBeforeCount(),
        "nt_header_no_access.dll": NtHeaderNoAccess(),
        "direct_name_directory_at_end.dll": DirectNameDirectoryAtEnd(),
        "typelib_name_cut.dll": TypelibNameCut(),
        "typelib_target_cut.dll": TypelibTargetCut(),
        "typelib_data_at_end.dll": TypelibDataAtEnd(),
        "nt_header_cut_by_data_file.dll": NtHeaderCutByDataFile(),
        "msft_slot_at_minus_one.tlb": MsftSlotAtMinusOne(msft),
        "sltg_no_blocks.tlb": SltgFewBlocks(0),
        "sltg_one_block.tlb": SltgFewBlocks(1),
        "ne_type_name_cut.exe": NeTypeNameCut(msft),
        "szdd_header_only.ex_": SzddHeaderOnly(),
        "szdd_data_past_stream.ex_": SzddDataPastStream(msft),
        "szdd_long.ex_": SzddLong(),
        # Its names in the part of the copy that is not held: read from the
        # expander again, to the copy's end (no NUL there: spaces).
        "szdd_sltg_names_not_held.ex_": SzddLong(SltgNamesAt(0x4B000)),
        "sltg_across_pages.tlb": SltgAcrossPages(),
    }
    os.makedirs(out_dir, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
