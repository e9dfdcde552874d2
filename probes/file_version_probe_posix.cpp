// Mode D on POSIX: the version resource read from the file's bytes.
#include "probes/version_probe.h"

namespace tamblewick {

std::optional<VersionPair> ReadFileVersion(const std::string&) { return std::nullopt; }

}  // namespace tamblewick
