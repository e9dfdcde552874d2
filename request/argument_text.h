// How the argument text comes out of the raw command line on Windows.
#pragma once

#include <string_view>

namespace tamblewick {

// True for a lead byte of a double-byte character in the ANSI code page.
using LeadBytePredicate = bool (*)(unsigned char byte);

// Removes the program name and the blanks and control bytes behind it: the
// name ends at the first byte <= 0x20 outside double quotes; a quote toggles
// quoting and is stepped over; a lead byte takes the next byte with it.
std::string_view StripProgramName(std::string_view command_line,
                                  LeadBytePredicate is_lead_byte);

}  // namespace tamblewick
