#include "platform/read_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tamblewick {
namespace {

// A file in memory behind a ReadCache, counting the fetches that reach it.
struct CountedFile {
  explicit CountedFile(std::size_t size) : bytes(size) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
    cache.Bind([this](std::uint64_t offset, std::span<std::uint8_t> out) {
      ++fetches;
      if (offset >= bytes.size()) return std::size_t{0};
      const std::size_t n = std::min(out.size(), bytes.size() - static_cast<std::size_t>(offset));
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
      return n;
    });
  }

  // The read must give exactly the file's bytes, cut at its end.
  void ExpectRead(std::uint64_t offset, std::size_t length) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    std::vector<std::uint8_t> got(length);
    got.resize(cache.Read(offset, got));
    const std::size_t begin = std::min<std::size_t>(static_cast<std::size_t>(offset), bytes.size());
    const std::size_t end = std::min(bytes.size(), begin + length);
    ASSERT_EQ(got, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)));
  }

  std::vector<std::uint8_t> bytes;
  ReadCache cache;
  std::size_t fetches = 0;
};

// The readers' shapes of access, each with the most fetches it may cost (a
// little over what the windows cost now): a cache that stopped keeping what
// it read would pay one fetch per read, as the Windows source once did,
// and a 212 KB library's pre-check took minutes under Wine.
TEST(ReadCacheTest, TheReadersShapesCostFewFetches) {
  struct Shape {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    std::size_t most_fetches;
  };
  const auto walk = [](std::uint64_t from, std::uint64_t to, std::uint64_t step,
                       std::size_t length) {
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    for (std::uint64_t at = from; at < to; at += step) reads.emplace_back(at, length);
    return reads;
  };
  std::vector<Shape> shapes = {
      // The headers, read again by each container test.
      {"the start again and again", walk(0, 0x400, 4, 4), 1},
      // A custom data chain of 12-byte entries over 32 KiB, walked once per
      // record that names it: 100 times, 273,000 reads. Each pass goes back
      // to the start and costs two fetches (the two stream windows).
      {"one chain walked 100 times", {}, 300},
      // A record table walked in 100-byte steps, its strings looked up in
      // between (two walks in turn).
      {"a table walk with lookups elsewhere", {}, 16},
  };
  for (int pass = 0; pass < 100; ++pass) {
    for (const auto& read : walk(0x10000, 0x18000, 12, 12)) shapes[1].reads.push_back(read);
  }
  for (std::uint64_t at = 0x20000; at < 0x60000; at += 100) {
    shapes[2].reads.emplace_back(at, 100);
    shapes[2].reads.emplace_back(0x70000 + at % 0x800, 16);
  }
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    CountedFile file(0x80000);
    for (const auto& [offset, length] : shape.reads) file.ExpectRead(offset, length);
    EXPECT_LE(file.fetches, shape.most_fetches);
  }
}

// What the cache returns must stay exact across its windows, at and past
// the end of the file, for reads larger than it keeps, and when a walk
// turns back or jumps.
TEST(ReadCacheTest, ReadsGiveTheFileBytesInAnyOrder) {
  CountedFile file(700000);
  const std::pair<std::uint64_t, std::size_t> reads[] = {
      {0, 2},      {0, 64},     {60, 8},     {4000, 200},     {3000, 9000},    {699990, 100},
      {699990, 4}, {700000, 4}, {800000, 4}, {100, 20000},    {5000, 16385},   {4096, 4096},
      {8190, 4},   {1, 1},      {699999, 1}, {150000, 16000}, {690000, 20000},
  };
  for (const auto& [offset, length] : reads) file.ExpectRead(offset, length);
  for (std::uint64_t at = 1000; at < 400000; at += 3500) {
    file.ExpectRead(at, 4096);
    file.ExpectRead(500000 + at % 7, 12);
    file.ExpectRead(at / 2, 8);
  }
  for (std::uint64_t at = 690000; at < 720000; at += 5003) file.ExpectRead(at, 4);
}

}  // namespace
}  // namespace tamblewick
