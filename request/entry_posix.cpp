// The POSIX entry: the arguments after the program name, joined with single
// blanks, are the argument text.
#include <string>

#include "request/run_probe.h"

int main(int argc, char** argv) {
  std::string argument_text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) argument_text += ' ';
    argument_text += argv[i];
  }
  return tamblewick::RunProbe(argument_text);
}
