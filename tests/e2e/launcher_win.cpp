// Starts a program with an exact raw command line, for the end-to-end tests:
// trailing blanks, doubled blanks, quotes and any byte reach the program as
// given, which Wine's own argument quoting would not allow.
//
//   launcher_win.exe <program> <working directory> <command line>
//
// Each argument is the bytes in hex. The program gets the launcher's stdout
// as its stdout and stderr, so anything it prints shows up before the line
// "exit <status>" that the launcher prints once the program has ended.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FromHex(const char* hex) {
  std::string bytes;
  for (const char* p = hex; *p != '\0'; p += 2) {
    const int high = HexDigit(p[0]);
    const int low = p[1] == '\0' ? -1 : HexDigit(p[1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

constexpr DWORD kTimeoutMs = 60000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: launcher_win <program> <directory> <command line>, in hex\n");
    return 2;
  }
  const std::optional<std::string> program = FromHex(argv[1]);
  const std::optional<std::string> directory = FromHex(argv[2]);
  const std::optional<std::string> command_line = FromHex(argv[3]);
  if (!program || !directory || !command_line) {
    std::fprintf(stderr, "launcher_win: bad hex\n");
    return 2;
  }
  std::vector<char> line(command_line->begin(), command_line->end());
  line.push_back('\0');  // CreateProcessA may write into the buffer

  std::fflush(stdout);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_OUTPUT_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program->c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      directory->c_str(), &startup, &process)) {
    std::printf("start failed %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, kTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    std::printf("timed out\n");
    return 1;
  }
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  std::printf("exit %lu\n", status);
  return 0;
}
