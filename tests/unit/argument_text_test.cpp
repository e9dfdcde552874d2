/*
 * Runs a table of command lines through StripProgramName and compares the text left after the
 * program name byte for byte. Each row brings its own lead-byte predicate, so the same bytes can
 * be scanned as single-byte text or as code page 932. Separators before the first argument go;
 * later blanks and quotes stay.
 */
#include "request/argument_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tamblewick {
namespace {

// 0x81..0x9F and 0xE0..0xFC lead double-byte characters in code page 932.
bool Cp932Lead(unsigned char byte) {
  // The parameter is unsigned because a signed char holding 0x81 is negative and would fail both
  // ranges.
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}
bool NoLead(unsigned char) { return false; }

struct StripCase {
  const char* name;
  std::string command_line;
  LeadBytePredicate lead;
  std::string want;
};

TEST(StripProgramNameTest, Rules) {
  // "\x05" "D" is split in two literals because a hex escape would take the D as another digit.
  const StripCase cases[] = {
      {"PlainName", "Tamblewick.exe D x.dll", NoLead, "D x.dll"},
      {"QuotedNameWithBlank", "\"C:\\my tools\\Tamblewick.exe\" D x.dll", NoLead, "D x.dll"},
      {"QuoteInsideName", "C:\\a\" b\"\\T.exe D x", NoLead, "D x"},
      {"UnclosedQuoteSwallowsAll", "\"C:\\T.exe D x", NoLead, ""},
      {"QuotesInArgumentKept", "T.exe D \"x y.dll\"", NoLead, "D \"x y.dll\""},
      {"TrailingBlanksKept", "T.exe D x.dll  ", NoLead, "D x.dll  "},
      {"DoubledBlankAfterModeKept", "T.exe D  x", NoLead, "D  x"},
      {"SeveralBlanksAfterName", "T.exe    D x", NoLead, "D x"},
      {"TabEndsName", "T.exe\tD x", NoLead, "D x"},
      {"ControlBytesSkipped", std::string("T.exe\x01\x1f D x"), NoLead, "D x"},
      {"ControlByteEndsName", std::string("T.exe\x05" "D"), NoLead, "D"},
      {"NameOnly", "T.exe", NoLead, ""},
      {"NameAndBlanks", "T.exe   ", NoLead, ""},
      {"Empty", "", NoLead, ""},
      {"LeadingBlankMeansEmptyName", " D x", NoLead, "D x"},
      // A trail byte of 0x20 or a quote belongs to the character, not the scan.
      {"DbcsTrailBlank", "T\x81 .exe D x", Cp932Lead, "D x"},
      {"DbcsTrailQuote", "T\x81\".exe D x", Cp932Lead, "D x"},
      {"WithoutDbcsTrailBlankEnds", "T\x81 .exe D x", NoLead, ".exe D x"},
      {"DbcsLeadAtEnd", "T\x81", Cp932Lead, ""},
      {"HighBytesInArgument", "T.exe D \x81\x40.dll", Cp932Lead, "D \x81\x40.dll"},
  };
  for (const StripCase& c : cases) {
    // Names the failing row; EXPECT_EQ lets the rows after it still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripProgramName(c.command_line, c.lead), c.want);
  }
}

}  // namespace
}  // namespace tamblewick
