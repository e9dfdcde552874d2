#!/usr/bin/env python3
"""tamblewick-version.cmd under Wine's cmd with the Windows build: each
outcome and exit code, quoted paths with blanks, parentheses and a
non-ASCII letter, relative paths, unsigned decoding (1.2.40000.5,
40000.1.2.3, 65535.65535.65535.65535), the tool not found, a TEMP where no
folder can be made, callers at once; nothing may be left in TEMP.

  run_version_cmd.py --tool Tamblewick.exe --command tamblewick-version.cmd \\
      --dlls DIR --typelib v3_12.tlb --wine-run wine-run.sh --work DIR
"""

import argparse
import os
import shutil
import subprocess
import sys

HANG = 300  # far above any real cost: only a hang reaches it


def WindowsPath(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--command", "--dlls", "--typelib", "--wine-run", "--work"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    install = os.path.join(work, "Program Files (x86)", "Tamblewick")
    os.makedirs(install)
    shutil.copy(args.tool, os.path.join(install, "Tamblewick.exe"))
    shutil.copy(args.command, install)
    command = WindowsPath(os.path.join(install, "tamblewick-version.cmd"))
    alone = os.path.join(work, "alone")
    os.makedirs(alone)
    shutil.copy(args.command, alone)
    temp = os.path.join(work, "temp")
    os.makedirs(temp)
    not_a_folder = os.path.join(work, "a-file")
    with open(not_a_folder, "w") as f:
        f.write("not a folder\n")

    # ASCII only in the driver's text: cmd reads a batch file in its code page.
    libs = os.path.join(work, "My Libs (old)")
    os.makedirs(libs)
    with open(os.path.join(args.dlls, "versions.txt")) as f:
        versions = [line.split() for line in f]
    for name, _ in versions:
        shutil.copy(os.path.join(args.dlls, name), libs)
    first, second = versions[0], versions[1]
    blanks = os.path.join(libs, "with  two blanks.dll")
    shutil.copy(os.path.join(args.dlls, first[0]), blanks)
    plain = os.path.join(work, "plain.txt")
    with open(plain, "w") as f:
        f.write("no version here\n")
    missing = os.path.join(libs, "missing.dll")

    def Lib(name):
        return '"%s"' % WindowsPath(os.path.join(libs, name))

    # name, arguments as the caller writes them, current folder, exit code,
    # standard output, what standard error must hold
    cases = [("D " + name, "D " + Lib(name), None, 0, version, "")
             for name, version in versions[:3]]
    cases += [
        ("T", 'T "%s"' % WindowsPath(args.typelib), None, 0, "3.12", ""),
        ("two blanks", 'D "%s"' % WindowsPath(blanks), None, 0, first[1], ""),
        ("missing", "D " + Lib("missing.dll"), None, 2, "", "missing.dll: not found"),
        ("no version", 'D "%s"' % WindowsPath(plain), None, 3, "", "plain.txt: no version"),
        ("several", "D %s %s" % (Lib(first[0]), Lib(second[0])), None, 0,
         "%s\t%s\n%s\t%s" % (first[1], WindowsPath(os.path.join(libs, first[0])),
                             second[1], WindowsPath(os.path.join(libs, second[0]))), ""),
        ("several, missing and no version",
         'D %s "%s" %s' % (Lib("missing.dll"), WindowsPath(plain), Lib(first[0])), None, 3,
         "%s\t%s" % (first[1], WindowsPath(os.path.join(libs, first[0]))), "not found"),
        ("several, one missing", "D %s %s" % (Lib(first[0]), Lib("missing.dll")), None, 2,
         "%s\t%s" % (first[1], WindowsPath(os.path.join(libs, first[0]))), "not found"),
        ("relative", "D " + first[0], libs, 0, first[1], ""),
        ("tool not found", "D " + Lib(first[0]), None, 1, "", "Tamblewick.exe not found"),
        ("TEMP a file", "D " + Lib(first[0]), None, 1, "", "cannot make a private folder"),
        ("bad mode", "X " + Lib(first[0]), None, 1, "", "usage"),
        ("--version", "--version", None, 0, "tamblewick-version ", ""),
        ("--help", "--help", None, 0, "usage: tamblewick-version D|T FILE...", ""),
    ]
    lines = ["@echo off"]
    for i, (name, argv, cwd, _, _, _) in enumerate(cases):
        cmd = WindowsPath(os.path.join(alone, "tamblewick-version.cmd")) \
            if name == "tool not found" else command
        lines.append('set "TEMP=%s"' % WindowsPath(not_a_folder if name == "TEMP a file" else temp))
        lines.append('cd /d "%s"' % WindowsPath(cwd or work))
        # cmd /c keeps the exit code; "call" under Wine's cmd does not.
        lines.append('cmd /c ""%s" %s" >"%s" 2>"%s"' % (
            cmd, argv, WindowsPath("%s/out%d.txt" % (work, i)),
            WindowsPath("%s/err%d.txt" % (work, i))))
        lines.append('echo %%errorlevel%% >"%s"' % WindowsPath("%s/status%d.txt" % (work, i)))
    # What "call" gives for each code, as measured.
    lines.append('set "TEMP=%s"' % WindowsPath(temp))
    for code, argv in ((0, "D " + Lib(first[0])), (2, "D " + Lib("missing.dll")),
                       (3, 'D "%s"' % WindowsPath(plain))):
        lines.append('call "%s" %s >nul 2>nul' % (command, argv))
        lines.append('echo %%errorlevel%% >"%s"' % WindowsPath("%s/call%d.txt" % (work, code)))
    driver = os.path.join(work, "callers.bat")
    with open(driver, "w", newline="\r\n", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(work, "wine.log"), "w") as log:
        subprocess.run([args.wine_run, "cmd", "/c", WindowsPath(driver)], stdout=log,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                       timeout=HANG)

    def Text(name):
        with open(os.path.join(work, name), "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n").strip()

    failures = []
    for i, (name, argv, _, status, out, err) in enumerate(cases):
        got = (Text("status%d.txt" % i), Text("out%d.txt" % i), Text("err%d.txt" % i))
        fine = got[0] == str(status) and err in got[2]
        fine = fine and (got[1].startswith(out) if name.startswith("--") else got[1] == out)
        if not fine:
            failures.append("%s: got %r, want (%d, %r, ...%s...)" % (name, got, status, out, err))
    calls = {code: Text("call%d.txt" % code) for code in (0, 2, 3)}
    print("exit codes through call under Wine's cmd: 0 -> %s, 2 -> %s, 3 -> %s" % (
        calls[0], calls[2], calls[3]))
    if calls[0] != "0" or "0" in (calls[2], calls[3]):
        failures.append("through call: %r" % calls)

    # Called from outside with its arguments on the command line (a
    # non-ASCII name too): the exit code a POSIX caller of wine sees.
    runner = os.path.join(work, "runner.bat")
    with open(runner, "w", newline="\r\n") as f:
        f.write('@set "TEMP=%s"\n@cmd /c ""%s" %%*"\n@exit /b %%errorlevel%%\n' % (
            WindowsPath(temp), command))
    accented = os.path.join(work, "caf\u00e9 \u00e0 la carte", "v.dll")
    os.makedirs(os.path.dirname(accented))
    shutil.copy(os.path.join(args.dlls, first[0]), accented)
    for code, out, argv in ((0, first[1], ["D", WindowsPath(accented)]),
                            (2, "", ["D", WindowsPath(missing)]),
                            (3, "", ["D", WindowsPath(plain)])):
        done = subprocess.run([args.wine_run, "cmd", "/c", WindowsPath(runner)] + argv,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=HANG)
        got = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").strip()
        if done.returncode != code or got != out:
            failures.append("wine cmd /c %s: exit status %d, %r, want %d, %r" % (
                argv, done.returncode, got, code, out))
    callers = max(4, (os.cpu_count() or 1) // 2)
    names = [name for name, _ in versions[:12]]
    wanted = {WindowsPath(os.path.join(libs, name)): version for name, version in versions[:12]}
    procs = []
    for i in range(callers):
        order = names[i % len(names):] + names[:i % len(names)]
        log = open(os.path.join(work, "parallel%d.txt" % i), "wb")
        procs.append((log, subprocess.Popen(
            [args.wine_run, "cmd", "/c", WindowsPath(runner), "D"] +
            [WindowsPath(os.path.join(libs, name)) for name in order],
            stdout=log, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)))
    wrong = answers = 0
    for i, (log, proc) in enumerate(procs):
        proc.wait(timeout=HANG)
        log.close()
        for line in Text("parallel%d.txt" % i).splitlines():
            version, _, path = line.partition("\t")
            answers += 1
            wrong += wanted.get(path) != version
    print("%d cmd callers at once over %d DLLs: %d answers, %d wrong" % (
        callers, len(names), answers, wrong))
    if wrong or answers != callers * len(names):
        failures.append("callers at once: %d wrong of %d answers" % (wrong, answers))
    if os.listdir(temp):
        failures.append("left in TEMP: %s" % os.listdir(temp))
    if os.path.exists(os.path.join(install, "Tamblewick.kdh")):
        failures.append("a result file beside the installed tool")
    for failure in failures:
        print("FAIL", failure)
    print("%d cmd cases, %d failed" % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
