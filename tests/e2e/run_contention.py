#!/usr/bin/env python3
"""The result file under contention: many runs at once, holders, kills, a
full disk, and a folder crowded with names like the tool's temporaries.

While the runs go, readers poll the result file the whole time: a POSIX one
(this script with --read) and, for the Windows build, a Windows one
(holder_win.exe poll, fopen/fread). Every read must find one whole answer:
never a missing, empty, partial or mixed file. The tests:

  concurrent  runs at once, answers alternating; for the Windows build also
              under a holder of each share mode, which under Wine makes
              every rename fail (measured), so every run must exit 1 and
              leave the earlier file; without one every run must exit 0.
  kills       runs killed at random instants (Windows: also under a holder,
              so most kills land while the rename is retried); no temporary
              may be left.
  full        the tool's folder on a small file system with no byte left:
              every run exits 1 and the earlier file stays; then with room
              for one temporary: runs race for it, each exits 0 or 1, and
              the file is always whole.
  crowded     a folder with many stale names of the temporaries' form: a
              run costs at most about twice what it costs beside as many
              names of another form (under Wine the folder's size alone
              costs that much at every start) or, natively, in an empty
              folder.
  junk        40 stale leftovers of killed runs behind 5,000 names the sweep
              cannot use (fresh, read-only, held open, foreign, misshapen,
              other bytes) that sort before them: each run opens at most
              kSweepOpensPerRun names of the form (counted from Wine's file
              trace), and the leftovers are gone within the runs that
              bound implies; every other name stays as it was.
  flip        the tool's folder swapped with a symbolic link to another
              folder (holding its own answer, no tool) every ~0.5 ms while
              the runs go, one at a time: a run that exits 0 has its answer
              in the tool's folder, the other folder's answer changes only
              during a run that exits 1 (under Wine the rename itself goes
              by path, which a swap between its two lookups sends there),
              no temporary reaches it, and temporaries left in the tool's
              folder are whole answers that later runs remove.

  run_contention.py --build native --tool <Tamblewick> --samples <dir> --work <dir>
  run_contention.py --build win32 --tool <Tamblewick.exe> --launcher <launcher_win.exe>
                    --holder <holder_win.exe> --wine-run <wine-run.sh> --samples <dir>
                    --work <dir>
  [--runs N] [--kills N] [--names N] [--only concurrent kills full crowded junk flip]

Prints the figures (reads made, bad reads, temporaries left, times); exits 1
on any failure. Output of every child goes to a file, never a pipe.
"""

import argparse
import ctypes
import functools
import math
import os
import random
import re
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_case import FILE_NOT_FOUND, NO_VERSION, FileVersion  # noqa: E402
from run_e2e import (RESULT_NAME, TEMPORARY_FORM, AbsolutePaths, FillFileSystem,  # noqa: E402
                     StopHelpers, WaitForText,
                     MountSmallFileSystem, WindowsPath)

EARLIER = b"!define LIBRARY_VERSION_HIGH 7\r\n!define LIBRARY_VERSION_LOW 7\r\n"
WHOLE_ANSWER = re.compile(
    rb"\A(?:!define LIBRARY_VERSION_FILENOTFOUND\r\n|!define LIBRARY_VERSION_NONE\r\n"
    rb"|!define LIBRARY_VERSION_HIGH (?:0|[1-9][0-9]{0,9})\r\n"
    rb"!define LIBRARY_VERSION_LOW (?:0|[1-9][0-9]{0,9})\r\n)\Z")
# The bound of the sweep's opens per run, as the tool has it.
SWEEP_BOUND_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                  "platform", "temporary_name.h")


@functools.lru_cache(maxsize=None)
def SweepOpensPerRun():
    """Read from the header once: the tests' loops ask for it per run."""
    with open(SWEEP_BOUND_SOURCE) as f:
        return int(re.search(r"kSweepOpensPerRun = (\d+);", f.read()).group(1))


# Windows holders whose open makes every rename over the file fail (Wine).
BLOCKING_HOLDERS = ("none", "r", "rw", "rwd")
# The age after which any temporary goes (platform/temporary_name.h).
STALE_SECONDS = 5 * 60
RENAME_EXCHANGE = 2  # renameat2: both names swapped in one step


def Swapper(folder, link, stop, report):
    """Swaps `folder` and the symbolic link `link` every ~0.5 ms until `stop`
    exists, so that the name `folder` is at every instant either the folder
    or the link; writes the number of swaps to `report`, ending with the
    folder back under its name."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd = -100
    names = [os.fsencode(folder), os.fsencode(link)]
    swaps = 0
    with open(report + ".ready", "w") as f:
        f.write("ready")
    while not os.path.exists(stop) or swaps % 2:
        if libc.renameat2(at_cwd, names[0], at_cwd, names[1], RENAME_EXCHANGE) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")
        swaps += 1
        time.sleep(0.0005)
    with open(report, "w") as f:
        f.write("%d\n" % swaps)


def PosixReader(path, stop, report, exact=None):
    """Reads `path` until `stop` exists; writes "<reads> <bad>" to `report`:
    a bad read holds no whole answer. A folder as `path` is held open and its
    result file read in it. Given `exact`, "<reads> <bad> <other>",
    other: the reads of a whole answer other than those bytes."""
    reads = bad = other = 0
    ready = False
    folder = os.open(path, os.O_RDONLY | os.O_DIRECTORY) if os.path.isdir(path) else None
    while not os.path.exists(stop):
        try:
            if folder is None:
                with open(path, "rb") as f:
                    content = f.read()
            else:
                with open(os.open(RESULT_NAME, os.O_RDONLY, dir_fd=folder), "rb") as f:
                    content = f.read()
        except OSError:
            content = b""
        reads += 1
        if not WHOLE_ANSWER.match(content):
            bad += 1
        elif exact is not None and content != exact:
            other += 1
        if not ready:
            with open(report + ".ready", "w") as f:
                f.write("ready")
            ready = True
    with open(report, "w") as f:
        f.write("%d %d\n" % (reads, bad) if exact is None
                else "%d %d %d\n" % (reads, bad, other))


class Counts(dict):
    """{reader: (reads, bad)}, and the Windows reader's refused opens."""

    def __init__(self, counts, refused):
        super().__init__(counts)
        if refused is not None:
            self.refused = refused


class Folder:
    """A folder with a copy of the tool, an earlier result and the targets."""

    def __init__(self, tester, label, mount_size=None):
        self.tester = tester
        self.path = tempfile.mkdtemp(prefix=label + "-", dir=tester.options.work)
        self.mounted = False
        if mount_size is not None:
            failure = MountSmallFileSystem(self.path, mount_size)
            if failure:
                raise RuntimeError("cannot mount a small file system (needs root): " + failure)
            self.mounted = True
        self.tool = os.path.join(self.path, os.path.basename(tester.options.tool))
        shutil.copy2(tester.options.tool, self.tool)
        self.result = os.path.join(self.path, RESULT_NAME)
        with open(self.result, "wb") as f:
            f.write(EARLIER)
        self.stop = os.path.join(self.path, "stop")
        self.entries = set(os.listdir(self.path))
        self.readers = []

    def Targets(self):
        """Argument texts with answers unlike each other and the earlier file."""
        plain = os.path.join(self.tester.options.work, "plain.txt")
        with open(plain, "wb") as f:
            f.write(b"no version here\r\n")
        sample = os.path.join(self.tester.options.samples, "demo_version.dll")
        missing = os.path.join(self.tester.options.work, "missing")
        return [("D " + self.tester.Path(sample), FileVersion(1, 2, 3, 4)),
                ("D " + self.tester.Path(plain), NO_VERSION),
                ("D " + self.tester.Path(missing), FILE_NOT_FOUND)]

    def StartHolder(self, mode, name):
        """Starts holder_win.exe in `mode` (poll: the Windows reader)."""
        out = os.path.join(self.tester.options.work, "%s-%s.out" % (os.path.basename(self.path),
                                                                     name))
        with open(out, "wb") as f:
            process = subprocess.Popen(
                [self.tester.options.wine_run, self.tester.options.holder,
                 WindowsPath(self.result, None), mode, WindowsPath(self.stop, None)],
                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        self.readers.append((name, process, out))
        if not WaitForText(out, b"held", 60):
            raise RuntimeError("holder %s did not start" % mode)

    def StartReaders(self):
        report = os.path.join(self.tester.options.work, os.path.basename(self.path) + "-posix")
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--read",
                                    self.result, self.stop, report],
                                   stdin=subprocess.DEVNULL)
        self.readers.append(("posix reader", process, report))
        if not WaitForText(report + ".ready", b"ready", 60):
            raise RuntimeError("the POSIX reader did not start")
        if self.tester.windows:
            self.StartHolder("poll", "windows reader")

    def StopReaders(self):
        """{reader: (reads, bad)} once all have stopped."""
        StopHelpers(self.stop, [process for _, process, _ in self.readers])
        counts = {}
        for name, process, out in self.readers:
            if name == "posix reader":
                with open(out) as f:
                    reads, bad = (int(x) for x in f.read().split())
                counts[name] = (reads, bad)
            elif name == "windows reader":
                with open(out, "rb") as f:
                    found = re.search(rb"stopped: (\d+) reads, (\d+) bad, (\d+) refused", f.read())
                counts[name] = (int(found.group(1)), int(found.group(2))) if found else (0, -1)
                self.refused = int(found.group(3)) if found else 0
        self.readers = []
        os.remove(self.stop)
        return Counts(counts, getattr(self, "refused", None))

    def TemporariesLeft(self):
        return sorted(name for name in os.listdir(self.path) if TEMPORARY_FORM.match(name))

    def Content(self):
        with open(self.result, "rb") as f:
            return f.read()

    def Remove(self):
        if self.mounted:
            subprocess.run(["umount", self.path], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)


class Tester:
    def __init__(self, options):
        self.options = options
        self.windows = options.build == "win32"
        self.failed = False

    def Path(self, unix_path):
        return WindowsPath(unix_path, None) if self.windows else unix_path

    def Start(self, folder, text, log, kill_after_us=None, env=None, cwd=None):
        """Starts one run of `folder`'s tool; (process, log)."""
        out = open(log, "wb")
        cwd = cwd or folder.path
        if self.windows:
            exe = WindowsPath(folder.tool, None)
            line = ('"%s" %s' % (exe, text)).encode("latin-1")
            argv = [self.options.wine_run, self.options.launcher, exe.encode("latin-1").hex(),
                    WindowsPath(cwd, None).encode("latin-1").hex(), line.hex()]
            if kill_after_us is not None:
                argv += ["kill", str(kill_after_us)]
        else:
            argv = [folder.tool] + text.split(" ")
        try:
            return subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env)
        finally:
            out.close()

    def Finish(self, process, log):
        """The exit status of a run started by Start (native: -9 when killed;
        Windows: 9 when the launcher killed it, None when unknown)."""
        process.wait(timeout=300)
        if not self.windows:
            return process.returncode
        with open(log, "rb") as f:
            lines = f.read().replace(b"\r", b"").split(b"\n")
        # The last launcher line: Wine's trace, when asked for, comes between.
        last = next((line for line in reversed(lines)
                     if line.startswith((b"exit ", b"start failed", b"timed out"))), b"")
        return int(last[5:]) if last.startswith(b"exit ") else None

    def RunMany(self, folder, count, kill_after_us=None):
        """Runs `count` runs at once; their exit statuses."""
        targets = folder.Targets()
        started = []
        for i in range(count):
            log = os.path.join(self.options.work, "%s-run%d.out" % (os.path.basename(folder.path),
                                                                     i))
            text = targets[i % len(targets)][0]
            if kill_after_us and not self.windows:
                # One at a time: each killed from here, its span after its start.
                process = self.Start(folder, text, log)
                time.sleep(kill_after_us() / 1e6)
                process.send_signal(self.kill_signal)
                started.append((self.Finish(process, log), log))
                continue
            delay = kill_after_us() if kill_after_us else None
            started.append((self.Start(folder, text, log, delay), log))
        return [self.Finish(run, log) if isinstance(run, subprocess.Popen) else run
                for run, log in started]

    def Report(self, label, problems, figures):
        self.failed = self.failed or bool(problems)
        print("%s %s %s: %s%s" % ("FAIL" if problems else "ok  ", self.options.build, label,
                                  figures, "; " + "; ".join(problems) if problems else ""),
              flush=True)

    @staticmethod
    def ReadFigures(counts, problems):
        for name, (reads, bad) in sorted(counts.items()):
            if bad != 0:
                problems.append("%s: %d bad reads" % (name, bad))
            if reads == 0 and name == "posix reader":
                problems.append("%s made no read" % name)
        return ", ".join("%s %d reads %d bad%s" % (
            name, reads, bad, " (%d opens refused)" % counts.refused
            if name == "windows reader" and hasattr(counts, "refused") else "")
            for name, (reads, bad) in sorted(counts.items()))

    def Concurrent(self):
        holders = (None,) + (BLOCKING_HOLDERS if self.windows else ())
        for holder in holders:
            folder = Folder(self, "concurrent-%s" % (holder or "free"))
            try:
                if holder:
                    folder.StartHolder(holder, "holder")
                folder.StartReaders()
                began = time.monotonic()
                statuses = self.RunMany(folder, self.options.runs)
                took = time.monotonic() - began
                counts = folder.StopReaders()
                problems = []
                want = 1 if holder else 0
                wrong = [s for s in statuses if s != want]
                if wrong:
                    problems.append("%d runs with exit status other than %d: %s"
                                    % (len(wrong), want, sorted(set(map(str, wrong)))))
                content = folder.Content()
                if holder and content != EARLIER:
                    problems.append("held, the file changed: %r" % content)
                if not WHOLE_ANSWER.match(content):
                    problems.append("the file holds %r" % content)
                left = folder.TemporariesLeft()
                if left:
                    problems.append("left behind: %s" % left)
                figures = "%d runs at once in %.1f s, %s" % (len(statuses), took,
                                                             self.ReadFigures(counts, problems))
                self.Report("concurrent, holder %s" % (holder or "-"), problems, figures)
            finally:
                folder.readers and folder.StopReaders()
                folder.Remove()

    def Kills(self):
        # (how, holder, raw leftovers allowed per 1,000 kills). Natively only
        # SIGKILL can hit the moment the temporary has a name, which the run
        # cannot shorten below a rename. Windows: the temporary is marked
        # for deletion but between its creation and the mark and for the
        # instant of a rename attempt. What those leave is counted, not
        # bounded here (too few kills for a rate); a later run must remove
        # it once its process is gone.
        if self.windows:
            ways = (("TerminateProcess", None, None), ("TerminateProcess", "r", None))
        else:
            ways = (("SIGTERM", None, 0), ("SIGKILL", None, None))
        for how, holder, allowed in ways:
            folder = Folder(self, "kills-%s" % (holder or "free"))
            try:
                # The span a run takes, measured here (held, a run lasts as
                # long as the holding time it waits out), is where kills land.
                if holder:
                    folder.StartHolder(holder, "holder")
                span_us = self.Span(folder)
                folder.StartReaders()
                self.kill_signal = signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL
                batch = 20
                killed = 0
                statuses = []
                while killed < self.options.kills:
                    count = min(batch, self.options.kills - killed)
                    statuses += self.RunMany(folder, count,
                                             lambda: random.randint(0, span_us))
                    killed += count
                problems = []
                left = folder.TemporariesLeft()
                if allowed is not None and len(left) > allowed * killed // 1000:
                    problems.append("%d temporaries left: %s" % (len(left), left[:5]))
                sizes = sorted(os.path.getsize(os.path.join(folder.path, name)) for name in left)
                # What a killed run leaves is a plain file of its own holding
                # one whole answer (natively written whole before it is named;
                # under Wine it may be empty still), so every one is the
                # sweep's to remove.
                for name in left:
                    entry = os.lstat(os.path.join(folder.path, name))
                    with open(os.path.join(folder.path, name), "rb") as f:
                        held = f.read()
                    if (not stat.S_ISREG(entry.st_mode) or entry.st_nlink != 1
                            or not (WHOLE_ANSWER.match(held) or (self.windows and not held))):
                        problems.append("%s is no whole answer of a run: %r" % (name, held))
                # Aged past the age at which any temporary is stale, each later
                # run removes as many as the sweep may open: all are gone
                # within ceil(left / bound) runs, natively exactly that many a run.
                aged = time.time() - 3600
                for name in left:
                    os.utime(os.path.join(folder.path, name), (aged, aged))
                log = os.path.join(self.options.work, "after-kills.out")
                bound = SweepOpensPerRun()
                after = left
                for run in range(max(1, -(-len(left) // bound))):
                    self.Finish(self.Start(folder, folder.Targets()[0][0], log), log)
                    after = folder.TemporariesLeft()
                    if not self.windows and len(after) != max(0, len(left) - bound * (run + 1)):
                        problems.append("run %d after the kills left %d of %d temporaries"
                                        % (run + 1, len(after), len(left)))
                if after:
                    problems.append("%d temporaries left after %d runs: %s"
                                    % (len(after), run + 1, after[:5]))
                counts = folder.StopReaders()
                content = folder.Content()
                if not WHOLE_ANSWER.match(content) or (holder and content != EARLIER):
                    problems.append("the file holds %r" % content)
                finished = sum(1 for s in statuses if s in (0, 1))
                figures = ("%d runs, %s within %d us of their start (%d ended first), "
                           "%d temporaries left (sizes %s), %d after the later runs; %s"
                           % (killed, how, span_us, finished, len(left), sizes, len(after),
                              self.ReadFigures(counts, problems)))
                self.Report("kills by %s, holder %s" % (how, holder or "-"), problems, figures)
            finally:
                folder.readers and folder.StopReaders()
                folder.Remove()

    def Span(self, folder):
        """The median time a run takes from its start, in microseconds."""
        times = []
        log = os.path.join(self.options.work, "span.out")
        for _ in range(5):
            began = time.monotonic()
            self.Finish(self.Start(folder, folder.Targets()[0][0], log), log)
            times.append(time.monotonic() - began)
        return int(statistics.median(times) * 1e6)

    def Full(self):
        size = os.path.getsize(self.options.tool) + 256 * 1024
        for room in ("no byte", "one page"):
            folder = Folder(self, "full", mount_size=size)
            try:
                filler = os.path.join(folder.path, "filler")
                FillFileSystem(filler)
                if room == "one page":
                    os.truncate(filler, os.path.getsize(filler) - 4096)
                folder.entries = set(os.listdir(folder.path))
                folder.StartReaders()
                statuses = self.RunMany(folder, self.options.runs // 3)
                counts = folder.StopReaders()
                problems = []
                content = folder.Content()
                if room == "no byte":
                    if any(s != 1 for s in statuses):
                        problems.append("exit statuses %s, want all 1" % sorted(set(statuses)))
                    if content != EARLIER:
                        problems.append("the earlier file changed: %r" % content)
                elif any(s not in (0, 1) for s in statuses) or 0 not in statuses:
                    problems.append("exit statuses %s" % sorted(set(map(str, statuses))))
                if not WHOLE_ANSWER.match(content):
                    problems.append("the file holds %r" % content)
                left = folder.TemporariesLeft()
                if left:
                    problems.append("left behind: %s" % left)
                figures = "%d runs, %d exit 1, %s" % (len(statuses), statuses.count(1),
                                                      self.ReadFigures(counts, problems))
                self.Report("full disk, %s left" % room, problems, figures)
            finally:
                folder.readers and folder.StopReaders()
                folder.Remove()

    def Crowded(self):
        """Under Wine, beside many stale names of the temporaries' form, each
        removable: a run opens at most the sweep's bound of them (counted
        from Wine's file trace) and removes exactly that many, whatever the
        folder holds; the times are figures, not verdicts."""
        names = self.options.names
        bound = SweepOpensPerRun()
        now = time.time()
        crowded = Folder(self, "crowded")
        plain = Folder(self, "plain")
        try:
            for i in range(names):
                # Stale and holding an answer: each one the sweep reaches is
                # opened, checked and removed, the most work it can be given.
                name = os.path.join(crowded.path, "%s.%d.%d.tmp" % (RESULT_NAME, 100000 + i,
                                                                    i % 16))
                with open(name, "wb") as f:
                    f.write(NO_VERSION)
                os.utime(name, (now - 3600, now - 3600))
                with open(os.path.join(plain.path, "file%d.txt" % i), "wb"):
                    pass
            problems = []
            times = {}
            opens = []
            left = names
            env = dict(os.environ, TAMBLEWICK_WINEDEBUG="+file")
            for label, folder in (("plain", plain), ("crowded", crowded)):
                log = os.path.join(self.options.work, "crowded-%s.out" % label)
                runs = []
                for _ in range(3):
                    began = time.monotonic()
                    status = self.Finish(self.Start(folder, folder.Targets()[2][0], log,
                                                    env=env if folder is crowded else None), log)
                    runs.append(time.monotonic() - began)
                    if status != 0:
                        problems.append("a run beside the %s names exited %r" % (label, status))
                    if folder is crowded:
                        opens.append(self.SweepOpens(log))
                        now_left = len(crowded.TemporariesLeft())
                        if now_left != left - bound:
                            problems.append("a run removed %d of %d stale names, not %d"
                                            % (left - now_left, left, bound))
                        left = now_left
                times[label] = statistics.median(runs)
            if any(n > bound for n in opens):
                problems.append("runs opened %s names of the form, past the bound of %d"
                                % (opens, bound))
            figures = ("%d stale names of the temporaries' form: %d removed and %s opened by "
                       "three runs, %.3f s a run traced; beside as many other names %.3f s"
                       % (names, names - left, opens, times["crowded"], times["plain"]))
            self.Report("crowded folder", problems, figures)
        finally:
            for folder in (crowded, plain):
                folder.Remove()

    def Junk(self):
        """Stale leftovers behind names the sweep cannot use."""
        now = time.time()
        folder = Folder(self, "junk")
        holders = []
        try:
            old = now - 3600
            answers = (NO_VERSION, FILE_NOT_FOUND, FileVersion(1, 2, 3, 4), b"")
            # (name, bytes, time, read-only). Wine lists a folder sorted by
            # name, so every junk name sorts before the leftovers' (pids from
            # 9000000); natively the listing's order is the file system's.
            junk = []
            for i in range(1000):
                # Fresh: written later than now for the whole test, so that
                # no length of the test makes them old.
                junk.append(("%s.%d.%d.tmp" % (RESULT_NAME, 1000000 + i, i % 16), NO_VERSION,
                             now + 3600, False))
                junk.append(("%s.%d.%d.tmp" % (RESULT_NAME, 2000000 + i, i % 16), NO_VERSION, old,
                             True))
                # Misshapen names the listing's pattern still matches.
                junk.append(("%s.%d.x%d.tmp" % (RESULT_NAME, 3000000 + i, i), NO_VERSION, old,
                             False))
                # Of the form, but a size no run writes.
                junk.append(("%s.%d.%d.tmp" % (RESULT_NAME, 4000000 + i, i % 16),
                             b"p" * (1 + i % 29 if i % 2 else 82 + i % 100), old, False))
                junk.append(("file%d.txt" % i, NO_VERSION, old, False))
            # Names the listing cannot rule out, which cost an open each run:
            # other bytes of an answer's size, and files held open sharing
            # nothing by another Windows process.
            costly = ["%s.%d.0.tmp" % (RESULT_NAME, 5000000 + i) for i in range(16)]
            for i, name in enumerate(costly):
                junk.append((name, b"#" * (len(NO_VERSION) - 2) + b"\r\n", old, False))
            held = costly[8:] if self.windows else []
            leftovers = ["%s.%d.%d.tmp" % (RESULT_NAME, 9000000 + i, i % 16) for i in range(40)]
            for name, content, when, read_only in (
                    junk + [(name, answers[i % len(answers)], old, False)
                            for i, name in enumerate(leftovers)]):
                path = os.path.join(folder.path, name)
                with open(path, "wb") as f:
                    f.write(content)
                os.utime(path, (when, when))
                if read_only:
                    os.chmod(path, 0o444)
            for i, name in enumerate(held):
                out = os.path.join(self.options.work, "junk-holder%d.out" % i)
                with open(out, "wb") as f:
                    holders.append(subprocess.Popen(
                        [self.options.wine_run, self.options.holder,
                         WindowsPath(os.path.join(folder.path, name), None), "none",
                         WindowsPath(folder.stop, None)],
                        stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT))
                if not WaitForText(out, b"held", 60):
                    raise RuntimeError("holder of %s did not start" % name)
            problems = []
            # Each run opens at most the bound; the costly names take their
            # share of it before the leftovers, so each run removes at least
            # the rest and at most the bound.
            per_run = SweepOpensPerRun() - len(costly)
            runs_needed = math.ceil(len(leftovers) / per_run)
            left = list(leftovers)
            opens_per_run = []
            removed_per_run = []
            env = dict(os.environ, TAMBLEWICK_WINEDEBUG="+file") if self.windows else None
            for run in range(runs_needed):
                log = os.path.join(self.options.work, "junk-run%d.out" % run)
                status = self.Finish(self.Start(folder, folder.Targets()[2][0], log, env=env),
                                     log)
                if status != 0:
                    problems.append("run %d exited %r" % (run + 1, status))
                still = [name for name in left if os.path.exists(os.path.join(folder.path,
                                                                              name))]
                removed_per_run.append(len(left) - len(still))
                left = still
                if self.windows:
                    opens_per_run.append(self.SweepOpens(log))
            if left:
                problems.append("%d of %d leftovers still there after %d runs"
                                % (len(left), len(leftovers), runs_needed))
            if any(n > SweepOpensPerRun() for n in removed_per_run + opens_per_run):
                problems.append("a run went past the bound of %d opens" % SweepOpensPerRun())
            changed = []
            for name, content, _, _ in junk:
                path = os.path.join(folder.path, name)
                if not os.path.exists(path) or open(path, "rb").read() != content:
                    changed.append(name)
            if changed:
                problems.append("%d names not ours were changed: %s" % (len(changed),
                                                                        changed[:5]))
            figures = ("%d leftovers behind %d other names (%d that cost an open): removed %s "
                       "in %d runs%s" % (len(leftovers), len(junk), len(costly), removed_per_run,
                                         runs_needed,
                                         ", opens of names of the form %s" % opens_per_run
                                         if self.windows else ""))
            self.Report("stale leftovers behind junk", problems, figures)
        finally:
            StopHelpers(folder.stop, holders)
            for name in os.listdir(folder.path):
                os.chmod(os.path.join(folder.path, name), 0o644)
            folder.Remove()

    @staticmethod
    def SweepOpens(log):
        """The opens of names of the temporaries' form in a run's Wine file
        trace, but for the run's own temporary (created, then looked for)."""
        traced = re.compile(rb'trace:file:NtCreateFile .*name=L"(Tamblewick\.kdh\.[0-9]+\.'
                            rb'[0-9]+\.tmp)".* disp=([0-9]+) ')
        opened = []
        created = set()
        with open(log, "rb") as f:
            for line in f:
                found = traced.search(line)
                if found and found.group(2) == b"1":
                    opened.append(found.group(1))
                elif found:
                    created.add(found.group(1))
        return sum(1 for name in opened if name not in created)

    def Flip(self):
        """The tool's folder swapped with a link to another folder."""
        base = tempfile.mkdtemp(prefix="flip-", dir=self.options.work)
        other_answer = b"!define LIBRARY_VERSION_HIGH 9\r\n!define LIBRARY_VERSION_LOW 9\r\n"
        flipper = None
        try:
            folder = Folder(self, "flip")
            tool_folder = os.path.join(base, "tool")
            os.rename(folder.path, tool_folder)
            folder.path = tool_folder
            folder.tool = os.path.join(tool_folder, os.path.basename(folder.tool))
            folder.result = os.path.join(tool_folder, RESULT_NAME)
            other = os.path.join(base, "other")
            os.mkdir(other)
            with open(os.path.join(other, RESULT_NAME), "wb") as f:
                f.write(other_answer)
            link = os.path.join(base, "swap")
            os.symlink("other", link)
            stop = os.path.join(base, "stop")
            report = os.path.join(base, "flips")
            # The tool's folder itself, whatever name it has meanwhile.
            here = os.open(tool_folder, os.O_RDONLY | os.O_DIRECTORY)
            flipper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--swap",
                                        tool_folder, link, stop, report],
                                       stdin=subprocess.DEVNULL)
            if not WaitForText(report + ".ready", b"ready", 60):
                raise RuntimeError("the flipper did not start")
            # The reader polls the other folder's result by a path that never
            # changes; each of its reads must be that folder's own answer.
            reader_report = os.path.join(base, "reader")
            reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--read",
                                       os.path.join(other, RESULT_NAME), stop, reader_report,
                                       other_answer.hex()],
                                      stdin=subprocess.DEVNULL)
            if not WaitForText(reader_report + ".ready", b"ready", 60):
                raise RuntimeError("the reader did not start")
            text, answer = folder.Targets()[0]
            other_result = os.path.join(other, RESULT_NAME)
            statuses = []
            not_started = 0
            changed_by = []  # the exit status of each run during which it changed
            wrong_here = 0
            while len(statuses) < self.options.runs and not_started < 50 * self.options.runs:
                log = os.path.join(self.options.work, "flip-run.out")
                with open(other_result, "rb") as f:
                    before = f.read()
                # Started from outside both folders; while the name leads to
                # the other folder, which holds no tool, the start fails.
                status = self.Finish(self.Start(folder, text, log, cwd=base), log)
                with open(log, "rb") as f:
                    if self.windows and b"start failed" in f.read():
                        not_started += 1
                        continue
                statuses.append(status)
                with open(other_result, "rb") as f:
                    if f.read() != before:
                        changed_by.append(status)
                # One run at a time: one that exits 0 has its answer there.
                if status == 0:
                    with open(os.open(RESULT_NAME, os.O_RDONLY, dir_fd=here), "rb") as f:
                        wrong_here += f.read() != answer
            with open(stop, "wb"):
                pass
            flipper.wait(timeout=60)
            reader.wait(timeout=60)
            flipper = None
            os.close(here)
            with open(report) as f:
                swaps = int(f.read())
            with open(reader_report) as f:
                reads, bad_reads, other_reads = (int(x) for x in f.read().split())
            problems = []
            if bad_reads:
                problems.append("%d reads of the other folder found no whole answer" % bad_reads)
            if len(statuses) < self.options.runs:
                problems.append("only %d runs started" % len(statuses))
            wrong = [s for s in statuses if s not in (0, 1)]
            if wrong:
                problems.append("exit statuses %s" % sorted(set(map(str, wrong))))
            # Under Wine the rename goes by path: a swap between its own two
            # lookups sends the answer to the other folder, which the run
            # sees and exits 1 for. Only a run that said so may change it.
            if any(status != 1 for status in changed_by):
                problems.append("the other folder's result changed during runs that exited %s"
                                % sorted(set(map(str, changed_by))))
            if wrong_here:
                problems.append("%d runs exited 0 without their answer in the tool's folder"
                                % wrong_here)
            with open(other_result, "rb") as f:
                other_content = f.read()
            if not WHOLE_ANSWER.match(other_content) or (other_content != other_answer
                                                         and not changed_by):
                problems.append("the other folder's result holds %r" % other_content)
            in_other = sorted(n for n in os.listdir(other) if TEMPORARY_FORM.match(n))
            if in_other:
                problems.append("temporaries in the other folder: %s" % in_other)
            content = folder.Content()
            if content != (answer if 0 in statuses else EARLIER):
                problems.append("the tool's folder holds %r" % content)
            left = folder.TemporariesLeft()
            bad = [n for n in left
                   if not WHOLE_ANSWER.match(open(os.path.join(tool_folder, n), "rb").read())
                   and os.path.getsize(os.path.join(tool_folder, n)) != 0]
            if bad:
                problems.append("temporaries holding no whole answer: %s" % bad)
            # Aged past the age at which any temporary goes (a pid in a name
            # may be a live process's again: Wine reuses them at once), the
            # runs the sweep's bound implies remove them all.
            aged = time.time() - 2 * STALE_SECONDS
            for name in left:
                os.utime(os.path.join(tool_folder, name), (aged, aged))
            for _ in range(math.ceil(len(left) / SweepOpensPerRun())):
                log = os.path.join(self.options.work, "flip-after.out")
                self.Finish(self.Start(folder, text, log), log)
            after = folder.TemporariesLeft()
            if after:
                problems.append("%d temporaries left after the later runs" % len(after))
            figures = ("%d runs (%d exit 1, %d starts failed while the name led away), %d swaps, "
                       "the other folder's answer changed by %d runs (%d of %d reads), "
                       "%d temporaries left in the tool's folder, %d after the later runs"
                       % (len(statuses), statuses.count(1), not_started, swaps, len(changed_by),
                          other_reads, reads, len(left), len(after)))
            self.Report("folder flipped to a link", problems, figures)
        finally:
            if flipper:
                with open(os.path.join(base, "stop"), "wb"):
                    pass
                flipper.wait(timeout=60)
            shutil.rmtree(base, ignore_errors=True)


    def Traced(self, folder, text):
        """One native run under strace: (exit status, {kind: count}) where the
        kinds are "calls" (every system call) and, for names of the
        temporaries' form only, "open", "stat" and "unlink"."""
        log = os.path.join(self.options.work, "traced.out")
        trace = os.path.join(self.options.work, "traced.strace")
        # LeakSanitizer cannot run under ptrace; the other checks still do.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                   + ":detect_leaks=0")
        with open(log, "wb") as out:
            status = subprocess.run([self.options.strace, "-f", "-qq", "-o", trace, folder.tool]
                                    + text.split(" "), cwd=folder.path, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, env=env).returncode
        counts = {"calls": 0, "open": 0, "stat": 0, "unlink": 0}
        kinds = (("open", ("open", "openat", "openat2")),
                 ("stat", ("stat", "lstat", "newfstatat", "fstatat64", "statx")),
                 ("unlink", ("unlink", "unlinkat")))
        with open(trace, errors="replace") as f:
            for line in f:
                found = re.match(r'(?:\d+ +)?(\w+)\((?:[^"]*?)"([^"]*)"', line)
                call = re.match(r"(?:\d+ +)?(\w+)\(", line)
                if not call:
                    continue
                counts["calls"] += 1
                if found and TEMPORARY_FORM.match(os.path.basename(found.group(2))):
                    for kind, names in kinds:
                        if found.group(1) in names:
                            counts[kind] += 1
        return status, counts

    def CrowdedNative(self):
        """Natively, by what each run does, counted by strace: a run opens at
        most the sweep's bound of names of the temporaries' form, spends one
        fstatat on each such name it lists and nothing on others, never opens
        one that its fstatat shows fresh or unreadable, and so removes the
        stale ones the bound allows whatever else the folder holds."""
        bound = SweepOpensPerRun()
        now = time.time()
        problems = []
        figures = []
        empty = Folder(self, "empty")
        stale = Folder(self, "stale")
        junk = Folder(self, "junk")
        try:
            text = empty.Targets()[2][0]
            _, usual = self.Traced(empty, text)
            figures.append("empty folder: %d calls a run" % usual["calls"])

            def Make(folder, name, content, age, mode=None):
                path = os.path.join(folder.path, name)
                with open(path, "wb") as f:
                    f.write(content)
                os.utime(path, (now - age, now - age))
                if mode is not None:
                    os.chmod(path, mode)

            # Stale names, each holding an answer: every one is removable, so
            # each run removes exactly the bound, the most work it may do.
            names = self.options.names
            for i in range(names):
                Make(stale, "%s.%d.%d.tmp" % (RESULT_NAME, 100000 + i, i % 16), NO_VERSION, 3600)
            left = names
            for run in range(3):
                status, counts = self.Traced(stale, text)
                now_left = len(stale.TemporariesLeft())
                figures.append("%d stale: %d calls, %d opens, %d stats" % (
                    left, counts["calls"], counts["open"], counts["stat"]))
                if status != 0 or stale.Content() != FILE_NOT_FOUND:
                    problems.append("beside %d stale names a run exited %d" % (left, status))
                if counts["open"] > bound or counts["stat"] > left:
                    problems.append("beside %d stale names a run made %d opens and %d stats"
                                    % (left, counts["open"], counts["stat"]))
                if now_left != left - bound:
                    problems.append("a run removed %d of %d stale names, not %d"
                                    % (left - now_left, left, bound))
                left = now_left

            # Junk that the sweep cannot use, made before the real leftovers:
            # names of the form dated in the future (never stale) or that no
            # one may read, and names of another form.
            junk_count = 5000
            junk_names = set()
            for i in range(junk_count):
                kind = i % 3
                if kind == 0:
                    name = "%s.%d.%d.tmp" % (RESULT_NAME, os.getpid(), i)
                    Make(junk, name, NO_VERSION, -3600)
                elif kind == 1:
                    name = "%s.%d.%d.tmp" % (RESULT_NAME, 200000 + i, 0)
                    Make(junk, name, NO_VERSION, 3600, mode=0)
                else:
                    name = ("%s.%d.%d.tmpx" if i % 2 else "other%d.txt") % (
                        (RESULT_NAME, 300000 + i, 0) if i % 2 else (i,))
                    Make(junk, name, NO_VERSION, 3600)
                junk_names.add(name)
            leftovers = 40
            for i in range(leftovers):
                Make(junk, "%s.%d.%d.tmp" % (RESULT_NAME, 400000 + i, 0), NO_VERSION, 3600)
            of_form = sum(1 for name in junk_names if TEMPORARY_FORM.match(name)) + leftovers
            within = -(-leftovers // bound)
            costs = []
            for run in range(within):
                status, counts = self.Traced(junk, text)
                costs.append("%d calls, %d opens, %d stats" % (counts["calls"], counts["open"],
                                                                counts["stat"]))
                if status != 0 or counts["open"] > bound or counts["stat"] > of_form:
                    problems.append("beside the junk a run exited %d with %d opens and %d stats"
                                    % (status, counts["open"], counts["stat"]))
            present = set(os.listdir(junk.path))
            real_left = [n for n in present if TEMPORARY_FORM.match(n) and n not in junk_names]
            if real_left:
                problems.append("%d of %d leftovers still there after %d runs beside %d junk names"
                                % (len(real_left), leftovers, within, junk_count))
            if junk_names - present:
                problems.append("%d junk names removed" % len(junk_names - present))
            figures.append("%d junk names and %d leftovers: all gone in %d runs (%s)"
                           % (junk_count, leftovers, within, "; ".join(costs)))
        finally:
            for folder in (empty, stale, junk):
                folder.Remove()
        self.Report("crowded folder", problems, ", ".join(figures))

    def Flipped(self):
        """The tool's folder A switched to a symbolic link to folder B (holding
        its own answer) and back all along, while runs start from it: a run
        acts on the folder it is in, whatever the name comes to point to, so
        B's file is never replaced (its inode stays), A's ends with one of A's
        answers, and no temporary is left in either. A run may exit 1 (the
        folder moved every time it was opened), with A's file whole."""
        folder = Folder(self, "flipped")
        other = tempfile.mkdtemp(prefix="other-", dir=self.options.work)
        away = folder.path + ".away"
        theirs = os.path.join(other, RESULT_NAME)
        with open(theirs, "wb") as f:
            f.write(EARLIER)
        their_inode = os.stat(theirs).st_ino
        targets = folder.Targets()
        # Named after the folder: nothing of an earlier try can answer for them.
        label = os.path.join(self.options.work, os.path.basename(folder.path))
        stop = label + "-stop"
        flips = label + "-flips"
        # The reader holds A itself open, so it reads A's file under any name.
        report = label + "-posix"
        reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--read",
                                   folder.path, stop, report], stdin=subprocess.DEVNULL)
        flipper = None
        problems = []
        statuses = []
        refused = 0
        try:
            if not WaitForText(report + ".ready", b"ready", 60):
                raise RuntimeError("the POSIX reader did not start")
            flipper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flip",
                                        folder.path, away, other, stop, flips],
                                       stdin=subprocess.DEVNULL)
            if not WaitForText(flips + ".ready", b"ready", 60):
                raise RuntimeError("the flipper did not start")
            at_once = max(2, len(os.sched_getaffinity(0)))
            while len(statuses) < self.options.flipped_runs:
                running = []
                for i in range(min(at_once, self.options.flipped_runs - len(statuses))):
                    log = os.path.join(self.options.work, "flipped-run%d.out" % i)
                    while True:
                        try:
                            running.append((self.Start(folder, targets[i % 3][0], log,
                                                       cwd=self.options.work), log))
                            break
                        except OSError:
                            # A is the link to B (no tool there) or is between
                            # names: the start is refused, not the run.
                            refused += 1
                            if refused > 1000000:
                                raise RuntimeError("no run could start")
                for process, log in running:
                    status = self.Finish(process, log)
                    statuses.append(status)
                    if status == 1:
                        # The last of its tries found another folder, or none
                        # between the switch's two renames.
                        with open(log, "rb") as f:
                            line = f.read()
                        if b"kept moving" not in line and b"No such file" not in line:
                            problems.append("a run exited 1: %r" % line)
        finally:
            open(stop, "w").close()
            for process in (reader, flipper):
                if process:
                    process.wait(timeout=300)
            os.remove(stop)
        with open(report) as f:
            reads, bad = (int(x) for x in f.read().split())
        with open(flips) as f:
            flip_count = int(f.read())
        wrong = [s for s in statuses if s not in (0, 1)]
        if wrong:
            problems.append("exit statuses %s" % sorted(set(map(str, wrong))))
        with open(theirs, "rb") as f:
            their_content = f.read()
        if their_content != EARLIER or os.stat(theirs).st_ino != their_inode:
            problems.append("the other folder's file was replaced: %r" % their_content)
        content = folder.Content()
        if content not in [answer for _, answer in targets] + ([] if 0 in statuses else [EARLIER]):
            problems.append("the file holds %r" % content)
        left = folder.TemporariesLeft() + sorted(
            name for name in os.listdir(other) if TEMPORARY_FORM.match(name))
        if left:
            problems.append("left behind: %s" % left)
        if bad:
            problems.append("%d bad reads" % bad)
        if reads == 0:
            problems.append("the reader made no read")
        shutil.rmtree(other, ignore_errors=True)
        folder.Remove()
        self.Report("folder flipped to a link", problems,
                    "%d runs (%d exit 1, %d starts refused) over %d flips, posix reader %d "
                    "reads %d bad" % (len(statuses), statuses.count(1), refused, flip_count,
                                      reads, bad))


def Flip(folder, away, other, stop, report):
    """Switches `folder` to a symbolic link to `other` and back every ~0.5 ms
    until `stop` exists; writes the number of switches to `report`."""
    with open(report + ".ready", "w") as f:
        f.write("ready")
    count = 0
    while not os.path.exists(stop):
        os.rename(folder, away)
        os.symlink(other, folder)
        time.sleep(0.0005)
        os.unlink(folder)
        os.rename(away, folder)
        time.sleep(0.0005)
        count += 1
    with open(report, "w") as f:
        f.write("%d\n" % count)


def main():
    if len(sys.argv) in (5, 6) and sys.argv[1] == "--read":
        PosixReader(*sys.argv[2:5], *[bytes.fromhex(x) for x in sys.argv[5:]])
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "--swap":
        Swapper(*sys.argv[2:])
        return 0
    if len(sys.argv) == 7 and sys.argv[1] == "--flip":
        Flip(*sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", choices=["native", "win32"], required=True)
    for name in ("tool", "samples", "work"):
        parser.add_argument("--" + name, required=True)
    for name in ("launcher", "holder", "wine-run", "strace"):
        parser.add_argument("--" + name)
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--kills", type=int, default=40)
    parser.add_argument("--names", type=int, default=20000)
    parser.add_argument("--flipped-runs", type=int, default=400)
    parser.add_argument("--only", nargs="+", help="only these tests")
    options = parser.parse_args()
    AbsolutePaths(options, ("tool", "samples", "work", "launcher", "holder", "wine_run"))
    if options.build == "native" and not options.strace:
        parser.error("native needs --strace")
    if options.build == "win32" and not (options.launcher and options.holder
                                         and options.wine_run):
        parser.error("win32 needs --launcher, --holder and --wine-run")
    os.makedirs(options.work, exist_ok=True)
    tester = Tester(options)
    for name, test in (("concurrent", tester.Concurrent), ("kills", tester.Kills),
                       ("full", tester.Full),
                       ("crowded", tester.Crowded if tester.windows else tester.CrowdedNative),
                       ("junk", tester.Junk),
                       ("flipped", tester.Flip if tester.windows else tester.Flipped)):
        if options.only and name not in options.only:
            continue
        try:
            test()
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            tester.Report(name, [str(error)], "")
    return 1 if tester.failed else 0


if __name__ == "__main__":
    sys.exit(main())
