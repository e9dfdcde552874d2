/*
 * Pins how request text splits into a mode character and a target path, and which probe function a
 * mode selects. The first character is the mode, the second is skipped whatever it is, and the
 * rest, at least one character, is the path byte for byte.
 */
#include "request/parse_request.h"

#include <gtest/gtest.h>

#include <string>

#include "request/run_probe.h"

namespace tamblewick {
namespace {

TEST(ParseRequestTest, TooShortGivesNothing) {
  for (const char* text : {"", "D", "D "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRequest(text).has_value());
  }
}

struct ParseCase {
  const char* name;
  // A std::string because one case has NUL as its second byte; the explicit length 6 keeps the
  // path behind it.
  std::string text;
  char mode;
  std::string path;
};

TEST(ParseRequestTest, ModeAndPath) {
  const ParseCase cases[] = {
      {"Shortest", "D x", 'D', "x"},
      {"AnySeparator", "D-C:\\x.dll", 'D', "C:\\x.dll"},
      {"NulSeparator", std::string("T\0C:\\x", 6), 'T', "C:\\x"},
      {"BlanksKept", "D a b.dll ", 'D', "a b.dll "},
      {"LeadingBlankKept", "D  x", 'D', " x"},
      {"QuotesKept", "T \"x.tlb\"", 'T', "\"x.tlb\""},
      {"LowerCaseMode", "d x", 'd', "x"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ParseRequest(c.text);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->mode, c.mode);
    EXPECT_EQ(request->target_path, c.path);
  }
}

TEST(ProbeTableTest, OnlyUpperCaseDAndT) {
  EXPECT_EQ(ProbeFor('D'), &ReadFileVersion);
  EXPECT_EQ(ProbeFor('T'), &ReadTypeLibVersion);
  for (char mode : {'d', 't', 'X', ' ', '\0', '-'}) {
    // As a number, since NUL and blank would not show in a failure trace.
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(ProbeFor(mode), nullptr);
  }
}

}  // namespace
}  // namespace tamblewick
