#!/usr/bin/env python3
"""The POSIX callers of examples/: tamblewick.sh's function on each outcome,
and examples/Makefile (on tamblewick-version) under make -j over many
DLLs, several times: every stamp must be the answer the tool gives that
DLL when it runs alone.

  run_shell_callers.py --tool Tamblewick --command tamblewick-version \\
      --examples examples --dlls DIR --typelib v3_12.tlb --work DIR [--rounds 10] [--jobs N]
"""

import argparse
import os
import shutil
import subprocess
import sys


def Call(function_file, tool, mode, path, cwd=None, shell="sh"):
    """tamblewick_version TOOL MODE PATH in sh: (status, stdout, stderr)."""
    script = '. "$1" && tamblewick_version "$2" "$3" "$4"'
    done = subprocess.run([shell, "-c", script, "sh", function_file, tool, mode, path],
                          capture_output=True, text=True, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def LoneAnswer(tool, dll):
    """The tool's own answer for `dll`, from the result file of a single run."""
    subprocess.run([tool, "D", dll], check=True)
    with open(os.path.join(os.path.dirname(tool), "Tamblewick.kdh"), "rb") as f:
        fields = dict(line.split(b" ")[1:] for line in f.read().split(b"\r\n") if line)
    high, low = int(fields[b"LIBRARY_VERSION_HIGH"]), int(fields[b"LIBRARY_VERSION_LOW"])
    return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--command", "--examples", "--dlls", "--typelib", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=max(8, os.cpu_count() or 1))
    args = parser.parse_args()
    function_file = os.path.join(os.path.abspath(args.examples), "tamblewick.sh")
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    folder = os.path.join(work, "tool")
    os.makedirs(folder)
    tool = os.path.join(folder, "Tamblewick")
    shutil.copy2(args.tool, tool)
    command = os.path.join(folder, "tamblewick-version")
    shutil.copy2(args.command, command)
    failures = []

    dll_dir = os.path.join(work, "dlls")
    os.makedirs(dll_dir)
    wanted = {}
    with open(os.path.join(args.dlls, "versions.txt")) as f:
        for line in f:
            name, version = line.split()
            shutil.copy(os.path.join(args.dlls, name), os.path.join(dll_dir, name))
            wanted[os.path.join(dll_dir, name)] = version
    lone = {dll: LoneAnswer(tool, dll) for dll in wanted}
    for dll, version in wanted.items():
        if lone[dll] != version:
            failures.append("%s: the tool alone says %s, the .rc says %s" % (dll, lone[dll], version))

    # One row per outcome: status, standard output, a word standard error must hold.
    missing = os.path.join(work, "missing.dll")
    text_file = os.path.join(work, "plain.txt")
    with open(text_file, "w") as f:
        f.write("no version here\n")
    first = sorted(wanted)[0]
    # Blanks in the tool's folder and in the target: both pass whole.
    blank_folder = os.path.join(work, "tool folder")
    os.makedirs(blank_folder)
    blank_tool = os.path.join(blank_folder, "Tamblewick")
    shutil.copy2(args.tool, blank_tool)
    blank_target = os.path.join(work, "a b", "x  y.dll ")
    os.makedirs(os.path.dirname(blank_target))
    shutil.copy(first, blank_target)
    link_folder = os.path.join(work, "link folder")
    os.makedirs(link_folder)
    link = os.path.join(link_folder, "Tamblewick")
    os.symlink(tool, link)
    cases = [
        ("D version", tool, "D", first, 0, lone[first] + "\n", ""),
        ("T version", tool, "T", os.path.abspath(args.typelib), 0, "3.12\n", ""),
        ("missing target", tool, "D", missing, 2, "", "FILENOTFOUND"),
        ("no version", tool, "D", text_file, 3, "", "NONE"),
        ("blanks in both paths", blank_tool, "D", blank_target, 0, lone[first] + "\n", ""),
        ("tool through a symlink", link, "D", first, 0, lone[first] + "\n", ""),
        ("tool on PATH", "Tamblewick", "D", first, 0, lone[first] + "\n", ""),
        ("no tool", os.path.join(work, "nowhere", "Tamblewick"), "D", first, 1, "", "not found"),
    ]
    os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
    for name, caller_tool, mode, path, status, out, err in cases:
        got = Call(function_file, caller_tool, mode, path)
        if got[0] != status or got[1] != out or err not in got[2]:
            failures.append("%s: got %r, want (%d, %r, ...%s...)" % (name, got, status, out, err))
    if os.path.exists(os.path.join(link_folder, "Tamblewick.kdh.lock")):
        failures.append("the symlinked tool's lock is beside the link, not beside the tool")
    # A missing tool makes no lock file, in its folder or the current one.
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    got = Call(function_file, "./Tamblewick", "D", first, cwd=empty)
    if got[0] != 1 or os.listdir(empty):
        failures.append("a missing tool: got %r, left %s" % (got, os.listdir(empty)))

    # A lock that cannot be opened (a directory in its place, which stops
    # root too): status 1 and a message of the function's own, under dash
    # too, whose plain exec would end the subshell with 2.
    locked = os.path.join(work, "unlockable")
    os.makedirs(os.path.join(locked, "Tamblewick.kdh.lock"))
    shutil.copy2(args.tool, locked)
    for shell in ("dash", "bash"):
        got = Call(function_file, os.path.join(locked, "Tamblewick"), "D", first, shell=shell)
        if got[0] != 1 or got[1] != "" or "cannot open the lock" not in got[2]:
            failures.append("%s, lock not opened: got %r, want status 1 and a message" % (shell, got))

    # A directory in the result file's place: the run writes nothing, so the
    # file still there is no answer of this run (root can write anywhere, so
    # this is the case of "could not write" that holds for every user).
    blocked = os.path.join(work, "blocked")
    os.makedirs(os.path.join(blocked, "Tamblewick.kdh"))
    shutil.copy2(args.tool, blocked)
    got = Call(function_file, os.path.join(blocked, "Tamblewick"), "D", first)
    if got[0] != 1 or got[1] != "":
        failures.append("result file not writable: got %r, want status 1 and no output" % (got,))

    # The Makefile under make -j: every stamp is its DLL's lone answer.
    makefile = os.path.join(os.path.abspath(args.examples), "Makefile")
    stamps = [dll + ".version" for dll in wanted]
    wrong = 0
    for _ in range(args.rounds):
        for stamp in stamps:
            if os.path.exists(stamp):
                os.remove(stamp)
        done = subprocess.run(["make", "-s", "-j%d" % args.jobs, "-f", makefile,
                               "TAMBLEWICK_VERSION=" + command, "DLLS=" + " ".join(wanted)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            failures.append("make failed: " + done.stderr[-2000:])
            break
        for dll in wanted:
            with open(dll + ".version") as f:
                if f.read() != lone[dll] + "\n":
                    wrong += 1
    print("%d DLLs, %d rounds of make -j%d: %d wrong stamps" % (len(wanted), args.rounds,
                                                                args.jobs, wrong))
    if wrong:
        failures.append("%d stamps differ from the tool's lone answer" % wrong)

    # A DLL without a version fails its recipe and leaves no stamp (a
    # missing one has no rule); the others are made.
    bad_dll = os.path.join(work, "text.dll")
    shutil.copy(text_file, bad_dll)
    os.remove(first + ".version")
    done = subprocess.run(["make", "-s", "-k", "-f", makefile, "TAMBLEWICK_VERSION=" + command,
                           "DLLS=%s %s" % (first, bad_dll)], capture_output=True, text=True)
    if done.returncode == 0 or os.path.exists(bad_dll + ".version") or \
            "text.dll: no version" not in done.stderr or not os.path.exists(first + ".version"):
        failures.append("make over a DLL without a version: status %d, %r" % (
            done.returncode, done.stderr))

    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
