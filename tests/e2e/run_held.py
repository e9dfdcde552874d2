#!/usr/bin/env python3
"""The Windows build's result file while other Windows processes hold it.

For each way of holding it (holder_win.exe: open sharing nothing, read,
read+write or read+write+delete; polling it with fopen/fread; squatting the
lock the runs take turns under, alone and beside a holder; taking turns
under it as a slow run would, holding the file through each) the tool runs
several times in a row, each run with an answer unlike the one before, and
the result file is read after each run. A run whose answer is not in the file
is lost to its caller, and must say so by exit status 1. The file is only
ever replaced by a rename, which under Wine fails while another process
holds it open, whatever its share mode (measured): every run under a holder
must leave the file exactly as it was, and a polling reader, which holds it
only briefly, a squatter of the lock and a slow run ahead in the queue must
lose no answer. A run gives
up only once the file has been held throughout the holding time: every lost
run must have lasted at least that long. A squatter of the lock costs a run
no more than the holding time in waits for a turn: the run, traced by Wine's
relay channel, waits for the lock with the turn's timeout at most as many
times as fit in the holding time, and once more (a build that waited at
every attempt made a held run ten times longer). No temporary file may be
left either way.
Prints the figures; exits 1 on any difference.

  run_held.py --tool <Tamblewick.exe> --launcher <launcher_win.exe>
              --holder <holder_win.exe> --wine-run <wine-run.sh>
              --samples <dir> --work <dir> [--runs N] [--poll-runs N]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_case import FILE_NOT_FOUND, NO_VERSION, FileVersion  # noqa: E402
from run_e2e import (RESULT_NAME, AbsolutePaths, StopHelpers, WaitForText,  # noqa: E402
                     WindowsPath)

# (row, holder modes, whether every answer must reach the file, runs option)
ROWS = (("none", ("none",), False, "runs"), ("r", ("r",), False, "runs"),
        ("rw", ("rw",), False, "runs"), ("rwd", ("rwd",), False, "runs"),
        ("poll", ("poll",), True, "poll_runs"), ("lock", ("lock",), True, "runs"),
        ("queue", ("queue",), True, "runs"),
        ("lock+none", ("lock", "none"), False, "runs"))
EARLIER = b"!define LIBRARY_VERSION_HIGH 7\r\n!define LIBRARY_VERSION_LOW 7\r\n"
# How long a run goes on while the file is held throughout before it gives
# up (docs/behaviour.md).
HOLDING_SECONDS = 1.0


# A wait for the lock with the turn's timeout (platform/platform_win.cpp,
# kReplaceTurnWaitMs = 200 ms), as Wine's relay channel prints it; a run
# waits so only while runs were seen taking turns within the holding time.
TURN_WAIT = re.compile(rb"Call KERNEL32\.WaitForSingleObject\([0-9a-f]{8},000000c8\)")
TURN_WAIT_SECONDS = 0.2
SQUATTED_TURN_WAITS = int(HOLDING_SECONDS / TURN_WAIT_SECONDS) + 1


def RunTool(options, tool, text, folder, traced=False):
    """Runs the tool with `text` through the launcher; its exit status, the
    seconds the launcher took and, `traced`, how many times it waited for the
    lock with the turn's timeout."""
    exe = WindowsPath(tool, None)
    line = ('"%s" %s' % (exe, text)).encode("latin-1")
    out_path = os.path.join(folder, "..", os.path.basename(folder) + ".out")
    env = dict(os.environ, TAMBLEWICK_WINEDEBUG="+relay") if traced else None
    began = time.monotonic()
    with open(out_path, "wb") as out:
        subprocess.run([options.wine_run, options.launcher, exe.encode("latin-1").hex(),
                        WindowsPath(folder, None).encode("latin-1").hex(), line.hex()],
                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                       timeout=120, env=env)
    took = time.monotonic() - began
    with open(out_path, "rb") as f:
        lines = f.read().replace(b"\r", b"").split(b"\n")
    said = [line for line in lines if line.startswith(b"exit ")]
    status = int(said[-1][5:]) if said else None
    return status, took, sum(1 for line in lines if TURN_WAIT.search(line))


def Held(options, label, modes, runs):
    """(answers lost, seconds of each run, problems, what the holders said)
    for one way of holding the file."""
    folder = tempfile.mkdtemp(prefix="held-%s-" % label, dir=options.work)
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
    problems = []
    lost = 0
    times = []
    holders = []
    said = []
    try:
        for mode in modes:
            holder_out = os.path.join(options.work, "holder-%s-%s.out" % (label, mode))
            with open(holder_out, "wb") as out:
                holders.append((subprocess.Popen(
                    [options.wine_run, options.holder, WindowsPath(result, None), mode,
                     WindowsPath(stop, None)],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT), holder_out))
            if not WaitForText(holder_out, b"held", 60):
                return 0, [], ["holder %s did not start" % mode], said
        before = set(os.listdir(folder))
        previous = EARLIER
        for run in range(runs):
            text, answer = targets[run % len(targets)]
            status, took, turn_waits = RunTool(options, tool, text, folder, "lock" in modes)
            times.append(took)
            if turn_waits > SQUATTED_TURN_WAITS:
                problems.append("run %d waited for the lock %d times" % (run, turn_waits))
            with open(result, "rb") as f:
                content = f.read()
            if status != (0 if content == answer else 1):
                problems.append("run %d: exit status %r" % (run, status))
            if content != answer:
                lost += 1
                # Lost, the file must still be exactly what it was, and only
                # after the file was held throughout the holding time.
                if content != previous:
                    problems.append("run %d: the file holds %r" % (run, content))
                if took < HOLDING_SECONDS:
                    problems.append("run %d gave up after %.2f s" % (run, took))
            previous = content
        left = set(os.listdir(folder)) - before
        if left:
            problems.append("left behind: %s" % sorted(left))
    finally:
        if not StopHelpers(stop, [process for process, _ in holders]):
            problems.append("holder did not stop")
        for _, out in holders:
            with open(out, "rb") as f:
                said += [line for line in f.read().decode("latin-1").splitlines()
                         if line.startswith("stopped:")]
    shutil.rmtree(folder, ignore_errors=True)
    return lost, times, problems, said


def main():
    parser = argparse.ArgumentParser()
    for name in ("tool", "launcher", "holder", "wine-run", "samples", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--poll-runs", type=int, default=60)
    parser.add_argument("--rows", nargs="+", help="only these rows")
    parser.add_argument("--no-expect", action="store_true",
                        help="only print the figures (for a measurement)")
    options = parser.parse_args()
    AbsolutePaths(options, ("tool", "launcher", "holder", "wine_run", "samples", "work"))
    os.makedirs(options.work, exist_ok=True)
    failed = False
    for label, modes, every_answer, runs_option in ROWS:
        if options.rows and label not in options.rows:
            continue
        runs = getattr(options, runs_option)
        lost, times, problems, said = Held(options, label, modes, runs)
        want = 0 if every_answer else runs
        if lost != want:
            problems.append("want %d lost" % want)
        if options.no_expect:
            problems = []
        print("%s holder %s: %d runs, %d answers lost, %.2f to %.2f s a run%s%s"
              % ("FAIL" if problems else "ok  ", label, runs, lost, min(times, default=0),
                 max(times, default=0), "".join("; " + line for line in said),
                 ": " + "; ".join(problems) if problems else ""), flush=True)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
