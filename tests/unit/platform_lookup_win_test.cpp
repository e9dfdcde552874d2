// Windows build only: the rules the readers copy from the platform, checked
// against the platform itself (under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/byte_source.h"
#include "formats/pe_image.h"
#include "formats/version_info.h"

namespace tamblewick {
namespace {

const std::string kCrafted = std::string(TAMBLEWICK_FILE_VERSION_FIXTURES) + "/crafted/";

TEST(PlatformCodePage, AnsiFromUtf16MatchesWideCharToMultiByte) {
  // The expected bytes come from CP_ACP, so they follow the machine's code page, while
  // AnsiFromUtf16 is given only the code unit. Under another code page the loop would compare two
  // different tables.
  ASSERT_EQ(GetACP(), 1252u);
  // The counter is wider than 16 bits: a 16-bit one would wrap from 0xFFFF to 0 and never end the
  // loop.
  for (unsigned unit = 0; unit < 0x10000; ++unit) {
    const auto wide = static_cast<WCHAR>(unit);
    char out[4] = {};
    // Flags 0 and no default character leave best-fit mapping and the system's substitute
    // character in force, so AnsiFromUtf16 must reproduce both. Each unit is converted alone, lone
    // surrogates included, and must give one byte.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, &wide, 1, out, sizeof out, nullptr, nullptr), 1);
    ASSERT_EQ(static_cast<unsigned char>(out[0]), AnsiFromUtf16(static_cast<std::uint16_t>(unit)))
        << "U+" << std::hex << unit;
  }
}

// LoadLibraryEx(LOAD_LIBRARY_AS_DATAFILE) + FindResourceW + LockResource, as
// the type library loader does, against PeModule::MapDataFile.
TEST(PlatformLookup, DataFileLookupMatchesFindResource) {
  struct Case {
    const char* file;
    const wchar_t* type;
    // The same name as `type`, spelled again because wchar_t and char16_t are distinct types; a
    // row is only meaningful when both agree.
    std::u16string_view type16;
    WORD name;
  };
  const Case cases[] = {
      {"named_types.dll", L"TYPELIB", u"TYPELIB", 1},
      {"named_types.dll", L"TYPELIB", u"TYPELIB", 2},
      {"named_types.dll", L"ZZZ", u"ZZZ", 1},
      {"named_types.dll", L"TYPELIX", u"TYPELIX", 1},
      {"named_type_lowercase.dll", L"TYPELIB", u"TYPELIB", 1},
      {"named_types_unsorted.dll", L"TYPELIB", u"TYPELIB", 1},
      {"named_types_unsorted.dll", L"YYY", u"YYY", 1},
      {"typelib_raw_0x210.dll", L"TYPELIB", u"TYPELIB", 1},
      {"typelib_languages.dll", L"TYPELIB", u"TYPELIB", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::string(c.type16.begin(), c.type16.end()));
    const std::string path = kCrafted + c.file;
    std::string platform;
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr,
                                    DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE);
    // Stops here because FindResourceW with a null module would search the test executable
    // instead.
    ASSERT_NE(module, nullptr);
    // A type or name that is not found leaves `platform` empty, and the lookup below must then
    // leave `ours` empty too, as for TYPELIX.
    if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(c.name), c.type)) {
      const DWORD size = SizeofResource(module, found);
      const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
      // Copied now, since the pointer leads into the mapped module and dies with FreeLibrary.
      if (data != nullptr) platform.assign(data, size);
    }
    FreeLibrary(module);

    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    const ByteSource source = MemorySource(bytes);
    std::string ours;
    if (const auto mapped = PeModule::MapDataFile(source)) {
      if (const auto data = mapped->LookUpResource(ResourceName::Named(c.type16),
                                                 ResourceName::Id(c.name))) {
        // Reads the full size from the data entry, so the comparison covers the resource's length
        // as well as its bytes.
        if (const auto read = mapped->Read(data->address, data->size)) {
          ours.assign(read->begin(), read->end());
        }
      }
    }
    EXPECT_EQ(ours, platform);
  }
}

}  // namespace
}  // namespace tamblewick
