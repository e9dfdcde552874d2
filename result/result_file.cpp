#include "result/result_file.h"

#include <charconv>

#include "platform/platform.h"

namespace tamblewick {
namespace {

void AppendNumber(std::string& text, std::uint32_t value) {
  char digits[10];  // 4294967295 has ten
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
}

}  // namespace

std::string ResultText(const ProbeOutcome& outcome) {
  switch (outcome.kind) {
    case ProbeOutcome::Kind::kFileNotFound:
      return "!define LIBRARY_VERSION_FILENOTFOUND\r\n";
    case ProbeOutcome::Kind::kNoVersion:
      return "!define LIBRARY_VERSION_NONE\r\n";
    case ProbeOutcome::Kind::kVersion:
      break;
  }
  std::string text = "!define LIBRARY_VERSION_HIGH ";
  AppendNumber(text, outcome.version.high);
  text += "\r\n!define LIBRARY_VERSION_LOW ";
  AppendNumber(text, outcome.version.low);
  text += "\r\n";
  return text;
}

std::string ResultFilePathFor(std::string_view executable_path, char separator) {
  const std::size_t cut = executable_path.rfind(separator);
  std::string path(executable_path.substr(
      0, cut == std::string_view::npos ? 0 : cut));
  path += separator;
  path += kResultFileName;
  return path;
}

std::optional<std::string> ResultFilePath() {
  const std::optional<std::string> executable = ExecutablePath();
  if (!executable) return std::nullopt;
  return ResultFilePathFor(
      *executable, kPathStyle == PathStyle::kWindows ? '\\' : '/');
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
    ReportNotWritten(NotWrittenLine(kResultFileName, "the executable's own path is unknown"));
    return false;
  }
  if (const std::optional<std::string> failure = ReplaceFileContents(*path, ResultText(outcome))) {
    ReportNotWritten(NotWrittenLine(*path, *failure));
    return false;
  }
  return true;
}

}  // namespace tamblewick
