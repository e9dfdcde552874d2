#pragma once

#include <string_view>

#include "probes/version_probe.h"

namespace tamblewick {

// The probe for a mode letter, matched exactly and case-sensitively;
// nullptr for every letter that has none.
VersionProbe ProbeFor(char mode);

// The whole run for one argument text; returns the exit status: 0 once the
// result file holds the answer, 1 when it could not be written.
int RunProbe(std::string_view argument_text);

}  // namespace tamblewick
