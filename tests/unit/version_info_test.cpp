// The file version reader: the fixture tables run on both builds. Under Wine
// ReadFileVersion is the platform's own GetFileVersionInfoSizeA /
// GetFileVersionInfoA / VerQueryValueA, so every expectation here was
// measured there; natively the same table checks the reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "formats/byte_source.h"
#include "formats/version_info.h"
#include "probes/version_probe.h"

namespace tamblewick {

void PrintTo(const VersionPair& v, std::ostream* os) { *os << v.high << "." << v.low; }

namespace {

#ifdef TAMBLEWICK_PLATFORM_PROBE
constexpr bool kPlatform = true;
#else
constexpr bool kPlatform = false;
#endif

const std::string kFixtures = TAMBLEWICK_FILE_VERSION_FIXTURES;
constexpr std::optional<VersionPair> kNone = std::nullopt;

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder for damaged copies, removed at the end; named by the
// test and the clock, since the native tests run as parallel processes.
class ScratchFolder {
 public:
  ScratchFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("tamblewick_fv_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "_" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

struct FixtureCase {
  const char* file;
  std::optional<VersionPair> want;
  // False where the platform faults or reads outside its buffer: its answer
  // is not defined (the reader gives nothing) and the case cannot run in
  // process under Wine.
  bool platform_defined = true;
};

// Modules built from file_version/*.rc with windres and ld.
constexpr FixtureCase kBuiltCases[] = {
    {"v1_0_0_0.dll", VersionPair{65536, 0}},
    {"v1_0_0_0_x64.dll", VersionPair{65536, 0}},
    {"v0_7_0_9.dll", VersionPair{7, 9}},
    {"v0_7_0_9.exe", VersionPair{7, 9}},
    {"v0_0_0_0.dll", VersionPair{0, 0}},
    {"v32768_1_2_3.dll", VersionPair{2147483649u, 131075}},
    {"v65535_65535_65535_65535.dll", VersionPair{4294967295u, 4294967295u}},
    {"v65535_65535_65535_65535_x64.dll", VersionPair{4294967295u, 4294967295u}},
    // de-DE 2.0.0.7, fr-FR 3.0.0.12, en-US 4.0.0.9: en-US is taken.
    {"languages.dll", VersionPair{0x40000, 9}},
    {"languages_x64.dll", VersionPair{0x40000, 9}},
    // fr-FR and de-DE: neither is tried, the first entry (0x407) is taken.
    {"languages_no_english.dll", VersionPair{0x20000, 7}},
    // neutral 5.0.0.1 and en-US: neutral comes first.
    {"languages_neutral.dll", VersionPair{0x50000, 1}},
    // en-GB and de-DE: en-GB (0x809) is not tried, 0x407 sorts first.
    {"languages_uk_german.dll", VersionPair{0x20000, 7}},
    {"no_version.dll", kNone},
    {"no_version.exe", kNone},
};

// Crafted by file_version/make_edge_cases.py (see there for each layout).
constexpr FixtureCase kCraftedCases[] = {
    {"bad_magic.dll", kNone},
    {"block16_in_pe.dll", VersionPair{0x00010002, 0x00030004}},
    {"data_beyond_image.dll", kNone, false},  // the copy runs past the image: the platform faults
    {"data_in_no_access_section.dll", kNone, false},  // the copy faults on a no-access page
    {"data_in_gap.dll", VersionPair{0x00000000, 0x00000000}},
    {"data_in_headers.dll", VersionPair{0x00000000, 0x210200e0}},
    {"data_in_other_section.dll", VersionPair{0x00010002, 0x00030004}},
    {"data_past_raw_data.dll", VersionPair{0x00000000, 0x00000000}},
    // Buffer of 4 bytes: the root query reads past it and may fault first.
    {"declared_size_0.dll", kNone, false},
    // 2*Size+4 wraps to 2: the root query's pointer lies past the buffer,
    // which the Windows probe checks.
    {"declared_size_0x7fffffff.dll", kNone},
    {"declared_size_16.dll", VersionPair{0x00000000, 0x00000000}},
    {"declared_size_4.dll", kNone},  // buffer of 12 bytes: the same
    {"declared_size_40.dll", VersionPair{0x00000000, 0x00000000}},
    {"declared_size_52.dll", VersionPair{0x00010002, 0x00000000}},
    {"declared_size_56.dll", VersionPair{0x00010002, 0x00030004}},
    {"declared_size_past_image.dll", kNone, false},  // the copy runs past the image: the platform faults
    {"declared_size_to_image_end.dll", VersionPair{0x00010002, 0x00030004}},
    // Seeks to 2 GiB and more fail: the reads carry on from where the file is.
    {"direct_data_seek_fails.dll", VersionPair{0x00090009, 0x00000009}},
    {"direct_section_seek_fails.dll", VersionPair{0x00080008, 0x00000008}},
    {"directory_loop.dll", kNone},
    {"directory_mid_section.dll", VersionPair{0x00010002, 0x00030004}},
    {"directory_rva_in_gap.dll", kNone},
    {"directory_rva_zero.dll", kNone},
    {"directory_size_0.dll", kNone},
    {"directory_size_15.dll", kNone},
    {"directory_size_16.dll", VersionPair{0x00010002, 0x00030004}},
    {"empty.bin", kNone},
    {"flat.dll", VersionPair{0x00010002, 0x00030004}},
    {"flat_file_align_differs.dll", VersionPair{0x00010002, 0x00030004}},
    {"flat_va_not_raw.dll", VersionPair{0x00010002, 0x00030004}},
    {"flat_data_past_file.dll", VersionPair{0x00000000, 0x00000000}},
    {"headers_no_access.dll", VersionPair{0x00010002, 0x00030004}},
    {"flat_data_past_image.dll", kNone, false},  // the copy runs past the image: the platform faults
    {"id_count_huge.dll", kNone},
    {"key_0.dll", VersionPair{0x00010002, 0x00030004}},
    {"key_2.dll", VersionPair{0x00010002, 0x00030004}},
    {"key_22.dll", VersionPair{0x00010002, 0x00030004}},
    {"lang_000_409.dll", VersionPair{0x00000000, 0x00000000}},
    {"lang_009_407.dll", VersionPair{0x00090000, 0x00000000}},
    {"lang_407_009_809.dll", VersionPair{0x00090000, 0x00000001}},
    {"lang_407_409.dll", VersionPair{0x04090000, 0x00000001}},
    {"lang_407_40c.dll", VersionPair{0x04070000, 0x00000000}},
    {"lang_40c.dll", VersionPair{0x040c0000, 0x00000000}},
    {"lang_809_407.dll", VersionPair{0x04070000, 0x00000001}},
    {"lang_809_c09.dll", VersionPair{0x08090000, 0x00000000}},
    // A fault while bisecting for 0x409 ends the lookup: nothing, although
    // the first entry (0x405) is taken when that page can be read.
    {"lang_bisection_faults.dll", kNone},
    {"lang_bisection_readable.dll", VersionPair{0x04050000, 0}},
    {"lang_entry_directory_bit.dll", VersionPair{0x04090000, 0x00000001}},
    {"lang_only_entry_directory_bit.dll", kNone},
    {"le.vxd", kNone},
    {"lfanew_0xf00.dll", VersionPair{0x00010002, 0x00030004}},
    {"lfanew_past_end.bin", kNone},
    {"machine_arm.dll", VersionPair{0x00010002, 0x00030004}},
    {"machine_arm64_plus.dll", VersionPair{0x00010002, 0x00030004}},
    {"machine_mismatch.dll", VersionPair{0x00010002, 0x00030004}},
    {"mz_only.bin", kNone},
    {"name_id1_three_times.dll", VersionPair{0x00010001, 0x00000002}},
    {"name_id2.dll", kNone},
    {"name_ids_1_2.dll", VersionPair{0x00010002, 0x00030004}},
    {"named_and_id_name.dll", VersionPair{0x00010002, 0x00030004}},
    {"named_count_hides_id.dll", VersionPair{0x00010002, 0x00030004}},
    {"named_name.dll", kNone},
    {"named_type.dll", kNone},
    {"named_type_lowercase.dll", kNone},
    {"named_types.dll", VersionPair{0x00010002, 0x00030004}},
    {"named_types_unsorted.dll", kNone},
    {"no_access_section_off_page.dll", VersionPair{0x00050005, 0x00000005}},
    {"ne_length_16.exe", kNone},
    {"ne_wlength_48.exe", VersionPair{0x00010002, 0x00030004}},
    // The type table walk runs on past the table to whatever lies beyond it:
    // measured under Wine to fault or give nothing from run to run.
    {"ne_no_terminator.exe", kNone, false},
    // A text block in NE: the buffer is (96-52)*4 = 176 bytes and the
    // conversion would write up to 188, past it (heap corruption under Wine,
    // then numbers that depend on the heap); the Windows build sees it in
    // the block and does not query.
    {"ne_32bit_wtype1.exe", kNone},
    {"ne_shift_33.exe", VersionPair{0, 0}},
    {"ne.exe", VersionPair{0x00010002, 0x00030004}},
    {"ne_32bit_block.exe", VersionPair{0x00010002, 0x00030004}},
    {"ne_data_seek_fails.exe", VersionPair{0x00080008, 0x00000008}},
    {"ne_empty_table.exe", kNone},
    {"ne_id2_then_id1.exe", VersionPair{0x00010002, 0x00030004}},
    {"ne_length_52.exe", kNone},
    {"ne_named_type.exe", kNone},
    {"ne_no_version.exe", kNone},
    {"ne_os2.exe", VersionPair{0x00010002, 0x00030004}},
    {"ne_shift0.exe", VersionPair{0x00010002, 0x00030004}},
    {"ne_shift9.exe", VersionPair{0x00010002, 0x00030004}},
    {"ne_truncated_data.exe", VersionPair{0x00010002, 0x00030004}},
    {"no_sections_flat.dll", VersionPair{0x00010002, 0x00030004}},
    {"no_sections_in_headers.dll", kNone},
    {"no_sections_paged.dll", kNone},
    {"section_alignment_0.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_alignment_0_no_access.dll", kNone},
    {"section_alignment_0_overlap.dll", VersionPair{0x00050005, 0x00000005}},
    {"section_alignment_0x1800.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_alignment_0x2000_past_image.dll", kNone, false},  // past the page-rounded image: the platform faults
    {"section_alignment_0x40000000.dll", VersionPair{0x00000000, 0x00000000}},
    {"section_va_0x1100.dll", VersionPair{0x00010002, 0x00030004}},
    // Mapped over the headers, the count the mapper then reads: fewer
    // sections, all of them, more than the file's table holds (the platform
    // walks what its stack held; refused here, so 1.2.3.4, but not
    // defined), far enough to reach the entries the mapping call itself
    // overwrote, or more than the mapper's table holds (always refused).
    {"section_va_0_count_1.dll", kNone},
    {"section_va_0_count_3.dll", VersionPair{0x00050005, 0x00000005}},
    {"section_va_0_count_4.dll", kNone, false},
    {"section_va_0_count_63.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_va_0_count_96.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_va_0_count_97.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_va_0_count_400.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_va_0_count_65535.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_va_0x3100_mapped.dll", VersionPair{0x00010002, 0x00030004}},
    {"shared_section_off_page.dll", VersionPair{0x00010002, 0x00030004}},
    // A shared section's copy is read from the sector the raw pointer lies
    // in; a read that ends past the file's last sector refuses the module.
    {"shared_raw_pointer_0x210.dll", kNone},
    {"shared_raw_pointer_rounded.dll", VersionPair{0x00010002, 0x00030004}},
    {"shared_sectors_past_file.dll", kNone},
    {"section_va_0x3100_no_data.dll", VersionPair{0x00050005, 0x00000005}},
    // The largest heap block of the 32-bit process, and one byte more.
    {"section_copy_largest.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_copy_too_large.dll", kNone},
    {"version_buffer_largest.dll", VersionPair{0x00010002, 0x00030004}},
    {"version_buffer_too_large.dll", kNone},
    {"size_of_image_huge.dll", VersionPair{0x00010002, 0x00030004}},
    // Overlapping sections: the image mapping takes the later one; a 1 GiB
    // image gets no view, so the direct parse takes the first.
    {"size_of_image_256m.dll", VersionPair{0x00050005, 0x00000005}},
    {"size_of_image_1g.dll", VersionPair{0x00010002, 0x00030004}},
    {"size_of_image_small.dll", VersionPair{0x00010002, 0x00030004}},
    {"pe32plus_i386.dll", VersionPair{0x00010002, 0x00030004}},
    {"sections_96.dll", VersionPair{0x00010002, 0x00030004}},
    {"optional_header_larger.dll", VersionPair{0x00010002, 0x00030004}},
    {"overlap_later_wins.dll", VersionPair{0x00050005, 0x00000005}},
    {"pe32.dll", VersionPair{0x00010002, 0x00030004}},
    {"pe32plus.dll", VersionPair{0x00010002, 0x00030004}},
    {"pe32plus_no_access.dll", kNone},
    {"pe32plus_overlap.dll", VersionPair{0x00050005, 0x00000005}},
    {"pe_signature_pexy.dll", VersionPair{0x00010002, 0x00030004}},
    {"raw_pointer_0x210.dll", kNone},
    {"raw_pointer_0x400_align_0x200.dll", VersionPair{0x00010002, 0x00030004}},
    {"raw_size_zero.dll", kNone},
    {"rva_count_2.dll", kNone},
    {"rva_count_3.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_exec_only.dll", VersionPair{0x00010002, 0x00030004}},
    {"section_no_access.dll", kNone},
    {"section_read_only.dll", VersionPair{0x00010002, 0x00030004}},
    {"sections_97.dll", VersionPair{0x00010002, 0x00030004}},
    {"signature_0.dll", VersionPair{0x00010002, 0x00030004}},
    {"small_virtual_size.dll", VersionPair{0x00010002, 0x00030004}},
    {"text.txt", kNone},
    {"truncated_headers.dll", kNone},
    {"truncated_in_section.dll", VersionPair{0x00010002, 0x00030004}},
    {"truncated_last_sector.dll", VersionPair{0x00010002, 0x00030004}},
    {"type_entry_not_directory.dll", kNone},
    {"type_id_high_bits.dll", VersionPair{0x00010002, 0x00030004}},
    {"typelib_languages.dll", kNone},
    {"typelib_raw_0x210.dll", kNone},
    {"types_sorted.dll", VersionPair{0x00010002, 0x00030004}},
    {"types_unsorted.dll", kNone},
    {"value_length_0.dll", VersionPair{0x00010002, 0x00030004}},
    {"virtual_size_wraps.dll", VersionPair{0x00050005, 0x00000005}},
    {"wlength_0.dll", VersionPair{0x00010002, 0x00030004}},
    // Text whose lengths the tail wrote: the conversion leaves the buffer.
    {"wlength_0_wtype_1.dll", kNone},
    {"wlength_48.dll", VersionPair{0x58324546, 0x00030004}},
    {"wlength_50.dll", VersionPair{0x45460002, 0x00035832}},
    {"wlength_52.dll", VersionPair{0x00010002, 0x58324546}},
    {"wlength_65535.dll", VersionPair{0x00010002, 0x00030004}},
    {"wtype_0x1.dll", VersionPair{0x03040102, 0x0000003f}},
    {"wtype_0x100.dll", VersionPair{0x03040102, 0x0000003f}},
    {"wtype_0x20.dll", VersionPair{0x00530052, 0x004f0049}},
    {"wtype_0x80.dll", VersionPair{0x03040102, 0x0000003f}},
    {"wtype_0xff.dll", VersionPair{0x03040102, 0x0000003f}},
    {"wtype_1_ascii_value.dll", VersionPair{0x4c4b4a49, 0x504f4e4d}},
    {"wtype_1_best_fit.dll", VersionPair{0x413f8041, 0x413f8041}},
    {"wtype_1_key0_wlength_20.dll", VersionPair{0x03040102, 0x00000002}},
    // The copy overlaps its source, converted one character after another.
    {"wtype_1_key0_wlength_22.dll", VersionPair{0x0304013f, 0x00003f3f}},
    {"wtype_1_key0_wlength_23.dll", VersionPair{0x0304583f, 0x003f3f3f}},
    {"wtype_1_key0_wlength_30.dll", VersionPair{0x3f040102, 0x0000003f}},
    {"wtype_1_long_block.dll", VersionPair{0x03040102, 0x0000003f}},
    {"wtype_1_value_length_0.dll", VersionPair{0x00000000, 0x00000000}},
    {"wtype_1_value_length_9.dll", VersionPair{0x00000002, 0x00000000}},
    // The conversion would write 8 bytes past the buffer: Wine's heap is
    // corrupted and a later call in the process crashes. As above, the
    // Windows build does not query.
    {"wtype_1_wlength_100.dll", kNone},
    {"wtype_1_wlength_20.dll", VersionPair{0x00040004, 0x00000002}},
    {"wtype_1_wlength_30.dll", VersionPair{0x00000000, 0x00000000}},
    {"wtype_1_wlength_40.dll", VersionPair{0x00000000, 0x00000000}},
    {"wtype_1_wlength_41.dll", VersionPair{0x00000000, 0x00000000}},
    {"wtype_1_wlength_44.dll", VersionPair{0x00000000, 0x00000000}},
};

TEST(FileVersionFixtures, BuiltModules) {
  for (const FixtureCase& c : kBuiltCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ReadFileVersion(kFixtures + "/" + c.file), c.want);
  }
}

TEST(FileVersionFixtures, CraftedFiles) {
  for (const FixtureCase& c : kCraftedCases) {
    SCOPED_TRACE(c.file);
    if (kPlatform && !c.platform_defined) continue;
    EXPECT_EQ(ReadFileVersion(kFixtures + "/crafted/" + c.file), c.want);
  }
}

TEST(FileVersionFixtures, MissingFile) {
  EXPECT_EQ(ReadFileVersion(kFixtures + "/crafted/no such file.dll"), kNone);
}

// Damage applied to crafted/pe32.dll (version 1.2.3.4). Its layout: DOS
// header, NT headers at 0x40 (SizeOfImage 0x90, SizeOfHeaders 0x94,
// NumberOfRvaAndSizes 0xB4, resource directory 0xC8), the one section header
// at 0x138, the resource section at file 0x200 / RVA 0x1000: root directory
// 0x200, type-16 directory 0x218, name-1 directory 0x230 (language entry
// 0x240), data entry 0x248, block 0x258.
struct DamageCase {
  const char* what;
  std::size_t offset;
  int width;  // 2 or 4 bytes
  std::uint32_t value;
  std::optional<VersionPair> want;
  bool platform_defined = true;
};

constexpr DamageCase kDamageCases[] = {
    {"e_lfanew = 0x0", 0x03C, 4, 0x0, kNone},
    {"e_lfanew = 0x400", 0x03C, 4, 0x400, kNone},
    {"e_lfanew = 0x7FFFFFFF", 0x03C, 4, 0x7FFFFFFF, kNone},
    {"e_lfanew = 0xFFFFFFFF", 0x03C, 4, 0xFFFFFFFF, kNone},
    {"NumberOfSections = 0x0", 0x046, 2, 0x0, kNone},
    {"NumberOfSections = 0x61", 0x046, 2, 0x61, kNone},
    {"NumberOfSections = 0xFFFF", 0x046, 2, 0xFFFF, kNone},
    {"SizeOfOptionalHeader = 0x0", 0x054, 2, 0x0, kNone},
    {"SizeOfOptionalHeader = 0xFFFF", 0x054, 2, 0xFFFF, kNone},
    {"SizeOfImage = 0x0", 0x090, 4, 0x0, VersionPair{0x00010002, 0x00030004}},
    {"SizeOfImage = 0x1000", 0x090, 4, 0x1000, VersionPair{0x00010002, 0x00030004}},
    {"SizeOfImage = 0xFFFFFFFF", 0x090, 4, 0xFFFFFFFF, VersionPair{0x00010002, 0x00030004}},
    {"SizeOfHeaders = 0x0", 0x094, 4, 0x0, VersionPair{0x00010002, 0x00030004}},
    {"SizeOfHeaders = 0xFFFFFFFF", 0x094, 4, 0xFFFFFFFF, VersionPair{0x00010002, 0x00030004}},
    {"NumberOfRvaAndSizes = 0x0", 0x0B4, 4, 0x0, kNone},
    {"NumberOfRvaAndSizes = 0xFFFFFFFF", 0x0B4, 4, 0xFFFFFFFF, VersionPair{0x00010002, 0x00030004}},
    {"resource directory RVA = 0x1FFF", 0x0C8, 4, 0x1FFF, kNone},
    {"resource directory RVA = 0xFFFFFFFF", 0x0C8, 4, 0xFFFFFFFF, kNone},
    {"resource directory Size = 0xFFFFFFFF", 0x0CC, 4, 0xFFFFFFFF, VersionPair{0x00010002, 0x00030004}},
    {"VirtualSize = 0x0", 0x140, 4, 0x0, VersionPair{0x00010002, 0x00030004}},
    {"VirtualSize = 0xFFFFFFFF", 0x140, 4, 0xFFFFFFFF, kNone},
    {"VirtualAddress = 0x0", 0x144, 4, 0x0, kNone},
    {"VirtualAddress = 0xFFFFF000", 0x144, 4, 0xFFFFF000, kNone},
    {"SizeOfRawData = 0x0", 0x148, 4, 0x0, kNone},
    {"SizeOfRawData = 0x7FFFFFFF", 0x148, 4, 0x7FFFFFFF, kNone},
    {"SizeOfRawData = 0xFFFFFFFF", 0x148, 4, 0xFFFFFFFF, kNone},
    {"PointerToRawData = 0x0", 0x14C, 4, 0x0, kNone},
    {"PointerToRawData = 0x400", 0x14C, 4, 0x400, kNone},
    {"PointerToRawData = 0xFFFFFFFF", 0x14C, 4, 0xFFFFFFFF, kNone},
    {"section Characteristics = 0x0", 0x15C, 4, 0x0, kNone},
    {"root NumberOfNamedEntries = 0xFFFF", 0x20C, 2, 0xFFFF, kNone},
    {"root NumberOfIdEntries = 0x0", 0x20E, 2, 0x0, kNone},
    {"root NumberOfIdEntries = 0xFFFF", 0x20E, 2, 0xFFFF, kNone},
    {"root entry name = 0xFFFFFFFF", 0x210, 4, 0xFFFFFFFF, kNone},
    {"root entry offset = 0x7FFFFFFF", 0x214, 4, 0x7FFFFFFF, kNone},
    {"root entry offset = 0x80000000", 0x214, 4, 0x80000000, kNone},
    {"root entry offset = 0xFFFFFFFF", 0x214, 4, 0xFFFFFFFF, kNone},
    {"name entry offset = 0x80000000", 0x22C, 4, 0x80000000, kNone},
    {"name entry offset = 0x80000018", 0x22C, 4, 0x80000018, kNone},
    {"name entry offset = 0xFFFFFFFF", 0x22C, 4, 0xFFFFFFFF, kNone},
    {"language entry offset = 0x0", 0x244, 4, 0x0, kNone, false},  // data entry read from the root header: Size 0, the root query reads past the 4-byte buffer
    {"language entry offset = 0x7FFFFFF0", 0x244, 4, 0x7FFFFFF0, kNone, false},  // data entry far beyond the image: the platform faults
    {"language entry offset = 0x80000000", 0x244, 4, 0x80000000, kNone},
    {"language entry offset = 0x80000030", 0x244, 4, 0x80000030, kNone},
    {"data RVA = 0x0", 0x248, 4, 0x0, VersionPair{0x00000000, 0x00000000}},
    {"data RVA = 0x1FFC", 0x248, 4, 0x1FFC, kNone, false},  // data runs past the image end: the platform faults
    {"data RVA = 0xFFFFFFFF", 0x248, 4, 0xFFFFFFFF, kNone, false},  // data beyond the image: the platform faults
    {"data Size = 0xFA8", 0x24C, 4, 0xFA8, VersionPair{0x00010002, 0x00030004}},
    {"data Size = 0x7FFFFFFE", 0x24C, 4, 0x7FFFFFFE, kNone},
    {"data Size = 0x80000000", 0x24C, 4, 0x80000000, kNone, false},  // 2*Size+4 wraps to 4: the root query reads past the buffer
    {"data Size = 0xFFFFFFFF", 0x24C, 4, 0xFFFFFFFF, kNone, false},  // 2*Size+4 wraps to 2: the root query reads past the buffer
    {"wLength = 0x0", 0x258, 2, 0x0, VersionPair{0x00010002, 0x00030004}},
    {"wLength = 0xFFFF", 0x258, 2, 0xFFFF, VersionPair{0x00010002, 0x00030004}},
    {"wType = 0x20", 0x25C, 2, 0x20, VersionPair{0x00530052, 0x004f0049}},
};

TEST(FileVersionDamage, FieldsSetToHostileValues) {
  const std::vector<std::uint8_t> good = ReadAll(kFixtures + "/crafted/pe32.dll");
  ASSERT_EQ(good.size(), 0x400u);
  const ScratchFolder scratch;
  int index = 0;
  for (const DamageCase& c : kDamageCases) {
    SCOPED_TRACE(c.what);
    if (kPlatform && !c.platform_defined) continue;
    std::vector<std::uint8_t> bytes = good;
    for (int i = 0; i < c.width; ++i) {
      bytes[c.offset + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(c.value >> (8 * i));
    }
    if (!kPlatform) EXPECT_EQ(ReadFileVersionFrom(MemorySource(bytes)), c.want);
    EXPECT_EQ(ReadFileVersion(scratch.Write("damaged" + std::to_string(index++) + ".dll", bytes)),
              c.want);
  }
}

// The same module cut at every length. Measured under Wine: up to the data
// entry nothing is found; with the data entry cut (575-588) the platform
// reads a Size 0 block past its buffer; after it the block's bytes come in
// as the file holds them, the rest zero.
struct TruncationRun {
  std::size_t first;  // this and longer lengths, up to the next run
  std::optional<VersionPair> want;
  bool platform_defined = true;
};
constexpr TruncationRun kTruncationRuns[] = {
    {0, kNone},
    {575, kNone, false},
    {589, VersionPair{0, 0}},
    {649, VersionPair{2, 0}},
    {651, VersionPair{0x10002, 0}},
    {653, VersionPair{0x10002, 4}},
    {655, VersionPair{0x10002, 0x30004}},
};

TEST(FileVersionDamage, TruncatedAtEveryLength) {
  const std::vector<std::uint8_t> good = ReadAll(kFixtures + "/crafted/pe32.dll");
  ASSERT_EQ(good.size(), 0x400u);
  const ScratchFolder scratch;
  const std::string path = scratch.Write("cut.dll", {});
  for (std::size_t length = 0; length <= good.size(); ++length) {
    SCOPED_TRACE(length);
    const TruncationRun* run = &kTruncationRuns[0];
    for (const TruncationRun& r : kTruncationRuns) {
      if (r.first <= length) run = &r;
    }
    if (kPlatform && !run->platform_defined) continue;
    const std::vector<std::uint8_t> cut(good.begin(),
                                        good.begin() + static_cast<std::ptrdiff_t>(length));
    if (!kPlatform) EXPECT_EQ(ReadFileVersionFrom(MemorySource(cut)), run->want);
    scratch.Write("cut.dll", cut);
    EXPECT_EQ(ReadFileVersion(path), run->want);
  }
}

// --- the block rules over bytes in memory ------------------------------------

// A standard 32-bit block for 1.2.3.4: 92 bytes, fixed info at 40.
std::vector<std::uint8_t> StandardBlock() {
  std::vector<std::uint8_t> b(92, 0);
  const auto put16 = [&b](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  put16(0, 92);
  put16(2, 52);
  const std::u16string key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) put16(6 + 2 * i, key[i]);
  put32(40, 0xFEEF04BD);
  put32(48, 0x00010002);
  put32(52, 0x00030004);
  return b;
}

TEST(QueryRootVersion, BlockRules) {
  const std::vector<std::uint8_t> block = StandardBlock();
  struct Case {
    const char* what;
    std::size_t cut;          // bytes of the resource present
    std::uint32_t declared;   // data entry Size
    bool pe;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"whole block", 92, 92, true, VersionPair{0x10002, 0x30004}},
      // The file ends early: the rest of the buffer is zero.
      {"block cut after MS", 52, 92, true, VersionPair{0x10002, 0}},
      // Only Size bytes are copied.
      {"Size 52", 92, 52, true, VersionPair{0x10002, 0}},
      // Size 16: the key is cut after "VS_VE", the zeros after it end it,
      // so the value sits at 20, inside the 36-byte buffer, and reads zero
      // (as declared_size_16.dll measured under Wine).
      {"Size 16", 92, 16, true, VersionPair{0, 0}},
      // Size 12: buffer 28, the value (at 16) runs past it.
      {"Size 12", 92, 12, true, kNone},
      // 2*0x7FFFFFFE+4 wraps to 0: no buffer at all.
      {"Size 0x7FFFFFFE", 92, 0x7FFFFFFE, true, kNone},
      // NE: (Size-52)*4; Size 52 gives 0, so nothing.
      {"NE Size 52", 92, 52, false, kNone},
      {"NE Size 92", 92, 92, false, VersionPair{0x10002, 0x30004}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QueryRootVersion(std::span(block).first(c.cut), c.declared, c.pe), c.want);
  }
}

TEST(QueryRootVersion, TailWrittenAtWLength) {
  // "FE2X" lands at wLength when wLength+4 fits the buffer: over MS at 48.
  std::vector<std::uint8_t> block = StandardBlock();
  block[0] = 48;
  EXPECT_EQ(QueryRootVersion(block, 92, true), (VersionPair{0x58324546, 0x30004}));
  // NE blocks get no tail.
  EXPECT_EQ(QueryRootVersion(block, 92, false), (VersionPair{0x10002, 0x30004}));
}

TEST(QueryRootVersion, KeyRunsPastWrappedBuffer) {
  // Size 0x80000003: the buffer wraps to 10 bytes, all copied; the 16-bit
  // key "AAAAAA" has no terminator inside it, so the platform reads past.
  const std::vector<std::uint8_t> block(16, 'A');
  EXPECT_EQ(QueryRootVersion(block, 0x80000003u, true), kNone);
}

// The check the Windows build makes on the filled buffer before it queries.
TEST(RootQueryLeavesBuffer, TextConversionPastTheEnd) {
  struct Case {
    const char* what;
    std::uint16_t length;        // wLength
    std::uint16_t value_length;  // wValueLength
    std::uint16_t type;          // wType
    std::uint32_t buffer_size;
    bool leaves;
  };
  // The standard block (value at 40, 52 bytes) in a PE buffer of 2*92+4.
  const Case cases[] = {
      {"binary value", 92, 52, 0, 188, false},
      {"text, copy ends at the buffer's end", 92, 52, 1, 188, false},
      {"text, copy 8 bytes past the end", 100, 52, 1, 188, true},
      {"text, copy cut short by wLength", 44, 52, 1, 188, false},
      {"text, no characters", 100, 0, 1, 188, false},
      {"text, wLength before the value", 20, 52, 1, 188, false},
      {"text, value length past the end", 100, 200, 1, 188, true},
      {"text, the copy's start past the end", 0xFFFF, 52, 1, 188, true},
      {"binary value, wLength 0xFFFF", 0xFFFF, 52, 0, 188, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = StandardBlock();
    bytes.resize(c.buffer_size, 0);
    bytes[0] = static_cast<std::uint8_t>(c.length);
    bytes[1] = static_cast<std::uint8_t>(c.length >> 8);
    bytes[2] = static_cast<std::uint8_t>(c.value_length);
    bytes[3] = static_cast<std::uint8_t>(c.value_length >> 8);
    bytes[4] = static_cast<std::uint8_t>(c.type);
    VersionBuffer filled;
    filled.size = c.buffer_size;
    filled.copied = c.buffer_size;
    filled.read = [&bytes](std::uint32_t offset, std::size_t length) {
      return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
    };
    EXPECT_EQ(RootQueryLeavesBuffer(filled), c.leaves);
    // Wherever it leaves the buffer, the reader gives nothing.
    if (c.leaves) EXPECT_EQ(QueryRootVersion(filled), kNone);
  }
  // A key with no terminator inside the buffer: the scan runs off its end.
  const std::vector<std::uint8_t> unterminated(16, 'A');
  VersionBuffer filled;
  filled.size = 16;
  filled.copied = 16;
  filled.read = [&unterminated](std::uint32_t offset, std::size_t length) {
    return std::vector<std::uint8_t>(unterminated.begin() + offset,
                                     unterminated.begin() + offset + length);
  };
  EXPECT_TRUE(RootQueryLeavesBuffer(filled));
}

TEST(AnsiFromUtf16, CodePage1252) {
  EXPECT_EQ(AnsiFromUtf16(u'A'), 'A');
  EXPECT_EQ(AnsiFromUtf16(0x00E9), 0xE9);
  EXPECT_EQ(AnsiFromUtf16(0x20AC), 0x80);  // euro sign
  EXPECT_EQ(AnsiFromUtf16(0x0100), 'A');   // best fit
  EXPECT_EQ(AnsiFromUtf16(0x4E00), '?');   // default character
}

}  // namespace
}  // namespace tamblewick
