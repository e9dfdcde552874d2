/*
 * Turns an outcome into its text and puts that text beside the executable. WriteResultFile finds
 * the path first, then builds the text and hands both to the platform's file replacement. Either
 * step can fail, and each failure is reported as one line before false goes back to the caller.
 */
#include "result/result_file.h"

#include <utility>

#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace tamblewick {

std::string ResultText(const ProbeOutcome& outcome) {
  switch (outcome.kind) {
    case ProbeOutcome::Kind::kFileNotFound:
      return "!define LIBRARY_VERSION_FILENOTFOUND\r\n";
    case ProbeOutcome::Kind::kNoVersion:
      return "!define LIBRARY_VERSION_NONE\r\n";
    case ProbeOutcome::Kind::kVersion:
      break;
  }
  std::string text;
  text.reserve(kLongestResultText);  // allocated once
  text += "!define LIBRARY_VERSION_HIGH ";
  AppendDecimal(text, outcome.version.high);
  text += "\r\n!define LIBRARY_VERSION_LOW ";
  AppendDecimal(text, outcome.version.low);
  text += "\r\n";
  return text;
}

std::string ResultFilePathFor(std::string executable_path, char separator) {
  // Cut and extended in place: the executable's path is not needed after.
  const std::size_t cut = executable_path.rfind(separator);
  // For C:\tools\t.exe the cut is 8, which leaves C:\tools and gives C:\tools\Tamblewick.kdh.
  executable_path.resize(cut == std::string::npos ? 0 : cut);
  executable_path += separator;
  executable_path += kResultFileName;
  return executable_path;
}

std::optional<std::string> ResultFilePath() {
  std::optional<std::string> executable = ExecutablePath();
  if (!executable) return std::nullopt;
  return ResultFilePathFor(
      std::move(*executable), kPathStyle == PathStyle::kWindows ? '\\' : '/');
}

std::string NotWrittenLine(std::string_view path, std::string_view reason) {
  std::string line = "Tamblewick: cannot write ";
  line += path;
  line += ": ";
  line += reason;
  return line;
}

bool WriteResultFile(const ProbeOutcome& outcome) {
  const std::optional<std::string> path = ResultFilePath();
  if (!path) {
    // There is no full path to name here, so the line carries the bare file name.
    ReportNotWritten(NotWrittenLine(kResultFileName, "the executable's own path is unknown"));
    return false;
  }
  // A filled optional is the failure and holds the reason; an empty one means the contents were
  // replaced.
  if (const std::optional<std::string> failure = ReplaceFileContents(*path, ResultText(outcome))) {
    ReportNotWritten(NotWrittenLine(*path, *failure));
    return false;
  }
  return true;
}

}  // namespace tamblewick
