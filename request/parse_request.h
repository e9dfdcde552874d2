#pragma once

#include <optional>
#include <string_view>

namespace tamblewick {

struct ProbeRequest {
  char mode = 0;            // byte 0 of the argument text
  // Bytes 2 to the end, verbatim: a view into the argument text, which
  // outlives the request.
  std::string_view target_path;
};

// Nothing when the argument text is shorter than 3 bytes. Byte 1 separates
// the mode letter from the path and is never examined.
std::optional<ProbeRequest> ParseRequest(std::string_view argument_text);

}  // namespace tamblewick
