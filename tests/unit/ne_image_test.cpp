// The NE resource table lookup over the crafted fixtures.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/byte_source.h"
#include "formats/ne_image.h"

namespace tamblewick {

void PrintTo(const NeResource& r, std::ostream* os) {
  *os << "offset " << r.file_offset << " length " << r.length;
}

namespace {

const std::string kCrafted = std::string(TAMBLEWICK_FILE_VERSION_FIXTURES) + "/crafted/";

std::vector<std::uint8_t> Fixture(const std::string& name) {
  std::ifstream in(kCrafted + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

constexpr NeResourceType kVersionType{0x8010, {}};

TEST(NeResourceTable, Lookups) {
  struct Case {
    const char* file;
    NeResourceType type;
    std::uint16_t name;
    std::optional<NeResource> want;
  };
  // ne_craft places the table at 0x80 and the data at the first multiple of
  // 1 << shift after it; the 16-bit block is 72 bytes.
  const Case cases[] = {
      {"ne.exe", kVersionType, 0x8001, NeResource{0xA0, 0x50}},
      {"ne_shift0.exe", kVersionType, 0x8001, NeResource{0x99, 0x48}},
      {"ne_shift9.exe", kVersionType, 0x8001, NeResource{0x200, 0x200}},
      // First matching name record in table order: the first id-1 entry.
      {"ne_id2_then_id1.exe", kVersionType, 0x8001, NeResource{0x110, 0x50}},
      {"ne.exe", kVersionType, 0x8002, std::nullopt},
      // Named types never match an integer type, and match names without case.
      {"ne_named_type.exe", kVersionType, 0x8001, std::nullopt},
      {"ne_named_type.exe", NeResourceType{0, "version"}, 0x8001, NeResource{0xB0, 0x50}},
      {"ne_named_type.exe", NeResourceType{0, "VERSIONS"}, 0x8001, std::nullopt},
      {"ne_empty_table.exe", kVersionType, 0x8001, std::nullopt},
      {"pe32.dll", kVersionType, 0x8001, std::nullopt},
      {"text.txt", kVersionType, 0x8001, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = Fixture(c.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(FindNeResource(MemorySource(bytes), c.type, c.name), c.want);
  }
}

TEST(NeResourceTable, TableCutAnywhere) {
  // Every prefix of the file: a table the file cannot hold, or one without
  // its terminator, gives nothing rather than a read past it.
  const auto bytes = Fixture("ne_id2_then_id1.exe");
  // The whole table (shift, one type record, three name records, the
  // terminator) must be read; the match is the second name record.
  const std::size_t table_end = 0x80 + 2 + 8 + 3 * 12 + 2;
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> cut(bytes.begin(),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const auto found = FindNeResource(MemorySource(cut), kVersionType, 0x8001);
    EXPECT_EQ(found.has_value(), length >= table_end);
  }
}

}  // namespace
}  // namespace tamblewick
