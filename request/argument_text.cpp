#include "request/argument_text.h"

namespace tamblewick {

std::string_view StripProgramName(std::string_view command_line,
                                  LeadBytePredicate is_lead_byte) {
  std::size_t i = 0;
  bool quoted = false;
  while (i < command_line.size()) {
    const auto byte = static_cast<unsigned char>(command_line[i]);
    if (byte == '"') {
      quoted = !quoted;
    } else if (byte <= 0x20 && !quoted) {
      break;
    } else if (is_lead_byte != nullptr && is_lead_byte(byte)) {
      // The trail byte goes with it, whatever its value; a lead byte at the
      // very end has none.
      if (i + 1 < command_line.size()) ++i;
    }
    ++i;
  }
  while (i < command_line.size() &&
         static_cast<unsigned char>(command_line[i]) <= 0x20) {
    ++i;
  }
  return command_line.substr(i);
}

}  // namespace tamblewick
