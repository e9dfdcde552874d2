// Starts a program with an exact raw command line, for the end-to-end tests:
// trailing blanks, doubled blanks, quotes and any byte reach the program as
// given, which Wine's own argument quoting would not allow.
//
//   launcher_win.exe <program> <working directory> <command line>
//                    [take <file>] [kill <microseconds>]
//
// The first three arguments are the bytes in hex. The program gets the
// launcher's stdout as its stdout and stderr, so anything it prints shows up
// before the line "exit <status>" that the launcher prints once the program
// has ended. "take": before the program runs, every temporary name it could
// choose for <file> (hex) is taken by a file holding "taken". "kill": the
// program is terminated that long after its start, if it still runs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/temporary_name.h"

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

// Takes every temporary name of `process` for `file`.
void TakeTemporaryNames(const std::string& file, DWORD process) {
  for (unsigned attempt = 0; attempt < tamblewick::kTemporaryNamesPerRun; ++attempt) {
    const std::string name = tamblewick::TemporaryNameFor(file, process, attempt);
    const HANDLE taken = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(taken, "taken", 5, &written, nullptr);
    CloseHandle(taken);
  }
}

// Waits `microseconds` from `start` by the performance counter, then ends
// `process` if it still runs.
void KillAfter(HANDLE process, const LARGE_INTEGER& start, long microseconds) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  const LONGLONG until = start.QuadPart + frequency.QuadPart * microseconds / 1000000;
  for (;;) {
    QueryPerformanceCounter(&now);
    if (now.QuadPart >= until) break;
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return;
  }
  TerminateProcess(process, 9);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> take;
  long kill_after = -1;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "take") == 0) take = FromHex(argv[i + 1]);
    if (std::strcmp(argv[i], "kill") == 0) kill_after = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (argc < 4 || argc % 2 != 0 || (argc > 4 && !take && kill_after < 0)) {
    std::fprintf(stderr, "usage: launcher_win <program> <directory> <command line>, in hex,"
                         " [take <file in hex>] [kill <microseconds>]\n");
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
  if (!CreateProcessA(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                      take ? CREATE_SUSPENDED : 0, nullptr, directory->c_str(), &startup,
                      &process)) {
    std::printf("start failed %lu\n", GetLastError());
    return 1;
  }
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (take) {
    TakeTemporaryNames(*take, process.dwProcessId);
    ResumeThread(process.hThread);
  }
  CloseHandle(process.hThread);
  if (kill_after >= 0) KillAfter(process.hProcess, start, kill_after);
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
