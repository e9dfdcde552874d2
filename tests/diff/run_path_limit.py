#!/usr/bin/env python3
"""The full path's length limit of type libraries in NE modules, against
the platform.

The platform opens an NE module (packed or not) for its type library through
a 16-bit era open whose buffer holds 127 bytes of the file's final path in
its "\\\\?\\" form: a full path of up to 123 bytes gives the version, from
124 on the loader finds no library (docs/behaviour.md). The POSIX build
reads the version whatever the length.

Each given fixture is copied into a fresh folder under the temporary folder
and into folders whose lengths make its full Windows path (Z: and the Unix
path, as Wine names it) 123 and 124 bytes; the 124-byte one is also given
relative to its own folder as the current directory. Both probe_list builds
run mode T over every copy: the Windows one must give the short copy's
version at 123 bytes and NONE at 124, relative or not; the native one the
short copy's version everywhere.

Exits 0 when every answer is as expected, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

LIMIT = 123  # the longest full path, in bytes, whose library the platform reads


def WindowsPath(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def Answers(command, paths, work, tag, cwd):
    """probe_list's answer for each path, in order (None where it gave none)."""
    list_path = os.path.join(work, tag + ".txt")
    with open(list_path, "w", newline="") as out:
        out.write("".join(p + "\r\n" for p in paths))
    list_arg = WindowsPath(list_path) if command[0].endswith(".sh") else list_path
    log_path = os.path.join(work, tag + ".log")
    with open(log_path, "w") as log:
        run = subprocess.run(command + ["T", list_arg], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=log, cwd=cwd, timeout=600)
    answers = {}
    for line in run.stdout.decode("utf-8", "replace").splitlines():
        fields = line.strip().split("\t")
        if len(fields) == 2 and fields[0].isdigit():
            answers[int(fields[0])] = fields[1]
    return [answers.get(i) for i in range(len(paths))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native-runner", required=True)
    parser.add_argument("--win32-runner", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("fixtures", nargs="+")
    options = parser.parse_args()
    for name in ("native_runner", "win32_runner", "wine_run", "work"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    os.makedirs(options.work, exist_ok=True)
    base = tempfile.mkdtemp(prefix="tamblewick-path-limit.")
    failures = []
    try:
        win_base = WindowsPath(base)
        # (fixture, length or None for the short copy, relative?) per row,
        # with the Unix path and the path as each build is given it.
        rows = []
        for index, fixture in enumerate(options.fixtures):
            name = "%d_%s" % (index, os.path.basename(fixture))
            short = os.path.join(base, name)
            shutil.copyfile(fixture, short)
            rows.append((fixture, None, False, short, short, WindowsPath(short)))
            for length in (LIMIT, LIMIT + 1):
                pad = length - len(win_base) - 2 - len(name)
                if pad < 1:
                    print("the temporary folder %s is too long for a %d-byte path" % (base, length))
                    return 1
                folder = os.path.join(base, "%s_%d" % ("p" * (pad - 1 - len(str(length))), length))
                os.makedirs(folder, exist_ok=True)
                copy = os.path.join(folder, name)
                shutil.copyfile(fixture, copy)
                assert len(WindowsPath(copy).encode()) == length, WindowsPath(copy)
                rows.append((fixture, length, False, copy, copy, WindowsPath(copy)))
                if length > LIMIT:
                    rows.append((fixture, length, True, copy, name, name))
        # Absolute paths in one run each, the relative ones from their folders.
        native = [None] * len(rows)
        win32 = [None] * len(rows)
        absolute = [i for i, row in enumerate(rows) if not row[2]]
        for build, command, column, answers in (
                ("native", [options.native_runner], 4, native),
                ("win32", [options.wine_run, options.win32_runner], 5, win32)):
            got = Answers(command, [rows[i][column] for i in absolute], options.work,
                          build + "_absolute", base)
            for i, answer in zip(absolute, got):
                answers[i] = answer
            for i, row in enumerate(rows):
                if row[2]:
                    answers[i] = Answers(command, [row[column]], options.work,
                                         "%s_relative_%d" % (build, i),
                                         os.path.dirname(row[3]))[0]
        short_answer = {}
        for i, row in enumerate(rows):
            fixture, length, relative = row[0], row[1], row[2]
            if length is None:
                short_answer[fixture] = win32[i]
                if win32[i] in (None, "NONE"):
                    failures.append("%s: the platform gives %s at a short path" % (fixture, win32[i]))
            version = short_answer[fixture]
            expect_win32 = version if length is None or length <= LIMIT else "NONE"
            label = "%s at %s bytes%s" % (os.path.basename(fixture),
                                          "short" if length is None else length,
                                          ", relative" if relative else "")
            print("%-60s native %-8s win32 %s" % (label, native[i], win32[i]))
            if win32[i] != expect_win32:
                failures.append("%s: win32 %s, expected %s" % (label, win32[i], expect_win32))
            if native[i] != version:
                failures.append("%s: native %s, expected %s" % (label, native[i], version))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
