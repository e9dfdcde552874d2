#!/usr/bin/env python3
"""examples/tamblewick.bat under Wine's cmd with the Windows build: the
quotes a caller puts round a path are removed, and the versions whose
halves pass 2^31 (1.2.40000.5, 40000.1.2.3, 65535.65535.65535.65535)
decode as unsigned.

  run_batch_callers.py --tool Tamblewick.exe --examples examples --dlls DIR \\
      --typelib v3_12.tlb --wine-run wine-run.sh --work DIR
"""

import argparse
import os
import shutil
import subprocess
import sys


def WindowsPath(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--examples", "--dlls", "--typelib", "--wine-run", "--work"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    tool = os.path.join(work, "tool dir", "Tamblewick.exe")
    os.makedirs(os.path.dirname(tool))
    shutil.copy2(args.tool, tool)
    libs = os.path.join(work, "My Libs")
    os.makedirs(libs)
    with open(os.path.join(args.dlls, "versions.txt")) as f:
        versions = [line.split() for line in f][:3]
    for name, _ in versions:
        shutil.copy(os.path.join(args.dlls, name), libs)
    plain = os.path.join(work, "plain.dll")
    shutil.copy(os.path.join(args.dlls, versions[1][0]), plain)
    blanks = os.path.join(libs, "with  two blanks.dll")
    shutil.copy(os.path.join(args.dlls, versions[0][0]), blanks)

    # path argument as the caller writes it, exit code, standard output, a word of standard error
    cases = [('"%s"' % WindowsPath(os.path.join(libs, name)), 0, version, "")
             for name, version in versions]
    cases += [
        ('"%s"' % WindowsPath(blanks), 0, versions[0][1], ""),
        (WindowsPath(plain), 0, versions[1][1], ""),  # unquoted: nothing to remove
        ('"%s"' % WindowsPath(os.path.join(libs, "missing.dll")), 1, "", "FILENOTFOUND"),
        ('"%s"' % WindowsPath(args.examples + "/tamblewick.sh"), 1, "", "NONE"),
    ]
    # Wine's cmd turns a called batch file's "exit /b 2" or "3" into 1
    # (measured): only "not 0" is checked.
    lines = ["@echo off"]
    for i, (path, _, _, _) in enumerate(cases):
        lines.append('call "%s" "%s" D %s >"%s" 2>"%s"' % (
            WindowsPath(args.examples + "/tamblewick.bat"), WindowsPath(tool), path,
            WindowsPath("%s/out%d.txt" % (work, i)), WindowsPath("%s/err%d.txt" % (work, i))))
        lines.append('echo %%errorlevel%% >"%s"' % WindowsPath("%s/status%d.txt" % (work, i)))
    lines.append('call "%s" "%s" T "%s" >"%s"' % (
        WindowsPath(args.examples + "/tamblewick.bat"), WindowsPath(tool),
        WindowsPath(args.typelib), WindowsPath(work + "/typelib.txt")))
    driver = os.path.join(work, "callers.bat")
    with open(driver, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(work, "wine.log"), "w") as log:
        subprocess.run([args.wine_run, "cmd", "/c", WindowsPath(driver)], stdout=log,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=True, timeout=120)

    def Text(name):
        with open(os.path.join(work, name)) as f:
            return f.read().replace("\r\n", "\n").strip()

    failures = []
    for i, (path, status, out, err) in enumerate(cases):
        got = (Text("status%d.txt" % i), Text("out%d.txt" % i), Text("err%d.txt" % i))
        if (got[0] == "0") != (status == 0) or got[1] != out or err not in got[2]:
            failures.append("%s: got %r, want (%d, %r, ...%s...)" % (path, got, status, out, err))
    if Text("typelib.txt") != "3.12":
        failures.append("T: got %r, want 3.12" % Text("typelib.txt"))
    for failure in failures:
        print("FAIL", failure)
    print("%d batch cases, %d failed" % (len(cases) + 1, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
