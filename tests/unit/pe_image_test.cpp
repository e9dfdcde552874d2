// PE headers, the two mappings and the resource lookup, over the crafted
// fixtures of file_version/make_edge_cases.py. The lookups the type library
// reader uses (named types, data-file mapping) are checked against the
// platform's own LoadLibraryEx / FindResource in platform_lookup_win_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/byte_source.h"
#include "formats/pe_image.h"

namespace tamblewick {
namespace {

const std::string kCrafted = std::string(TAMBLEWICK_FILE_VERSION_FIXTURES) + "/crafted/";

std::vector<std::uint8_t> Fixture(const std::string& name) {
  std::ifstream in(kCrafted + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The first `n` bytes of the resource `type`/`name` under `mapping`, as text;
// "" when the lookup finds nothing.
std::string Lookup(const std::vector<std::uint8_t>& file, PeModule::Mapping mapping,
                   const ResourceName& type, const ResourceName& name, std::size_t n = 4) {
  const ByteSource source = MemorySource(file);
  const auto module = mapping == PeModule::Mapping::kImage ? PeModule::MapImage(source)
                                                           : PeModule::MapDataFile(source);
  if (!module) return "no module";
  const auto data = module->LookUpResource(type, name);
  if (!data) return "";
  const auto bytes = module->Read(data->address, n);
  if (!bytes) return "unreadable";
  return std::string(bytes->begin(), bytes->end());
}

TEST(PeResourceLookup, NamedTypesMatchExactly) {
  const auto file = Fixture("named_types.dll");
  ASSERT_FALSE(file.empty());
  struct Case {
    std::u16string_view type;
    std::uint16_t name;
    std::string want;
  };
  const Case cases[] = {
      {u"TYPELIB", 1, "MSFT"}, {u"TYPELIB", 2, "SLTG"}, {u"AAA", 1, "AAA!"},
      {u"ZZZ", 1, "ZZZ!"},     {u"typelib", 1, ""},     {u"TYPELI", 1, ""},
      {u"TYPELIBX", 1, ""},    {u"TYPELIB", 3, ""},
  };
  for (const auto mapping : {PeModule::Mapping::kImage, PeModule::Mapping::kDataFile}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type.begin(), c.type.end()) + " " + std::to_string(c.name));
      EXPECT_EQ(Lookup(file, mapping, ResourceName::Named(c.type), ResourceName::Id(c.name)),
                c.want);
    }
  }
}

TEST(PeResourceLookup, LowercaseStoredNameIsNotFound) {
  EXPECT_EQ(Lookup(Fixture("named_type_lowercase.dll"), PeModule::Mapping::kDataFile,
                   ResourceName::Named(u"TYPELIB"), ResourceName::Id(1)),
            "");
}

TEST(PeResourceLookup, UnsortedNamedEntriesAreBisected) {
  // Stored ZZZ, YYY, TYPELIB: the bisection probes YYY, then ZZZ for TYPELIB
  // (not found), and YYY then TYPELIB for ZZZ (not found).
  const auto file = Fixture("named_types_unsorted.dll");
  const auto mapping = PeModule::Mapping::kDataFile;
  EXPECT_EQ(Lookup(file, mapping, ResourceName::Named(u"TYPELIB"), ResourceName::Id(1)), "");
  EXPECT_EQ(Lookup(file, mapping, ResourceName::Named(u"ZZZ"), ResourceName::Id(1)), "");
  EXPECT_EQ(Lookup(file, mapping, ResourceName::Named(u"YYY"), ResourceName::Id(1)), "YYY!");
}

TEST(PeResourceLookup, DataFileMappingDoesNotRoundRawPointers) {
  // The section's raw data starts at 0x210: the image mapping reads from 0x200
  // and loses the directory, the data-file mapping converts exactly.
  const auto file = Fixture("typelib_raw_0x210.dll");
  EXPECT_EQ(Lookup(file, PeModule::Mapping::kDataFile, ResourceName::Named(u"TYPELIB"),
                   ResourceName::Id(1)),
            "MSFT");
  EXPECT_EQ(Lookup(file, PeModule::Mapping::kImage, ResourceName::Named(u"TYPELIB"),
                   ResourceName::Id(1)),
            "");
}

TEST(PeResourceLookup, FirstLanguageWhenNoneListed) {
  EXPECT_EQ(Lookup(Fixture("typelib_languages.dll"), PeModule::Mapping::kDataFile,
                   ResourceName::Named(u"TYPELIB"), ResourceName::Id(1), 8),
            "MSFT407!");
}

TEST(PeResourceLookup, LanguageOrder) {
  EXPECT_EQ(LanguageOrder(0x0409), (std::vector<std::uint16_t>{0x0000, 0x0409, 0x0009}));
  EXPECT_EQ(LanguageOrder(0x0407), (std::vector<std::uint16_t>{0x0000, 0x0407, 0x0007, 0x0409}));
}

TEST(PeHeaders, DataFileMapping) {
  // The test LoadLibraryEx(LOAD_LIBRARY_AS_DATAFILE) applies: "MZ" and
  // "PE\0\0" at e_lfanew, nothing else (any machine, any optional header).
  struct Case {
    const char* file;
    bool want;
  };
  const Case cases[] = {
      {"pe32.dll", true},        {"pe32plus.dll", true},          {"machine_arm.dll", true},
      {"bad_magic.dll", true},   {"pe_signature_pexy.dll", false}, {"ne.exe", false},
      {"le.vxd", false},         {"text.txt", false},             {"empty.bin", false},
      {"mz_only.bin", false},    {"lfanew_past_end.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = Fixture(c.file);
    EXPECT_EQ(PeModule::MapDataFile(MemorySource(bytes)).has_value(), c.want);
  }
}

TEST(PeImageMapping, RefusedFilesAndReads) {
  // The image mapper takes only i386 PE32 and AMD64 PE32+.
  EXPECT_TRUE(PeModule::MapImage(MemorySource(Fixture("pe32.dll"))));
  EXPECT_TRUE(PeModule::MapImage(MemorySource(Fixture("pe32plus.dll"))));
  EXPECT_FALSE(PeModule::MapImage(MemorySource(Fixture("machine_arm.dll"))));
  EXPECT_FALSE(PeModule::MapImage(MemorySource(Fixture("machine_mismatch.dll"))));
  EXPECT_FALSE(PeModule::MapImage(MemorySource(Fixture("sections_97.dll"))));
  EXPECT_FALSE(PeModule::MapImage(MemorySource(Fixture("flat_va_not_raw.dll"))));
  // Raw data at a VirtualAddress off the page is refused; a section without
  // raw data may lie there, and SectionAlignment 0 maps like the page.
  EXPECT_FALSE(PeModule::MapImage(MemorySource(Fixture("section_va_0x3100_mapped.dll"))));
  EXPECT_TRUE(PeModule::MapImage(MemorySource(Fixture("section_va_0x3100_no_data.dll"))));
  EXPECT_TRUE(PeModule::MapImage(MemorySource(Fixture("section_alignment_0_overlap.dll"))));
  EXPECT_TRUE(PeModule::MapImage(MemorySource(Fixture("pe32plus_overlap.dll"))));

  const auto bytes = Fixture("pe32.dll");
  const ByteSource source = MemorySource(bytes);
  const auto image = PeModule::MapImage(source);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->SpaceEnd(), 0x2000u);
  // Headers up to SizeOfHeaders (0x200), zero after; the section at 0x1000.
  EXPECT_EQ(image->Read(0, 2), (std::vector<std::uint8_t>{'M', 'Z'}));
  EXPECT_EQ(image->Read(0x200, 2), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(image->Read(0x1000, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(image->Read(0x1010, 1), (std::vector<std::uint8_t>{0x10}));
  EXPECT_FALSE(image->Read(0x1FFF, 2));  // past the image end

  // A flat image's view is all of SizeOfImage (0x4000), zero past the file.
  const auto flat_bytes = Fixture("flat_data_past_file.dll");
  ASSERT_EQ(flat_bytes.size(), 0x400u);
  const ByteSource flat_source = MemorySource(flat_bytes);
  const auto flat = PeModule::MapImage(flat_source);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->SpaceEnd(), 0x4000u);
  EXPECT_EQ(flat->Read(0x3FFC, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // A section without read, write or execute rights cannot be read.
  const auto no_access_bytes = Fixture("section_no_access.dll");
  const ByteSource no_access_source = MemorySource(no_access_bytes);
  const auto no_access = PeModule::MapImage(no_access_source);
  ASSERT_TRUE(no_access);
  EXPECT_TRUE(no_access->Read(0, 16));
  EXPECT_FALSE(no_access->Read(0x1000, 16));
}

}  // namespace
}  // namespace tamblewick
