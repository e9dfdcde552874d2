#!/usr/bin/env python3
"""The target while someone else has it: a FIFO that never gives a byte, and
(Windows build) a target another Windows program keeps replacing.

FIFO: for D and T, a FIFO with no writer and one whose writer holds it open
and stays silent; the run must write "no version" and never wait for the
writer (a run still going after the hang bound fails; the times are shown).

Blink (native only): the target appears and vanishes every ~0.1 ms during
400 runs; each gives the module's answer or "not found", never "no version",
since the file the existence check found is the file the probe reads.

Swap (win32 only): swapper_win.exe renames a good file and a bad one over
the target in turn every ~2 ms while the tool runs on it again and again;
the bad one makes the platform hang or die (a looped SLTG or MSFT library)
or corrupt its heap (D). Every run must end in about the usual time with
"no version" or the good file's answer, never an earlier one. Wine enforces
share modes between Windows processes only, so a Unix-side swapper would
not be stopped by the tool's hold; Windows stops every program.

  run_target.py --build native --tool <Tamblewick> --fixtures <dir>
                --samples <dir> --work <dir>
  run_target.py --build win32 --tool <Tamblewick.exe> --launcher <exe>
                --swapper <swapper_win.exe> --wine-run <wine-run.sh>
                --fixtures <dir> --samples <dir> --work <dir> [--runs N]

Prints one line per scenario with its figures; exits 1 on any failure.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_case import FILE_NOT_FOUND, NO_VERSION, FileVersion, Version  # noqa: E402
from run_e2e import (RESULT_NAME, AbsolutePaths, StopHelpers, WaitForText,  # noqa: E402
                     WindowsPath)

EARLIER = Version(9, 9)
# A hung run is one still going after this; the usual run takes well under
# a second, so a run slower than the plain one by SLACK is a failure too.
HANG_TIMEOUT = 30
SLACK = 5.0


class Tool:
    def __init__(self, options, folder):
        self.options = options
        self.windows = options.build == "win32"
        self.copy = os.path.join(folder, os.path.basename(options.tool))
        shutil.copy2(options.tool, self.copy)
        self.result = os.path.join(folder, RESULT_NAME)
        self.folder = folder

    def Path(self, unix_path):
        return WindowsPath(unix_path, None) if self.windows else unix_path

    def Run(self, mode, target):
        """(result file bytes or None, seconds, whether it hung)."""
        with open(self.result, "wb") as f:
            f.write(EARLIER)
        if self.windows:
            exe = self.Path(self.copy)
            line = ('"%s" %s %s' % (exe, mode, self.Path(target))).encode("latin-1")
            argv = [self.options.wine_run, self.options.launcher, exe.encode("latin-1").hex(),
                    self.Path(self.folder).encode("latin-1").hex(), line.hex()]
        else:
            argv = [self.copy, mode, target]
        out_path = os.path.join(self.folder, "..", os.path.basename(self.folder) + ".out")
        started = time.monotonic()
        hung = False
        with open(out_path, "wb") as out:
            # A session of its own, so a hung run's Windows processes go too.
            child = subprocess.Popen(argv, cwd=self.folder, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
            try:
                child.wait(timeout=self.options.hang_timeout)
            except subprocess.TimeoutExpired:
                hung = True
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        seconds = time.monotonic() - started
        with open(self.result, "rb") as f:
            return f.read(), seconds, hung


def Fifos(options):
    """Failures of the FIFO runs, after printing their figures."""
    folder = tempfile.mkdtemp(prefix="fifo-", dir=options.work)
    tool = Tool(options, folder)
    plain = os.path.join(folder, "plain.txt")
    with open(plain, "wb") as f:
        f.write(b"no version here\r\n")
    failures = []
    for mode in ("D", "T"):
        _, usual, _ = tool.Run(mode, plain)
        for writer in ("no writer", "silent writer"):
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            # O_RDWR opens at once and holds the write end, so a read of the
            # FIFO would wait for bytes that never come.
            held = os.open(fifo, os.O_RDWR) if writer == "silent writer" else None
            try:
                content, seconds, hung = tool.Run(mode, fifo)
            finally:
                if held is not None:
                    os.close(held)
                os.remove(fifo)
            problems = []
            # The run never waits on the FIFO, so one that waits waits for
            # good: only a run still going at the hang bound fails, whatever
            # the machine's load.
            if hung:
                problems.append("hung")
            if content != NO_VERSION:
                problems.append("result %r" % content)
            print("%s %s %s FIFO, %s: %.2f s (plain run %.2f s)%s"
                  % ("FAIL" if problems else "ok  ", options.build, mode, writer, seconds, usual,
                     ": " + "; ".join(problems) if problems else ""), flush=True)
            if problems:
                failures.append("%s %s" % (mode, writer))
    shutil.rmtree(folder, ignore_errors=True)
    return failures


def Swap(options, label, mode, good, bad, answer):
    """Runs the tool on a target swapped between `good` and `bad`; True if all
    runs gave `answer` or none in about the usual time."""
    folder = tempfile.mkdtemp(prefix="swap-", dir=options.work)
    tool = Tool(options, folder)
    target = os.path.join(folder, "target" + os.path.splitext(good)[1])
    shutil.copy2(good, target)
    _, usual, _ = tool.Run(mode, target)
    stop = os.path.join(folder, "stop")
    swapper_out = os.path.join(options.work, "swapper-%s.out" % os.path.basename(folder))
    with open(swapper_out, "wb") as out:
        swapper = subprocess.Popen(
            [options.wine_run, options.swapper, tool.Path(target), tool.Path(good),
             tool.Path(bad), tool.Path(stop)],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    answers = {NO_VERSION: 0, answer: 0}
    hung = slow = 0
    others = {}
    slowest = 0.0
    try:
        if not WaitForText(swapper_out, b"swapping", 60):
            print("FAIL %s: the swapper did not start" % label, flush=True)
            return False
        for _ in range(options.runs):
            content, seconds, run_hung = tool.Run(mode, target)
            slowest = max(slowest, seconds)
            if run_hung:
                hung += 1
            elif seconds > usual + SLACK:
                slow += 1
            if content in answers:
                answers[content] += 1
            elif not run_hung:
                others[content] = others.get(content, 0) + 1
    finally:
        StopHelpers(stop, [swapper])
    with open(swapper_out, "rb") as f:
        swaps = f.read().decode("latin-1").split("swapping")[-1].strip()
    shutil.rmtree(folder, ignore_errors=True)
    ok = hung == 0 and slow == 0 and not others
    print("%s %s: %d runs, %d answered, %d none, %d hung, %d slow, slowest %.2f s "
          "(plain run %.2f s); %s%s"
          % ("ok  " if ok else "FAIL", label, options.runs, answers[answer], answers[NO_VERSION],
             hung, slow, slowest, usual, swaps,
             "".join("; %d gave %r" % (n, c) for c, n in others.items())), flush=True)
    return ok


def Blink(target, source, stop, report):
    """Gives `target` the file `source` and takes it away again every ~0.1 ms
    until `stop` exists; writes the number of times to `report`."""
    with open(report + ".ready", "w") as f:
        f.write("ready")
    count = 0
    while not os.path.exists(stop):
        os.link(source, target)
        time.sleep(0.0001)
        os.unlink(target)
        time.sleep(0.0001)
        count += 1
    with open(report, "w") as f:
        f.write("%d\n" % count)


def Blinking(options):
    """Native: the target appears and vanishes all along. The file found is
    the file read, so each run gives the module's answer or "not found",
    never "no version" (found, then gone before it was read)."""
    folder = tempfile.mkdtemp(prefix="blink-", dir=options.work)
    tool = Tool(options, folder)
    source = os.path.join(folder, "source.dll")
    shutil.copy2(os.path.join(options.samples, "demo_version.dll"), source)
    target = os.path.join(folder, "target.dll")
    stop = os.path.join(folder, "stop")
    report = os.path.join(folder, "blinks")
    blinker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--blink", target,
                                source, stop, report], stdin=subprocess.DEVNULL)
    answers = {FileVersion(1, 2, 3, 4): 0, FILE_NOT_FOUND: 0}
    others = {}
    hung = 0
    try:
        if not WaitForText(report + ".ready", b"ready", 60):
            print("FAIL native target blinking: the helper did not start", flush=True)
            return False
        for _ in range(options.blink_runs):
            content, _, run_hung = tool.Run("D", target)
            hung += run_hung
            if content in answers:
                answers[content] += 1
            elif not run_hung:
                others[content] = others.get(content, 0) + 1
    finally:
        StopHelpers(stop, [blinker])
    with open(report) as f:
        blinks = int(f.read())
    shutil.rmtree(folder, ignore_errors=True)
    ok = hung == 0 and not others
    print("%s native target appearing and vanishing: %d runs, %d answered, %d not found, "
          "%d hung over %d blinks%s"
          % ("ok  " if ok else "FAIL", options.blink_runs, answers[FileVersion(1, 2, 3, 4)],
             answers[FILE_NOT_FOUND], hung, blinks,
             "".join("; %d gave %r" % (n, c) for c, n in others.items())), flush=True)
    return ok


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--blink":
        Blink(*sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", choices=["native", "win32"], required=True)
    for name in ("tool", "fixtures", "samples", "work"):
        parser.add_argument("--" + name, required=True)
    for name in ("launcher", "swapper", "wine-run"):
        parser.add_argument("--" + name)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--blink-runs", type=int, default=400)
    parser.add_argument("--only", choices=["fifo", "swap"])
    parser.add_argument("--hang-timeout", type=float, default=HANG_TIMEOUT,
                        help="seconds after which a run counts as hung")
    options = parser.parse_args()
    AbsolutePaths(options, ("tool", "fixtures", "samples", "work", "launcher", "swapper",
                            "wine_run"))
    if options.build == "win32" and not (options.launcher and options.swapper
                                         and options.wine_run):
        parser.error("win32 needs --launcher, --swapper and --wine-run")
    os.makedirs(options.work, exist_ok=True)
    failed = False
    if options.only != "swap":
        failed = bool(Fifos(options))
    if options.build == "native" and options.only != "fifo":
        failed = not Blinking(options) or failed
    if options.build == "win32" and options.only != "fifo":
        libraries = os.path.join(options.fixtures, "type_library")
        versions = os.path.join(options.fixtures, "file_version", "crafted")
        swaps = [
            # The loader never returns on the looped block chain.
            ("T SLTG swapped with a looped copy", "T", "sltg_2_5.tlb", "sltg_loop.tlb",
             libraries, Version(2, 5)),
            # The loader takes memory until the process dies on the looped
            # custom data chain: no result would be written at all.
            ("T MSFT swapped with a looped copy", "T", "v3_12.tlb",
             "msft_custom_data_loop.tlb", libraries, Version(3, 12)),
            # The version functions would convert a text value past the end
            # of their buffer: the bad file's size, the good file's bytes or
            # the other way round.
            ("D swapped with a text value past the buffer", "D", "demo_version.dll",
             "wtype_1_wlength_100.dll", None, FileVersion(1, 2, 3, 4)),
        ]
        for label, mode, good, bad, folder, answer in swaps:
            good_path = os.path.join(folder or options.samples, good)
            bad_path = os.path.join(folder or versions, bad)
            if not Swap(options, "win32 " + label, mode, good_path, bad_path, answer):
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
