#!/usr/bin/env python3
"""Mode D on the built Tamblewick.exe must give the version the project
declares, read by both builds: the Windows tool reading itself (under Wine)
and the POSIX tool of the native build tree reading the same exe.

  self_version.py --version <x.y.z> --exe Tamblewick.exe --launcher launcher_win.exe
                  --wine-run wine-run.sh --native-tool build/native/Tamblewick --work DIR

Exits 77 (skipped) when the native tool is missing outside CI; with CI=true
that is a failure.
"""

import argparse
import os
import shutil
import subprocess
import sys

RESULT_NAME = "Tamblewick.kdh"


def Expected(version):
    parts = [int(part) for part in version.split(".")] + [0, 0, 0]
    a, b, c, d = parts[:4]
    return (b"!define LIBRARY_VERSION_HIGH %d\r\n!define LIBRARY_VERSION_LOW %d\r\n"
            % ((a << 16) | b, (c << 16) | d))


def WindowsPath(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def Run(argv, folder):
    """Runs argv with its output in a file (Wine's server would hold a pipe)."""
    log = os.path.join(folder, "log")
    with open(log, "wb") as out:
        subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, stdout=out,
                       stderr=subprocess.STDOUT, timeout=120, check=False)
    with open(log, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--version", "--exe", "--launcher", "--wine-run", "--native-tool", "--work"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    want = Expected(options.version)
    shutil.rmtree(options.work, ignore_errors=True)
    failures = []

    # The Windows tool, copied into a folder of its own, reads itself.
    win32 = os.path.join(options.work, "win32")
    os.makedirs(win32)
    exe = os.path.join(win32, "Tamblewick.exe")
    shutil.copy2(options.exe, exe)
    command_line = '"%s" D %s' % (WindowsPath(exe), WindowsPath(exe))
    Run([options.wine_run, os.path.abspath(options.launcher),
         WindowsPath(exe).encode("latin-1").hex(), WindowsPath(win32).encode("latin-1").hex(),
         command_line.encode("latin-1").hex()], win32)
    have = open(os.path.join(win32, RESULT_NAME), "rb").read() if os.path.isfile(
        os.path.join(win32, RESULT_NAME)) else None
    print("win32  D Tamblewick.exe: %r" % have)
    if have != want:
        failures.append("win32 gives %r, want %r" % (have, want))

    # The POSIX tool reads the same exe.
    if not os.path.isfile(options.native_tool):
        message = "native tool %s is missing (build the native preset first)" % options.native_tool
        if os.environ.get("CI", "").lower() in ("true", "1", "yes"):
            failures.append(message)
        else:
            print("SKIP " + message)
            return 77
    else:
        native = os.path.join(options.work, "native")
        os.makedirs(native)
        tool = os.path.join(native, "Tamblewick")
        shutil.copy2(options.native_tool, tool)
        Run([tool, "D", exe], native)
        have = open(os.path.join(native, RESULT_NAME), "rb").read() if os.path.isfile(
            os.path.join(native, RESULT_NAME)) else None
        print("native D Tamblewick.exe: %r" % have)
        if have != want:
            failures.append("native gives %r, want %r" % (have, want))

    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
