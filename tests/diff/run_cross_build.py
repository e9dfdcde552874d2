#!/usr/bin/env python3
"""Compares a POSIX build for another processor with the host's, file by file.

The corpus is the differential test's (run_diff.py): every file of Wine's
Windows folders and of the build's fixture folders. Both modes, D and T,
run over every file, twice:

  1. probe_list: the other build's under the emulator against the host
     build's; each answer must be the same text and neither may fault,
     crash or hang;
  2. the tool itself: each build's Tamblewick, from a folder of its own per
     worker, on `<mode> <path>`; each run must exit 0 and the two result
     files must be byte-identical.

The host build's answers are the ones the win32 preset compares with the
platform's own, so equal answers here are the platform's too.

  run_cross_build.py --host-runner <probe_list> --host-tool <Tamblewick>
                     --runner <probe_list> --tool <Tamblewick>
                     --emulator "<program> <arguments>" --fixtures <dir>...
                     --work <dir> [--jobs N]

Without the two runners (release builds have no probe_list) only the tools
are compared; without --fixtures only over Wine's files.

Runs in parallel over as many workers as the process may use CPUs (nproc).
Exits 0 when every answer agrees, 1 otherwise, 77 (skipped) when the host
build or Wine's files are missing outside CI; with CI=true that is a
failure.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import run_diff  # noqa: E402

RESULT_NAME = "Tamblewick.kdh"
# Far above any emulated run (well under a second each): a bound for a hang.
RUN_TIMEOUT = 300
BAD_ANSWERS = (None, "CRASH", "HANG", "FAULT", "HEAP")


def CompareProbes(options, entries, env):
    """probe_list of both builds over the corpus; True when all agree."""
    paths = [path for _, path in entries]
    agreed = True
    for mode in ("D", "T"):
        began = time.monotonic()
        host = run_diff.RunSide([options.host_runner], mode, paths, options.work,
                                "host" + mode, options.jobs, env)
        host_seconds = time.monotonic() - began
        began = time.monotonic()
        other = run_diff.RunSide(options.emulator + [options.runner], mode, paths,
                                 options.work, "emulated" + mode, options.jobs, env)
        other_seconds = time.monotonic() - began
        bad = [(key, ours, theirs) for (key, _), ours, theirs in zip(entries, other, host)
               if ours != theirs or ours in BAD_ANSWERS]
        versions = sum(1 for answer in host if answer not in BAD_ANSWERS + ("NONE",))
        print("probe_list mode %s: %d files, %d differ or failed; host: %d versions; "
              "%.1f s host, %.1f s emulated"
              % (mode, len(entries), len(bad), versions, host_seconds, other_seconds),
              flush=True)
        for key, ours, theirs in bad:
            print("  %s %s: emulated %s, host %s" % (mode, key, ours or "MISSING",
                                                    theirs or "MISSING"))
        agreed = agreed and not bad
    return agreed


class ToolWorker:
    """A folder with a copy of each build's tool, each writing its own result."""

    def __init__(self, options, folder):
        self.options = options
        self.copies = {}
        for side, tool in (("host", options.host_tool), ("emulated", options.tool)):
            os.makedirs(os.path.join(folder, side))
            self.copies[side] = os.path.join(folder, side, "Tamblewick")
            shutil.copy2(tool, self.copies[side])
        self.log = os.path.join(folder, "output")

    def Run(self, side, mode, path):
        """(exit status or a word, the result file's bytes or None)."""
        copy = self.copies[side]
        result = os.path.join(os.path.dirname(copy), RESULT_NAME)
        if os.path.lexists(result):
            os.remove(result)
        prefix = self.options.emulator if side == "emulated" else []
        with open(self.log, "wb") as output:
            try:
                completed = subprocess.run(prefix + [copy, mode, path], stdin=subprocess.DEVNULL,
                                           stdout=output, stderr=output, timeout=RUN_TIMEOUT)
                status = completed.returncode
            except subprocess.TimeoutExpired:
                status = "hung"
        with open(self.log, "rb") as f:
            printed = f.read()
        if printed:
            status = "%s, printed %r" % (status, printed[:200])
        if not os.path.isfile(result):
            return status, None
        with open(result, "rb") as f:
            return status, f.read()


def CompareTools(options, entries):
    """Each build's tool over the corpus; True when every result file agrees."""
    work = os.path.join(options.work, "tools")
    shutil.rmtree(work, ignore_errors=True)
    workers = [ToolWorker(options, os.path.join(work, str(n))) for n in range(options.jobs)]
    agreed = True
    for mode in ("D", "T"):
        began = time.monotonic()
        bad = []
        versions = [0]
        lock = threading.Lock()
        jobs = list(enumerate(entries))

        def Work(worker):
            while True:
                with lock:
                    if not jobs:
                        return
                    _, (key, path) = jobs.pop()
                host_status, host_result = worker.Run("host", mode, path)
                status, result = worker.Run("emulated", mode, path)
                with lock:
                    if host_status != 0 or status != 0 or result is None or result != host_result:
                        bad.append((key, status, result, host_status, host_result))
                    elif result.startswith(b"!define LIBRARY_VERSION_HIGH"):
                        versions[0] += 1

        threads = [threading.Thread(target=Work, args=(worker,)) for worker in workers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("Tamblewick mode %s: %d files, %d differ or failed; %d versions; %.1f s"
              % (mode, len(entries), len(bad), versions[0], time.monotonic() - began),
              flush=True)
        for key, status, result, host_status, host_result in sorted(bad):
            print("  %s %s: emulated exit %s, %r; host exit %s, %r"
                  % (mode, key, status, result, host_status, host_result))
        agreed = agreed and not bad
    return agreed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-runner", help="the host build's probe_list")
    parser.add_argument("--host-tool", required=True, help="the host build's Tamblewick")
    parser.add_argument("--runner", help="this build's probe_list")
    parser.add_argument("--tool", required=True, help="this build's Tamblewick")
    parser.add_argument("--emulator", type=shlex.split, required=True,
                        help="the command that runs this build's programs")
    parser.add_argument("--fixtures", nargs="+", default=[],
                        help="folders of files made by the build")
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    options = parser.parse_args()
    if bool(options.host_runner) != bool(options.runner):
        parser.error("--host-runner and --runner go together")
    for name in ("host_runner", "host_tool", "runner", "tool", "work"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    for program in filter(None, (options.host_runner, options.host_tool)):
        if not os.access(program, os.X_OK):
            return run_diff.Missing("%s (build the native preset first)" % program)
    if shutil.which(options.emulator[0]) is None:
        return run_diff.Missing("the emulator %s (tools/setup.sh)" % options.emulator[0])
    entries, wine_count = run_diff.Corpus(options.fixtures)
    if wine_count == 0:
        return run_diff.Missing("Wine's Windows DLLs (" + ", ".join(run_diff.PACKAGES) + ")")
    # An emulated run of one file takes longer than a native one: the hang
    # bound grows with it, still far above any real run.
    run_diff.HANG_SECONDS = RUN_TIMEOUT
    os.makedirs(options.work, exist_ok=True)
    for name in os.listdir(options.work):
        path = os.path.join(options.work, name)
        if os.path.isfile(path):
            os.remove(path)
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    print("corpus: %d files (%d from Wine's packages, %d fixtures); %d workers"
          % (len(entries), wine_count, len(entries) - wine_count, options.jobs), flush=True)
    probes_agree = CompareProbes(options, entries, env) if options.runner else True
    tools_agree = CompareTools(options, entries)
    return 0 if probes_agree and tools_agree else 1


if __name__ == "__main__":
    sys.exit(main())
