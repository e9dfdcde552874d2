// The SZDD expander: the packed fixtures expand to the files they were made
// from, reads anywhere in any order agree with one pass, a cut stream ends
// early, and the packed file is read a bounded amount.
#include "formats/szdd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tamblewick {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFixture(const std::string& name) {
  std::string path = std::string(TAMBLEWICK_TYPELIB_FIXTURES) + "/" + name;
  if (kPathStyle == PathStyle::kWindows) {
    std::replace(path.begin(), path.end(), '/', '\\');
    path = "Z:" + path;
  }
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<std::uint32_t> Declared(const Bytes& bytes) {
  return SzddDeclaredLength(ByteView(bytes).Sub(0, std::min<std::size_t>(bytes.size(), 14))
                                .value_or(ByteView()));
}

TEST(SzddTest, Header) {
  const Bytes packed = ReadFixture("szdd_ne_typelib.ex_");
  const Bytes plain = ReadFixture("ne_typelib.exe");
  EXPECT_EQ(Declared(packed), plain.size());
  EXPECT_EQ(Declared(ReadFixture("szdd_declared_long.ex_")), 0x7FFFFFFFu);
  // A wrong method or a short header: the LZ functions read the file as it is.
  EXPECT_EQ(Declared(ReadFixture("szdd_method_b.ex_")), std::nullopt);
  EXPECT_EQ(Declared(Bytes(packed.begin(), packed.begin() + 13)), std::nullopt);
  EXPECT_EQ(Declared(plain), std::nullopt);
}

TEST(SzddTest, ExpandsToTheOriginal) {
  for (const auto& [packed_name, plain_name] :
       {std::pair{"szdd_ne_typelib.ex_", "ne_typelib.exe"},
        std::pair{"szdd_msft.tl_", "v3_12.tlb"},
        std::pair{"szdd_pe_typelib.dl_", "typelib_dll.dll"}}) {
    SCOPED_TRACE(packed_name);
    const Bytes packed = ReadFixture(packed_name);
    const Bytes plain = ReadFixture(plain_name);
    const ByteSource source = MemorySource(packed);
    const ByteSource expanded = SzddExpanded(source);
    EXPECT_GE(expanded.size, plain.size());
    // Whole, then past the end (short), then pieces backwards.
    EXPECT_EQ(expanded.ReadAt(0, plain.size() + 100), plain);
    EXPECT_EQ(SzddCopy(expanded, 0, 1u << 30).size, plain.size());
    EXPECT_EQ(SzddCopy(expanded, 100, 50).ReadAt(0, 60),
              Bytes(plain.begin() + 100, plain.begin() + 150));
    for (std::size_t at = plain.size(); at-- > 0;) {
      if (at % 97 != 0) continue;
      const Bytes piece = expanded.ReadAt(at, 13);
      const Bytes want(plain.begin() + static_cast<std::ptrdiff_t>(at),
                       plain.begin() + static_cast<std::ptrdiff_t>(std::min(at + 13, plain.size())));
      ASSERT_EQ(piece, want) << "at " << at;
    }
  }
}

TEST(SzddTest, CutStreamEndsEarly) {
  const Bytes packed = ReadFixture("szdd_cut.ex_");
  const Bytes plain = ReadFixture("ne_typelib.exe");
  const ByteSource source = MemorySource(packed);
  const ByteSource expanded = SzddExpanded(source);
  const Bytes got = expanded.ReadAt(0, plain.size());
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), plain.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
}

// A large expansion read far from its start and then near it: the kept
// states bound what each read decodes, and the packed bytes are read in
// chunks, not all at once.
TEST(SzddTest, BoundedWork) {
  // Pairs that copy 18 spaces from the initial window: 16 bytes of packed
  // data give 8 * 18 expanded bytes.
  Bytes packed = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', '_', 0, 0, 0, 0};
  constexpr std::size_t kGroups = 64 * 1024;
  for (std::size_t i = 0; i < kGroups; ++i) {
    packed.push_back(0x00);
    for (int pair = 0; pair < 8; ++pair) {
      packed.push_back(0x00);
      packed.push_back(0x0F);
    }
  }
  const std::uint64_t length = std::uint64_t{kGroups} * 8 * 18;
  std::uint64_t bytes_read = 0;
  std::size_t largest = 0;
  const ByteSource memory = MemorySource(packed);
  ByteSource counting = memory;
  counting.read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    bytes_read += out.size();
    largest = std::max(largest, out.size());
    return memory.read(offset, out);
  };
  const ByteSource expanded = SzddExpanded(counting);
  EXPECT_EQ(expanded.ReadAt(length - 4, 8), Bytes(4, ' '));
  const std::uint64_t first_pass = bytes_read;
  EXPECT_EQ(expanded.ReadAt(length / 2, 4), Bytes(4, ' '));
  EXPECT_EQ(expanded.ReadAt(10, 4), Bytes(4, ' '));
  EXPECT_EQ(expanded.ReadAt(length - 1, 1), Bytes(1, ' '));
  // Going back costs at most what a stretch between kept states takes.
  EXPECT_LT(bytes_read - first_pass, first_pass / 4);
  EXPECT_LE(largest, 4096u);
}

// A copy longer than the part it holds: read anywhere, it gives the
// expanded bytes, and only the reads past the held part decode again.
TEST(SzddTest, CopyPastHeldPart) {
  Bytes packed = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', '_', 0, 0, 0, 0};
  Bytes plain;
  for (std::size_t i = 0; i < kSzddHeldCopy + 40000; ++i) {
    if (i % 8 == 0) packed.push_back(0xFF);  // eight literals
    plain.push_back(static_cast<std::uint8_t>(i % 251));
    packed.push_back(plain.back());
  }
  std::uint64_t reads = 0;
  const ByteSource memory = MemorySource(packed);
  ByteSource counting = memory;
  counting.read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    ++reads;
    return memory.read(offset, out);
  };
  const ByteSource expanded = SzddExpanded(counting);
  constexpr std::size_t kFrom = 1000;
  const ByteSource copy = SzddCopy(expanded, kFrom, 1u << 30);
  ASSERT_EQ(copy.size, plain.size() - kFrom);
  const auto want = [&](std::uint64_t at, std::uint64_t n) {
    return Bytes(plain.begin() + static_cast<std::ptrdiff_t>(kFrom + at),
                 plain.begin() + static_cast<std::ptrdiff_t>(kFrom + std::min(at + n, copy.size)));
  };
  const std::uint64_t decoded = reads;
  EXPECT_EQ(copy.ReadAt(5, 100), want(5, 100));
  EXPECT_EQ(copy.ReadAt(kSzddHeldCopy - 200, 100), want(kSzddHeldCopy - 200, 100));
  EXPECT_EQ(reads, decoded);
  EXPECT_EQ(copy.ReadAt(kSzddHeldCopy - 50, 100), want(kSzddHeldCopy - 50, 100));
  EXPECT_EQ(copy.ReadAt(copy.size - 10, 100), want(copy.size - 10, 100));
  EXPECT_EQ(copy.ReadAt(0, static_cast<std::size_t>(copy.size)), want(0, copy.size));
  EXPECT_GT(reads, decoded);
}

}  // namespace
}  // namespace tamblewick
