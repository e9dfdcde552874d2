// Mode T on POSIX: the type library read from the file's bytes.
#include "formats/type_library.h"
#include "platform/file_source_posix.h"
#include "probes/version_probe.h"

namespace tamblewick {

std::optional<VersionPair> ReadTypeLibVersion(const std::string& resolved_path) {
  // The resolved path uses '/'; a backslash is an ordinary character of a
  // POSIX file name, so it never starts an index.
  const TypeLibTarget target = SplitTypeLibIndex(resolved_path, '/');
  const std::optional<FileSource> file = FileSource::Open(target.path);
  if (!file) return std::nullopt;
  return ReadTypeLibVersionFrom(file->Source(), target.index);
}

}  // namespace tamblewick
