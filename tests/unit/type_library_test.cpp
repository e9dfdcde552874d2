// The type library reader: the path's index rule, agreement with the
// platform's loader on every fixture, and damaged or hostile libraries.
#include "formats/type_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/process_limits.h"
#include "platform/platform.h"
#include "probes/version_probe.h"

namespace tamblewick {

void PrintTo(const VersionPair& pair, std::ostream* os) {
  *os << pair.high << "." << pair.low;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixture's path in this build's form (under Wine the build tree is
// reached through drive Z:).
std::string FixturePath(const std::string& name) {
  std::string path = std::string(TAMBLEWICK_TYPELIB_FIXTURES) + "/" + name;
  if (kPathStyle == PathStyle::kWindows) {
    std::replace(path.begin(), path.end(), '/', '\\');
    path = "Z:" + path;
  }
  return path;
}

char Separator() { return kPathStyle == PathStyle::kWindows ? '\\' : '/'; }

Bytes ReadFixture(const std::string& name) {
  std::ifstream file(FixturePath(name), std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<VersionPair> FromBytes(const Bytes& bytes, std::uint16_t index = 1) {
  return ReadTypeLibVersionFrom(MemorySource(bytes), index);
}

void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] =
      static_cast<std::uint8_t>(value >> (8 * i));
}
void PutU16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
std::uint32_t GetU32(const Bytes& bytes, std::size_t offset) {
  return *ByteView(bytes).U32(offset);
}

constexpr std::optional<VersionPair> kNone = std::nullopt;
constexpr VersionPair V(std::uint32_t high, std::uint32_t low) { return {high, low}; }

// --- the index rule ----------------------------------------------------------

TEST(SplitTypeLibIndexTest, LastComponentAsIndex) {
  struct Case {
    const char* path;
    char separator;
    const char* file;
    std::uint16_t index;
  };
  const Case cases[] = {
      {"C:\\x\\lib.dll", '\\', "C:\\x\\lib.dll", 1},
      {"C:\\x\\lib.dll\\2", '\\', "C:\\x\\lib.dll", 2},
      {"/x/lib.dll/3", '/', "/x/lib.dll", 3},
      // wcstol: leading blanks and one sign, then digits to the end.
      {"/x/7", '/', "/x", 7},
      {"/x/+3", '/', "/x", 3},
      {"/x/ 5", '/', "/x", 5},
      {"/x/\t-1", '/', "/x", 0xFFFF},
      {"/x/-0", '/', "/x", 0},
      {"/x/07", '/', "/x", 7},
      {"/x/65537", '/', "/x", 1},              // MAKEINTRESOURCE keeps 16 bits
      {"/x/99999999999", '/', "/x", 0xFFFF},   // clamped to LONG_MAX
      {"/x/-99999999999", '/', "/x", 0},       // clamped to LONG_MIN
      {"/x/07x", '/', "/x/07x", 1},
      {"/x/5 ", '/', "/x/5 ", 1},
      {"/x/+", '/', "/x/+", 1},
      {"/x/ ", '/', "/x/ ", 1},
      {"/x/- 5", '/', "/x/- 5", 1},
      {"/x/\xA0\xA0-3", '/', "/x", 0xFFFD},  // no-break spaces are blanks
      {"/x/+\xA0" "3", '/', "/x/+\xA0" "3", 1},
      {"/x/\x1C" "2", '/', "/x/\x1C" "2", 1},
      {"/x/\xB2", '/', "/x/\xB2", 1},  // a superscript two is no digit
      {"/x/", '/', "/x/", 1},
      {"7", '/', "7", 1},
      {"/7", '/', "", 7},
      // On POSIX a backslash is part of a file name, not a separator.
      {"/x/lib.tlb\\2", '/', "/x/lib.tlb\\2", 1},
      {"C:\\x/2", '\\', "C:\\x/2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SplitTypeLibIndex(c.path, c.separator), (TypeLibTarget{c.file, c.index}));
  }
}

// --- every fixture, on both builds ---------------------------------------------

struct FixtureCase {
  const char* name;
  const char* index;  // appended after a separator when not null
  std::optional<VersionPair> want;
  // Wine crashes or hangs on it, so it cannot run in the Windows build's
  // process; the POSIX build gives nothing.
  bool platform_faults = false;
};

const FixtureCase kFixtureCases[] = {
    {"v1_0.tlb", nullptr, V(1, 0)},
    {"v3_12.tlb", nullptr, V(3, 12)},
    {"v0_0.tlb", nullptr, V(0, 0)},
    {"v65535_65535.tlb", nullptr, V(65535, 65535)},
    {"empty_library.tlb", nullptr, V(2, 7)},
    {"v3_12.tlb", "1", V(3, 12)},
    {"v3_12.tlb", "2", V(3, 12)},  // a raw library has no resources: any index
    {"v3_12.tlb", " 2", V(3, 12)},
    {"v3_12.tlb", "\t+2", V(3, 12)},
    {"v3_12.tlb", "\xA0" "2", V(3, 12)},
    {"v3_12.tlb", "\x1C" "2", kNone},
    {"v3_12.tlb", "\x85" "2", kNone},
    {"v3_12.tlb", "\xB2", kNone},
    {"v3_12.tlb", "2 ", kNone},
    {"typelib_dll.dll", nullptr, V(3, 12)},
    {"typelib_dll64.dll", nullptr, V(3, 12)},
    {"typelib_dll.dll", "1", V(3, 12)},
    {"typelib_dll.dll", "2", kNone},
    {"typelib_dll.dll", "65537", V(3, 12)},
    {"second_typelib_dll.dll", nullptr, kNone},
    {"second_typelib_dll.dll", "2", V(3, 12)},
    {"second_typelib_dll.dll", "3", V(65535, 65535)},
    {"two_typelibs_dll.dll", nullptr, V(1, 0)},
    {"two_typelibs_dll.dll", "2", V(3, 12)},
    {"german_typelib_dll.dll", nullptr, V(3, 12)},
    {"languages_typelib_dll.dll", nullptr, V(1, 0)},   // 0x407 + 0x40C: first
    {"english_typelib_dll.dll", nullptr, V(65535, 65535)},  // 0x407 + 0x409: 0x409
    {"version_only_dll.dll", nullptr, kNone},
    {"no_resources.dll", nullptr, kNone},
    {"msft_after_pe.dll", nullptr, kNone},
    {"plain_text.txt", nullptr, kNone},
    {"named/7", nullptr, kNone},
    {"named/+3", nullptr, kNone},
    {"named/07x", nullptr, V(3, 12)},
    {"sltg_2_5.tlb", nullptr, V(2, 5)},
    {"sltg_65535_65535.tlb", nullptr, V(65535, 65535)},
    {"sltg_with_strings.tlb", nullptr, V(7, 1)},
    {"sltg_one_type_info.tlb", nullptr, V(4, 2)},
    {"sltg_bad_library_magic.tlb", nullptr, V(0, 0)},
    {"sltg_bad_compobj.tlb", nullptr, kNone},
    {"sltg_truncated_header.tlb", nullptr, kNone},
    {"sltg_index_mismatch.tlb", nullptr, kNone},
    {"sltg_type_info_magic.tlb", nullptr, kNone},
    {"sltg_truncated_tail.tlb", nullptr, V(4, 2)},
    {"pe_lower_case_type.dll", nullptr, kNone},
    {"pe_named_resource.dll", nullptr, kNone},
    {"pe_numeric_type.dll", nullptr, kNone},
    {"pe_french.dll", nullptr, V(3, 12)},
    {"pe_sltg.dll", nullptr, V(2, 5)},
    {"pe_sltg64.dll", nullptr, V(4, 2)},
    {"pe_sltg_truncated.dll", nullptr, V(4, 2)},  // read on past the resource
    {"pe_size_huge.dll", nullptr, V(3, 12)},
    {"pe_size_max.dll", nullptr, V(3, 12)},
    {"pe_sltg_size_huge.dll", nullptr, V(2, 5)},
    {"sltg_chain_short.tlb", nullptr, kNone, true},  // Wine crashes
    // The loader never returns on these; the Windows build sees the loop in
    // the bytes and does not call it.
    {"sltg_loop.tlb", nullptr, kNone},
    {"pe_sltg_loop.dll", nullptr, kNone},
    {"ne_sltg_loop.exe", nullptr, kNone},
    // The loader copies an NE resource into a heap block: names that run
    // past the block's end end in the heap after it.
    {"ne_sltg_names_past_resource.exe", nullptr, V(4, 2)},
    // Reads 64 KiB or 512 KiB outside a raw library's view, or well past an
    // NE resource's heap copy: the answer changes with the process's layout.
    {"sltg_library_extra_far.tlb", nullptr, kNone, true},
    {"sltg_name_far.tlb", nullptr, kNone, true},
    {"sltg_first_block_far.tlb", nullptr, kNone, true},
    {"sltg_next_block_far.tlb", nullptr, kNone, true},
    {"sltg_record_more_bytes.tlb", nullptr, kNone, true},
    {"ne_sltg_extra_far.exe", nullptr, kNone, true},
    {"ne_sltg_help_file_far.exe", nullptr, kNone, true},
    {"ne_typelib.exe", nullptr, V(3, 12)},
    {"ne_typelib.exe", "1", V(3, 12)},
    {"ne_lower_case.exe", nullptr, V(3, 12)},
    {"ne_shift_0.exe", nullptr, V(3, 12)},
    {"ne_index_2.exe", nullptr, kNone},
    {"ne_index_2.exe", "2", V(3, 12)},
    {"ne_other_type.exe", nullptr, kNone},
    {"msft_no_mark.tlb", nullptr, kNone},
    {"msft_words.tlb", nullptr, V(0x1234, 0xBEEF)},
    {"msft_lower_case.tlb", nullptr, kNone},
    {"msft_prefixed.tlb", nullptr, kNone},
    {"msft_last_byte_dropped.tlb", nullptr, V(3, 12)},
    {"msft_name_table_absent.tlb", nullptr, V(2, 7)},
    {"msft_guid_table_absent.tlb", nullptr, V(2, 7)},
    {"msft_huge_count.tlb", nullptr, kNone},
    {"msft_segment_past_end.tlb", nullptr, kNone, true},  // Wine crashes
    {"msft_segment_overrun.tlb", nullptr, V(3, 12)},
    {"msft_help_dll.tlb", nullptr, V(2, 7)},
    {"msft_help_dll_missing.tlb", nullptr, kNone},
    {"msft_negative_count.tlb", nullptr, V(2, 7)},
    // The loader takes memory on these until the process dies; the Windows
    // build sees it coming in the bytes and does not call it.
    {"msft_custom_data_loop.tlb", nullptr, kNone},
    {"msft_type_info_custom_data_loop.tlb", nullptr, kNone},
    {"pe_custom_data_loop.dll", nullptr, kNone},
    {"msft_name_table_huge.tlb", nullptr, kNone},
    {"msft_name_table_16m.tlb", nullptr, V(3, 12)},
    {"msft_long_names.tlb", nullptr, V(3, 12)},
    {"msft_long_strings.tlb", nullptr, V(3, 12)},
    {"msft_long_type_descriptions.tlb", nullptr, V(3, 12)},
    {"msft_too_long_type_descriptions.tlb", nullptr, kNone, true},
    {"msft_import_files_past_end.tlb", nullptr, kNone, true},
    {"msft_import_files_wrapped.tlb", nullptr, V(3, 12)},
    {"msft_long_custom_string.tlb", nullptr, V(3, 12)},
    {"msft_too_long_custom_string.tlb", nullptr, kNone, true},
    {"msft_too_long_custom_string_at_end.tlb", nullptr, V(3, 12)},
    {"msft_custom_string_length_cut.tlb", nullptr, V(3, 12)},
    {"msft_custom_string_type_cut.tlb", nullptr, V(3, 12)},
    {"msft_custom_data_cut.tlb", nullptr, V(2, 7)},
    {"msft_type_info_custom_data_past_end.tlb", nullptr, kNone, true},
    {"msft_members_negative_length.tlb", nullptr, V(3, 12)},
    {"msft_members_before_start.tlb", nullptr, kNone, true},
    {"msft_variables_negative_length.tlb", nullptr, V(3, 12)},
    {"msft_one_implemented_type.tlb", nullptr, V(3, 12)},
    // The Windows build does not call the loader on these: after the
    // release the process may die.
    {"msft_two_implemented_types.tlb", nullptr, kNone},
    {"msft_two_implemented_types_last.tlb", nullptr, kNone},
    // A function record too short for its argument count: what the loader's
    // buffer holds there is heap luck, zeros once a long name table has
    // grown the heap.
    {"msft_enum_as_function.tlb", nullptr, kNone, true},
    {"msft_long_names_enum_as_function.tlb", nullptr, V(3, 12)},
    // Even in a buffer never written, its first 8 bytes hold the heap's
    // links: a return type there is not known.
    {"msft_long_names_function_record_4.tlb", nullptr, kNone, true},
    {"msft_long_names_function_record_8.tlb", nullptr, V(3, 12)},
    // A later function walk's buffer is the block the first freed: zeros
    // past what the first walk's records filled.
    {"msft_long_names_two_as_functions.tlb", nullptr, V(3, 12)},
    {"msft_long_names_enum_as_two_functions.tlb", nullptr, V(3, 12)},
    // A member's type copied from past the type descriptions: 192 KiB past
    // faults, 4 KiB past loads, none at all faults.
    {"msft_variable_type_past_descriptions.tlb", nullptr, kNone, true},
    {"msft_parameter_type_near_descriptions.tlb", nullptr, V(3, 12)},
    {"msft_member_type_without_descriptions.tlb", nullptr, kNone, true},
    // Declared longer than the mapping, which the reads pass: the loader
    // faults. Read as files, the first two are cut at the end.
    {"msft_string_long.tlb", nullptr, V(3, 12)},
    {"msft_import_infos_read_on.tlb", nullptr, V(3, 12)},
    {"msft_members_long_length.tlb", nullptr, kNone, true},
    // Import files that hold no entry seek nowhere: the import infos still
    // read on from the type descriptions.
    {"msft_import_files_empty.tlb", nullptr, V(3, 12)},
    // An import file whose name runs on for 0x1F0A bytes: cut at the end
    // of a file, past the mapping of a resource declared longer.
    {"msft_import_file_long_name.tlb", nullptr, V(3, 12)},
    // Its name 0x400 bytes long: the import infos at -1 read on from the
    // name's end, cut at the end of a file, past the mapping of a resource.
    {"msft_import_file_then_infos.tlb", nullptr, V(3, 12)},
    {"pe_string_past_mapping.dll", nullptr, kNone, true},
    {"pe_import_infos_past_mapping.dll", nullptr, kNone, true},
    {"pe_import_files_empty_past_mapping.dll", nullptr, kNone, true},
    {"pe_import_file_long_name_past_mapping.dll", nullptr, kNone, true},
    {"pe_import_file_then_infos_past_mapping.dll", nullptr, kNone, true},
    {"pe_members_past_mapping.dll", nullptr, kNone, true},
    {"pe_custom_string_past_mapping.dll", nullptr, kNone, true},
    // Names at the very end read nothing; only a type info's hreftype read
    // past the end kills the loader (the "name table at the end" row of
    // MsftFields).
    {"msft_names_at_end_no_type_infos.tlb", nullptr, V(2, 7)},
    {"msft_names_at_end_offsets_0.tlb", nullptr, V(3, 12)},
    // The terminator written 32 KiB past its buffer: heap luck. The
    // Windows build's pre-check refuses it before the call.
    {"msft_string_length_wraps.tlb", nullptr, kNone},
    // Written before the buffer: 32 KiB before it, or into its header, the
    // heap is harmed; 3 bytes before it nothing is. The loader mostly
    // loads the first two, so the Windows build's pre-check must refuse
    // them before the call.
    {"msft_string_length_negative.tlb", nullptr, kNone},
    {"msft_string_length_minus_1.tlb", nullptr, kNone},
    {"msft_string_length_minus_3.tlb", nullptr, V(3, 12)},
    // Its first length word cut by the end, the high byte from the stack.
    {"msft_strings_at_last_byte.tlb", nullptr, kNone},
    // A name offset 64 KiB on from the table: what the loader finds there
    // depends on the process's layout (it faults in the rebased probe), so
    // the Windows build's answer is luck.
    {"sltg_name_before_table.tlb", nullptr, kNone, true},
    {"sltg_name_before_library.tlb", nullptr, kNone, true},
    {"sltg_type_name_before_table.tlb", nullptr, kNone, true},
    {"sltg_dispatch_no_impls.tlb", nullptr, V(4, 2)},
    // A dispinterface's reference table: its first byte is read; past the
    // file's last page the loader faults.
    {"sltg_dispatch_refs_inside.tlb", nullptr, V(4, 2)},
    {"sltg_dispatch_refs_past_end.tlb", nullptr, kNone, true},
    // A name table looked for before the library: in a module the loader
    // reads the image's bytes there; before a raw file's view it faults.
    {"pe_sltg_table_before_library.dll", nullptr, V(2, 5)},
    {"sltg_table_before_library.tlb", nullptr, kNone, true},
    // A type info's tail read 128 KiB before the library, before the image
    // in a module too: it loads in most layouts and faults under a 1 MiB
    // reservation at the bottom of the address space.
    {"sltg_tail_before_library.tlb", nullptr, kNone, true},
    {"pe_sltg_tail_before_image.dll", nullptr, kNone, true},
    // The loader counts its implemented types for ever; the Windows build
    // sees it coming and does not call it.
    {"sltg_dispatch_impls_loop.tlb", nullptr, kNone},
    // Its implemented types' entries are read up to their reference word:
    // one that ends at the file's last page loads, past it the loader faults.
    {"sltg_dispatch_impls_at_page_end.tlb", nullptr, V(4, 2)},
    {"sltg_dispatch_impls_past_page.tlb", nullptr, kNone, true},
    {"sltg_dispatch_impls_far.tlb", nullptr, kNone, true},
    // The loader opens NE modules through the LZ functions, which expand a
    // packed file; PE modules and raw libraries are read as they are.
    {"szdd_ne_typelib.ex_", nullptr, V(3, 12)},
    {"szdd_pe_typelib.dl_", nullptr, kNone},
    {"szdd_msft.tl_", nullptr, kNone},
    {"szdd_method_b.ex_", nullptr, kNone},
    {"szdd_declared_short.ex_", nullptr, V(3, 12)},
    {"szdd_declared_header.ex_", nullptr, kNone},
    {"szdd_declared_long.ex_", nullptr, V(3, 12)},
    {"szdd_cut.ex_", nullptr, kNone, true},
    {"szdd_seek_past_declared.ex_", nullptr, V(3, 12)},
    {"szdd_seek_to_declared.ex_", nullptr, kNone},
    {"ne_negative_lfanew.exe", nullptr, V(3, 12)},
    {"ne_library_after_table.exe", nullptr, kNone},
};

// The platform opens an NE module, packed or not, through a 16-bit open
// whose buffer holds 127 bytes of "\\?\" and the file's final path: past
// 123 bytes it finds no library there (docs/behaviour.md). The POSIX build
// reads it.
constexpr std::size_t kNeFullPathLimit = 123;

bool NeModuleFixture(std::string_view name) {
  return (name.starts_with("ne_") && name.ends_with(".exe")) ||
         (name.starts_with("szdd_") && name.ends_with(".ex_"));
}

TEST(ReadTypeLibVersionTest, EveryFixture) {
  for (const FixtureCase& c : kFixtureCases) {
    const std::string file = FixturePath(c.name);
    std::string path = file;
    if (c.index != nullptr) path += Separator() + std::string(c.index);
    SCOPED_TRACE(path);
    if (c.platform_faults && kPathStyle == PathStyle::kWindows) continue;
    // The build tree's own path decides which side of the limit it is on.
    const bool past_limit = kPathStyle == PathStyle::kWindows && NeModuleFixture(c.name) &&
                            file.size() > kNeFullPathLimit;
    EXPECT_EQ(ReadTypeLibVersion(path), past_limit ? kNone : c.want);
  }
}

// The libraries the loader never comes back from with an answer: an SLTG
// block chain that links back on itself or reads an entry outside the data,
// an MSFT custom data chain that links back, or an MSFT table far too long;
// raw or as the resource it takes.
TEST(TypeLibLoaderRunsAwayTest, OnlyThoseItNeverAnswers) {
  struct Case {
    const char* name;
    std::uint16_t index;
    bool runs_away;
  };
  const Case cases[] = {
      {"sltg_loop.tlb", 1, true},
      {"pe_sltg_loop.dll", 1, true},
      {"sltg_first_block_far.tlb", 1, true},
      {"sltg_next_block_far.tlb", 1, true},
      {"sltg_dispatch_impls_loop.tlb", 1, true},
      {"sltg_dispatch_no_impls.tlb", 1, false},
      {"ne_sltg_loop.exe", 1, true},
      {"pe_sltg_loop.dll", 2, false},  // no such resource
      {"msft_custom_data_loop.tlb", 1, true},
      {"msft_type_info_custom_data_loop.tlb", 1, true},
      {"pe_custom_data_loop.dll", 1, true},
      {"pe_custom_data_loop.dll", 2, false},
      {"msft_name_table_huge.tlb", 1, true},
      {"msft_name_table_16m.tlb", 1, false},
      {"sltg_2_5.tlb", 1, false},
      {"sltg_one_type_info.tlb", 1, false},
      {"sltg_chain_short.tlb", 1, false},
      {"pe_sltg.dll", 1, false},
      {"v3_12.tlb", 1, false},
      {"typelib_dll.dll", 1, false},
      {"ne_typelib.exe", 1, false},
      {"msft_segment_past_end.tlb", 1, false},  // a fault the guard answers
      {"msft_variable_type_past_descriptions.tlb", 1, false},  // likewise
      // The release reads past the one implemented type kept.
      {"msft_two_implemented_types.tlb", 1, true},
      {"msft_two_implemented_types_last.tlb", 1, true},
      {"msft_one_implemented_type.tlb", 1, false},
      // A string's terminator written where it harms the heap.
      {"msft_string_length_wraps.tlb", 1, true},
      {"msft_string_length_negative.tlb", 1, true},
      {"msft_string_length_minus_3.tlb", 1, false},
      {"msft_strings_at_last_byte.tlb", 1, true},
      {"msft_huge_count.tlb", 1, false},
      {"plain_text.txt", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeLibLoaderRunsAway(MemorySource(ReadFixture(c.name)), c.index), c.runs_away);
  }
}

TEST(TypeLibLoaderRunsAwayTest, DamagedChains) {
  // A chain that loops only after leaving the entry table is not a loop the
  // loader would run: it reads outside the data first.
  Bytes sltg = ReadFixture("sltg_one_type_info.tlb");
  PutU16(sltg, 0x24 + 6, 1);  // the first entry's next: itself
  EXPECT_TRUE(TypeLibLoaderRunsAway(MemorySource(sltg), 1));
  // One whose next entry lies outside the data sends the loader on into
  // whatever memory lies there.
  PutU16(sltg, 0x24 + 6, 0xFFFF);  // past the table
  EXPECT_TRUE(TypeLibLoaderRunsAway(MemorySource(sltg), 1));

  const Bytes whole = ReadFixture("v3_12.tlb");
  const std::size_t directory = 0x54 + 4 * GetU32(whole, 0x20);
  const std::uint32_t guids = GetU32(whole, directory + 12 * 16);
  const std::uint32_t first = GetU32(whole, 0x40);
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    bool runs_away;
  };
  // v3_12's chain runs through the entries at 24, 12 and 0, then ends.
  const Case cases[] = {
      {"first entry's next to itself", guids + first + 8, first, true},
      {"last entry's next back to the first", guids + 0 + 8, first, true},
      {"middle entry's next to itself", guids + 12 + 8, 12, true},
      {"first entry's next past the end", guids + first + 8, 0x7FFFFFF0, false},
      {"GUID table absent", directory + 12 * 16, 0xFFFFFFFF, false},
      {"string table length 0x7FFFFFFF", directory + 8 * 16 + 4, 0x7FFFFFFF, true},
      {"GUID table length 16 MiB + 1", directory + 5 * 16 + 4, 0x1000001, false},
      {"GUID table one entry longer than the heap holds", directory + 5 * 16 + 4, 0x4904DFBB,
       true},
      {"type description length 0x7FFFFFFF", directory + 9 * 16 + 4, 0x7FFFFFFF, true},
      {"unused hash table length 0x7FFFFFFF", directory + 6 * 16 + 4, 0x7FFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    PutU32(damaged, c.offset, c.value);
    EXPECT_EQ(TypeLibLoaderRunsAway(MemorySource(damaged), 1), c.runs_away);
    // Wherever the loader runs away, the reader gives nothing.
    if (c.runs_away) EXPECT_EQ(FromBytes(damaged), kNone);
  }
  // A loop with a value past the end on it: the loader faults on its first
  // pass, so it does come back (through the guard), and nothing is read.
  Bytes faulting = whole;
  PutU32(faulting, guids + 0 + 8, first);
  PutU32(faulting, guids + 12 + 4, 0x7FFFFFF0);
  EXPECT_FALSE(TypeLibLoaderRunsAway(MemorySource(faulting), 1));
  EXPECT_EQ(FromBytes(faulting), kNone);
}

TEST(ReadTypeLibVersionTest, MissingFileAndFolder) {
  EXPECT_EQ(ReadTypeLibVersion(FixturePath("no_such_file.tlb")), kNone);
  EXPECT_EQ(ReadTypeLibVersion(FixturePath("named")), kNone);
}

// On POSIX a backslash is part of a file name: a library named "lib.tlb\2"
// is read whole rather than taken as "lib.tlb" with index 2. (Windows paths
// cannot hold such a name, so only the native build runs it.)
TEST(ReadTypeLibVersionTest, BackslashInPosixName) {
  if (kPathStyle != PathStyle::kPosix) GTEST_SKIP() << "POSIX file names only";
  const Bytes library = ReadFixture("v3_12.tlb");
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("tamblewick_type_library_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&library)));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "lib.tlb\\2";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(library.data()),
              static_cast<std::streamsize>(library.size()));
  }
  EXPECT_EQ(ReadTypeLibVersion(file.string()), V(3, 12));
  EXPECT_EQ(ReadTypeLibVersion((folder / "lib.tlb").string()), kNone);
  std::filesystem::remove_all(folder);
}

// --- damage, over the bytes alone ------------------------------------------------

// Measured under Wine: every cut of v3_12.tlb short of this length crashes
// the loader (a seek into the missing part); from it on the library loads.
constexpr std::size_t kFirstLoadingLength = 2020;

TEST(TypeLibDamageTest, MsftTruncatedAtEveryLength) {
  const Bytes whole = ReadFixture("v3_12.tlb");
  ASSERT_EQ(whole.size(), 2028u);
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(FromBytes(cut), length >= kFirstLoadingLength ? std::optional(V(3, 12)) : kNone);
  }
}

TEST(TypeLibDamageTest, MsftFields) {
  const Bytes whole = ReadFixture("v3_12.tlb");
  const std::size_t directory = 0x54 + 4 * GetU32(whole, 0x20);
  // The third type info's member data: its records' length, then the record.
  const std::size_t function = GetU32(whole, GetU32(whole, directory) + 0x64 * 2 + 4) + 4;
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"count 0x7FFFFFFF", 0x20, 0x7FFFFFFF, kNone},
      {"count 0x40000000", 0x20, 0x40000000, kNone},
      {"count 0x80000000", 0x20, 0x80000000, kNone},
      {"count one more", 0x20, GetU32(whole, 0x20) + 1, kNone},
      {"first mark", directory + 12, 0x0E, kNone},
      {"type info table past the end", directory, 0xFFFFFFF0, kNone},
      {"type info table too short", directory + 4, 0x64, V(3, 12)},  // length unused
      // A string length from 0x7FFB on wraps its piece to 8 bytes in 16 bits,
      // and the loader writes its terminator 32 KiB past the buffer.
      {"first string 0x7FFA long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0x7FFA, V(3, 12)},
      {"first string 0x7FFB long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0x7FFB, kNone},
      {"first string 0x7FFF long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0x7FFF, kNone},
      // A negative one writes it before the buffer: into another heap block
      // from -17 on, into the block's size at -8 and its header at -2 and
      // -1, into bytes nothing uses at the rest of -16 to -3.
      {"first string -1 long", GetU32(whole, directory + 8 * 16),
       GetU32(whole, GetU32(whole, directory + 8 * 16)) | 0xFFFF, kNone},
      {"first string -3 long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0xFFFD, V(3, 12)},
      {"first string -8 long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0xFFF8, kNone},
      {"first string -16 long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0xFFF0, V(3, 12)},
      {"first string -17 long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0xFFEF, kNone},
      {"first string -32768 long", GetU32(whole, directory + 8 * 16),
       (GetU32(whole, GetU32(whole, directory + 8 * 16)) & 0xFFFF0000) | 0x8000, kNone},
      // A type info then reads its name's hreftype past the end: Wine crashes.
      {"name table at the end", directory + 7 * 16, static_cast<std::uint32_t>(whole.size()), kNone},
      {"string table at the end", directory + 8 * 16, static_cast<std::uint32_t>(whole.size()), V(3, 12)},
      {"name table past the end", directory + 7 * 16, static_cast<std::uint32_t>(whole.size() + 1), kNone},
      {"string table at -1", directory + 8 * 16, 0xFFFFFFFF, V(3, 12)},
      {"string table at -2", directory + 8 * 16, 0xFFFFFFFE, kNone},
      {"name table length 0x7FFFFFFF", directory + 7 * 16 + 4, 0x7FFFFFFF, kNone},
      {"unused hash table past the end", directory + 6 * 16, 0x7FFFFFFF, V(3, 12)},
      {"import files past the end, empty", directory + 2 * 16, 0x7FFFFFFF, V(3, 12)},
      {"import infos past the end", directory + 1 * 16, 0x7FFFFFFF, kNone},
      {"custom data GUIDs moved", directory + 12 * 16, 0, kNone},
      {"custom data GUIDs absent", directory + 12 * 16, 0xFFFFFFFF, V(3, 12)},
      {"custom data values at -1", directory + 11 * 16, 0xFFFFFFFF, V(3, 12)},
      {"custom data values moved", directory + 11 * 16, static_cast<std::uint32_t>(whole.size()), kNone},
      {"custom data chain past the end", 0x40, 0x7FFFFFFF, kNone},
      {"custom data chain absent", 0x40, 0xFFFFFFFF, V(3, 12)},
      // The first entry's next pointing back at itself: the loader loops.
      {"custom data chain loops", GetU32(whole, directory + 12 * 16) + GetU32(whole, 0x40) + 8,
       GetU32(whole, 0x40), kNone},
      {"member data past the end", GetU32(whole, directory) + 0x64 * 2 + 4, 0x7FFFFFF0, kNone},
      {"member data negative", GetU32(whole, directory) + 0x64 * 2 + 4, 0xFFFFFFF0, kNone},
      {"version", 0x18, 0x00020001, V(1, 2)},
      // The longest tables the loader gets through (measured under Wine).
      {"import infos longest", directory + 1 * 16 + 4, 0x2484E4FF, V(3, 12)},
      {"import infos too long", directory + 1 * 16 + 4, 0x2484E500, kNone},
      {"GUIDs longest", directory + 5 * 16 + 4, 0x4904DFBA, V(3, 12)},
      {"GUIDs too long", directory + 5 * 16 + 4, 0x4904DFBB, kNone},
      {"names longest", directory + 7 * 16 + 4, 0x7FFFFFDC, V(3, 12)},
      {"names too long", directory + 7 * 16 + 4, 0x7FFFFFDD, kNone},
      {"strings longest", directory + 8 * 16 + 4, 0x7FFFFEC8, V(3, 12)},
      {"strings too long", directory + 8 * 16 + 4, 0x7FFFFEC9, kNone},
      {"names negative", directory + 7 * 16 + 4, 0x80000000, V(3, 12)},
      {"type descriptions longest", directory + 9 * 16 + 4, 0x224EFFE7, V(3, 12)},
      {"type descriptions too long", directory + 9 * 16 + 4, 0x224EFFE8, kNone},
      // The library's string value: its buffer must come from the heap
      // unless nothing is copied into it.
      {"custom string largest", GetU32(whole, directory + 11 * 16) + 2, 0x224EFFE0, V(3, 12)},
      {"custom string too large", GetU32(whole, directory + 11 * 16) + 2, 0x224EFFE8, kNone},
      {"custom string absent", GetU32(whole, directory + 11 * 16) + 2, 0xFFFFFFFF, V(3, 12)},
      {"custom string negative", GetU32(whole, directory + 11 * 16) + 2, 0xFFFFFFFE, kNone},
      // The module's one function: member id and name slots at 32-bit sums
      // from its record length, which may be negative; -1 is no seek.
      {"function slots from 0", GetU32(whole, GetU32(whole, directory) + 0x64 * 2 + 4),
       static_cast<std::uint32_t>(-0x7B0), V(3, 12)},
      {"function slots from -1", GetU32(whole, GetU32(whole, directory) + 0x64 * 2 + 4),
       static_cast<std::uint32_t>(-0x7B1), V(3, 12)},
      {"function slots from -2", GetU32(whole, GetU32(whole, directory) + 0x64 * 2 + 4),
       static_cast<std::uint32_t>(-0x7B2), kNone},
      // The enum's constants: the first record's offset is read from where
      // the negative length puts it.
      {"variables from the records", GetU32(whole, GetU32(whole, directory) + 4),
       static_cast<std::uint32_t>(-8), V(3, 12)},
      {"variables from garbage", GetU32(whole, GetU32(whole, directory) + 4),
       static_cast<std::uint32_t>(-0x10), kNone},
      // The module's function record (measured under Wine).
      {"function record length 0", function, 0, kNone},
      {"function record length 3", function, 3, kNone},
      {"function parameters -1", function + 0x14, 0xFFFF, kNone},
      {"function parameters 2", function + 0x14, 2, V(3, 12)},
      {"parameter default the function lacks", function + 0x2C, 0x20, kNone},
      {"parameter optional", function + 0x2C, 0x10, V(3, 12)},
      // Each type info's hreftype is read at its name's offset.
      {"name table in the last bytes", directory + 7 * 16, static_cast<std::uint32_t>(whole.size() - 4),
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    PutU32(damaged, c.offset, c.value);
    EXPECT_EQ(FromBytes(damaged), c.want);
  }
}

// A member's data type, where it is not a base type, is an offset into the
// type descriptions (8 bytes in v3_12), whose 8 bytes there the loader
// copies: measured under Wine in five address-space layouts, a copy ending
// up to 0x2000 bytes past the block loads, farther it faults with the
// layout or always; with no block it copies from near address 0.
TEST(TypeLibDamageTest, MsftMemberDataTypes) {
  const Bytes whole = ReadFixture("v3_12.tlb");
  const std::size_t directory = 0x54 + 4 * GetU32(whole, 0x20);
  const std::size_t type_infos = GetU32(whole, directory);
  const std::size_t descriptions = directory + 9 * 16 + 4;
  // The enum's first constant, the module's function and its one parameter.
  const std::size_t constant = GetU32(whole, type_infos + 4) + 4;
  const std::size_t function = GetU32(whole, type_infos + 0x64 * 2 + 4) + 4;
  const std::size_t parameter = function + 0x30 - 12;
  // The function flagged as having custom data (it has too few bytes for a
  // chain) takes the walk's general path instead of the plain one.
  const std::uint32_t custom_flags = GetU32(whole, function + 0x10) | 0x80;
  struct Edit {
    std::size_t offset;
    std::uint32_t value;
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"constant typed 0", {{constant + 4, 0}}, V(3, 12)},
      {"constant typed 0x2000", {{constant + 4, 0x2000}}, V(3, 12)},
      {"constant typed 0x2800", {{constant + 4, 0x2800}}, kNone},
      {"constant typed 0x30016", {{constant + 4, 0x30016}}, kNone},
      {"constant typed 0x7FFFFFFF", {{constant + 4, 0x7FFFFFFF}}, kNone},
      {"constant of base type 0x80000000", {{constant + 4, 0x80000000}}, V(3, 12)},
      {"return typed 0x2000", {{function + 4, 0x2000}}, V(3, 12)},
      {"return typed 0x30003", {{function + 4, 0x30003}}, kNone},
      {"parameter typed 0x2000", {{parameter, 0x2000}}, V(3, 12)},
      {"parameter typed 0x2800", {{parameter, 0x2800}}, kNone},
      // The edges of the types not followed, on the plain path.
      {"parameter typed 0x2007, its copy ending 0x2000 past", {{parameter, 0x2007}}, V(3, 12)},
      {"parameter typed 0x2008", {{parameter, 0x2008}}, kNone},
      {"return typed 0x7FFFFFFF", {{function + 4, 0x7FFFFFFF}}, kNone},
      {"return of base type 0x80000000", {{function + 4, 0x80000000}}, V(3, 12)},
      {"general path, return typed 0x2000", {{function + 0x10, custom_flags}, {function + 4, 0x2000}},
       V(3, 12)},
      {"general path, return typed 0x2800", {{function + 0x10, custom_flags}, {function + 4, 0x2800}},
       kNone},
      {"general path, parameter typed 0x2000", {{function + 0x10, custom_flags}, {parameter, 0x2000}},
       V(3, 12)},
      {"general path, parameter typed 0x2800", {{function + 0x10, custom_flags}, {parameter, 0x2800}},
       kNone},
      {"descriptions 0x800 long, constant typed 0x2000", {{descriptions, 0x800}, {constant + 4, 0x2000}},
       V(3, 12)},
      {"descriptions 0x800 long, constant typed 0x10000",
       {{descriptions, 0x800}, {constant + 4, 0x10000}}, kNone},
      {"no descriptions, base types only", {{descriptions, 0}}, V(3, 12)},
      {"no descriptions, constant typed 0", {{descriptions, 0}, {constant + 4, 0}}, kNone},
      {"descriptions -1 long, parameter typed 0x1000", {{descriptions, 0xFFFFFFFF}, {parameter, 0x1000}},
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    for (const Edit& edit : c.edits) PutU32(damaged, edit.offset, edit.value);
    EXPECT_EQ(FromBytes(damaged), c.want);
  }
}

// The enum's two constants counted as a function and a variable: the
// function's argument count lies past its 20-byte record, in a heap block
// the loader does not clear. Measured under Wine, with the heap's free
// blocks filled with 0xFF it faults, unless the name or string table,
// read on past the end, took thousands of entries from the heap first and
// the block is memory never written (zeros: no arguments). The bound is
// counted from the longest piece each entry can take past the end.
TEST(TypeLibDamageTest, MsftFirstFunctionRecordShort) {
  Bytes whole = ReadFixture("v3_12.tlb");
  const std::size_t directory = 0x54 + 4 * GetU32(whole, 0x20);
  PutU32(whole, GetU32(whole, directory) + 0x18, 0x10001);
  const std::uint32_t names = GetU32(whole, directory + 7 * 16);
  const std::uint32_t strings = GetU32(whole, directory + 8 * 16);
  const auto past_end = [&](std::uint32_t start, std::uint32_t piece) {
    return static_cast<std::uint32_t>(16384 * piece + (whole.size() - start) + piece);
  };
  struct Case {
    const char* name;
    std::size_t table;
    std::uint32_t length;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"tables as they are", 7, GetU32(whole, directory + 7 * 16 + 4), kNone},
      {"names one byte short of the bound", 7, past_end(names, 268) - 1, kNone},
      {"names at the bound", 7, past_end(names, 268), V(3, 12)},
      {"names 0x10000000 long", 7, 0x10000000, V(3, 12)},
      {"strings one byte short of the bound", 8, past_end(strings, 0x7FFC) - 1, kNone},
      {"strings at the bound", 8, past_end(strings, 0x7FFC), V(3, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    PutU32(damaged, directory + c.table * 16 + 4, c.length);
    EXPECT_EQ(FromBytes(damaged), c.want);
  }
  // The same names read on from the segment directory's end.
  Bytes absent = whole;
  PutU32(absent, directory + 7 * 16, 0xFFFFFFFF);
  PutU32(absent, directory + 7 * 16 + 4,
         past_end(static_cast<std::uint32_t>(directory + 15 * 16), 268));
  EXPECT_EQ(FromBytes(absent), V(3, 12));
}

// More than one implemented type on any kind but a coclass: the loader
// keeps one entry and its release reads the next out of the heap. Measured
// under Wine on v3_12's three type infos (an enum, a record and a module
// with one function), in five address-space layouts: the load dies, or (on
// the last, with functions and no custom data of its own) answers and
// leaves the heap broken, so that the Windows tool dies before it writes a
// result. Both builds give nothing, the Windows build without calling it.
TEST(TypeLibDamageTest, MsftImplementedTypes) {
  const Bytes whole = ReadFixture("v3_12.tlb");
  const std::size_t directory = 0x54 + 4 * GetU32(whole, 0x20);
  const std::size_t type_infos = GetU32(whole, directory);
  const auto at = [&](std::size_t type_info, std::size_t field) {
    return type_infos + 0x64 * type_info + field;
  };
  constexpr std::size_t kKind = 0x00;
  constexpr std::size_t kCustomData = 0x48;
  constexpr std::size_t kImplemented = 0x4C;
  const std::uint32_t module_kind = GetU32(whole, at(2, kKind));
  struct Case {
    const char* name;
    std::size_t type_info;
    std::uint16_t count;
    std::size_t field;  // another field of that type info, set to `value`
    std::uint32_t value;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"1 on the enum", 0, 1, kKind, GetU32(whole, at(0, kKind)), V(3, 12)},
      {"1 on the module", 2, 1, kKind, module_kind, V(3, 12)},
      {"2 on the enum", 0, 2, kKind, GetU32(whole, at(0, kKind)), kNone},
      {"2 on the record", 1, 2, kKind, GetU32(whole, at(1, kKind)), kNone},
      {"2 on the module, the last", 2, 2, kKind, module_kind, kNone},
      {"2 on the last as a dispinterface", 2, 2, kKind, (module_kind & ~0xFu) | 4, kNone},
      {"2 on the last with custom data", 2, 2, kCustomData, GetU32(whole, 0x40), kNone},
      {"3 on the module", 2, 3, kKind, module_kind, kNone},
      {"0xFFFF on the module", 2, 0xFFFF, kKind, module_kind, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    PutU32(damaged, at(c.type_info, c.field), c.value);
    PutU16(damaged, at(c.type_info, kImplemented), c.count);
    EXPECT_EQ(FromBytes(damaged), c.want);
    EXPECT_EQ(TypeLibLoaderRunsAway(MemorySource(damaged), 1), !c.want.has_value());
  }
}

// A library declared 1 MiB long in a mapping that ends 0x800 bytes after
// its start (as a PE resource whose declared size is larger than the file):
// the loader's reads are cut at the declared size, so one that leaves the
// mapping faults; read as a file of its own, the same bytes load (measured
// under Wine on pe_size_huge and its variants).
TEST(TypeLibDamageTest, MsftDeclaredPastTheMapping) {
  const Bytes whole = ReadFixture("v3_12.tlb");
  constexpr std::size_t kMapped = 0x800;
  ASSERT_LT(whole.size(), kMapped);
  const std::size_t directory = 0x54 + 4 * GetU32(whole, 0x20);
  const std::size_t strings = GetU32(whole, directory + 8 * 16);
  // The second string's piece: its length word and bytes, rounded up to 4.
  const std::size_t second = strings + ((GetU32(whole, strings) & 0xFFFF) + 2 + 3) / 4 * 4;
  const std::uint32_t to_end = static_cast<std::uint32_t>(kMapped - second - 2);
  const std::size_t values = GetU32(whole, directory + 11 * 16);
  const std::size_t members = GetU32(whole, GetU32(whole, directory) + 0x64 * 2 + 4);
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t width;
    std::uint32_t value;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"undamaged", 0, 0, 0, V(3, 12)},
      {"string piece ends at the mapping's end", second, 2, to_end, V(3, 12)},
      {"string piece one byte past it", second, 2, to_end + 1, kNone},
      {"string length read as text", strings, 2, 0x0E, kNone},
      {"strings at -1, read on from the names' end", directory + 8 * 16, 4, 0xFFFFFFFF,
       V(3, 12)},
      {"import infos at -1, 12 bytes", directory + 16 + 4, 4, 12, V(3, 12)},
      {"import infos at -1, 4 KiB", directory + 16 + 4, 4, 0x1000, kNone},
      {"custom string to the mapping's end", values + 2, 4,
       static_cast<std::uint32_t>(kMapped - values - 6), V(3, 12)},
      {"custom string one byte past it", values + 2, 4,
       static_cast<std::uint32_t>(kMapped - values - 5), kNone},
      {"custom string of 0x0FFFFFFF bytes", values + 2, 4, 0x0FFFFFFF, kNone},
      {"member data 4 KiB on", members, 4, 0x1000, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    if (c.width == 2) PutU16(damaged, c.offset, static_cast<std::uint16_t>(c.value));
    if (c.width == 4) PutU32(damaged, c.offset, c.value);
    if (c.offset == directory + 16 + 4) PutU32(damaged, directory + 16, 0xFFFFFFFF);
    Bytes mapped = damaged;
    mapped.resize(kMapped);
    EXPECT_EQ(ReadTypeLibData(MemorySource(mapped), 0x100000), c.want);
  }
}

// Measured under Wine: empty_library ends with the custom data entry the
// chain visits first; one byte short it still loads (the missing top byte
// of its next offset is found 0), any shorter it dies.
TEST(TypeLibDamageTest, MsftCustomDataCutShort) {
  const Bytes whole = ReadFixture("empty_library.tlb");
  for (std::size_t cut = 0; cut <= 12; ++cut) {
    SCOPED_TRACE(cut);
    const Bytes shorter(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(FromBytes(shorter), cut <= 1 ? std::optional(V(2, 7)) : kNone);
  }
}

TEST(TypeLibDamageTest, SltgFields) {
  const Bytes whole = ReadFixture("sltg_one_type_info.tlb");
  ASSERT_EQ(FromBytes(whole), V(4, 2));
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint16_t value;
  };
  // Block counts and chain links that leave the data, loop or miss blocks.
  const Case cases[] = {
      {"no blocks", 0x04, 0},
      {"one block", 0x04, 1},
      {"many blocks", 0x04, 0xFFFF},
      {"first block 0", 0x0A, 0},
      {"first block past the table", 0x0A, 3},
      {"first block 0xFFFF", 0x0A, 0xFFFF},
      {"next past the table", 0x24 + 6, 0xFFFF},
      {"next to itself", 0x24 + 6, 1},
      {"type info length huge", 0x24 + 2, 0xFFFF},
      // The type info block follows header, 2 entries, magic, 1 index, pad.
      {"member table past the end", 0x24 + 16 + 13 + 11 + 9 + 0x0A, 0xFFFF},
      // Wine reads this past the end of the mapping (and happened to load
      // 4.2 when measured); a read out of bounds gives nothing here.
      {"member table 64 KiB on", 0x24 + 16 + 13 + 11 + 9 + 0x0C, 0x0001},
      // Inside the type info header: its extra bytes are res16 (0xFFFE0000),
      // so the tail lies 128 KiB before the view (loads in most layouts,
      // faults in the rebased probe under a 1 MiB reservation at the
      // bottom of the address space).
      {"member table inside the header", 0x24 + 16 + 13 + 11 + 9 + 0x0A, 0x0011},
      // The library's name offset is signed: 0x7FFF is the farthest on
      // (measured under Wine on pe_sltg: 0xC00 to 0x8000 die).
      {"library name far past the end", 0x24 + 16 + 13 + 11 + 9 + 0x61 + 4, 0x7FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    PutU16(damaged, c.offset, c.value);
    EXPECT_EQ(FromBytes(damaged), kNone);
  }
}

// Measured under Wine: the loader reads a raw SLTG file's missing tail as
// the zeros that end its last page, so sltg_one_type_info cut anywhere from
// the end of its library block on still loads.
constexpr std::size_t kSltgFirstLoadingLength = 306;

TEST(TypeLibDamageTest, SltgTruncatedAtEveryLength) {
  const Bytes whole = ReadFixture("sltg_one_type_info.tlb");
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(FromBytes(cut),
              length >= kSltgFirstLoadingLength ? std::optional(V(4, 2)) : kNone);
  }
}

TEST(TypeLibDamageTest, ContainersTruncated) {
  // Cut anywhere before the library's end, a resource gives nothing; the
  // NE loader reads what is there, so a cut in its padding still loads.
  for (const char* name : {"typelib_dll.dll", "typelib_dll64.dll", "ne_typelib.exe"}) {
    const Bytes whole = ReadFixture(name);
    const std::optional<VersionPair> want = FromBytes(whole);
    ASSERT_EQ(want, V(3, 12)) << name;
    for (std::size_t length = 0; length < whole.size(); length += 7) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      const std::optional<VersionPair> got = FromBytes(cut);
      EXPECT_TRUE(got == kNone || got == want) << name << " cut at " << length;
    }
  }
}

// --- cost ------------------------------------------------------------------------

struct CountingSource {
  ByteSource source;
  std::size_t reads = 0;
  std::uint64_t bytes = 0;
};

CountingSource Count(const ByteSource& inner, std::uint64_t size) {
  CountingSource counting;
  counting.source.size = size;
  counting.source.read = [&counting, inner](std::uint64_t offset, std::span<std::uint8_t> out) {
    ++counting.reads;
    counting.bytes += out.size();
    return inner.read(offset, out);
  };
  return counting;
}

TEST(TypeLibCostTest, FewSmallReads) {
  struct Case {
    const char* name;
    std::size_t max_reads;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      // The variable records of its two records and enum are read too, each
      // walk through a window of up to 4 KiB: here the whole library.
      {"v3_12.tlb", 24, 3072},
      {"typelib_dll.dll", 40, 65536},
      {"ne_typelib.exe", 32, 8192},
      {"version_only_dll.dll", 40, 65536},
      // The LZ functions' 14-byte header, then the signature.
      {"plain_text.txt", 2, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = ReadFixture(c.name);
    const ByteSource memory = MemorySource(bytes);
    CountingSource counting = Count(memory, bytes.size());
    static_cast<void>(ReadTypeLibVersionFrom(counting.source, 1));
    EXPECT_LE(counting.reads, c.max_reads);
    EXPECT_LE(counting.bytes, c.max_bytes);
    // The Windows build's check before the loader costs no more.
    CountingSource check = Count(memory, bytes.size());
    static_cast<void>(TypeLibLoaderRunsAway(check.source, 1));
    EXPECT_LE(check.reads, c.max_reads);
    EXPECT_LE(check.bytes, c.max_bytes);
  }
}

// An MSFT library version 3.0 of `type_infos` type infos, whose records
// (kMsftTypeInfoBaseSize bytes each, no name, no custom data) follow the
// segment directory, with `tail` bytes after them; `table` 12 (custom data
// GUIDs) is set to `custom_data` when given. `tail_at` is where the tail
// starts.
Bytes MsftWithTypeInfos(std::uint32_t type_infos, std::size_t tail, std::size_t& tail_at,
                        bool custom_data) {
  const std::size_t directory = 0x54 + 4 * std::size_t{type_infos};
  const std::size_t table = directory + 15 * 16;
  tail_at = table + kMsftTypeInfoBaseSize * type_infos;
  Bytes bytes(tail_at + tail);
  const std::uint32_t fields[] = {0x5446534D, 0x00010002, 0, 0x409, 0, 0, 3, 0, type_infos};
  for (std::size_t i = 0; i < std::size(fields); ++i) PutU32(bytes, 4 * i, fields[i]);
  PutU32(bytes, 0x40, 0xFFFFFFFF);  // no custom data of the library's own
  for (std::size_t i = 0; i < 15; ++i) {
    std::uint32_t offset = 0xFFFFFFFF;
    std::uint32_t length = 0;
    if (i == 0) {
      offset = static_cast<std::uint32_t>(table);
      length = kMsftTypeInfoBaseSize * type_infos;
    }
    if (i == 12 && custom_data) {
      offset = static_cast<std::uint32_t>(tail_at);
      length = static_cast<std::uint32_t>(tail);
    }
    PutU32(bytes, directory + 16 * i, offset);
    PutU32(bytes, directory + 16 * i + 4, length);
    PutU32(bytes, directory + 16 * i + 8, 0xFFFFFFFF);
    PutU32(bytes, directory + 16 * i + 12, 0x0F);
  }
  for (std::size_t i = 0; i < type_infos; ++i) {
    const std::size_t record = table + kMsftTypeInfoBaseSize * i;
    PutU32(bytes, record + 0x34, 0xFFFFFFFF);
    PutU32(bytes, record + 0x48, 0xFFFFFFFF);
  }
  return bytes;
}

// `type_infos` type infos that, with the library itself, all name one custom
// data chain of `entries` entries (no GUID, no value to read), type info i
// from its entry i * `spread` on: the loader walks the chain once per name
// and allocates every entry it meets each time, `(type_infos + 1) * entries`
// in all when they all name the first.
Bytes SharedCustomData(std::uint32_t type_infos, std::uint32_t entries, std::uint32_t spread = 0) {
  std::size_t chain = 0;
  Bytes bytes = MsftWithTypeInfos(type_infos, 12 * std::size_t{entries}, chain, true);
  PutU32(bytes, 0x40, 0);  // the library's chain: the first entry
  for (std::size_t i = 0; i < type_infos; ++i) {
    PutU32(bytes, chain - kMsftTypeInfoBaseSize * (type_infos - i) + 0x48,
           static_cast<std::uint32_t>(12 * (i * spread % entries)));
  }
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t entry = chain + 12 * k;
    PutU32(bytes, entry + 4, 0xFFFFFFFF);
    PutU32(bytes, entry + 8, k + 1 < entries ? static_cast<std::uint32_t>(12 * (k + 1)) : 0xFFFFFFFF);
  }
  return bytes;
}

// `type_infos` interfaces that all name one member block of `functions`
// functions of `arguments` parameters each and `variables` variables (all of
// type VT_I4, no names): the loader builds the members again for each.
Bytes SharedMembers(std::uint32_t type_infos, std::uint32_t functions, std::uint32_t arguments,
                    std::uint32_t variables, std::size_t* block_at = nullptr) {
  const std::size_t function_size = 0x18 + 12 * std::size_t{arguments};
  constexpr std::size_t kVariableSize = 0x14;
  const std::size_t records = functions * function_size + variables * kVariableSize;
  const std::size_t members = std::size_t{functions} + variables;
  std::size_t block = 0;
  Bytes bytes = MsftWithTypeInfos(type_infos, 4 + records + 12 * members + 8, block, false);
  if (block_at) *block_at = block;
  constexpr std::uint32_t kInt = 0x80000003;  // VT_I4, built in
  PutU32(bytes, block, static_cast<std::uint32_t>(records));
  std::size_t at = block + 4;
  for (std::size_t f = 0; f < functions; ++f, at += function_size) {
    PutU32(bytes, at, static_cast<std::uint32_t>(function_size));
    PutU32(bytes, at + 4, kInt);
    PutU32(bytes, at + 0x10, 1 << 3);  // INVOKE_FUNC
    PutU16(bytes, at + 0x14, static_cast<std::uint16_t>(arguments));
    for (std::size_t j = 0; j < arguments; ++j) {
      PutU32(bytes, at + 0x18 + 12 * j, kInt);
      PutU32(bytes, at + 0x18 + 12 * j + 4, 0xFFFFFFFF);
    }
  }
  for (std::size_t v = 0; v < variables; ++v, at += kVariableSize) {
    PutU32(bytes, at, kVariableSize);
    PutU32(bytes, at + 4, kInt);
  }
  // Member ids, names and record offsets after the records.
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < members; ++i) {
    PutU32(bytes, at + 4 * i, 0x60000000 + static_cast<std::uint32_t>(i));
    PutU32(bytes, at + 4 * (members + i), 0xFFFFFFFF);
    PutU32(bytes, at + 4 * (2 * members + i), offset);
    offset += static_cast<std::uint32_t>(i < functions ? function_size : kVariableSize);
  }
  for (std::size_t i = 0; i < type_infos; ++i) {
    const std::size_t record = block - kMsftTypeInfoBaseSize * (type_infos - i);
    PutU32(bytes, record + 0x00, 3);  // an interface
    PutU32(bytes, record + 0x04, static_cast<std::uint32_t>(block));
    PutU32(bytes, record + 0x18, functions | variables << 16);
  }
  return bytes;
}

// `bytes` as a file for a moment: the platform's loader reads it under Wine,
// the file source here.
std::optional<VersionPair> FromFile(const Bytes& bytes) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("tamblewick_cost_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "_" + std::to_string(bytes.size()) + ".tlb");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const std::optional<VersionPair> version = ReadTypeLibVersion(file.string());
  std::filesystem::remove(file);
  return version;
}

TEST(TypeLibCostTest, SharedCustomDataChainReadOnce) {
  // The platform's answers, measured under Wine with LoadTypeLib alone:
  // 9,000 entries named 1,001 times load in about 1 s; from about 51
  // million entries in all the heap runs out and the process dies (a
  // write through the null pointer of a failed allocation).
  struct Case {
    std::uint32_t type_infos;
    std::uint32_t entries;
    std::uint32_t spread;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {300, 2700, 0, V(3, 0)},
      {1000, 9000, 0, V(3, 0)},
      {3000, 27000, 0, kNone},   // 81 million entries
      {1000, 50000, 0, V(3, 0)},  // 50.05 million
      {1000, 52000, 0, kNone},    // 52.05 million
      {1000, 9000, 9, V(3, 0)},   // each type info joins the chain further on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type_infos) + " type infos, " + std::to_string(c.entries) +
                 " entries, spread " + std::to_string(c.spread));
    const Bytes bytes = SharedCustomData(c.type_infos, c.entries, c.spread);
    // Each entry is read once, by the reader and by the Windows build's
    // check alike, and a chain that joins one walked before up to 64 more:
    // the header, the segment directory, the type infos in batches of 128
    // (and of 640 before that for the check) and the entries.
    const std::size_t most_reads = 3 + (c.type_infos + 127) / 128 + c.entries + 1 +
                                   (c.spread != 0 ? 64 * c.type_infos : 0);
    CountingSource counting = Count(MemorySource(bytes), bytes.size());
    EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), c.want);
    EXPECT_LE(counting.reads, most_reads);
    CountingSource check = Count(MemorySource(bytes), bytes.size());
    EXPECT_EQ(TypeLibLoaderRunsAway(check.source, 1), !c.want);
    EXPECT_LE(check.reads, most_reads + (c.type_infos + 639) / 640);
    EXPECT_EQ(FromFile(bytes), c.want);
  }
}

TEST(TypeLibTest, ParameterDefaultTheFunctionLacksAnywhere) {
  // Three functions of two parameters: one parameter flagged with a default
  // its function does not provide kills the loader, whichever it is (the
  // platform's side is the case "parameter default the function lacks"
  // above: it dies in the release, which this process would not survive).
  struct Case {
    const char* name;
    std::optional<std::size_t> function;
    std::size_t parameter;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"none flagged", std::nullopt, 0, V(3, 0)},
      {"first function, first parameter", 0, 0, kNone},
      {"second function, second parameter", 1, 1, kNone},
      {"last function, second parameter", 2, 1, kNone},
  };
  constexpr std::size_t kFunctionSize = 0x18 + 2 * 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t block = 0;
    Bytes bytes = SharedMembers(1, 3, 2, 0, &block);
    if (c.function) {
      PutU32(bytes, block + 4 + *c.function * kFunctionSize + 0x18 + 12 * c.parameter + 8, 0x20);
    }
    EXPECT_EQ(ReadTypeLibVersionFrom(MemorySource(bytes), 1), c.want);
  }
}

TEST(TypeLibCostTest, SharedMemberBlockReadOnce) {
  // The platform's answers, measured under Wine with LoadTypeLib alone: its
  // heap runs out at about 23.4 million functions, 39.3 million parameters
  // or 30.8 million variables, counted over every type info, and the
  // process dies.
  struct Case {
    std::uint32_t functions;
    std::uint32_t arguments;
    std::uint32_t variables;
    std::optional<VersionPair> want;
  };
  constexpr std::uint32_t kTypeInfos = 1000;
  const Case cases[] = {
      {22000, 0, 0, V(3, 0)},
      {25000, 0, 0, kNone},
      {100, 370, 0, V(3, 0)},
      {100, 420, 0, kNone},
      {0, 0, 29000, V(3, 0)},
      {0, 0, 33000, kNone},
      {3, 2, 4, V(3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.functions) + " functions of " + std::to_string(c.arguments) +
                 " parameters, " + std::to_string(c.variables) + " variables");
    const Bytes bytes = SharedMembers(kTypeInfos, c.functions, c.arguments, c.variables);
    // The block is read once: the header, the directory, the type infos in
    // batches, each one's member length, then one walk through a window of
    // 4 KiB. The Windows build's check reads the type infos once more.
    const std::size_t most_reads =
        3 + (kTypeInfos + 639) / 640 + kTypeInfos + 2 + bytes.size() / 3000;
    CountingSource counting = Count(MemorySource(bytes), bytes.size());
    EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), c.want);
    EXPECT_LE(counting.reads, most_reads);
    CountingSource check = Count(MemorySource(bytes), bytes.size());
    EXPECT_EQ(TypeLibLoaderRunsAway(check.source, 1), !c.want);
    EXPECT_LE(check.reads, most_reads + (kTypeInfos + 639) / 640);
    EXPECT_EQ(FromFile(bytes), c.want);
  }
}

TEST(TypeLibCostTest, HugeDeclaredFileReadsOnlyHeaders) {
  // A 4 GiB "file" of zeros after an MSFT header that asks for a type info
  // table of a million records: the loader seeks, this reader does not read it.
  Bytes head = ReadFixture("v3_12.tlb");
  PutU32(head, 0x20, 1000000);
  const std::uint64_t size = std::uint64_t{1} << 32;
  ByteSource sparse;
  sparse.size = size;
  sparse.read = [&head](std::uint64_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = offset + i < head.size() ? head[static_cast<std::size_t>(offset + i)] : 0;
    }
    return out.size();
  };
  CountingSource counting = Count(sparse, size);
  EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), kNone);
  EXPECT_LE(counting.reads, 4u);
  EXPECT_LE(counting.bytes, 512u);
}

TEST(TypeLibProcessLimitTest, RawLibraryLargerThanTheLoaderCanMap) {
  // v3_12 followed by zeros up to the largest file the loader maps in a
  // 32-bit process, and one byte more (the platform's view then fails).
  const Bytes head = ReadFixture("v3_12.tlb");
  const std::pair<std::uint64_t, std::optional<VersionPair>> cases[] = {
      {kMaxTypeLibraryFile, V(3, 12)}, {kMaxTypeLibraryFile + 1, kNone}};
  for (const auto& [size, want] : cases) {
    SCOPED_TRACE(size);
    ByteSource sparse;
    sparse.size = size;
    sparse.read = [&head](std::uint64_t offset, std::span<std::uint8_t> out) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = offset + i < head.size() ? head[static_cast<std::size_t>(offset + i)] : 0;
      }
      return out.size();
    };
    EXPECT_EQ(ReadTypeLibVersionFrom(sparse, 1), want);
  }
}

// `head` followed by `fill` bytes to `size`, the last one `last`: a large
// file that costs no memory.
ByteSource Sparse(const Bytes& head, std::uint64_t size, std::uint8_t fill = 0,
                  std::uint8_t last = 0) {
  ByteSource sparse;
  sparse.size = size;
  sparse.read = [&head, size, fill, last](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    for (; n < out.size() && offset + n < size; ++n) {
      const std::uint64_t at = offset + n;
      out[n] = at < head.size() ? head[static_cast<std::size_t>(at)]
               : at + 1 == size ? last
                                : fill;
    }
    return n;
  };
  return sparse;
}

// The NE module of ne_sltg_loop.exe carrying sltg_one_type_info as a
// TYPELIB resource `length` bytes long (a multiple of 32 KiB): the shift
// count 15, the library at 32 KiB, zeros after it.
Bytes LargeNeHead(std::uint32_t length) {
  Bytes head = ReadFixture("ne_sltg_loop.exe");
  head.resize(0x8000);
  constexpr std::size_t kTable = 0x80;
  PutU16(head, kTable, 15);
  PutU16(head, kTable + 10, 1);
  PutU16(head, kTable + 12, static_cast<std::uint16_t>(length >> 15));
  const Bytes library = ReadFixture("sltg_one_type_info.tlb");
  head.insert(head.end(), library.begin(), library.end());
  return head;
}

TEST(ReadTypeLibVersionTest, SltgNamesAfterAnNeHeapCopy) {
  // ne_sltg_names_past_resource: the loader copies the resource (0x380
  // bytes, sltg_one_type_info's last 5 lost) into a heap block and reads
  // the names on into the heap after it; a name that starts less than 256
  // bytes after the copy ends there (measured under Wine in eight layouts;
  // 512 bytes on faults with the heap checked). Names from 0x370 in the
  // library, which starts at 0x200 in the file; its library block at 0xB6.
  const Bytes module = ReadFixture("ne_sltg_names_past_resource.exe");
  ASSERT_EQ(module.size(), 0x590u);
  constexpr std::size_t kLibraryName = 0x200 + 0xB6 + 4;
  ASSERT_EQ(GetU32(module, kLibraryName - 4), 0x000351CCu);
  const auto named = [&](std::uint16_t offset) {
    Bytes moved = module;
    PutU16(moved, kLibraryName, offset);
    return moved;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"as built", module, V(4, 2)},
      // Cut inside the first name: both NULs lie past the file's end, in
      // the copy's heap bytes.
      {"cut in the names", Bytes(module.begin(), module.begin() + 0x578), V(4, 2)},
      {"name at the copy's end", named(0x10), V(4, 2)},
      {"name 255 bytes after it", named(0x10 + 0xFF), V(4, 2)},
      {"name 256 bytes after it", named(0x10 + 0x100), kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FromBytes(c.bytes), c.want);
  }
  // The same library mapped raw has no heap after it: a name past its
  // bytes and the zeros of its last page gives nothing.
  Bytes raw(module.begin() + 0x200, module.begin() + 0x200 + 0x380);
  raw.resize(0x1000, 'A');
  EXPECT_EQ(FromBytes(raw), kNone);
}

TEST(TypeLibProcessLimitTest, SltgAndModulesUpToTheLoaderFileLimit) {
  // Measured under Wine with these files cut longer (sparse): each loads up
  // to the loader's file limit and gives nothing one byte over; an NE
  // resource is copied, so only its own length counts. The SLTG reader
  // reads the pages its walks touch, not the file.
  struct Case {
    const char* head;
    std::uint64_t size;
    std::optional<VersionPair> want;
  };
  const Case cases[] = {
      {"sltg_one_type_info.tlb", (std::uint64_t{64} << 20) + 4097, V(4, 2)},
      {"sltg_one_type_info.tlb", kMaxTypeLibraryFile, V(4, 2)},
      {"sltg_one_type_info.tlb", kMaxTypeLibraryFile + 1, kNone},
      {"pe_sltg.dll", (std::uint64_t{64} << 20) + 4097, V(2, 5)},
      {"pe_sltg.dll", kMaxTypeLibraryFile, V(2, 5)},
      {"pe_sltg.dll", kMaxTypeLibraryFile + 1, kNone},
      {"typelib_dll.dll", kMaxTypeLibraryFile, V(3, 12)},
      {"typelib_dll.dll", kMaxTypeLibraryFile + 1, kNone},
      {"ne", 0x8000 + (std::uint64_t{256} << 20), V(4, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + " of " + std::to_string(c.size) + " bytes");
    const Bytes head = std::string(c.head) == "ne" ? LargeNeHead(256u << 20) : ReadFixture(c.head);
    CountingSource counting = Count(Sparse(head, c.size), c.size);
    EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), c.want);
    // The MSFT walks read through a window that may run on past the
    // library; the SLTG walks read pages of 4 KiB.
    EXPECT_LE(counting.reads, 40u);
    EXPECT_LE(counting.bytes, 40u * 0x4000);
    CountingSource check = Count(Sparse(head, c.size), c.size);
    EXPECT_FALSE(TypeLibLoaderRunsAway(check.source, 1));
    EXPECT_LE(check.reads, 40u);
  }
}

TEST(TypeLibCostTest, SltgNamesReadOnce) {
  // sltg_one_type_info with the library's name and its type's name run on
  // into 1 MiB of 'A's: the loader reads both to the one NUL at the end,
  // or past the view where there is none (and dies). The two names share
  // their bytes, which are read once.
  Bytes head = ReadFixture("sltg_one_type_info.tlb");
  ASSERT_EQ(head.size(), 901u);
  head[894] = 'x';  // the NUL after "TamblewickSltg"
  head[900] = 'A';  // the NUL after "Type0"
  constexpr std::uint64_t kRun = std::uint64_t{1} << 20;
  const std::pair<std::uint8_t, std::optional<VersionPair>> cases[] = {{0, V(4, 2)},
                                                                       {'A', kNone}};
  for (const auto& [last, want] : cases) {
    SCOPED_TRACE(last);
    // A page multiple: a raw file's view ends with it.
    const std::uint64_t size = kRun + 0x1000;
    CountingSource counting = Count(Sparse(head, size, 'A', last), size);
    EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), want);
    EXPECT_LE(counting.reads, size / 0x1000 + 4);
  }
}

TEST(TypeLibCostTest, SltgFieldsAcrossPages) {
  // sltg_with_strings with its library block's extra bytes grown, which
  // moves the help texts, the version, the DWORD that finds the name table
  // and the table itself on past the first 4 KiB page: each field in turn
  // lies across the page's end, where the reader takes it from two pages.
  const Bytes whole = ReadFixture("sltg_with_strings.tlb");
  constexpr std::size_t kExtraCount = 0x42 + 6;  // the library block's res06
  constexpr std::size_t kExtraEnd = 0x42 + 8 + 4;
  constexpr std::size_t kTableOffset = 0xCC + 2;  // from the library block
  ASSERT_EQ(whole.size(), 761u);
  ASSERT_EQ(FromBytes(whole), V(7, 1));
  for (std::uint16_t grown = 3880; grown <= 3980; ++grown) {
    SCOPED_TRACE(grown);
    Bytes moved = whole;
    moved.insert(moved.begin() + kExtraEnd, grown, 0xA5);
    PutU16(moved, kExtraCount, static_cast<std::uint16_t>(4 + grown));
    PutU32(moved, kTableOffset + grown, GetU32(moved, kTableOffset + grown) + grown);
    CountingSource counting = Count(MemorySource(moved), moved.size());
    EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), V(7, 1));
    EXPECT_LE(counting.reads, 4u);  // the first bytes, the signature, two pages
  }
}

TEST(TypeLibCostTest, FamiliesGrowInProportionToSize) {
  // An SLTG library of 256 to 4,096 type infos, whose walk turns between
  // the chain, the index names, the type infos and their records; and
  // packed NE modules of 100 KB to 4 MB whose library's custom data chain
  // turns between two far-apart halves past what the packed copy holds.
  // The reader and the Windows build's check alike read each page of an
  // SLTG library about once, and each packed byte a bounded number of
  // times (a decoder going on forwards for each half), so reads and bytes
  // grow with the file, not with the walk's turns.
  struct Case {
    const char* name;
    std::optional<VersionPair> want;
    std::uint64_t bytes_per_byte;  // at most, past kSlack
    std::uint64_t reads_per_page;  // at most, past kSlack reads
  };
  constexpr std::uint64_t kSlack = 0x40000;
  const Case cases[] = {
      {"sltg_deep_x1.tlb", V(4, 2), 2, 2},
      {"sltg_deep_x2.tlb", V(4, 2), 2, 2},
      {"sltg_deep_x4.tlb", V(4, 2), 2, 2},
      {"sltg_deep_x8.tlb", V(4, 2), 2, 2},
      {"sltg_deep_x16.tlb", V(4, 2), 2, 2},
      {"szdd_alternating_100k.ex_", V(3, 0), 4, 2},
      {"szdd_alternating_400k.ex_", V(3, 0), 4, 2},
      {"szdd_alternating_1m.ex_", V(3, 0), 4, 2},
      {"szdd_alternating_4m.ex_", V(3, 0), 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ifstream file(std::string(TAMBLEWICK_COST_FAMILIES) + "/" + c.name, std::ios::binary);
    ASSERT_TRUE(file.good());
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::uint64_t most_bytes = kSlack + c.bytes_per_byte * bytes.size();
    const std::uint64_t most_reads = kSlack / 0x1000 + c.reads_per_page * (bytes.size() / 0x1000);
    CountingSource counting = Count(MemorySource(bytes), bytes.size());
    EXPECT_EQ(ReadTypeLibVersionFrom(counting.source, 1), c.want);
    EXPECT_LE(counting.bytes, most_bytes);
    EXPECT_LE(counting.reads, most_reads);
    CountingSource check = Count(MemorySource(bytes), bytes.size());
    EXPECT_FALSE(TypeLibLoaderRunsAway(check.source, 1));
    EXPECT_LE(check.bytes, most_bytes);
    EXPECT_LE(check.reads, most_reads);
    EXPECT_EQ(FromFile(bytes), c.want);
  }
}

}  // namespace
}  // namespace tamblewick
