"""End-to-end cases of mode D over the file version fixtures.

The fixtures are those of tests/fixtures/file_version_fixtures.cmake: modules
built from file_version/*.rc and the crafted files of make_edge_cases.py.
Every expected result was measured with the Windows build under Wine.
"""

from e2e_case import NO_VERSION, Case, FileVersion, Version

BUILT = "{fixtures}{sep}file_version{sep}"
CRAFTED = "{fixtures}{sep}file_version{sep}crafted{sep}"


def Built(name, expect, **options):
    return Case("D " + name, "D " + BUILT + name, expect, **options)


def Crafted(name, expect, **options):
    return Case("D crafted " + name, "D " + CRAFTED + name, expect, **options)


CASES = [
    Built("v1_0_0_0.dll", FileVersion(1, 0, 0, 0)),
    Built("v1_0_0_0_x64.dll", FileVersion(1, 0, 0, 0)),
    Built("v0_7_0_9.dll", FileVersion(0, 7, 0, 9)),
    Built("v0_7_0_9.exe", FileVersion(0, 7, 0, 9)),
    # All zeros is a version, not "none".
    Built("v0_0_0_0.dll", FileVersion(0, 0, 0, 0)),
    # A major part of 32768 and up stays an unsigned number.
    Built("v32768_1_2_3.dll", Version(2147483649, 131075)),
    Built("v65535_65535_65535_65535.dll", Version(4294967295, 4294967295)),
    Built("v65535_65535_65535_65535_x64.dll", Version(4294967295, 4294967295)),
    # de-DE, fr-FR and en-US versions: the en-US one.
    Built("languages.dll", FileVersion(4, 0, 0, 9)),
    # Neither language is tried: the first entry, de-DE.
    Built("languages_no_english.dll", FileVersion(2, 0, 0, 7)),
    Built("no_version.dll", NO_VERSION),
    Built("no_version.exe", NO_VERSION),
    Case("D relative path to a module", "D v0_7_0_9.dll", FileVersion(0, 7, 0, 9),
         cwd="{fixtures}{sep}file_version"),
    Case("D text file", "D {case}{sep}notes.txt", NO_VERSION,
         files={"notes.txt": b"VS_VERSION_INFO is only text here\r\n"}),
    Crafted("ne.exe", FileVersion(1, 2, 3, 4)),
    Crafted("pe32plus.dll", FileVersion(1, 2, 3, 4)),
    Crafted("machine_arm.dll", FileVersion(1, 2, 3, 4)),
    Crafted("le.vxd", NO_VERSION),
    # "FE2X" written at wLength 48, over the high word.
    Crafted("wlength_48.dll", Version(0x58324546, 0x00030004)),
    # Data inside the image but backed by no file bytes: zeros, a version.
    Crafted("data_in_gap.dll", FileVersion(0, 0, 0, 0)),
    # The lookup is a bisection: unsorted types miss the version.
    Crafted("types_unsorted.dll", NO_VERSION),
    # The platform faults copying data beyond the image; the tool's guard
    # still writes "none", and the POSIX build gives none.
    Crafted("data_beyond_image.dll", NO_VERSION),
    # A text value whose conversion into the buffer would run past its end:
    # the platform would corrupt its heap and hand back numbers that depend
    # on it; the Windows build sees it in the block and gives none.
    Crafted("wtype_1_wlength_100.dll", NO_VERSION),
    Crafted("ne_32bit_wtype1.exe", NO_VERSION),
]
