#!/usr/bin/env python3
"""Checks the built Tamblewick.exe as a release: the header's OS and
subsystem versions name the oldest Windows supported, every function it
imports is in the allow list (and every listed one is still imported, so the
list stays the exact import list), and the manifest is resource 1 of type 24
with the settings the tool relies on.

  check_exe.py --exe Tamblewick.exe --windows 6.0 --imports windows_imports.txt
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
# supportedOS ids, oldest first.
SUPPORTED_OS = [
    ((6, 0), "{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
    ((6, 1), "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
    ((6, 2), "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
    ((6, 3), "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
    ((10, 0), "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
]


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections = struct.unpack_from("<H", data, pe + 6)[0]
        optional_size = struct.unpack_from("<H", data, pe + 20)[0]
        self.optional = pe + 24
        if struct.unpack_from("<H", data, self.optional)[0] != 0x10B:
            raise ValueError("not PE32")
        table = self.optional + optional_size
        self.sections = [struct.unpack_from("<8sIIII", data, table + 40 * i)
                         for i in range(sections)]

    def Word(self, offset):
        return struct.unpack_from("<H", self.data, self.optional + offset)[0]

    def Directory(self, index):
        return struct.unpack_from("<II", self.data, self.optional + 96 + 8 * index)

    def Offset(self, rva):
        for _, virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError("RVA %#x in no section" % rva)

    def Dword(self, rva):
        return struct.unpack_from("<I", self.data, self.Offset(rva))[0]

    def Text(self, rva):
        start = self.Offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def Imports(self):
        """(dll in lower case, function) for every import by name or ordinal."""
        rva, _ = self.Directory(1)
        found = set()
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, self.Offset(rva))
            if name == 0:
                return found
            dll = self.Text(name).lower()
            entry = lookup or thunks
            while True:
                value = self.Dword(entry)
                if value == 0:
                    break
                found.add((dll, "#%d" % (value & 0xFFFF) if value & 0x80000000
                           else self.Text(value + 2)))
                entry += 4
            rva += 20

    def Resource(self, type_id, name_id):
        """The bytes of resource type_id/name_id, first language; None if absent."""
        base, _ = self.Directory(2)
        if base == 0:
            return None

        def Entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, self.Offset(base + directory) + 12)
            start = self.Offset(base + directory) + 16
            return [struct.unpack_from("<II", self.data, start + 8 * i) for i in range(named + ids)]

        def Child(directory, wanted):
            for key, target in Entries(directory):
                if key == wanted:
                    return target
            return None

        names = Child(0, type_id)
        if names is None or not names & 0x80000000:
            return None
        languages = Child(names & 0x7FFFFFFF, name_id)
        if languages is None or not languages & 0x80000000:
            return None
        leaf = Entries(languages & 0x7FFFFFFF)[0][1]
        data_rva, size = struct.unpack_from("<II", self.data, self.Offset(base + leaf))
        start = self.Offset(data_rva)
        return self.data[start:start + size]


def ReadAllowList(path):
    allowed = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                allowed.add((line[0].lower(), line[1]))
    return allowed


def CheckManifest(manifest, oldest):
    problems = []
    root = ElementTree.fromstring(manifest)
    level = root.find("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                      % (ASM_V3, ASM_V3, ASM_V3, ASM_V3))
    if level is None or level.get("level") != "asInvoker":
        problems.append("manifest: requestedExecutionLevel is not asInvoker")
    ids = [os.get("Id") for os in root.iter(COMPAT + "supportedOS")]
    want = [guid for version, guid in SUPPORTED_OS if version >= oldest]
    if ids != want:
        problems.append("manifest: supportedOS %s, want %s" % (ids, want))
    settings = root.find("%sapplication/%swindowsSettings" % (ASM_V3, ASM_V3))
    long_paths = None if settings is None else settings.find(SETTINGS_2016 + "longPathAware")
    if long_paths is None or long_paths.text != "true":
        problems.append("manifest: not longPathAware")
    if settings is not None and settings.find(SETTINGS_2019 + "activeCodePage") is not None:
        problems.append("manifest: sets activeCodePage; the tool works in the system's")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--windows", required=True, help="oldest Windows, major.minor")
    parser.add_argument("--imports", required=True)
    options = parser.parse_args()
    oldest = tuple(int(part) for part in options.windows.split("."))
    with open(options.exe, "rb") as f:
        pe = Pe(f.read())

    problems = []
    # MajorOperatingSystemVersion at 40, MajorSubsystemVersion at 48.
    for name, offset in (("OS", 40), ("subsystem", 48)):
        have = (pe.Word(offset), pe.Word(offset + 2))
        if have != oldest:
            problems.append("%s version %d.%d in the header, want %d.%d"
                            % ((name,) + have + oldest))
    if struct.unpack_from("<I", pe.data, pe.optional - 16)[0] != 0:
        problems.append("the header holds a time stamp")

    imports = pe.Imports()
    allowed = ReadAllowList(options.imports)
    for dll, function in sorted(imports - allowed):
        problems.append("import not in the allow list: %s %s" % (dll, function))
    for dll, function in sorted(allowed - imports):
        problems.append("listed but no longer imported: %s %s" % (dll, function))

    manifest = pe.Resource(RT_MANIFEST, 1)
    if manifest is None:
        problems.append("no manifest (resource 1 of type 24)")
    else:
        problems += CheckManifest(manifest, oldest)

    for problem in problems:
        print("FAIL " + problem)
    print("%d imports checked, %d problems" % (len(imports), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
