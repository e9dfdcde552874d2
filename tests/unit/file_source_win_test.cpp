#include "platform/file_source_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace tamblewick {
namespace {

// A file of known bytes in the temporary folder, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::size_t size) : bytes_(size) {
    char folder[MAX_PATH];
    char name[MAX_PATH];
    EXPECT_NE(GetTempPathA(MAX_PATH, folder), 0u);
    EXPECT_NE(GetTempFileNameA(folder, "tw", 0, name), 0u);
    path_ = name;
    for (std::size_t i = 0; i < size; ++i) bytes_[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes_.data(), static_cast<DWORD>(size), &written, nullptr));
    CloseHandle(file);
  }
  ~TempFile() { DeleteFileA(path_.c_str()); }

  const std::string& Path() const { return path_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::string path_;
  std::vector<std::uint8_t> bytes_;
};

// What another Windows program could still do to the file.
struct Others {
  bool read;     // open it for reading, as the platform's readers do
  bool write;    // open it for writing
  bool rename;   // rename it away
  bool replace;  // rename another file over it
  bool remove;   // delete it
};

Others Try(const std::string& path) {
  Others can{};
  const HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  can.read = reader != INVALID_HANDLE_VALUE;
  if (can.read) CloseHandle(reader);
  const HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  can.write = writer != INVALID_HANDLE_VALUE;
  if (can.write) CloseHandle(writer);
  const std::string moved = path + ".moved";
  can.rename = MoveFileExA(path.c_str(), moved.c_str(), 0) != 0;
  if (can.rename) MoveFileExA(moved.c_str(), path.c_str(), 0);
  const std::string other = path + ".other";
  CloseHandle(CreateFileA(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  can.replace = MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  DeleteFileA(other.c_str());
  can.remove = !can.replace && DeleteFileA(path.c_str()) != 0;
  return can;
}

// While the source lives the platform's readers still open the target, and
// no one can write, replace, rename or delete it (measured under Wine: the
// share modes hold between handles of any Windows process).
TEST(Win32FileSourceTest, TheHoldLetsOthersOnlyRead) {
  const TempFile file(100);
  {
    const std::optional<Win32FileSource> held =
        Win32FileSource::Open(file.Path(), OthersWriting::kRefuse);
    ASSERT_TRUE(held.has_value());
    const Others can = Try(file.Path());
    EXPECT_TRUE(can.read);
    EXPECT_FALSE(can.write);
    EXPECT_FALSE(can.rename);
    EXPECT_FALSE(can.replace);
    EXPECT_FALSE(can.remove);
  }
  EXPECT_TRUE(Try(file.Path()).replace);  // released with the source
}

// Another program has the file open for writing: the type library probe
// gives none (the loader itself cannot open it then), the version probe
// shares writing as the version functions do, but never deleting.
TEST(Win32FileSourceTest, AWriterIsRefusedOrShared) {
  const TempFile file(100);
  const struct {
    const char* name;
    DWORD writer_shares;
    bool refused_opens, shared_opens;
  } cases[] = {
      {"writer sharing reading", FILE_SHARE_READ, false, true},
      {"writer sharing everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false,
       true},
      {"writer sharing nothing", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HANDLE writer = CreateFileA(file.Path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                      c.writer_shares, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Win32FileSource::Open(file.Path(), OthersWriting::kRefuse).has_value(),
              c.refused_opens);
    {
      const std::optional<Win32FileSource> shared =
          Win32FileSource::Open(file.Path(), OthersWriting::kShare);
      EXPECT_EQ(shared.has_value(), c.shared_opens);
      if (shared) {
        const std::string moved = file.Path() + ".moved";
        EXPECT_FALSE(MoveFileExA(file.Path().c_str(), moved.c_str(), 0));
      }
    }
    CloseHandle(writer);
  }
}

// A FIFO, pipe or character device has no fixed bytes, and reading one may
// wait for good: only disk files open.
TEST(Win32FileSourceTest, OnlyDiskFilesOpen) {
  const std::string pipe =
      "\\\\.\\pipe\\tamblewick_source_" + std::to_string(GetCurrentProcessId());
  const HANDLE server =
      CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  char folder[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
  for (const std::string& path : {pipe, std::string("NUL"), std::string(folder),
                                  std::string(folder) + "tamblewick_missing"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Win32FileSource::Open(path, OthersWriting::kShare).has_value());
  }
  CloseHandle(server);
}

// Reads through the source's windows give exactly the file's bytes.
TEST(Win32FileSourceTest, ReadsGiveTheFileBytes) {
  const TempFile file(10000);
  const std::optional<Win32FileSource> held =
      Win32FileSource::Open(file.Path(), OthersWriting::kRefuse);
  ASSERT_TRUE(held.has_value());
  const ByteSource& source = held->Source();
  EXPECT_EQ(source.size, file.Bytes().size());
  const std::pair<std::uint64_t, std::size_t> reads[] = {
      {0, 64}, {4000, 200}, {3000, 9000}, {9990, 100}, {10000, 4}, {100, 20000}, {5000, 3},
  };
  const std::vector<std::uint8_t>& bytes = file.Bytes();
  for (const auto& [offset, length] : reads) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    const std::size_t begin = std::min<std::size_t>(static_cast<std::size_t>(offset), bytes.size());
    const std::size_t end = std::min(bytes.size(), begin + length);
    EXPECT_EQ(source.ReadAt(offset, length),
              std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

}  // namespace
}  // namespace tamblewick
