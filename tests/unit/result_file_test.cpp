/*
 * Pins the exact text written for a probe outcome and the path of the result file. A missing file
 * or a missing version gives one define line, a version gives two, high half first, and each line
 * ends in CRLF. The path keeps the executable's folder and swaps the whole file name for a fixed
 * one.
 */
#include "result/result_file.h"

#include <gtest/gtest.h>

namespace tamblewick {
namespace {

struct TextCase {
  const char* name;
  ProbeOutcome outcome;
  std::string want;
};

TEST(ResultTextTest, ExactBytes) {
  // Version 0, 0 still prints two numbers and stays distinct from NoVersion. Halves print as
  // unsigned decimals: 0x80000001 gives 2147483649, not a negative number.
  const TextCase cases[] = {
      {"FileNotFound", ProbeOutcome::FileNotFound(), "!define LIBRARY_VERSION_FILENOTFOUND\r\n"},
      {"NoVersion", ProbeOutcome::NoVersion(), "!define LIBRARY_VERSION_NONE\r\n"},
      {"OneZeroZeroZero", ProbeOutcome::Version({65536, 0}),
       "!define LIBRARY_VERSION_HIGH 65536\r\n!define LIBRARY_VERSION_LOW 0\r\n"},
      {"Zeros", ProbeOutcome::Version({0, 0}),
       "!define LIBRARY_VERSION_HIGH 0\r\n!define LIBRARY_VERSION_LOW 0\r\n"},
      {"Largest", ProbeOutcome::Version({4294967295u, 4294967295u}),
       "!define LIBRARY_VERSION_HIGH 4294967295\r\n!define LIBRARY_VERSION_LOW 4294967295\r\n"},
      {"HighBitSet", ProbeOutcome::Version({0x80000001u, 7}),
       "!define LIBRARY_VERSION_HIGH 2147483649\r\n!define LIBRARY_VERSION_LOW 7\r\n"},
      {"SmallNumbers", ProbeOutcome::Version({7, 9}),
       "!define LIBRARY_VERSION_HIGH 7\r\n!define LIBRARY_VERSION_LOW 9\r\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResultText(c.outcome), c.want);
  }
}

TEST(ResultFilePathTest, BesideTheExecutable) {
  EXPECT_EQ(ResultFilePathFor("C:\\tools\\Tamblewick.exe", '\\'), "C:\\tools\\Tamblewick.kdh");
  EXPECT_EQ(ResultFilePathFor("C:\\Tamblewick.exe", '\\'), "C:\\Tamblewick.kdh");
  // T.exe still gives Tamblewick.kdh: the name is not derived from the executable's.
  EXPECT_EQ(ResultFilePathFor("\\\\srv\\share\\T.exe", '\\'), "\\\\srv\\share\\Tamblewick.kdh");
  EXPECT_EQ(ResultFilePathFor("/opt/tw/bin/Tamblewick", '/'), "/opt/tw/bin/Tamblewick.kdh");
  // Only the given separator splits the path; cutting at the backslash would lose the folder
  // `a\b`.
  EXPECT_EQ(ResultFilePathFor("/opt/a\\b/Tamblewick", '/'), "/opt/a\\b/Tamblewick.kdh");
  EXPECT_EQ(ResultFilePathFor("/Tamblewick", '/'), "/Tamblewick.kdh");
}

}  // namespace
}  // namespace tamblewick
