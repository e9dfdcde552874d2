// Puts one file and then another under a target's name, again and again,
// as another Windows program could while the tool reads the target.
//
//   swapper_win.exe <target> <first> <second> <stop file>
//
// Every ~2 ms it copies <first> or <second> (in turn) beside the target and
// renames the copy over the target, so the name always holds a whole file.
// A step the target's share mode refuses is tried again with the same
// file. It prints "swapping" once started; once <stop file> exists (or
// after two minutes) it prints "swaps <done> refused <refused>" and ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr ULONGLONG kLongestMs = 120000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: swapper_win <target> <first> <second> <stop file>\n");
    return 2;
  }
  const std::string target = argv[1];
  const std::string staged = target + ".swap";
  const char* sources[] = {argv[2], argv[3]};
  std::printf("swapping\n");
  std::fflush(stdout);
  const ULONGLONG started = GetTickCount64();
  unsigned long done = 0;
  unsigned long refused = 0;
  while (GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES &&
         GetTickCount64() - started < kLongestMs) {
    if (CopyFileA(sources[done % 2], staged.c_str(), FALSE) &&
        MoveFileExA(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      ++done;
    } else {
      ++refused;
    }
    Sleep(2);
  }
  DeleteFileA(staged.c_str());
  std::printf("swaps %lu refused %lu\n", done, refused);
  return 0;
}
