#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "formats/byte_source.h"

namespace tamblewick {
namespace {

// A source in memory that counts its reads and may give up `short_by`
// bytes before its end, as a file that could not be read there.
struct CountedSource {
  explicit CountedSource(std::size_t size, std::size_t short_by = 0) : bytes(size) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    source.size = size;
    source.read = [this, short_by](std::uint64_t offset, std::span<std::uint8_t> out) {
      ++reads;
      const std::size_t end = bytes.size() - short_by;
      std::size_t n = 0;
      for (; n < out.size() && offset + n < end; ++n) out[n] = bytes[offset + n];
      return n;
    };
  }
  std::vector<std::uint8_t> bytes;
  ByteSource source;
  int reads = 0;
};

TEST(ByteReader, ViewsAreTheSourceBytesOrNothing) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t at;
    std::size_t n;
    bool fits;
  };
  const Case cases[] = {
      {0, 4, true},          {0x7FE, 4, true},   // runs past the first window
      {0x2FFC, 4, true},     {0x3000, 0, true},  // the last bytes; nothing at the end
      {0x2FFE, 4, false},    {0x3000, 1, false}, {0x3001, 0, false},
      {kMost - 1, 4, false},                     // a sum that would wrap
      {0x100, 0x2000, true},                     // longer than a window
  };
  CountedSource file(0x3000);
  ByteReader reader(file.source, 0x1000, 0x800);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.n));
    const std::optional<ByteView> view = reader.View(c.at, c.n);
    ASSERT_EQ(view.has_value(), c.fits);
    if (!c.fits) continue;
    ASSERT_EQ(view->Size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(view->U8(i), file.bytes[c.at + i]);
  }
  EXPECT_EQ(reader.U16(0x2FFE), file.bytes[0x2FFE] | file.bytes[0x2FFF] << 8);
  EXPECT_EQ(reader.U32(0x2FFE), std::nullopt);
}

TEST(ByteReader, NearbyFieldsCostOneRead) {
  CountedSource file(0x3000);
  ByteReader reader(file.source, 0x1000, 0x800);
  for (std::uint64_t at = 0x1000; at + 4 <= 0x1800; at += 6) ASSERT_TRUE(reader.U32(at));
  EXPECT_EQ(file.reads, 1);
  ASSERT_TRUE(reader.U32(0x17FE));  // crosses the window's end: read again from its start
  EXPECT_EQ(file.reads, 2);
  ASSERT_TRUE(reader.U16(0x1000));
  EXPECT_EQ(file.reads, 2);
}

TEST(ByteReader, ASourceThatStopsShortHasOnlyWhatItGave) {
  CountedSource file(0x1000, 0x10);
  ByteReader reader(file.source, 0x1000, 0x1000);
  EXPECT_EQ(reader.U32(0xFEC), *ByteView(file.bytes).U32(0xFEC));
  EXPECT_EQ(reader.U32(0xFEE), std::nullopt);
  EXPECT_EQ(reader.View(0xFF8, 4), std::nullopt);
}

}  // namespace
}  // namespace tamblewick
