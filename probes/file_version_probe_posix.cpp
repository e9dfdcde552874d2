// Mode D on POSIX: the version resource read from the file's bytes, with the
// platform's own rules (formats/version_info.h).
#include "formats/version_info.h"
#include "platform/file_source_posix.h"
#include "probes/version_probe.h"

namespace tamblewick {

std::optional<VersionPair> ReadFileVersion(const std::string& resolved_path) {
  const std::optional<FileSource> file = FileSource::Open(resolved_path);
  if (!file) return std::nullopt;
  return ReadFileVersionFrom(file->Source());
}

}  // namespace tamblewick
