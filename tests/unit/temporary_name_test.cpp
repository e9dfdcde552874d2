// The names of the temporaries that stand in for the result file, and which
// names a run may take for an earlier run's leftover.
#include "platform/temporary_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace tamblewick {
namespace {

// The expected strings fix the form as result path, process number, attempt number and "tmp",
// joined by dots. The folder stays in front, so the temporary lies beside the result file.
TEST(TemporaryNameTest, NameOfAnAttempt) {
  EXPECT_EQ(TemporaryNameFor("/x/Tamblewick.kdh", 4242, 0), "/x/Tamblewick.kdh.4242.0.tmp");
  EXPECT_EQ(TemporaryNameFor("C:\\x\\Tamblewick.kdh", 7, 15), "C:\\x\\Tamblewick.kdh.7.15.tmp");
}

// Entries are bare names without a folder. Each false row breaks one part of the form: a number
// missing, empty, signed or followed by a letter, one number too many, text before or after, or
// another result name.
TEST(TemporaryNameTest, OnlyExactlyTheTemporaryForm) {
  struct Case {
    const char* entry;
    bool ignore_case;
    bool matches;
  };
  const Case cases[] = {
      {"Tamblewick.kdh.4242.0.tmp", false, true},
      {"Tamblewick.kdh.1.15.tmp", false, true},
      {"Tamblewick.kdh.4294967295.0.tmp", false, true},
      {"TAMBLEWICK.KDH.1.0.TMP", true, true},  // Windows names ignore case
      {"TAMBLEWICK.KDH.1.0.TMP", false, false},
      {"Tamblewick.kdh", false, false},
      {"Tamblewick.kdh.tmp", false, false},
      {"Tamblewick.kdh.1.tmp", false, false},
      {"Tamblewick.kdh..0.tmp", false, false},
      {"Tamblewick.kdh.1..tmp", false, false},
      {"Tamblewick.kdh.x.0.tmp", false, false},
      {"Tamblewick.kdh.1.0x.tmp", false, false},
      {"Tamblewick.kdh.1.2.3.tmp", false, false},
      {"Tamblewick.kdh.-1.0.tmp", false, false},
      {"Tamblewick.kdh.1.0.tmp.bak", false, false},
      {"Tamblewick.kdh.1.0.tm", false, false},
      {"Other.kdh.1.0.tmp", false, false},
      {"xTamblewick.kdh.1.0.tmp", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(IsTemporaryNameOf(c.entry, "Tamblewick.kdh", c.ignore_case), c.matches);
  }
}

TEST(TemporaryNameTest, ProcessOfATemporary) {
  // sizeof counts the closing NUL, so 15 - 1 gives the name's 14 characters; the process number
  // starts after the dot that follows them.
  constexpr std::size_t kName = sizeof "Tamblewick.kdh" - 1;
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.4242.0.tmp", kName), 4242u);
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.0.15.tmp", kName), 0u);
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.4294967295.0.tmp", kName), 4294967295u);
  // One past the largest 32-bit value must give nothing. Wrapped it would read as process 0, which
  // the row for 0 above shows is a valid answer.
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.4294967296.0.tmp", kName), std::nullopt);
  // This number overflows 64 bits too, so parsing into a wider integer and checking the range
  // afterwards would not be enough.
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.99999999999999999999999.0.tmp", kName),
            std::nullopt);
}

// The whole text must match: a cut line, a bare LF, a leading zero, a number above 4294967295 or
// one byte too many marks the file as not ours. Only the empty file passes without a complete
// line.
TEST(TemporaryNameTest, OnlyBytesARunWrites) {
  const struct {
    const char* bytes;
    bool ours;
  } cases[] = {
      {"", true},  // created, not yet written
      {"!define LIBRARY_VERSION_FILENOTFOUND\r\n", true},
      {"!define LIBRARY_VERSION_NONE\r\n", true},
      {"!define LIBRARY_VERSION_HIGH 65536\r\n!define LIBRARY_VERSION_LOW 0\r\n", true},
      {"!define LIBRARY_VERSION_HIGH 4294967295\r\n!define LIBRARY_VERSION_LOW 4294967295\r\n",
       true},
      {"!define LIBRARY_VERSION_HIGH 4294967296\r\n!define LIBRARY_VERSION_LOW 0\r\n", false},
      {"!define LIBRARY_VERSION_HIGH 12345678901\r\n!define LIBRARY_VERSION_LOW 0\r\n", false},
      {"!define LIBRARY_VERSION_HIGH 01\r\n!define LIBRARY_VERSION_LOW 0\r\n", false},
      {"!define LIBRARY_VERSION_HIGH \r\n!define LIBRARY_VERSION_LOW 0\r\n", false},
      {"!define LIBRARY_VERSION_HIGH 1\r\n", false},
      {"!define LIBRARY_VERSION_HIGH 1\n!define LIBRARY_VERSION_LOW 0\n", false},
      {"!define LIBRARY_VERSION_HIGH 1\r\n!define LIBRARY_VERSION_LOW 0\r\nx", false},
      {"!define LIBRARY_VERSION_NONE\r\n!define LIBRARY_VERSION_NONE\r\n", false},
      {"!define LIBRARY_VERSION_NONE", false},
      {"!define LIBRARY_VER", false},
      {"precious\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(CouldBeOurTemporary(c.bytes), c.ours);
  }
}

// The sizes a listing may show for a temporary of ours are exactly those of
// the byte strings CouldBeOurTemporary accepts.
TEST(TemporaryNameTest, OnlySizesARunWrites) {
  std::set<std::uint64_t> sizes;
  for (const std::string& text : {std::string(), std::string("!define LIBRARY_VERSION_NONE\r\n"),
                                  std::string("!define LIBRARY_VERSION_FILENOTFOUND\r\n")}) {
    // Ties the set to CouldBeOurTemporary: a size counts as expected only if a text of that size
    // is accepted.
    ASSERT_TRUE(CouldBeOurTemporary(text));
    sizes.insert(text.size());
  }
  // Ten digits are the most a 32-bit value needs, and 1111111111 and 2222222222 both fit. The
  // fixed text takes 61 bytes, so the sizes run from 63 to 81.
  for (std::size_t high = 1; high <= 10; ++high) {
    for (std::size_t low = 1; low <= 10; ++low) {
      const std::string text = "!define LIBRARY_VERSION_HIGH " + std::string(high, '1') +
                               "\r\n!define LIBRARY_VERSION_LOW " + std::string(low, '2') + "\r\n";
      ASSERT_TRUE(CouldBeOurTemporary(text));
      sizes.insert(text.size());
    }
  }
  // Running well past the longest text checks the refusals too, such as 31, between the 30 bytes
  // of the NONE line and the 38 of FILENOTFOUND.
  for (std::uint64_t size = 0; size <= 2 * kLongestResultText; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(CouldBeOurTemporarySize(size), sizes.count(size) == 1);
  }
  // Cut to 32 bits this size would become 0, the accepted size of an empty file.
  EXPECT_FALSE(CouldBeOurTemporarySize(std::uint64_t{1} << 32));
}

}  // namespace
}  // namespace tamblewick
