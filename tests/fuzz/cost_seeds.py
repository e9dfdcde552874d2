#!/usr/bin/env python3
"""Crafts the inputs known to cost the readers most, as fuzz seeds, so the
bounded run checks the bounds of tests/fuzz/fuzz_harness.cpp on them from
its first second (run a target on them with TAMBLEWICK_FUZZ_COST=1 to see
cost and bound).

    cost_seeds.py OUT_DIR MSFT_TLB
    cost_seeds.py --shared-chain FILE

- overlapping_sections.dll: 96 sections mapped over the same addresses from
  the same file bytes; every read of the image mapping reads each of them.
- repeated_sections.dll: 96 sections at consecutive addresses, all from the
  same 4 KiB of non-zero file bytes, under a version resource that spans
  them: the key scan reads those bytes once per section.
- looped_custom_data.tlb: MSFT_TLB with its custom data chain linked back on
  itself and padded to 64 KiB: the chain's first entry is its own next.
- shared_custom_data.tlb: 64 KiB whose 300 type infos and the library itself
  all name one custom data chain of 2,700 entries. The loader walks the
  chain once per name, 301 times; the reader reads each entry once.
- sltg_deep_x1.tlb: the smallest of the deep SLTG family below (43 KiB).

--shared-chain writes that library alone; SharedCustomData(type_infos,
entries) scales it.

    cost_seeds.py --families OUT_DIR

writes the two families whose cost must grow in proportion to their size
(tests/type_library.cmake checks them):
- sltg_deep_xK.tlb, K = 1, 2, 4, 8, 16: an SLTG library of 256 * K type
  infos, whose walk turns between the chain, the index names, the type
  infos and their records on every step.
- szdd_alternating_N.ex_, N = 100k to 4m packed bytes: an SZDD-packed NE
  module whose MSFT library has one custom data chain turning between two
  far-apart halves, both past the copy a packed library keeps.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import pe_craft as pc  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                                "type_library"))
import type_library_craft as tc  # noqa: E402

SECTIONS = 96


def OverlappingSections() -> bytes:
    pe = pc.VersionPe(0x10002, 0x30004, rsrc_rva=0x2000, size_of_headers=0x1200)
    rsrc = pe.sections[0]
    rsrc.data += bytes(0x4000 - len(rsrc.data))
    rsrc.raw_pointer = 0x1200
    pe.resource_size = 0x4000
    for i in range(SECTIONS - 1):
        pe.sections.append(pc.Section(b".o%d" % i, 0x2000, rsrc.data, raw_pointer=0x1200))
    return pe.Build()


def RepeatedSections() -> bytes:
    first = 0x2000
    span = (SECTIONS - 1) * 0x1000
    tree = pc.Tree((16, 1, 0x0409, pc.Data(b"", rva=first, size=span)))
    pe = pc.ResourcePe(tree, rsrc_rva=0x1000, size_of_headers=0x1200,
                       section_raw_pointer=0x1200, section_raw_size=0x200)
    fill = b"\x41" * 0x1000  # a key that never ends
    for i in range(SECTIONS - 1):
        pe.sections.append(pc.Section(b".r%d" % i, first + i * 0x1000, fill,
                                      raw_pointer=0x1400, raw_size=0x1000))
    return pe.Build()


def LoopedCustomData(msft: bytes) -> bytes:
    data = bytearray(msft)
    count = struct.unpack_from("<i", data, 0x20)[0]
    flags = struct.unpack_from("<I", data, 0x14)[0]
    directory = 0x54 + 4 * count + (4 if flags & 0x100 else 0)
    guids = struct.unpack_from("<i", data, directory + 16 * 12)[0]
    entry = struct.unpack_from("<i", data, 0x40)[0]
    struct.pack_into("<i", data, guids + entry + 8, entry)  # next: itself
    return bytes(data) + bytes(0x10000 - len(data))


def SharedCustomData(type_infos: int = 300, entries: int = 2700) -> bytes:
    header = bytearray(0x54)
    struct.pack_into("<4sIIIIIIIi", header, 0, b"MSFT", 0x00010002, 0, 0x409, 0, 0, 3, 0,
                     type_infos)
    offsets = bytes(4 * type_infos)
    directory_at = len(header) + len(offsets)
    table_at = directory_at + 15 * 16
    chain_at = table_at + 100 * type_infos
    directory = bytearray()
    for i in range(15):
        offset, length = -1, 0
        if i == 0:
            offset, length = table_at, 100 * type_infos
        elif i == 12:  # custom data GUIDs: the chain
            offset, length = chain_at, 12 * entries
        directory += struct.pack("<iiiI", offset, length, -1, 0x0F)
    struct.pack_into("<i", header, 0x40, 0)  # the library's chain: the first entry
    table = bytearray()
    for _ in range(type_infos):
        record = bytearray(100)
        struct.pack_into("<i", record, 0x34, -1)  # no name
        struct.pack_into("<i", record, 0x48, 0)  # the same chain
        table += record
    chain = bytearray()
    for k in range(entries):
        following = 12 * (k + 1) if k + 1 < entries else -1
        chain += struct.pack("<iii", 0, -1, following)  # no value to read
    return bytes(header + offsets + directory + table + chain)


DEEP_SLTG_TYPE_INFOS = 256
DEEP_SLTG_FACTORS = (1, 2, 4, 8, 16)
ALTERNATING_SIZES = {"100k": 100_000, "400k": 400_000, "1m": 1_000_000, "4m": 4_000_000}
HELD_COPY = 256 * 1024  # what a packed library keeps of itself


def DeepSltg(factor: int) -> bytes:
    return tc.sltg(major=4, minor=2, type_infos=DEEP_SLTG_TYPE_INFOS * factor)


def PackRuns(data: bytes) -> bytes:
    """SZDD-packs `data`, fast: a byte that repeats the one before it starts a
    pair copying from that byte (up to 18), every other byte is a literal."""
    out = bytearray()
    write = 4096 - 16
    i, n = 0, len(data)
    while i < n:
        flags, group, flag_at = 0, bytearray(), len(out)
        out.append(0)
        for bit in range(8):
            if i >= n:
                break
            run = 0
            if i > 0:
                previous = data[i - 1]
                while run < 18 and i + run < n and data[i + run] == previous:
                    run += 1
            if run >= 3:
                at = (write - 1) % 4096
                group += bytes([at & 0xFF, (at >> 4 & 0xF0) | (run - 3)])
                step = run
            else:
                flags |= 1 << bit
                group.append(data[i])
                step = 1
            write = (write + step) % 4096
            i += step
        out[flag_at] = flags
        out += group
    return b"SZDD\x88\xf0\x27\x33A_" + struct.pack("<I", n) + bytes(out)


def AlternatingChainLibrary(entries: int) -> bytes:
    """An MSFT library of one type info whose own custom data chain of
    `entries` entries turns on each step between two halves of the chain's
    table, both from HELD_COPY on."""
    half = (entries + 1) // 2
    directory_at = 0x54 + 4
    table_at = directory_at + 15 * 16
    chain_at = table_at + 100
    first = HELD_COPY  # the first entry, from the chain table's start
    header = bytearray(0x54)
    struct.pack_into("<4sIIIIIIIi", header, 0, b"MSFT", 0x00010002, 0, 0x409, 0, 0, 3, 0, 1)
    struct.pack_into("<i", header, 0x40, first)
    directory = bytearray()
    for i in range(15):
        offset, length = -1, 0
        if i == 0:
            offset, length = table_at, 100
        elif i == 12:
            offset, length = chain_at, first + 24 * half
        directory += struct.pack("<iiiI", offset, length, -1, 0x0F)
    record = bytearray(100)
    struct.pack_into("<i", record, 0x34, -1)
    struct.pack_into("<i", record, 0x48, -1)
    chain = bytearray(first + 24 * half)
    for k in range(entries):
        j, second = k // 2, k % 2
        at = first + 12 * (half * second + j)
        if k + 1 == entries:
            following = -1
        elif second:
            following = first + 12 * (j + 1)
        else:
            following = first + 12 * (half + j)
        struct.pack_into("<iii", chain, at - 0, 0, -1, following)
    return bytes(header + bytes(4) + directory + record + chain)


def AlternatingPackedChain(size: int) -> bytes:
    """About `size` packed bytes: the chain's entries pack to about 10 bytes
    each, the rest of the library to little."""
    entries = max(2, (size - 32 * 1024) // 10)
    return PackRuns(tc.ne(AlternatingChainLibrary(entries), shift=9))


def WriteFamilies(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    for factor in DEEP_SLTG_FACTORS:
        with open(os.path.join(out, "sltg_deep_x%d.tlb" % factor), "wb") as f:
            f.write(DeepSltg(factor))
    for name, size in ALTERNATING_SIZES.items():
        with open(os.path.join(out, "szdd_alternating_%s.ex_" % name), "wb") as f:
            f.write(AlternatingPackedChain(size))


def main() -> int:
    if sys.argv[1] == "--families":
        WriteFamilies(sys.argv[2])
        return 0
    if sys.argv[1] == "--shared-chain":
        with open(sys.argv[2], "wb") as f:
            f.write(SharedCustomData())
        return 0
    out, msft = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(msft, "rb") as f:
        library = f.read()
    for name, data in (("overlapping_sections.dll", OverlappingSections()),
                       ("repeated_sections.dll", RepeatedSections()),
                       ("looped_custom_data.tlb", LoopedCustomData(library)),
                       ("shared_custom_data.tlb", SharedCustomData()),
                       ("sltg_deep_x1.tlb", DeepSltg(1))):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
