#include "platform/file_source_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamblewick {
namespace {

// Every read through the source's remembered windows must give exactly the
// file's bytes, cut at its end, whatever was read before it.
TEST(FileSourceTest, ReadsGiveTheFileBytesInAnyOrder) {
  std::vector<std::uint8_t> bytes(10000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("file_source_test." + std::to_string(getpid()));
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::optional<FileSource> file = FileSource::Open(path.string());
  ASSERT_TRUE(file.has_value());
  const ByteSource& source = file->Source();
  EXPECT_EQ(source.size, bytes.size());

  struct Read {
    std::uint64_t offset;
    std::size_t length;
  };
  const Read reads[] = {
      {0, 2},        {0, 64},      {60, 8},       {4000, 200},  // across a window's end
      {3000, 9000},  // a kept read that the end of the file cuts short
      {9990, 100},   {9990, 4},    {10000, 4},    {20000, 4},   // at and past the end
      {100, 20000},  {0, 10000},   {5000, 16385},               // larger than kept
      {4096, 4096},  {8190, 4},    {1, 1},        {9999, 1},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    const std::vector<std::uint8_t> got = source.ReadAt(r.offset, r.length);
    const std::size_t begin = std::min<std::size_t>(static_cast<std::size_t>(r.offset), bytes.size());
    const std::size_t end = std::min(bytes.size(), begin + r.length);
    EXPECT_EQ(got, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  std::filesystem::remove(path);
}

// A forward walk in small steps makes the source read ahead in growing
// windows; what it returns must stay exact across them, past the end of the
// file, and when the walk turns back or jumps.
TEST(FileSourceTest, AForwardWalkGivesTheFileBytes) {
  std::vector<std::uint8_t> bytes(700000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("file_source_walk." + std::to_string(getpid()));
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::optional<FileSource> file = FileSource::Open(path.string());
  ASSERT_TRUE(file.has_value());
  const ByteSource& source = file->Source();
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  for (std::uint64_t at = 4090; at < bytes.size() + 9000; at += 5003) reads.emplace_back(at, 4);
  reads.insert(reads.begin() + 40, {{150000, 16000}, {100, 8}, {690000, 20000}, {3000, 5000}});
  reads.emplace_back(699990, 16);
  // A walk in 4 KiB steps across window ends, with a look elsewhere between
  // steps (a type library's member data and its strings).
  for (std::uint64_t at = 1000; at < 400000; at += 3500) {
    reads.emplace_back(at, 4096);
    reads.emplace_back(500000 + at % 7, 12);
  }
  for (const auto& [offset, length] : reads) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    const std::vector<std::uint8_t> got = source.ReadAt(offset, length);
    const std::size_t begin = std::min<std::size_t>(static_cast<std::size_t>(offset), bytes.size());
    const std::size_t end = std::min(bytes.size(), begin + length);
    ASSERT_EQ(got, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    // The source's own reads may also start past the end.
    std::array<std::uint8_t, 4> past{};
    EXPECT_EQ(source.read(bytes.size() + offset, past), 0u);
  }
  std::filesystem::remove(path);
}

// Regular files and block devices have fixed bytes to read; a directory, a
// character device or a FIFO does not, and opening a FIFO must not wait for
// a writer.
TEST(FileSourceTest, OnlyFilesWithFixedBytesOpen) {
  EXPECT_FALSE(FileSource::Open(std::filesystem::temp_directory_path().string()).has_value());
  EXPECT_FALSE(FileSource::Open("/nonexistent/file").has_value());
  EXPECT_FALSE(FileSource::Open("/dev/null").has_value());
  const std::filesystem::path fifo = std::filesystem::temp_directory_path() /
                                     ("file_source_fifo." + std::to_string(getpid()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(FileSource::Open(fifo.string()).has_value());
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace tamblewick
