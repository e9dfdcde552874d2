#!/usr/bin/env python3
"""The Windows build's result file while another Windows process holds it.

For each way of holding it (holder_win.exe: open sharing nothing, read,
read+write or read+write+delete, or polling it with fopen/fread) the tool
runs a few times in a row, each run with an answer unlike the one before, and
the result file is read after each run. A run whose answer is not in the file
is lost to its caller, and must say so by exit status 1. The file is only
ever replaced by a rename, which under Wine fails while another process
holds it open, whatever its share mode (measured): every run under a holder
must leave the file exactly as it was, and a polling reader, which holds it
only briefly, must lose no answer. No temporary file may be left either way.
Prints the figures; exits 1 on any difference.

  run_held.py --tool <Tamblewick.exe> --launcher <launcher_win.exe>
              --holder <holder_win.exe> --wine-run <wine-run.sh>
              --samples <dir> --work <dir> [--runs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_case import FILE_NOT_FOUND, NO_VERSION, FileVersion  # noqa: E402
from run_e2e import (RESULT_NAME, AbsolutePaths, StopHelpers, WaitForText,  # noqa: E402
                     WindowsPath)

# (holder mode, whether every answer must reach the file)
MODES = (("none", False), ("r", False), ("rw", False), ("rwd", False), ("poll", True))
EARLIER = b"!define LIBRARY_VERSION_HIGH 7\r\n!define LIBRARY_VERSION_LOW 7\r\n"


def RunTool(options, tool, text, folder):
    """Runs the tool with `text` through the launcher; its exit status."""
    exe = WindowsPath(tool, None)
    line = ('"%s" %s' % (exe, text)).encode("latin-1")
    out_path = os.path.join(folder, "..", os.path.basename(folder) + ".out")
    with open(out_path, "wb") as out:
        subprocess.run([options.wine_run, options.launcher, exe.encode("latin-1").hex(),
                        WindowsPath(folder, None).encode("latin-1").hex(), line.hex()],
                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                       timeout=120)
    with open(out_path, "rb") as f:
        last = f.read().replace(b"\r", b"").strip().split(b"\n")[-1]
    return int(last[5:]) if last.startswith(b"exit ") else None


def Held(options, mode):
    """(runs, answers lost, problems) for one way of holding the file."""
    folder = tempfile.mkdtemp(prefix="held-%s-" % mode, dir=options.work)
    tool = os.path.join(folder, os.path.basename(options.tool))
    shutil.copy2(options.tool, tool)
    result = os.path.join(folder, RESULT_NAME)
    with open(result, "wb") as f:
        f.write(EARLIER)
    plain = os.path.join(folder, "x.txt")
    with open(plain, "wb") as f:
        f.write(b"no version here\r\n")
    sample = os.path.join(options.samples, "demo_version.dll")
    # Each answer unlike the one before it, and unlike the earlier file.
    targets = [("D " + WindowsPath(sample, None), FileVersion(1, 2, 3, 4)),
               ("D " + WindowsPath(plain, None), NO_VERSION),
               ("D " + WindowsPath(os.path.join(folder, "missing"), None), FILE_NOT_FOUND)]
    stop = os.path.join(folder, "stop")
    holder_out = os.path.join(options.work, "holder-%s.out" % mode)
    problems = []
    lost = 0
    with open(holder_out, "wb") as out:
        holder = subprocess.Popen([options.wine_run, options.holder, WindowsPath(result, None),
                                   mode, WindowsPath(stop, None)],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        if not WaitForText(holder_out, b"held", 60):
            return 0, 0, ["holder did not start"]
        before = set(os.listdir(folder))
        previous = EARLIER
        for run in range(options.runs):
            text, answer = targets[run % len(targets)]
            status = RunTool(options, tool, text, folder)
            with open(result, "rb") as f:
                content = f.read()
            if status != (0 if content == answer else 1):
                problems.append("run %d: exit status %r" % (run, status))
            if content != answer:
                lost += 1
                # Lost, the file must still be exactly what it was.
                if content != previous:
                    problems.append("run %d: the file holds %r" % (run, content))
            previous = content
        left = set(os.listdir(folder)) - before
        if left:
            problems.append("left behind: %s" % sorted(left))
    finally:
        if not StopHelpers(stop, [holder]):
            problems.append("holder did not stop")
    shutil.rmtree(folder, ignore_errors=True)
    return options.runs, lost, problems


def main():
    parser = argparse.ArgumentParser()
    for name in ("tool", "launcher", "holder", "wine-run", "samples", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--modes", nargs="+", help="only these holder modes")
    parser.add_argument("--no-expect", action="store_true",
                        help="only print the figures (for a measurement)")
    options = parser.parse_args()
    AbsolutePaths(options, ("tool", "launcher", "holder", "wine_run", "samples", "work"))
    os.makedirs(options.work, exist_ok=True)
    failed = False
    for mode, every_answer in MODES:
        if options.modes and mode not in options.modes:
            continue
        runs, lost, problems = Held(options, mode)
        want = 0 if every_answer else runs
        if lost != want and not options.no_expect:
            problems.append("want %d lost" % want)
        print("%s holder %s: %d runs, %d answers lost%s"
              % ("FAIL" if problems else "ok  ", mode, runs, lost,
                 ": " + "; ".join(problems) if problems else ""), flush=True)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
