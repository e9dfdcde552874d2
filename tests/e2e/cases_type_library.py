"""End-to-end cases of mode T over the type library fixtures of the build tree
(tests/fixtures/type_library: widl libraries, resource DLLs, crafted SLTG,
NE and damaged MSFT files). Both builds must write the same bytes.
"""

from e2e_case import FILE_NOT_FOUND, NO_VERSION, Case, Version

LIB = "{fixtures}{sep}type_library{sep}"


def T(name, file, expect, **options):
    return Case(name, "T " + LIB + file, expect, **options)


CASES = [
    T("MSFT 1.0", "v1_0.tlb", Version(1, 0)),
    T("MSFT 3.12", "v3_12.tlb", Version(3, 12)),
    T("MSFT 0.0", "v0_0.tlb", Version(0, 0)),
    T("MSFT 65535.65535", "v65535_65535.tlb", Version(65535, 65535)),
    T("MSFT without type infos", "empty_library.tlb", Version(2, 7)),
    # Low word major, high word minor.
    T("MSFT version words", "msft_words.tlb", Version(0x1234, 0xBEEF)),
    T("MSFT without the directory marks", "msft_no_mark.tlb", NO_VERSION),
    T("MSFT signature in lower case", "msft_lower_case.tlb", NO_VERSION),
    T("TYPELIB resource in a PE32 DLL", "typelib_dll.dll", Version(3, 12)),
    T("TYPELIB resource in a PE32+ DLL", "typelib_dll64.dll", Version(3, 12)),
    T("TYPELIB resource in German only", "german_typelib_dll.dll", Version(3, 12)),
    T("TYPELIB in German and French: the first", "languages_typelib_dll.dll", Version(1, 0)),
    T("TYPELIB in German and US English: English", "english_typelib_dll.dll",
      Version(65535, 65535)),
    T("only TYPELIB 2 and 3", "second_typelib_dll.dll", NO_VERSION),
    # The index suffix names no existing file, so the existence check stops
    # the run before the loader could take it as an index.
    T("index suffix", "second_typelib_dll.dll{sep}2", FILE_NOT_FOUND),
    T("DLL with a version resource only", "version_only_dll.dll", NO_VERSION),
    T("DLL without resources", "no_resources.dll", NO_VERSION),
    T("library appended to a DLL", "msft_after_pe.dll", NO_VERSION),
    T("text file", "plain_text.txt", NO_VERSION),
    # A file named like an index is found, then cut off its own path.
    T("library file named 7", "named{sep}7", NO_VERSION),
    T("library file named 07x", "named{sep}07x", Version(3, 12)),
    T("NE with a TYPELIB resource", "ne_typelib.exe", Version(3, 12)),
    T("NE with a typelib resource in lower case", "ne_lower_case.exe", Version(3, 12)),
    T("NE whose only TYPELIB is id 2", "ne_index_2.exe", NO_VERSION),
    T("SLTG 2.5", "sltg_2_5.tlb", Version(2, 5)),
    T("SLTG with strings", "sltg_with_strings.tlb", Version(7, 1)),
    T("SLTG with a type info", "sltg_one_type_info.tlb", Version(4, 2)),
    # A wrong library block magic is only logged: the load gives 0.0.
    T("SLTG library block magic wrong", "sltg_bad_library_magic.tlb", Version(0, 0)),
    T("SLTG directory magic wrong", "sltg_bad_compobj.tlb", NO_VERSION),
    # A block chain that links back on itself, as the TYPELIB resource of a
    # DLL: the loader would never return.
    T("SLTG chain loops, in a DLL", "pe_sltg_loop.dll", NO_VERSION),
    # The loader takes memory on these until the process dies, and no result
    # would be written: the earlier answer must not survive the run.
    T("MSFT custom data chain loops", "msft_custom_data_loop.tlb", NO_VERSION,
      before=Version(9, 9)),
    T("MSFT type info custom data chain loops", "msft_type_info_custom_data_loop.tlb",
      NO_VERSION, before=Version(9, 9)),
    T("MSFT custom data chain loops, in a DLL", "pe_custom_data_loop.dll", NO_VERSION,
      before=Version(9, 9)),
    T("MSFT name table 0x7FFFFFFF bytes long", "msft_name_table_huge.tlb", NO_VERSION,
      before=Version(9, 9)),
    T("MSFT name table 16 MiB long", "msft_name_table_16m.tlb", Version(3, 12)),
    Case("relative path", "T v3_12.tlb", Version(3, 12),
         cwd="{fixtures}{sep}type_library"),
]
