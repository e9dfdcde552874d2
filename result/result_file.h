// The tool's only output: "!define" lines in Tamblewick.kdh beside the executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/version_pair.h"

namespace tamblewick {

struct ProbeOutcome {
  enum class Kind { kFileNotFound, kNoVersion, kVersion };
  Kind kind = Kind::kFileNotFound;
  VersionPair version;  // only meaningful for kVersion

  static ProbeOutcome FileNotFound() { return {Kind::kFileNotFound, {}}; }
  static ProbeOutcome NoVersion() { return {Kind::kNoVersion, {}}; }
  static ProbeOutcome Version(VersionPair pair) { return {Kind::kVersion, pair}; }
};

inline constexpr std::string_view kResultFileName = "Tamblewick.kdh";

// The exact bytes of the result file for `outcome`, CR LF after every line.
std::string ResultText(const ProbeOutcome& outcome);

// The result file beside the executable at `executable_path`: the path cut
// before its last `separator`, then the separator and the file name.
std::string ResultFilePathFor(std::string executable_path, char separator);

// The result file beside this process's executable; nothing if that
// executable's path cannot be had.
std::optional<std::string> ResultFilePath();

// The line that tells the caller the result file at `path` was not written.
std::string NotWrittenLine(std::string_view path, std::string_view reason);

// Replaces the result file with the lines for `outcome`; true once it holds
// them. When it cannot be written, the earlier file stays exactly as it was,
// the platform is told why (ReportNotWritten) and the answer is false.
bool WriteResultFile(const ProbeOutcome& outcome);

}  // namespace tamblewick
