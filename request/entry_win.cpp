// The Windows entry: a GUI-subsystem program that opens no window.
#include <windows.h>

#include "request/argument_text.h"
#include "request/run_probe.h"

namespace {

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // No "insert a disk" or "cannot open" boxes for a path on an empty drive.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The raw command line, not the runtime's lpCmdLine, so the removal of the
  // program name follows our own rule byte for byte.
  return tamblewick::RunProbe(
      tamblewick::StripProgramName(GetCommandLineA(), IsLeadByte));
}
