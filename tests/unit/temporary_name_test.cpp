// The names of the temporaries that stand in for the result file, and which
// names a run may take for an earlier run's leftover.
#include "platform/temporary_name.h"

#include <gtest/gtest.h>

namespace tamblewick {
namespace {

// The number after the result's name is the one ProcessOfTemporary reads back; the last tells one
// attempt of that process from another.
TEST(TemporaryNameTest, NameOfAnAttempt) {
  EXPECT_EQ(TemporaryNameFor("/x/Tamblewick.kdh", 4242, 0), "/x/Tamblewick.kdh.4242.0.tmp");
  EXPECT_EQ(TemporaryNameFor("C:\\x\\Tamblewick.kdh", 7, 15), "C:\\x\\Tamblewick.kdh.7.15.tmp");
}

// An entry matches only as the result's name, two non-empty runs of digits and ".tmp", with
// nothing before or after. A looser match could take a user's file, such as
// "Tamblewick.kdh.1.0.tmp.bak", for a leftover.
TEST(TemporaryNameTest, OnlyExactlyTheTemporaryForm) {
  struct Case {
    const char* entry;
    // Covers the suffix as well as the result's name: the all-capitals entry, ".TMP" included,
    // matches with it set and fails without it.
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
  // The sizeof counts the literal's NUL, so one is taken off: 15 - 1 = 14, the index of the dot
  // before the process number.
  constexpr std::size_t kName = sizeof "Tamblewick.kdh" - 1;
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.4242.0.tmp", kName), 4242u);
  // Zero is a value read from the name, distinct from the nullopt that reports no usable number.
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.0.15.tmp", kName), 0u);
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.4294967295.0.tmp", kName), 4294967295u);
  // One past the largest 32-bit value must give nothing; wrapped, it would come out as 0 and name
  // another process.
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.4294967296.0.tmp", kName), std::nullopt);
  EXPECT_EQ(ProcessOfTemporary("Tamblewick.kdh.99999999999999999999999.0.tmp", kName),
            std::nullopt);
}

// The whole content must be a form a run writes: CRLF line ends, both version lines in order, and
// numbers that fit 32 bits without a leading zero. Text cut partway, such as "!define
// LIBRARY_VER", is refused, while an empty file is accepted.
TEST(TemporaryNameTest, OnlyBytesARunWrites) {
  const struct {
    // Ends at the first NUL, so a row cannot hold content with a zero byte in it.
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
    // The rows have no name of their own, so the content itself labels a failure.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(CouldBeOurTemporary(c.bytes), c.ours);
  }
}

}  // namespace
}  // namespace tamblewick
