#!/usr/bin/env python3
"""Structure-aware mutants of the build's fixtures, for the mutation test.

A mutant is named by its base file's key and a number: "<key>#<n>". It is
made from the seed, the mode, the key and n alone (its own random stream),
so adding a fixture adds mutants without changing any other one, and one
mutant can be made again on its own:

  mutate.py --seed S --mode D --fixtures DIR... --mutant 'file_version/x.dll#17' --out FILE

The base file is parsed far enough to know where its fields are: the PE
headers, section table, resource directory, data entries and version block;
the NE header, resource table and version block; MSFT header, segment
directory, type info records, member data and custom data chain; SLTG
header, block entries, type info blocks and library block, wherever they
lie (a TYPELIB resource inside a PE or NE file too). One to three fields are
set to boundary values (0, 1, all ones, the sign bit and below it, the
file's size and its neighbours, the current value plus or minus one or a
page, the value of the same field elsewhere in the file, ...), or the file
is cut at an offset where something starts or ends, or packed into an SZDD
container.
"""

import argparse
import os
import random
import struct
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

# Bases larger than this are left out: mutants are written to disk.
MAX_BASE_SIZE = 1 << 20


@dataclass
class Site:
    """A field of the base file: where it is and what it holds."""
    name: str
    offset: int
    width: int  # 1, 2 or 4 bytes, little-endian
    value: int
    group: str = ""  # fields of one kind (the same field of every section, ...)
    hints: Tuple[int, ...] = ()  # values that matter for this field in particular


@dataclass
class Layout:
    sites: List[Site] = field(default_factory=list)
    cuts: List[Tuple[str, int]] = field(default_factory=list)  # (what starts or ends there, offset)
    kind: str = "other"  # pe32, pe32+, ne, msft, sltg, other
    # An SLTG block chain that links back on itself: the platform's loader
    # loops forever on it, and on nearly every mutant of it.
    loops: bool = False

    def Add(self, name, offset, width, data, group="", hints=()):
        if offset < 0 or offset + width > len(data):
            return None
        value = int.from_bytes(data[offset:offset + width], "little")
        self.sites.append(Site(name, offset, width, value, group or name, tuple(hints)))
        return value

    def Cut(self, name, offset):
        self.cuts.append((name, offset))


def U16(data, at):
    return struct.unpack_from("<H", data, at)[0] if 0 <= at and at + 2 <= len(data) else None


def U32(data, at):
    return struct.unpack_from("<I", data, at)[0] if 0 <= at and at + 4 <= len(data) else None


def S32(value):
    return value - (1 << 32) if value is not None and value >= 1 << 31 else value


SECTION_RIGHTS = (0x40000040, 0x00000040, 0x20000020, 0x80000040, 0xC0000040, 0x60000020,
                  0xE0000060, 0x42000040, 0x40000000, 0)
ALIGNMENTS = (0, 1, 2, 0x10, 0x200, 0x400, 0x800, 0xFFF, 0x1000, 0x1001, 0x2000, 0x10000)


# --- version blocks -----------------------------------------------------------

def ParseVersionBlock(data, at, end, layout, prefix, wide, depth=0):
    """A VS_VERSIONINFO (wide: 32-bit, UTF-16 keys) and its children."""
    if depth > 3 or at + 4 > min(end, len(data)):
        return
    length = layout.Add(prefix + ".wLength", at, 2, data, "block.wLength",
                        hints=(0, 1, 4, 6, 52, 54, 56, 90, 92, 0xFFFF))
    layout.Add(prefix + ".wValueLength", at + 2, 2, data, "block.wValueLength",
               hints=(0, 1, 51, 52, 53, 0xFFFF))
    layout.Cut(prefix + " start", at)
    key = at + (6 if wide else 4)
    if wide:
        layout.Add(prefix + ".wType", at + 4, 2, data, "block.wType", hints=(0, 1, 2))
    layout.Add(prefix + ".key[0]", key, 2 if wide else 1, data, "block.key")
    step = 2 if wide else 1
    k = key
    while k + step <= min(end, len(data)) and any(data[k:k + step]):
        k += step
    k += step
    layout.Add(prefix + ".key.terminator", k - step, step, data, "block.key")
    value = (k + 3) & ~3
    if length is None or length < 4:
        return
    block_end = min(at + length, end, len(data))
    value_length = U16(data, at + 2) or 0
    if depth == 0 and value + 52 <= len(data) and U32(data, value) == 0xFEEF04BD:
        layout.Add(prefix + ".fixed.dwSignature", value, 4, data, "fixed.dwSignature",
                   hints=(0xFEEF04BC, 0xFEEF04BE, 0xBD04EFFE))
        layout.Add(prefix + ".fixed.dwStrucVersion", value + 4, 4, data, "fixed.dwStrucVersion")
        layout.Add(prefix + ".fixed.dwFileVersionMS", value + 8, 4, data, "fixed.version")
        layout.Add(prefix + ".fixed.dwFileVersionLS", value + 12, 4, data, "fixed.version")
        for cut in (value, value + 8, value + 12, value + 16, value + 52):
            layout.Cut(prefix + ".fixed+%d" % (cut - value), cut)
    # A text value's length counts UTF-16 units.
    text = wide and depth > 0 and U16(data, at + 4) == 1
    child = (value + value_length * (2 if text else 1) + 3) & ~3
    count = 0
    while child + 4 <= block_end and count < 4:
        child_length = U16(data, child)
        if not child_length:
            break
        ParseVersionBlock(data, child, block_end, layout,
                          "%s.child[%d]" % (prefix, count), wide, depth + 1)
        child = (child + child_length + 3) & ~3
        count += 1
    layout.Cut(prefix + " end", block_end)
    layout.Cut(prefix + " end-1", block_end - 1)


# --- type libraries -----------------------------------------------------------

MSFT_HEADER = (
    (0x00, "magic1"), (0x04, "magic2"), (0x08, "posguid"), (0x0C, "lcid"), (0x10, "lcid2"),
    (0x14, "varflags"), (0x18, "version"), (0x1C, "flags"), (0x20, "nrtypeinfos"),
    (0x24, "helpstring"), (0x28, "helpstringcontext"), (0x2C, "helpcontext"),
    (0x30, "nametablecount"), (0x34, "nametablechars"), (0x38, "NameOffset"),
    (0x3C, "helpfile"), (0x40, "CustomDataOffset"), (0x44, "res44"), (0x48, "res48"),
    (0x4C, "dispatchpos"), (0x50, "nimpinfos"))
MSFT_SEGMENTS = ("typeinfo", "impinfo", "impfiles", "ref", "guidhash", "guid", "namehash",
                 "name", "string", "typdesc", "arraydesc", "custdata", "cdguids", "res0e",
                 "res0f")
MSFT_TYPEINFO = (
    (0x00, "typekind"), (0x04, "memoffset"), (0x08, "res2"), (0x0C, "res3"), (0x10, "res4"),
    (0x14, "res5"), (0x18, "cElement"), (0x1C, "res7"), (0x20, "res8"), (0x24, "res9"),
    (0x28, "resA"), (0x2C, "posguid"), (0x30, "flags"), (0x34, "NameOffset"),
    (0x38, "version"), (0x3C, "docstringoffs"), (0x40, "helpstringcontext"),
    (0x44, "helpcontext"), (0x48, "oCustData"), (0x4C, "cImplTypes"), (0x50, "size"),
    (0x54, "datatype1"), (0x58, "datatype2"))
SIXTEEN_MIB = 16 << 20


def ParseMsft(data, base, size, layout, prefix="msft"):
    layout.kind = layout.kind if layout.kind != "other" else "msft"
    end = min(base + size, len(data))
    length_hints = (SIXTEEN_MIB, SIXTEEN_MIB + 1, 0x0FFFFFFF, 0x10000000, 0x10000001,
                    0x20000000, 0x7FFFFFF0)
    for offset, name in MSFT_HEADER:
        hints = ()
        if name == "nrtypeinfos":
            hints = (0, 1, 0xFFFFFFFF, 0x40000000, 0x3FFFFFFF)
        elif name == "varflags":
            hints = (0x100, 0x101, 0x111, 0x10)
        elif name == "CustomDataOffset":
            hints = (0, 12, 24, 0xFFFFFFFF)
        layout.Add("%s.%s" % (prefix, name), base + offset, 4, data, "msft." + name, hints)
    layout.Cut(prefix + " header end", base + 0x54)
    count = S32(U32(data, base + 0x20))
    flags = U32(data, base + 0x14)
    if count is None or flags is None:
        return
    for i in range(max(0, min(count, 8))):
        layout.Add("%s.typeinfo_offset[%d]" % (prefix, i), base + 0x54 + 4 * i, 4, data,
                   "msft.typeinfo_offset")
    directory = base + ((0x54 + 4 * count + (4 if flags & 0x100 else 0)) & 0xFFFFFFFF)
    if flags & 0x100:
        layout.Add(prefix + ".helpdll", directory - 4, 4, data, "msft.helpdll")
    segments = []
    for i, name in enumerate(MSFT_SEGMENTS):
        at = directory + 16 * i
        offset = layout.Add("%s.seg.%s.offset" % (prefix, name), at, 4, data, "msft.seg.offset",
                            hints=(0xFFFFFFFF, size, size - 1, size + 1, 0xFFFFFFFE))
        length = layout.Add("%s.seg.%s.length" % (prefix, name), at + 4, 4, data,
                            "msft.seg.length", hints=length_hints + (size,))
        layout.Add("%s.seg.%s.res08" % (prefix, name), at + 8, 4, data, "msft.seg.res08")
        layout.Add("%s.seg.%s.res0c" % (prefix, name), at + 12, 4, data, "msft.seg.res0c",
                   hints=(0x0F, 0x0E, 0x1F))
        segments.append((S32(offset) if offset is not None else None,
                         S32(length) if length is not None else None))
        if offset is not None and S32(offset) >= 0:
            layout.Cut("%s.seg.%s start" % (prefix, name), base + offset)
            layout.Cut("%s.seg.%s start+1" % (prefix, name), base + offset + 1)
            if length is not None and S32(length) > 0:
                layout.Cut("%s.seg.%s end" % (prefix, name), base + offset + S32(length))
                layout.Cut("%s.seg.%s end-1" % (prefix, name), base + offset + S32(length) - 1)
    layout.Cut(prefix + " segment directory end", directory + 16 * 15)
    # Type info base records and their member data.
    infos, _ = segments[0]
    if infos is not None and infos >= 0:
        for i in range(max(0, min(count, 6))):
            record = base + infos + 0x64 * i
            for offset, name in MSFT_TYPEINFO:
                hints = ()
                if name == "cElement":
                    hints = (0x00010001, 0xFFFF, 0xFFFF0000, 0x00010000, 0x1)
                layout.Add("%s.typeinfo[%d].%s" % (prefix, i, name), record + offset, 4, data,
                           "msft.typeinfo." + name, hints)
            layout.Cut("%s.typeinfo[%d] start" % (prefix, i), record)
            members = S32(U32(data, record + 4))
            elements = U32(data, record + 0x18) or 0
            if members is None or members < 0 or not elements:
                continue
            info_at = base + members
            info_length = layout.Add("%s.typeinfo[%d].members.length" % (prefix, i), info_at,
                                     4, data, "msft.members.length",
                                     hints=(0xFFFFFFFF, 0x80000000, 0xFFFFFF00, 0xFFFFFFFC))
            layout.Cut("%s.typeinfo[%d].members start" % (prefix, i), info_at)
            if info_length is None:
                continue
            # Function and variable records: each starts with its own length
            # (low 16 bits of its first DWORD).
            record_at = info_at + 4
            functions, variables = elements & 0xFFFF, elements >> 16
            for r in range(min(functions + variables, 6)):
                record_info = U32(data, record_at)
                if record_info is None:
                    break
                layout.Add("%s.typeinfo[%d].member[%d].size" % (prefix, i, r), record_at, 2,
                           data, "msft.member.size", hints=(0, 4, 0x8000, 0xFFFC))
                layout.Add("%s.typeinfo[%d].member[%d].field1" % (prefix, i, r), record_at + 4,
                           4, data, "msft.member.field")
                layout.Add("%s.typeinfo[%d].member[%d].field2" % (prefix, i, r), record_at + 8,
                           4, data, "msft.member.field")
                step = record_info & 0xFFFF
                if step < 4:
                    break
                record_at += step
            ids_at = info_at + 4 + S32(info_length) if S32(info_length) > 0 else None
            if ids_at is not None:
                for r in range(min(functions + variables, 4)):
                    layout.Add("%s.typeinfo[%d].member_id[%d]" % (prefix, i, r), ids_at + 4 * r,
                               4, data, "msft.member.id")
                layout.Cut("%s.typeinfo[%d].members end" % (prefix, i),
                           ids_at + 4 * 3 * (functions + variables))
    # The library's custom data chain.
    values, _ = segments[11]
    guids, _ = segments[12]
    entry = S32(U32(data, base + 0x40))
    steps = 0
    while guids is not None and guids >= 0 and entry is not None and entry >= 0 and steps < 6:
        at = base + guids + entry
        if at + 12 > len(data):
            break
        layout.Add("%s.custdata[%d].guid" % (prefix, steps), at, 4, data, "msft.custdata.guid")
        value = layout.Add("%s.custdata[%d].value" % (prefix, steps), at + 4, 4, data,
                           "msft.custdata.value")
        layout.Add("%s.custdata[%d].next" % (prefix, steps), at + 8, 4, data, "msft.custdata.next",
                   hints=(0, 0xFFFFFFFF, entry))
        for cut in (at, at + 4, at + 8, at + 11, at + 12):
            layout.Cut("%s.custdata[%d]+%d" % (prefix, steps, cut - at), cut)
        if value is not None and S32(value) >= 0 and values is not None and values >= 0:
            where = base + values + value
            vartype = layout.Add("%s.custdata[%d].vartype" % (prefix, steps), where, 2, data,
                                 "msft.custdata.vartype", hints=(8, 3, 2, 0x11, 0x4D, 0xFFFF))
            layout.Cut("%s.custdata[%d].value start" % (prefix, steps), where)
            if vartype == 8:
                string_length = layout.Add(
                    "%s.custdata[%d].string_length" % (prefix, steps), where + 2, 4, data,
                    "msft.custdata.string_length",
                    hints=(SIXTEEN_MIB, SIXTEEN_MIB + 1, 0x01000100, 0x0FFFFFFF, 0x10000000,
                           0x20000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000000))
                layout.Cut("%s.custdata[%d].string" % (prefix, steps), where + 6)
                if string_length is not None and S32(string_length) > 0:
                    layout.Cut("%s.custdata[%d].string end" % (prefix, steps),
                               where + 6 + string_length)
                    layout.Cut("%s.custdata[%d].string end-1" % (prefix, steps),
                               where + 5 + string_length)
        entry = S32(U32(data, at + 8))
        steps += 1
    # A few entries of the name, string, GUID and import tables.
    for index, width, stride, fields in ((7, 4, None, 3), (8, 2, None, 1), (5, 4, 24, 6),
                                          (1, 4, 12, 3), (2, 4, None, 4)):
        offset, length = segments[index]
        if offset is None or offset < 0 or length is None or length <= 0:
            continue
        for f in range(fields):
            layout.Add("%s.seg.%s[+%d]" % (prefix, MSFT_SEGMENTS[index], 4 * f),
                       base + offset + 4 * f, width if f == 0 else 4, data,
                       "msft.table." + MSFT_SEGMENTS[index])
    layout.Cut(prefix + " end", end)
    layout.Cut(prefix + " end-1", end - 1)


def ParseSltg(data, base, size, layout, prefix="sltg"):
    layout.kind = layout.kind if layout.kind != "other" else "sltg"
    blocks = layout.Add(prefix + ".nrOfFileBlks", base + 4, 2, data, "sltg.nrOfFileBlks",
                        hints=(0, 1, 2, 0xFFFF))
    layout.Add(prefix + ".res06", base + 6, 2, data, "sltg.res06")
    layout.Add(prefix + ".res08", base + 8, 2, data, "sltg.res08")
    first = layout.Add(prefix + ".first_blk", base + 0x0A, 2, data, "sltg.block",
                       hints=(0, 1, 2, 0xFFFF))
    layout.Add(prefix + ".guid", base + 0x0C, 4, data, "sltg.guid")
    layout.Add(prefix + ".res1c", base + 0x1C, 4, data, "sltg.res1c")
    layout.Add(prefix + ".res20", base + 0x20, 4, data, "sltg.res20")
    layout.Cut(prefix + " header end", base + 0x24)
    if not blocks or first is None:
        return
    entries = []
    for i in range(min(blocks - 1, 16)):
        at = base + 0x24 + 8 * i
        length = layout.Add("%s.block[%d].len" % (prefix, i), at, 4, data, "sltg.block.len")
        layout.Add("%s.block[%d].index_string" % (prefix, i), at + 4, 2, data,
                   "sltg.block.index_string")
        following = layout.Add("%s.block[%d].next" % (prefix, i), at + 6, 2, data, "sltg.block",
                               hints=(0, 1, i + 1, i + 2, 0xFFFF))
        entries.append((length, following))
    magic = base + 0x24 + 8 * (blocks - 1)
    layout.Add(prefix + ".magic[0]", magic, 1, data, "sltg.magic")
    layout.Add(prefix + ".magic.dir", magic + 9, 1, data, "sltg.magic")
    layout.Cut(prefix + " magic", magic)
    layout.Cut(prefix + " index strings", magic + 13)
    for i in range(min(blocks - 2, 8)):
        layout.Add("%s.index_string[%d]" % (prefix, i), magic + 13 + 11 * i, 1, data,
                   "sltg.index_string")
    at = magic + 13 + 11 * max(blocks - 2, 0) + 9
    order = first - 1
    chain = []
    seen = set()
    while 0 <= order < len(entries):
        if order in seen:
            layout.loops = True
            break
        seen.add(order)
        length, following = entries[order]
        chain.append((order, at, length, following))
        if not following:
            break
        at += length or 0
        order = following - 1
    for order, block, length, following in chain:
        layout.Cut("%s.block[%d] start" % (prefix, order), block)
        if following:  # a type info
            name = "%s.typeinfo[%d]" % (prefix, order)
            layout.Add(name + ".magic", block, 2, data, "sltg.typeinfo.magic",
                       hints=(0x0501, 0x0502, 0x0500))
            layout.Add(name + ".href_table", block + 2, 4, data, "sltg.typeinfo.table")
            layout.Add(name + ".res06", block + 6, 4, data, "sltg.typeinfo.table")
            elements = layout.Add(name + ".elem_table", block + 0x0A, 4, data,
                                  "sltg.typeinfo.table")
            layout.Add(name + ".res0e", block + 0x0E, 4, data, "sltg.typeinfo.table")
            layout.Add(name + ".major", block + 0x12, 2, data, "sltg.typeinfo.version")
            layout.Add(name + ".typekind", block + 0x1C, 2, data, "sltg.typeinfo.typekind",
                       hints=(0x0200, 0x0500, 0x0300, 0x0400))
            if elements is not None:
                members = block + elements
                layout.Add(name + ".members.res00", members, 1, data, "sltg.members")
                layout.Add(name + ".members.extra", members + 5, 4, data, "sltg.members.extra",
                           hints=(0, 0x36, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000))
                layout.Cut(name + ".members", members)
                layout.Cut(name + ".members tail", members + 9)
            if length:
                layout.Cut("%s.block[%d] end" % (prefix, order), block + length)
            continue
        # The library block.
        name = prefix + ".library"
        layout.Add(name + ".magic", block, 2, data, "sltg.library.magic", hints=(0x51CC, 0x51CD))
        layout.Add(name + ".res02", block + 2, 2, data, "sltg.library.res02")
        layout.Add(name + ".name", block + 4, 2, data, "sltg.library.name")
        extra = layout.Add(name + ".res06", block + 6, 2, data, "sltg.library.res06",
                           hints=(0xFFFF, 0, 4, 0x100))
        at = block + 8 + (extra if extra not in (None, 0xFFFF) else 0)
        for text in ("helpstring", "helpfile"):
            n = layout.Add(name + "." + text, at, 2, data, "sltg.library.string",
                           hints=(0xFFFF, 0, 1, 0xFFFE, 0x7FFF))
            if n is None:
                return
            at += 2 + (n if n != 0xFFFF else 0)
        layout.Add(name + ".helpcontext", at, 4, data, "sltg.library.helpcontext")
        layout.Add(name + ".syskind", at + 4, 2, data, "sltg.library.syskind")
        layout.Add(name + ".lcid", at + 6, 2, data, "sltg.library.lcid")
        layout.Add(name + ".flags", at + 12, 2, data, "sltg.library.flags")
        layout.Add(name + ".major", at + 14, 2, data, "sltg.library.version")
        layout.Add(name + ".minor", at + 16, 2, data, "sltg.library.version")
        for cut in (at + 14, at + 18, at + 34):
            layout.Cut("%s+%d" % (name, cut - block), cut)
        records = at + 34 + 0x40
        for i in range(min(len(chain) - 1, 4)):
            layout.Add("%s.record[%d].name_length" % (prefix, i), records + 2, 2, data,
                       "sltg.record.length", hints=(0, 0xFFFF, 0x7FFF))
            layout.Cut("%s.record[%d]" % (prefix, i), records)
            n = U16(data, records + 2)
            if n is None or n == 0xFFFF:
                break
            other = U16(data, records + 4 + n)
            layout.Add("%s.record[%d].other_length" % (prefix, i), records + 4 + n, 2, data,
                       "sltg.record.length", hints=(0, 0xFFFF, 0x7FFF))
            length = n + (other if other not in (None, 0xFFFF) else 0)
            layout.Add("%s.record[%d].name_offset" % (prefix, i), records + 8 + length, 2, data,
                       "sltg.record.name_offset")
            more = U16(data, records + 10 + length)
            layout.Add("%s.record[%d].more" % (prefix, i), records + 10 + length, 2, data,
                       "sltg.record.length")
            records += 12 + length + (more or 0) + 24
        table = layout.Add(prefix + ".name_table_offset", records + 2, 4, data,
                           "sltg.name_table_offset", hints=(0, 0xFFFFFFFF, 0x80000000))
        if table is not None:
            layout.Cut(prefix + " name table", block + table)
            layout.Add(prefix + ".name_table.jump", block + table, 2, data, "sltg.name_table",
                       hints=(0x0200, 0, 0xFFFF))
            layout.Cut(prefix + " names", block + table + 0x218)
    layout.Cut(prefix + " end", base + size)
    layout.Cut(prefix + " end-1", base + size - 1)


def ParseLibrary(data, at, size, layout, prefix):
    if data[at:at + 4] == b"MSFT":
        ParseMsft(data, at, size, layout, prefix + ".msft")
    elif data[at:at + 4] == b"SLTG":
        ParseSltg(data, at, size, layout, prefix + ".sltg")


# --- PE -------------------------------------------------------------------------

def RvaToOffset(rva, sections):
    for virtual_size, virtual_address, raw_size, raw_pointer in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            if rva - virtual_address < raw_size:
                return raw_pointer + rva - virtual_address
    return None


def ParsePe(data, nt, layout):
    magic = U16(data, nt + 24)
    plus = magic == 0x20B
    layout.kind = "pe32+" if plus else "pe32"
    layout.Add("pe.Signature[2]", nt + 2, 2, data, "pe.signature", hints=(0, 0x5858))
    layout.Add("pe.Machine", nt + 4, 2, data, "pe.Machine",
               hints=(0x14C, 0x8664, 0x1C0, 0xAA64, 0x200, 0))
    sections_count = layout.Add("pe.NumberOfSections", nt + 6, 2, data, "pe.NumberOfSections",
                                hints=(0, 1, 2, 96, 97, 0xFFFF))
    optional_size = layout.Add("pe.SizeOfOptionalHeader", nt + 20, 2, data,
                               "pe.SizeOfOptionalHeader", hints=(0, 0xE0, 0xF0, 0xDF, 0xF1))
    layout.Add("pe.Characteristics", nt + 22, 2, data, "pe.Characteristics",
               hints=(0x2102, 0x2103, 0x0102, 0x0103, 0x2022, 0x0001))
    opt = nt + 24
    layout.Add("pe.Magic", opt, 2, data, "pe.Magic", hints=(0x10B, 0x20B, 0x107, 0))
    layout.Add("pe.AddressOfEntryPoint", opt + 16, 4, data, "pe.AddressOfEntryPoint")
    layout.Add("pe.ImageBase" if not plus else "pe.ImageBase.low", opt + 24 if plus else opt + 28,
               4, data, "pe.ImageBase")
    layout.Add("pe.SectionAlignment", opt + 32, 4, data, "pe.alignment", hints=ALIGNMENTS)
    layout.Add("pe.FileAlignment", opt + 36, 4, data, "pe.alignment", hints=ALIGNMENTS)
    layout.Add("pe.SizeOfImage", opt + 56, 4, data, "pe.SizeOfImage",
               hints=(0x1000, 0x2000, 0x2FE00000, 0x2FE10000, 0x40000000))
    layout.Add("pe.SizeOfHeaders", opt + 60, 4, data, "pe.SizeOfHeaders",
               hints=(0, 0x200, 0x1FF, 0x201, 0x1000, 0x1001))
    layout.Add("pe.Subsystem", opt + 68, 2, data, "pe.Subsystem")
    layout.Add("pe.DllCharacteristics", opt + 70, 2, data, "pe.DllCharacteristics",
               hints=(0, 0x40, 0x100, 0x140))
    rva_count_at = opt + (108 if plus else 92)
    layout.Add("pe.NumberOfRvaAndSizes", rva_count_at, 4, data, "pe.NumberOfRvaAndSizes",
               hints=(0, 1, 2, 3, 16, 17))
    directories = rva_count_at + 4
    for index, name in ((1, "import"), (2, "resource"), (4, "security"), (5, "relocation")):
        layout.Add("pe.dir.%s.rva" % name, directories + 8 * index, 4, data, "pe.dir.rva")
        layout.Add("pe.dir.%s.size" % name, directories + 8 * index + 4, 4, data, "pe.dir.size")
    resource_rva = U32(data, directories + 16)
    layout.Cut("pe optional header", opt)
    if optional_size is None:
        return
    table = opt + optional_size
    layout.Cut("pe section table", table)
    sections = []
    for i in range(min(sections_count or 0, 16)):
        at = table + 40 * i
        if at + 40 > len(data):
            layout.Cut("pe section[%d] header" % i, at)
            break
        layout.Add("pe.section[%d].Name[1]" % i, at + 1, 1, data, "pe.section.Name")
        vsize = layout.Add("pe.section[%d].VirtualSize" % i, at + 8, 4, data,
                           "pe.section.VirtualSize")
        va = layout.Add("pe.section[%d].VirtualAddress" % i, at + 12, 4, data,
                        "pe.section.VirtualAddress",
                        hints=(0, 0x1000, 0x2000, 0x800, 0x200, 0x1200, 0x10000000, 0x80000000))
        raw_size = layout.Add("pe.section[%d].SizeOfRawData" % i, at + 16, 4, data,
                              "pe.section.SizeOfRawData")
        raw_pointer = layout.Add("pe.section[%d].PointerToRawData" % i, at + 20, 4, data,
                                 "pe.section.PointerToRawData",
                                 hints=(0, 0x1FF, 0x200, 0x201, 0x210, 0x80000000, 0xFFFFFE00))
        layout.Add("pe.section[%d].Characteristics" % i, at + 36, 4, data,
                   "pe.section.Characteristics", hints=SECTION_RIGHTS)
        layout.Add("pe.section[%d].Characteristics.rights" % i, at + 39, 1, data,
                   "pe.section.rights", hints=(0, 0x20, 0x40, 0x60, 0x80, 0xC0, 0xE0))
        sections.append((vsize, va, raw_size, raw_pointer))
        layout.Cut("pe section[%d] data" % i, raw_pointer)
        layout.Cut("pe section[%d] data+1" % i, raw_pointer + 1)
        layout.Cut("pe section[%d] data end" % i, raw_pointer + raw_size)
        layout.Cut("pe section[%d] data end-1" % i, raw_pointer + raw_size - 1)
    root = RvaToOffset(resource_rva or 0, sections) if resource_rva else None
    if root is None:
        return
    # The resource directory, breadth first; ids and names of the path kept.
    queue = [(root, 0, ())]
    seen = set()
    leaves = 0
    while queue and len(seen) < 24:
        at, depth, path = queue.pop(0)
        if at in seen or at + 16 > len(data) or depth > 2:
            continue
        seen.add(at)
        label = "pe.rsrc" + "".join("/%s" % p for p in path)
        named = layout.Add(label + ".NumberOfNamedEntries", at + 12, 2, data, "rsrc.count",
                           hints=(0, 1, 2, 0xFFFF))
        ids = layout.Add(label + ".NumberOfIdEntries", at + 14, 2, data, "rsrc.count",
                         hints=(0, 1, 2, 0xFFFF))
        layout.Cut(label + " directory", at)
        layout.Cut(label + " directory entries", at + 16)
        for e in range(min((named or 0) + (ids or 0), 12)):
            entry = at + 16 + 8 * e
            name = layout.Add("%s.entry[%d].Name" % (label, e), entry, 4, data, "rsrc.entry.Name",
                              hints=(16, 1, 0x409, 0, 0x80000000, 0x00010010))
            target = layout.Add("%s.entry[%d].Offset" % (label, e), entry + 4, 4, data,
                                "rsrc.entry.Offset", hints=(0, 0x80000000, 0x7FFFFFFF))
            if name is None or target is None:
                break
            key = name & 0xFFFF
            if name & 0x80000000:
                text_at = root + (name & 0x7FFFFFFF)
                text_length = U16(data, text_at)
                if text_length is not None:
                    layout.Add("%s.entry[%d].name_length" % (label, e), text_at, 2, data,
                               "rsrc.name.length", hints=(0, 1, 6, 8, 0xFFFF))
                    layout.Add("%s.entry[%d].name[0]" % (label, e), text_at + 2, 2, data,
                               "rsrc.name.char", hints=(ord("t"), ord("T"), 0))
                    key = data[text_at + 2:text_at + 2 + 2 * text_length].decode(
                        "utf-16-le", "replace")
            child = root + (target & 0x7FFFFFFF)
            if target & 0x80000000:
                queue.append((child, depth + 1, path + (key,)))
            elif child + 16 <= len(data) and leaves < 8:
                leaves += 1
                leaf = "%s/%s" % (label, key)
                data_rva = layout.Add(leaf + ".OffsetToData", child, 4, data, "rsrc.data.rva",
                                      hints=(0, 0x1000, 0x80000000, 0x7FFFFFFF))
                data_size = layout.Add(leaf + ".Size", child + 4, 4, data, "rsrc.data.size",
                                       hints=(0, 1, 4, 12, 52, 53, 0x7FFFFFFF, 0x80000000,
                                              0x224E0004, 0x22500004, 0x100000))
                layout.Add(leaf + ".CodePage", child + 8, 4, data, "rsrc.data.codepage",
                           hints=(0, 1252, 1200, 0xFFFFFFFF))
                layout.Cut(leaf + " data entry", child)
                payload = RvaToOffset(data_rva, sections)
                if payload is None:
                    continue
                layout.Cut(leaf + " payload", payload)
                layout.Cut(leaf + " payload+1", payload + 1)
                layout.Cut(leaf + " payload end", payload + data_size)
                kind = path[0] if path else key
                if kind == 16:
                    ParseVersionBlock(data, payload, payload + data_size, layout,
                                      leaf + ".version", wide=True)
                elif isinstance(kind, str) and kind.upper() == "TYPELIB":
                    ParseLibrary(data, payload, data_size, layout, leaf)


# --- NE -------------------------------------------------------------------------

def ParseNe(data, ne, layout):
    layout.kind = "ne"
    layout.Add("ne.magic[1]", ne + 1, 1, data, "ne.magic", hints=(ord("E"), ord("X")))
    for offset, name in ((0x04, "enttab"), (0x0C, "flags"), (0x1C, "cseg"), (0x22, "segtab"),
                         (0x24, "rsrctab"), (0x26, "restab"), (0x28, "modtab"), (0x2A, "imptab"),
                         (0x34, "rsrcseg"), (0x32, "align")):
        group = "ne.table" if "tab" in name else "ne." + name
        layout.Add("ne." + name, ne + offset, 2, data, group,
                   hints=(0, 0x40, 0x3F, 0x41, 0xFFFF))
    layout.Add("ne.exetyp", ne + 0x36, 1, data, "ne.exetyp", hints=(0, 1, 2, 3, 4, 5))
    table_rel = U16(data, ne + 0x24)
    restab = U16(data, ne + 0x26)
    if table_rel is None:
        return
    table = ne + table_rel
    layout.Cut("ne resource table", table)
    shift = layout.Add("ne.rsrc.shift", table, 2, data, "ne.rsrc.shift",
                       hints=(0, 1, 4, 9, 15, 16, 31, 32, 33, 0xFFFF))
    if shift is None:
        return
    at = table + 2
    types = 0
    while at + 2 <= len(data) and types < 8:
        type_id = layout.Add("ne.rsrc.type[%d].id" % types, at, 2, data, "ne.rsrc.type.id",
                             hints=(0x8010, 0x0010, 0x8011, 0, 0x8000))
        if not type_id:
            layout.Cut("ne.rsrc terminator", at)
            break
        count = layout.Add("ne.rsrc.type[%d].count" % types, at + 2, 2, data, "ne.rsrc.count",
                           hints=(0, 1, 2, 0xFFFF, 0x8000))
        type_name = None
        if not type_id & 0x8000:
            name_at = table + type_id
            n = layout.Add("ne.rsrc.type[%d].name_length" % types, name_at, 1, data,
                           "ne.rsrc.name_length", hints=(0, 6, 7, 8, 0xFF))
            if n is not None:
                type_name = bytes(data[name_at + 1:name_at + 1 + n]).decode("latin-1")
                layout.Add("ne.rsrc.type[%d].name[0]" % types, name_at + 1, 1, data,
                           "ne.rsrc.name_char", hints=(ord("t"), ord("T")))
        at += 8
        for r in range(min(count or 0, 6)):
            record = at + 12 * r
            name = "ne.rsrc.type[%d].res[%d]" % (types, r)
            offset = layout.Add(name + ".offset", record, 2, data, "ne.rsrc.offset")
            length = layout.Add(name + ".length", record + 2, 2, data, "ne.rsrc.length",
                                hints=(0, 1, 2, 3, 4, 13, 14, 0xFFFF, 0x8000))
            layout.Add(name + ".flags", record + 4, 2, data, "ne.rsrc.flags")
            layout.Add(name + ".id", record + 6, 2, data, "ne.rsrc.id",
                       hints=(0x8001, 0x8002, 1, 0x8000))
            if offset is None or length is None:
                break
            unit = 1 << (shift & 31)
            payload = offset * unit
            size = length * unit
            layout.Cut(name + " payload", payload)
            layout.Cut(name + " payload+1", payload + 1)
            layout.Cut(name + " payload end", payload + size)
            layout.Cut(name + " payload end-1", payload + size - 1)
            if type_id == 0x8010:
                wide = U16(data, payload + 4) in (0, 1) and data[payload + 6:payload + 7] == b"V"
                ParseVersionBlock(data, payload, payload + size, layout, name + ".version", wide)
            elif type_name is not None and type_name.upper() == "TYPELIB":
                ParseLibrary(data, payload, size, layout, name)
        at += 12 * (count or 0)
        types += 1
    if restab is not None:
        layout.Cut("ne resident names", ne + restab)


def Parse(data) -> Layout:
    layout = Layout()
    if data[:2] == b"MZ":
        lfanew = layout.Add("dos.e_lfanew", 0x3C, 4, data, "dos.e_lfanew",
                            hints=(0, 0x3C, 0x40, 0x80, 0xFFFFFFFF))
        layout.Cut("dos header", 0x40)
        if lfanew is not None and lfanew + 4 <= len(data):
            signature = data[lfanew:lfanew + 4]
            layout.Cut("nt header", lfanew)
            layout.Cut("nt header+2", lfanew + 2)
            if signature[:2] == b"PE":
                ParsePe(data, lfanew, layout)
            elif signature[:2] == b"NE":
                ParseNe(data, lfanew, layout)
            elif signature[:2] in (b"LE", b"LX"):
                layout.Add("le.winresoff", lfanew + 0xB8, 4, data, "le.winres")
                layout.Add("le.winreslen", lfanew + 0xBC, 4, data, "le.winres",
                           hints=(0, 1, 52, 0xFFFF, 0x7FFFFFFF))
    else:
        ParseLibrary(data, 0, len(data), layout, "file")
    layout.Cut("half", len(data) // 2)
    layout.Cut("end-1", len(data) - 1)
    layout.Cut("start+4", 4)
    layout.cuts = [(n, c) for n, c in layout.cuts if 0 < c < len(data)]
    # The same site may be found twice (e.g. an entry shared by two paths).
    unique = {}
    for site in layout.sites:
        unique.setdefault((site.offset, site.width), site)
    layout.sites = list(unique.values())
    return layout


# --- values and mutants -----------------------------------------------------------

def Candidates(site: Site, layout: Layout, size: int):
    bits = 8 * site.width
    mask = (1 << bits) - 1
    v = site.value
    values = [0, 1, 2, mask, mask >> 1, 1 << (bits - 1), v + 1, v - 1, v ^ (1 << (bits - 1)),
              v * 2, v // 2, size, size - 1, size + 1, size + 0x1000]
    if site.width == 4:
        values += [0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0x1000, 0x200, 0xFFF,
                   0x1001, v + 0x1000, v - 0x1000, v & ~0xFFF, (v + 0xFFF) & ~0xFFF,
                   v + 0x200, v - 0x200, v + 4, v - 4, 0x10000000, SIXTEEN_MIB, 0x40000000,
                   v | 0x80000000]
    elif site.width == 2:
        values += [0x7FFF, 0x8000, 0xFF, 0x100, v + 2, v - 2, v + 0x10, v - 0x10]
    values += list(site.hints)
    values += [s.value for s in layout.sites if s.group == site.group and s is not site]
    out = sorted({x & mask for x in values} - {v})
    return out or [v ^ 1]


def Mutate(data: bytes, layout: Layout, rng: random.Random):
    """(mutant bytes, changes) for one draw of `rng`. A change is
    ("set", site, new value), ("cut", offset, what is there), ("byte",
    offset, old, new) or ("szdd",)."""
    out = bytearray(data)
    changes = []
    roll = rng.random()
    if layout.sites and roll < 0.88:
        count = 1 if rng.random() < 0.8 else (2 if rng.random() < 0.75 else 3)
        for _ in range(count):
            site = rng.choice(layout.sites)
            value = rng.choice(Candidates(site, layout, len(data)))
            out[site.offset:site.offset + site.width] = value.to_bytes(site.width, "little")
            changes.append(("set", site, value))
        if rng.random() < 0.05 and layout.cuts:
            name, cut = rng.choice(layout.cuts)
            out = out[:cut]
            changes.append(("cut", cut, name))
    elif roll < 0.97 and layout.cuts:
        name, cut = rng.choice(layout.cuts)
        out = out[:cut]
        changes.append(("cut", cut, name))
    elif roll < 0.985 or not data:
        # A few random bytes near the fields the sites cover.
        spots = [s.offset for s in layout.sites] or [0]
        for _ in range(rng.randint(1, 4)):
            if not out:
                break
            at = min(max(0, rng.choice(spots) + rng.randint(-8, 8)), len(out) - 1)
            new = rng.randrange(256)
            changes.append(("byte", at, out[at], new))
            out[at] = new
    else:
        out = bytearray(Szdd(bytes(out)))
        changes.append(("szdd",))
    return bytes(out), changes


def Describe(changes):
    said = []
    for change in changes:
        if change[0] == "set":
            _, site, value = change
            said.append("%s @0x%X: 0x%X -> 0x%X" % (site.name, site.offset, site.value, value))
        elif change[0] == "cut":
            said.append("cut at 0x%X (%s)" % (change[1], change[2]))
        elif change[0] == "byte":
            said.append("byte @0x%X: 0x%02X -> 0x%02X" % change[1:])
        else:
            said.append("packed into SZDD")
    return "; ".join(said) or "unchanged"


def Szdd(data: bytes) -> bytes:
    """An SZDD container holding `data`: every byte a literal (flag byte 0xFF
    before each run of eight), which the LZ expansion functions accept."""
    body = bytearray()
    for at in range(0, len(data), 8):
        body.append(0xFF)
        body += data[at:at + 8]
    return b"SZDD\x88\xF0\x27\x33" + b"A" + b"_" + struct.pack("<I", len(data)) + bytes(body)


# --- the bases ----------------------------------------------------------------------

# What CMake and the fixture rules leave beside the fixtures.
BUILD_SUFFIXES = (".cmake", ".o", ".stamp", "Makefile")


def Bases(fixture_folders, mode, excluded=()):
    """{key: path} of the files each mode's mutants start from: for D the
    file version fixtures, for T the type library ones, the others' folders
    for both; keys as the differential test names them. Left out: the
    `excluded` (mode, key) pairs, files over MAX_BASE_SIZE, and libraries
    whose block chain loops."""
    wanted = {"D": ("file_version",), "T": ("type_library",)}[mode]
    bases = {}
    for fixtures in fixture_folders:
        top = os.path.basename(os.path.normpath(fixtures))
        for folder, subfolders, names in os.walk(fixtures):
            subfolders[:] = sorted(s for s in subfolders if s != "CMakeFiles")
            for name in sorted(names):
                path = os.path.join(folder, name)
                key = top + "/" + os.path.relpath(path, fixtures)
                rel = os.path.relpath(path, fixtures).split(os.sep)
                if name.endswith(BUILD_SUFFIXES) or not os.path.isfile(path):
                    continue
                if top == "fixtures" and rel[0] not in wanted:
                    continue
                if (mode, key) in excluded or os.path.getsize(path) > MAX_BASE_SIZE:
                    continue
                with open(path, "rb") as f:
                    if Parse(f.read()).loops:
                        continue
                bases[key] = path
    return dict(sorted(bases.items()))


def MutantRandom(seed, mode, key, number):
    return random.Random("%s/%s/%s/%d" % (seed, mode, key, number))


class Generator:
    """Mutants of the bases, parsed once each."""

    def __init__(self, bases):
        self.bases = bases
        self._parsed = {}

    def Make(self, seed, mode, mutant):
        key, _, number = mutant.rpartition("#")
        if key not in self._parsed:
            with open(self.bases[key], "rb") as f:
                data = f.read()
            self._parsed[key] = (data, Parse(data))
        data, layout = self._parsed[key]
        return Mutate(data, layout, MutantRandom(seed, mode, key, int(number)))

    def Kind(self, key):
        return self._parsed[key][1].kind if key in self._parsed else "other"

    def Layout(self, key):
        return self._parsed[key][1]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--mode", choices=("D", "T"), required=True)
    parser.add_argument("--fixtures", nargs="+", required=True)
    parser.add_argument("--mutant", required=True, help="<base key>#<number>")
    parser.add_argument("--out", required=True)
    parser.add_argument("--sites", action="store_true", help="list the base's fields too")
    options = parser.parse_args(argv)
    bases = Bases(options.fixtures, options.mode)
    key = options.mutant.rpartition("#")[0]
    if key not in bases:
        print("no base %s among the fixtures" % key)
        return 1
    generator = Generator(bases)
    data, changes = generator.Make(options.seed, options.mode, options.mutant)
    with open(options.out, "wb") as f:
        f.write(data)
    print(Describe(changes))
    if options.sites:
        for site in generator._parsed[key][1].sites:
            print("  %-60s @0x%05X %d 0x%X" % (site.name, site.offset, site.width, site.value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
