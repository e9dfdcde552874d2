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

  run_contention.py --build native --tool <Tamblewick> --samples <dir> --work <dir>
  run_contention.py --build win32 --tool <Tamblewick.exe> --launcher <launcher_win.exe>
                    --holder <holder_win.exe> --wine-run <wine-run.sh> --samples <dir>
                    --work <dir>
  [--runs N] [--kills N] [--names N] [--only concurrent kills full crowded]

Prints the figures (reads made, bad reads, temporaries left, times); exits 1
on any failure. Output of every child goes to a file, never a pipe.
"""

import argparse
import os
import random
import re
import shutil
import signal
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
# Windows holders whose open makes every rename over the file fail (Wine).
BLOCKING_HOLDERS = ("none", "r", "rw", "rwd")


def PosixReader(path, stop, report):
    """Reads `path` until `stop` exists; writes "<reads> <bad>" to `report`."""
    reads = bad = 0
    ready = False
    while not os.path.exists(stop):
        try:
            with open(path, "rb") as f:
                content = f.read()
        except OSError:
            content = b""
        reads += 1
        if not WHOLE_ANSWER.match(content):
            bad += 1
        if not ready:
            with open(report + ".ready", "w") as f:
                f.write("ready")
            ready = True
    with open(report, "w") as f:
        f.write("%d %d\n" % (reads, bad))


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

    def Start(self, folder, text, log, kill_after_us=None):
        """Starts one run of `folder`'s tool; (process, log)."""
        out = open(log, "wb")
        if self.windows:
            exe = WindowsPath(folder.tool, None)
            line = ('"%s" %s' % (exe, text)).encode("latin-1")
            argv = [self.options.wine_run, self.options.launcher, exe.encode("latin-1").hex(),
                    WindowsPath(folder.path, None).encode("latin-1").hex(), line.hex()]
            if kill_after_us is not None:
                argv += ["kill", str(kill_after_us)]
        else:
            argv = [folder.tool] + text.split(" ")
        process = subprocess.Popen(argv, cwd=folder.path, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
        out.close()
        return process

    def Finish(self, process, log):
        """The exit status of a run started by Start (native: -9 when killed;
        Windows: 9 when the launcher killed it, None when unknown)."""
        process.wait(timeout=300)
        if not self.windows:
            return process.returncode
        with open(log, "rb") as f:
            last = f.read().replace(b"\r", b"").strip().split(b"\n")[-1]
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
                # Aged past the age at which an ended run's temporary goes,
                # the next run removes them all.
                aged = time.time() - 60
                for name in left:
                    os.utime(os.path.join(folder.path, name), (aged, aged))
                log = os.path.join(self.options.work, "after-kills.out")
                self.Finish(self.Start(folder, folder.Targets()[0][0], log), log)
                after = folder.TemporariesLeft()
                if after:
                    problems.append("%d temporaries left after the next run: %s"
                                    % (len(after), after[:5]))
                counts = folder.StopReaders()
                content = folder.Content()
                if not WHOLE_ANSWER.match(content) or (holder and content != EARLIER):
                    problems.append("the file holds %r" % content)
                finished = sum(1 for s in statuses if s in (0, 1))
                figures = ("%d runs, %s within %d us of their start (%d ended first), "
                           "%d temporaries left (sizes %s), %d after the next run; %s"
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
        names = self.options.names
        now = time.time()
        crowded = Folder(self, "crowded")
        plain = Folder(self, "plain")
        empty = Folder(self, "empty")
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
            usual = plain if self.windows else empty
            times = {}
            for label, folder in (("usual", usual), ("crowded", crowded)):
                log = os.path.join(self.options.work, "crowded.out")
                runs = []
                for _ in range(7):
                    began = time.monotonic()
                    status = self.Finish(self.Start(folder, folder.Targets()[2][0], log), log)
                    runs.append(time.monotonic() - began)
                    if status != 0:
                        self.Report("crowded folder", ["a run exited %r" % status], "")
                times[label] = statistics.median(runs)
            problems = []
            if times["crowded"] > 2 * times["usual"] + 0.005:
                problems.append("a run beside the names takes more than twice the usual")
            figures = ("%d stale names of the temporaries' form: %.4f s a run, %s %.4f s"
                       % (names, times["crowded"],
                          "beside as many other names" if self.windows else "in an empty folder",
                          times["usual"]))
            self.Report("crowded folder", problems, figures)
        finally:
            for folder in (crowded, plain, empty):
                folder.Remove()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--read":
        PosixReader(*sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", choices=["native", "win32"], required=True)
    for name in ("tool", "samples", "work"):
        parser.add_argument("--" + name, required=True)
    for name in ("launcher", "holder", "wine-run"):
        parser.add_argument("--" + name)
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--kills", type=int, default=40)
    parser.add_argument("--names", type=int, default=20000)
    parser.add_argument("--only", nargs="+", help="only these tests")
    options = parser.parse_args()
    AbsolutePaths(options, ("tool", "samples", "work", "launcher", "holder", "wine_run"))
    if options.build == "win32" and not (options.launcher and options.holder
                                         and options.wine_run):
        parser.error("win32 needs --launcher, --holder and --wine-run")
    os.makedirs(options.work, exist_ok=True)
    tester = Tester(options)
    for name, test in (("concurrent", tester.Concurrent), ("kills", tester.Kills),
                       ("full", tester.Full), ("crowded", tester.Crowded)):
        if options.only and name not in options.only:
            continue
        try:
            test()
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            tester.Report(name, [str(error)], "")
    return 1 if tester.failed else 0


if __name__ == "__main__":
    sys.exit(main())
