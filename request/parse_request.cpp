/*
 * Splits the argument text by position alone: "D x" gives mode D and path x.
 */
#include "request/parse_request.h"

namespace tamblewick {

std::optional<ProbeRequest> ParseRequest(std::string_view argument_text) {
  if (argument_text.size() < 3) return std::nullopt;
  return ProbeRequest{argument_text[0], argument_text.substr(2)};
}

}  // namespace tamblewick
