// Mode T on POSIX: the type library read from the file's bytes.
#include "probes/version_probe.h"

namespace tamblewick {

std::optional<VersionPair> ReadTypeLibVersion(const std::string&) { return std::nullopt; }

}  // namespace tamblewick
