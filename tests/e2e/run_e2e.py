#!/usr/bin/env python3
"""Runs the built tool end to end, one line per case; exits 1 on any failure.

The case format is described in e2e_case.py. A POSIX build for another
processor runs as the native one does, each run through --emulator (e.g.
qemu-aarch64-static), which runs the tool in its own process. Usage:

  run_e2e.py --build native --tool <Tamblewick> --fixtures <dir> --samples <dir>
             --work <dir> --cases cases_request [cases_file_version ...]
             [--emulator "<program> <arguments>"]
  run_e2e.py --build win32 --tool <Tamblewick.exe> --launcher <launcher_win.exe>
             --wine-run <wine-run.sh> --wineprefix <dir> --fixtures <dir>
             --samples <dir> --work <dir> --cases ...

Every child gets its output in a file, never a pipe: Wine's server inherits
the pipe and would keep a pipeline open.
"""

import argparse
import importlib
import os
import re
import resource
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_case import NO_VERSION, UNCHANGED, Case  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "diff"))
from run_diff import PastNePathLimit  # noqa: E402

RESULT_NAME = "Tamblewick.kdh"
# The longest path the kernel takes whole (Linux).
PATH_MAX = 4096
RUN_TIMEOUT = 60
TEMPORARY_NAMES_PER_RUN = 16
# What fills a temporary name taken before the run (launcher_win.cpp too).
TAKEN = b"taken"
TEMPORARY_FORM = re.compile(r"^Tamblewick\.kdh\.[0-9]+\.[0-9]+\.tmp$")


def WaitForText(path, text, seconds):
    """True once the file at `path` holds `text`, within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                if text in f.read():
                    return True
        time.sleep(0.01)
    return False


def StopHelpers(stop_path, processes, seconds=60):
    """Creates the stop file the helper programs wait for, then waits for
    each of them; True when all stopped by themselves, False when one had to
    be killed."""
    with open(stop_path, "wb"):
        pass
    stopped = True
    for process in processes:
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            stopped = False
    return stopped


def AbsolutePaths(options, names):
    """Makes the path options `names` that are given absolute."""
    for name in names:
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))


def WindowsPath(unix_path, prefix):
    """The Windows form of a Unix path: C: is the prefix's drive_c, Z: is /."""
    unix_path = os.path.abspath(unix_path)
    drive_c = os.path.join(prefix, "drive_c") if prefix else None
    if drive_c and (unix_path == drive_c or unix_path.startswith(drive_c + os.sep)):
        return "C:" + (unix_path[len(drive_c):] or "/").replace("/", "\\")
    return "Z:" + unix_path.replace("/", "\\")


class Runner:
    def __init__(self, options):
        self.options = options
        self.build = options.build
        self.windows = options.build == "win32"

    def Path(self, unix_path):
        if self.windows:
            return WindowsPath(unix_path, self.options.wineprefix)
        return os.path.abspath(unix_path)

    def Expand(self, text, case_folder):
        case_path = self.Path(case_folder)
        rootless = case_path[2:] if self.windows else case_path
        return (text.replace("{case}", case_path)
                .replace("{fixtures}", self.Path(self.options.fixtures))
                .replace("{samples}", self.Path(self.options.samples))
                .replace("{rootless}", rootless)
                .replace("{sep}", "\\" if self.windows else "/"))

    def NewCaseFolder(self, case):
        if case.on_drive_c:
            root = os.path.join(self.options.wineprefix, "drive_c", "tamblewick-e2e")
        else:
            root = self.options.work
        os.makedirs(root, exist_ok=True)
        return tempfile.mkdtemp(prefix="case-", dir=root)

    def Launch(self, tool_copy, text_bytes, cwd, log_folder, result_path):
        """Runs the tool; returns (exit status or None, what it printed, notes)."""
        out_path = os.path.join(log_folder, "stdout")
        err_path = os.path.join(log_folder, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            if self.windows:
                exe = self.Path(tool_copy)
                program = self.Expand(self.current_case.program.replace("{exe}", exe),
                                      self.case_folder)
                command_line = program.encode("latin-1") + text_bytes
                argv = [self.options.wine_run, self.options.launcher,
                        exe.encode("latin-1").hex(),
                        self.Path(cwd).encode("latin-1").hex(), command_line.hex()]
                if self.current_case.names_taken:
                    argv += ["take", self.Path(result_path).encode("latin-1").hex()]
                run_cwd = log_folder
            else:
                argv = (self.options.emulator + [tool_copy]
                        + (text_bytes.split(b" ") if text_bytes else []))
                run_cwd = cwd
            limit = self.current_case.file_size_limit
            take = self.current_case.names_taken and not self.windows
            # A current directory past PATH_MAX is entered a piece at a time.
            deep = not self.windows and len(run_cwd.encode()) >= PATH_MAX
            if deep:
                pieces, run_cwd = run_cwd, None
            stderr_gone = self.current_case.stderr_gone and not self.windows
            if stderr_gone:
                reader, writer = os.pipe()
                os.close(reader)

            def BeforeExec():
                if deep:
                    os.chdir("/")
                    for piece in pieces.split("/"):
                        if piece:
                            os.chdir(piece)
                if limit is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                if take:  # this process becomes the tool: its pid is the tool's
                    for attempt in range(TEMPORARY_NAMES_PER_RUN):
                        with open("%s.%d.%d.tmp" % (result_path, os.getpid(), attempt),
                                  "wb") as f:
                            f.write(TAKEN)

            try:
                completed = subprocess.run(argv, cwd=run_cwd, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=writer if stderr_gone else err,
                                           timeout=RUN_TIMEOUT,
                                           preexec_fn=BeforeExec
                                           if limit is not None or take or deep else None)
            except subprocess.TimeoutExpired:
                return None, b"", "timed out"
            finally:
                if stderr_gone:
                    os.close(writer)
        with open(out_path, "rb") as f:
            printed = f.read()
        with open(err_path, "rb") as f:
            errors = f.read()
        if self.windows:
            # The launcher hands the tool its own stdout and stderr, so anything
            # the tool printed comes before the launcher's exit line; Wine's
            # own messages go to stderr and are shown only on failure.
            lines = printed.replace(b"\r\n", b"\n").split(b"\n")
            last = [line for line in lines if line]
            if not last or not last[-1].startswith(b"exit "):
                return None, printed, "launcher: " + (printed + errors).decode("latin-1")
            status = int(last[-1][5:])
            tool_output = b"\n".join(last[:-1])
            return status, tool_output, errors.decode("latin-1")
        return completed.returncode, printed + errors, ""

    def Expected(self, case):
        """The case's answer; on Windows NONE for a type library outside a PE
        module whose path is past the platform's limit, wherever the build
        tree lives (docs/behaviour.md)."""
        expected = case.expected_for(self.build)
        if self.build != "win32" or not case.text.startswith("T {fixtures}") or \
                not isinstance(expected, bytes) or expected == NO_VERSION:
            return expected
        target = case.text[2:].replace("{fixtures}", self.options.fixtures).replace("{sep}", os.sep)
        return NO_VERSION if os.path.isfile(target) and PastNePathLimit(target) else expected

    def Run(self, case):
        self.current_case = case
        folder = self.NewCaseFolder(case)
        mounted = []
        try:
            return self.RunIn(case, folder, mounted)
        finally:
            for point in mounted:
                # The launcher reports the exit before the tool's Unix process
                # has let go of its mapped executable there: busy a moment.
                deadline = time.monotonic() + 60
                while subprocess.run(["umount", point], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL).returncode != 0:
                    if time.monotonic() > deadline or not os.path.ismount(point):
                        break
                    time.sleep(0.05)
            RemoveTree(folder)

    def RunIn(self, case, folder, mounted):
        tool_folder = os.path.join(folder, case.tool_folder) if case.tool_folder else folder
        if case.tool_mount:
            tool_folder = os.path.join(folder, "mounted")
        os.makedirs(tool_folder, exist_ok=True)
        if case.tool_mount:
            # Room for the tool and a little more, which a filler then takes.
            size = os.path.getsize(self.options.tool) + 256 * 1024
            failure = MountSmallFileSystem(tool_folder, size)
            if failure:
                return ["cannot mount a small file system for the tool (needs root): "
                        + failure]
            mounted.append(tool_folder)
        tool_copy = os.path.join(tool_folder, os.path.basename(self.options.tool))
        shutil.copy2(self.options.tool, tool_copy)
        for relative, content in case.files.items():
            MakeFile(folder, relative, content)
        for relative in case.fifos:
            os.mkfifo(os.path.join(folder, relative))
        now = time.time()
        link_targets = {}
        for name, leftover in case.leftovers.items():
            path = os.path.join(tool_folder, name)
            if leftover.kind == "file":
                target = path
            else:
                target = os.path.join(folder, "outside", name + ".target")
                os.makedirs(os.path.dirname(target), exist_ok=True)
                link_targets[target] = leftover.content
            with open(target, "wb") as f:
                f.write(leftover.content)
            os.utime(target, (now - leftover.age, now - leftover.age))
            if leftover.kind == "link":
                os.symlink(os.path.relpath(target, tool_folder), path)
                os.utime(path, (now - leftover.age, now - leftover.age), follow_symlinks=False)
            elif leftover.kind == "hard link":
                os.link(target, path)
        result_path = os.path.join(tool_folder, RESULT_NAME)
        if case.result_is_directory:
            os.mkdir(result_path)
        elif case.result_is_fifo:
            os.mkfifo(result_path)
        elif case.before is not None:
            with open(result_path, "wb") as f:
                f.write(case.before)
            if case.read_only:
                os.chmod(result_path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        if case.tool_mount == "full":
            FillFileSystem(os.path.join(tool_folder, "filler"))
        elif case.tool_mount == "read-only":
            failure = RemountReadOnly(tool_folder)
            if failure:
                return ["cannot make the small file system read-only: " + failure]
        self.case_folder = folder
        state_before = EntryState(result_path)
        entries_before = set(os.listdir(tool_folder))

        text_bytes = self.Expand(case.text, folder).encode("latin-1")
        cwd = self.Expand(case.cwd, folder)
        if self.windows:
            cwd = UnixPathOf(cwd, self.options.wineprefix)
        log_folder = tempfile.mkdtemp(prefix="log-", dir=self.options.work)
        try:
            status, printed, notes = self.Launch(tool_copy, text_bytes, cwd, log_folder,
                                                 result_path)
        finally:
            RemoveTree(log_folder)

        problems = []
        want_status = case.status_for(self.build)
        if status != want_status:
            problems.append("exit status %r, want %d %s" % (status, want_status, notes))
        if status == 1 and not self.windows and not case.stderr_gone:
            # One line naming the result file and why.
            head = b"Tamblewick: cannot write " + result_path.encode() + b": "
            limit = case.file_size_limit
            if limit is not None and limit < len(head) + 2:
                # Standard error is a file here, under the same limit.
                whole = printed == head[:limit]
            else:
                whole = (printed.startswith(head) and printed.endswith(b"\n")
                         and printed.count(b"\n") == 1 and len(printed) > len(head) + 1)
            if not whole:
                problems.append("printed %r, want one line %r..." % (printed[:200], head))
        elif printed:
            problems.append("printed %r" % printed[:200])
        expected = self.Expected(case)
        state_after = EntryState(result_path)
        if expected is UNCHANGED:
            if state_after != state_before:
                problems.append("result file changed: %r -> %r" % (state_before, state_after))
        elif state_after != ("file", expected):
            problems.append("result file %r, want %r" % (state_after, expected))
        entries_after = set(os.listdir(tool_folder))
        for name, leftover in case.leftovers.items():
            if (name in entries_after) == leftover.removed:
                problems.append("%s %s" % (name, "left" if leftover.removed else "removed"))
        for target, content in link_targets.items():
            if EntryState(target) != ("file", content):
                problems.append("the file a leftover leads to was touched: %s" % target)
        allowed = entries_before | {RESULT_NAME}
        if case.names_taken:
            allowed |= {name for name in entries_after if TEMPORARY_FORM.match(name)
                        and EntryState(os.path.join(tool_folder, name)) == ("file", TAKEN)}
        if entries_after - allowed:
            problems.append("left behind: %s" % sorted(entries_after - allowed))
        return problems


def MakeFile(folder, relative, content):
    """Makes `relative` (with '/'; a directory where it ends in '/') in
    `folder`, a folder at a time, so that its path may pass PATH_MAX."""
    parts = relative.split("/")
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts[:-1]:
            try:
                os.mkdir(part, dir_fd=fd)
            except FileExistsError:
                pass
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        if parts[-1]:
            with open(os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666,
                              dir_fd=fd), "wb") as f:
                f.write(content)
    finally:
        os.close(fd)


def EntryState(path):
    """What is at `path`: missing, a directory and its entries, or a file's bytes."""
    if os.path.isdir(path):
        return ("directory", tuple(sorted(os.listdir(path))))
    if not os.path.exists(path):
        return ("missing", None)
    if stat.S_ISFIFO(os.stat(path).st_mode):
        return ("fifo", None)
    with open(path, "rb") as f:
        return ("file", f.read())


def MountSmallFileSystem(folder, size):
    """Mounts a tmpfs of `size` bytes on `folder`; what went wrong, or None."""
    completed = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    return completed.stdout.decode(errors="replace").strip() or "mount failed" \
        if completed.returncode else None


def RemountReadOnly(folder):
    completed = subprocess.run(["mount", "-o", "remount,ro", folder], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return completed.stdout.decode(errors="replace").strip() or "remount failed" \
        if completed.returncode else None


def FillFileSystem(path):
    """Writes `path` until its file system has no byte left."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


def UnixPathOf(windows_path, prefix):
    drive, rest = windows_path[:2].upper(), windows_path[2:].replace("\\", "/")
    if drive == "Z:":
        return rest or "/"
    if drive == "C:":
        return os.path.join(prefix, "drive_c") + rest
    raise ValueError("no Unix form for " + windows_path)


def RemoveTree(folder):
    def MakeWritable(function, path, _):
        os.chmod(os.path.dirname(path), stat.S_IRWXU)
        os.chmod(path, stat.S_IRWXU)
        function(path)
    shutil.rmtree(folder, onerror=MakeWritable)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", choices=["native", "win32"], required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--launcher")
    parser.add_argument("--wine-run")
    parser.add_argument("--wineprefix")
    parser.add_argument("--cases", nargs="+", required=True)
    parser.add_argument("--only", help="run only cases whose name contains this")
    parser.add_argument("--emulator", type=shlex.split, default=[],
                        help="the command that runs a native build for another processor")
    options = parser.parse_args()
    if options.emulator and options.build != "native":
        parser.error("--emulator runs a native build only")
    if options.build == "win32" and not (options.launcher and options.wine_run
                                         and options.wineprefix):
        parser.error("win32 needs --launcher, --wine-run and --wineprefix")
    AbsolutePaths(options, ("tool", "fixtures", "samples", "work", "launcher", "wine_run",
                            "wineprefix"))
    os.makedirs(options.work, exist_ok=True)
    runner = Runner(options)
    failures = 0
    ran = 0
    for module_name in options.cases:
        module = importlib.import_module(module_name)
        for case in module.CASES:
            assert isinstance(case, Case), module_name
            if options.build not in case.builds:
                continue
            if options.only and options.only not in case.name:
                continue
            ran += 1
            problems = runner.Run(case)
            label = "%s %s.%s" % (options.build + (" emulated" if options.emulator else ""),
                                  module_name, case.name)
            if problems:
                failures += 1
                print("FAIL %s: %s" % (label, "; ".join(problems)), flush=True)
            else:
                print("ok   %s" % label, flush=True)
    print("%d cases, %d failed" % (ran, failures))
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
