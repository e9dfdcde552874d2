#!/usr/bin/env python3
"""tamblewick-version, the command users call, under dash and bash: each
outcome and exit status, awkward paths, the tool not found, a private
folder that cannot be made or filled, callers at once, two users on one
install, and kills of the command. After every call the private folders'
parent (TMPDIR) must be empty again and no result file may appear beside the
installed tool.

  run_version_command.py --command tamblewick-version --tool Tamblewick \\
      --dlls DIR --typelib v3_12.tlb --work DIR [--rounds 10]
"""

import argparse
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

SHELLS = ("dash", "bash")
# Far above any real cost: only a hang reaches it.
HANG = 120


def DefaultSignals():
    # A shell cannot trap a signal ignored when it starts: give it the defaults.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)


def Install(prefix, command, tool, mode=0o755):
    """The installed layout: bin/tamblewick-version, lib/tamblewick/Tamblewick."""
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, "lib", "tamblewick"))
    installed = os.path.join(prefix, "bin", "tamblewick-version")
    shutil.copy(command, installed)
    shutil.copy(tool, os.path.join(prefix, "lib", "tamblewick", "Tamblewick"))
    for path in (installed, os.path.join(prefix, "lib", "tamblewick", "Tamblewick")):
        os.chmod(path, mode)
    return installed


def FakeTool(folder, body):
    """A Tamblewick that is a shell script, for the tool's failures and for
    holding a call at a known point."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "Tamblewick")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


class Runner:
    def __init__(self, temp):
        self.temp = temp  # TMPDIR of every call

    def Env(self, extra=None):
        env = dict(os.environ, TMPDIR=self.temp, LC_ALL="C")
        env.update(extra or {})
        return env

    def Call(self, shell, command, args, cwd=None, env=None, prefix=()):
        done = subprocess.run(list(prefix) + [shell, command] + list(args), cwd=cwd,
                              env=self.Env(env), capture_output=True, timeout=HANG,
                              preexec_fn=DefaultSignals)
        return done.returncode, done.stdout, done.stderr

    def Leftovers(self):
        return sorted(os.listdir(self.temp)) if os.path.isdir(self.temp) else []


def main():
    parser = argparse.ArgumentParser()
    for name in ("--command", "--tool", "--dlls", "--typelib", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    for shell in SHELLS:
        if shutil.which(shell) is None:
            print("FAIL %s is not installed (tools/setup.sh)" % shell)
            return 1
    if os.geteuid() != 0:
        print("FAIL run as root, as CI does: the two-user rows call as nobody")
        return 1

    # Under a fresh folder that every user may enter: nobody calls too.
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base = tempfile.mkdtemp(prefix="tamblewick-version-test.")
    os.chmod(base, 0o755)
    try:
        return Run(args, base)
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", base])
        shutil.rmtree(base, ignore_errors=True)


def Run(args, base):
    failures = []
    temp = os.path.join(base, "tmp")
    os.makedirs(temp)
    os.chmod(temp, 0o1777)  # as /tmp: every user makes folders there
    runner = Runner(temp)

    # An install whose prefix holds blanks, quotes and a non-ASCII byte.
    prefix = os.path.join(base, "pre fix 'q' \"d\" \xe9")
    command = Install(prefix, args.command, args.tool)
    tool_folder = os.path.join(prefix, "lib", "tamblewick")
    os.chmod(tool_folder, 0o555)

    dlls = os.path.join(base, "dlls")
    os.makedirs(dlls)
    wanted = {}
    with open(os.path.join(args.dlls, "versions.txt")) as f:
        for line in f:
            name, version = line.split()
            shutil.copy(os.path.join(args.dlls, name), os.path.join(dlls, name))
            wanted[os.path.join(dlls, name)] = version
    names = sorted(wanted)
    first, second = names[0], names[1]
    v1, v2 = wanted[first].encode(), wanted[second].encode()
    typelib = os.path.join(base, "widgets.tlb")
    shutil.copy(args.typelib, typelib)
    plain = os.path.join(base, "plain.txt")
    with open(plain, "w") as f:
        f.write("no version here\n")
    missing = os.path.join(base, "missing.dll")

    # Awkward names, each a copy of the first DLL.
    odd = []
    for name in (b"with  two blanks.dll ", b" leading blank.dll", b"it's \"quoted\".dll",
                 b"caf\xc3\xa9.dll", b"raw \xff byte.dll", b"back\\slash \\n.dll",
                 b"-starts-with-dash.dll", b"star * and $HOME.dll", b"new\nline.dll"):
        path = os.path.join(os.fsencode(base), b"odd", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(first, path)
        odd.append(path)
    link_folder = os.path.join(base, "links")
    os.makedirs(link_folder)
    linked = os.path.join(link_folder, "tamblewick-version")
    os.symlink(command, linked)

    # The archive's layout, the tool beside the command; and fakes of the tool.
    beside = os.path.join(base, "beside")
    os.makedirs(beside)
    beside_command = os.path.join(beside, "tamblewick-version")
    shutil.copy(args.command, beside_command)
    shutil.copy(args.tool, os.path.join(beside, "Tamblewick"))

    def FakeInstall(name, body):
        folder = os.path.join(base, "fake-" + name)
        FakeTool(folder, body)
        shutil.copy(args.command, os.path.join(folder, "tamblewick-version"))
        return os.path.join(folder, "tamblewick-version")

    exits_1 = FakeInstall("exits-1", "echo 'Tamblewick: cannot write' >&2\nexit 1\n")
    writes_nothing = FakeInstall("writes-nothing", "exit 0\n")
    writes_junk = FakeInstall("writes-junk", "printf 'hello\\r\\n' >\"${0%/*}/Tamblewick.kdh\"\n")
    writes_octal = FakeInstall("writes-octal", "printf '!define LIBRARY_VERSION_HIGH 010\\r\\n"
                               "!define LIBRARY_VERSION_LOW 1\\r\\n' >\"${0%/*}/Tamblewick.kdh\"\n")
    writes_huge = FakeInstall("writes-huge", "printf '!define LIBRARY_VERSION_HIGH 4294967296\\r\\n"
                              "!define LIBRARY_VERSION_LOW 1\\r\\n' >\"${0%/*}/Tamblewick.kdh\"\n")
    # Where the tool is not: the command alone, with a Tamblewick in the
    # current directory and on PATH, which it must not take.
    alone = os.path.join(base, "alone")
    os.makedirs(alone)
    alone_command = os.path.join(alone, "tamblewick-version")
    shutil.copy(args.command, alone_command)
    decoy = FakeTool(os.path.join(base, "decoy"), "echo decoy >&2\nexit 0\n")

    dll_dir = os.path.dirname(first)
    tab = b"\t"
    # name, command, arguments, current directory, status, stdout, stderr must hold
    cases = [
        ("D version", command, ["D", first], None, 0, v1 + b"\n", b""),
        ("T version", command, ["T", typelib], None, 0, b"3.12\n", b""),
        ("missing", command, ["D", missing], None, 2, b"", missing.encode() + b": not found"),
        ("no version", command, ["D", plain], None, 3, b"", plain.encode() + b": no version"),
        ("empty path", command, ["D", ""], None, 2, b"", b": not found"),
        ("a folder", command, ["D", dll_dir], None, 3, b"", b"no version"),
        ("several", command, ["D", first, second], None, 0,
         v1 + tab + first.encode() + b"\n" + v2 + tab + second.encode() + b"\n", b""),
        ("several, one missing", command, ["D", first, missing, second], None, 2,
         v1 + tab + first.encode() + b"\n" + v2 + tab + second.encode() + b"\n", b"not found"),
        ("several, missing and no version", command, ["D", plain, first, missing], None, 3,
         v1 + tab + first.encode() + b"\n", b"no version"),
        ("relative", command, ["D", os.path.basename(first)], dll_dir, 0, v1 + b"\n", b""),
        ("relative upwards", command, ["D", os.path.join("..", "dlls", os.path.basename(first))],
         os.path.join(base, "odd"), 0, v1 + b"\n", b""),
        ("through a symlink", linked, ["D", first], None, 0, v1 + b"\n", b""),
        ("tool beside the command", beside_command, ["D", first], None, 0, v1 + b"\n", b""),
        ("tool exits 1", exits_1, ["D", first], None, 1, b"", b"the tool exited with 1"),
        ("tool exits 1, a file missing", exits_1, ["D", first, missing], None, 1, b"",
         b"exited with 1"),
        ("tool writes nothing", writes_nothing, ["D", first], None, 1, b"", b"wrote no result"),
        ("tool writes junk", writes_junk, ["D", first], None, 1, b"", b"unexpected result"),
        ("a leading zero", writes_octal, ["D", first], None, 1, b"", b"unexpected result"),
        ("past 32 bits", writes_huge, ["D", first], None, 1, b"", b"unexpected result"),
        ("tool not found", alone_command, ["D", first], os.path.dirname(decoy), 1, b"",
         b"Tamblewick not found"),
        # Read by the shell from the current directory: no folder of its own.
        ("a bare name", "tamblewick-version", ["D", first], beside, 1, b"",
         b"Tamblewick not found"),
        ("no file", command, ["D"], None, 1, b"", b"usage"),
        ("bad mode", command, ["X", first], None, 1, b"", b"usage"),
        ("lower-case mode", command, ["d", first], None, 1, b"", b"usage"),
        ("--help", command, ["--help"], None, 0, None, b""),
        ("--version", command, ["--version"], None, 0, b"tamblewick-version ", b""),
    ]
    cases += [("odd name %r" % os.path.basename(path), command, ["D", path], None, 0, v1 + b"\n",
               b"") for path in odd]
    cases.append(("odd names together", command, ["D"] + odd, None, 0,
                  b"".join(v1 + tab + path + b"\n" for path in odd), b""))
    path_env = {"PATH": os.path.dirname(decoy) + os.pathsep + os.environ["PATH"]}
    for shell in SHELLS:
        for name, cmd, argv, cwd, status, out, err in cases:
            got = runner.Call(shell, cmd, argv, cwd=cwd, env=path_env)
            fine = got[0] == status and err in got[2]
            if out is None:
                fine = fine and b"usage:" in got[1] and b"Exit status" in got[1]
            elif name == "--version":
                fine = fine and got[1].startswith(out)
            else:
                fine = fine and got[1] == out
            if b"decoy" in got[2]:
                fine = False
            if not fine:
                failures.append("%s, %s: got %r, want (%d, %r, ...%r...)" % (
                    shell, name, got, status, out, err))
            if runner.Leftovers():
                failures.append("%s, %s: left %s" % (shell, name, runner.Leftovers()))
                subprocess.run(["rm", "-rf"] + [os.path.join(temp, n) for n in runner.Leftovers()])
    if os.path.exists(os.path.join(tool_folder, "Tamblewick.kdh")):
        failures.append("a result file beside the installed tool")
    print("%d outcome rows under %s" % (len(cases), " and ".join(SHELLS)))

    # The private folder cannot be made, or the copy cannot be written in it:
    # exit 1 with a message, nothing left behind.
    a_file = os.path.join(base, "a-file")
    with open(a_file, "w") as f:
        f.write("not a folder\n")
    for shell in SHELLS:
        for name, tmpdir, prefix_argv in (
                ("TMPDIR a file", a_file, ()),
                ("TMPDIR missing", os.path.join(base, "no-such-folder"), ()),
                # 64 blocks: mktemp works, the copy of the tool does not fit.
                ("file size limit", temp, ("sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh"))):
            got = runner.Call(shell, command, ["D", first], env={"TMPDIR": tmpdir},
                              prefix=prefix_argv)
            if got[0] != 1 or got[1] != b"" or b"tamblewick-version:" not in got[2]:
                failures.append("%s, %s: got %r, want status 1 and a message" % (shell, name, got))
            if runner.Leftovers():
                failures.append("%s, %s: left %s" % (shell, name, runner.Leftovers()))

    # A TMPDIR the caller may not write (root's folder, called by nobody).
    read_only = os.path.join(base, "read-only")
    os.makedirs(read_only)
    os.chmod(read_only, 0o755)
    for shell in SHELLS:
        got = runner.Call(shell, command, ["D", first], env={"TMPDIR": read_only},
                          prefix=("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"))
        if got[0] != 1 or got[1] != b"" or b"cannot make a private folder" not in got[2] or \
                os.listdir(read_only):
            failures.append("%s, TMPDIR not writable: got %r, left %s" % (
                shell, got, os.listdir(read_only)))

    failures += Kills(runner, base, args.command, beside_command, first)
    failures += Parallel(runner, command, wanted, args.rounds)
    failures += TwoUsers(runner, command, wanted, tool_folder)

    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


def WaitFor(path, caller):
    """Until the held tool says where it runs; the caller must not end first."""
    deadline = time.monotonic() + HANG
    while not os.path.exists(path):
        if caller.poll() is not None:
            raise RuntimeError("the caller ended (%d) before its tool ran" % caller.returncode)
        if time.monotonic() > deadline:
            raise RuntimeError("waited %d s for %s" % (HANG, path))
        time.sleep(0.01)


def Kills(runner, base, command, next_command, dll):
    """Each trapped signal while the tool is known to run (a fake that says
    where it runs and waits on a FIFO), then SIGKILL, whose folder the next
    call removes."""
    failures = []
    folder = os.path.join(base, "held")
    gate = os.path.join(base, "gate")
    os.mkfifo(gate)
    FakeTool(folder, 'printf "%s %s\\n" "${0%/*}" "$$" >"$HOLD.tmp" && mv "$HOLD.tmp" "$HOLD"\n'
                     'read -r line <"$GATE"\n')
    held = os.path.join(folder, "tamblewick-version")
    shutil.copy(command, held)
    rows = [(s, n) for s in SHELLS for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                             signal.SIGQUIT, signal.SIGKILL)]
    for i, (shell, number) in enumerate(rows):
        hold = os.path.join(base, "hold%d" % i)
        caller = subprocess.Popen([shell, held, "D", dll], env=runner.Env({"HOLD": hold, "GATE": gate}),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=DefaultSignals)
        WaitFor(hold, caller)
        with open(hold) as f:
            private, tool_pid = f.read().split()
        if not os.path.isfile(os.path.join(private, "Tamblewick")):
            failures.append("%s, signal %d: the tool's copy is not in %s" % (shell, number, private))
        caller.send_signal(number)
        status = caller.wait(timeout=HANG)
        name = "%s, %s" % (shell, signal.Signals(number).name)
        if number == signal.SIGKILL:
            # No trap runs: the tool waits on, its folder stays until a later
            # call of this user finds its caller gone.
            fd = os.open(gate, os.O_WRONLY)
            os.write(fd, b"go\n")
            os.close(fd)
            got = runner.Call(shell, next_command, ["D", dll])
            if got[0] != 0:
                failures.append("%s: the next call gave %r" % (name, got))
            if os.path.exists(private):
                failures.append("%s: the next call left the killed call's %s" % (name, private))
        else:
            if status != 128 + number:
                failures.append("%s: exit status %d, want %d" % (name, status, 128 + number))
            if os.path.exists(private):
                failures.append("%s: left %s" % (name, private))
            if os.path.exists("/proc/%s" % tool_pid) and ProcessState(tool_pid) not in ("Z", None):
                failures.append("%s: the tool %s still runs" % (name, tool_pid))
        if runner.Leftovers():
            failures.append("%s: left %s" % (name, runner.Leftovers()))
            subprocess.run(["rm", "-rf"] + [os.path.join(runner.temp, n) for n in runner.Leftovers()])
    print("%d kills of the command, each leaving nothing" % len(rows))
    return failures


def ProcessState(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def Parallel(runner, command, wanted, rounds):
    """At least 16 callers at once (more on a machine with more CPUs) over
    every DLL, each round: half call once per DLL, half once for all, in an
    order of their own. Every answer must be the DLL's own version."""
    callers = max(16, os.cpu_count() or 1)
    names = sorted(wanted)
    wrong = answers = 0
    failures = []
    for round_number in range(rounds):
        procs = []
        for i in range(callers):
            shell = SHELLS[i % 2]
            order = names[:]
            random.Random(round_number * 1000 + i).shuffle(order)
            if i % 4 < 2:
                script = 'c=$1; shift; for f; do printf "%s\\t%s\\n" "$(' + shell + \
                         ' "$c" D "$f")" "$f"; done'
                argv = [shell, "-c", script, shell, command] + order
            else:
                argv = [shell, command, "D"] + order
            procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          env=runner.Env()))
        for proc in procs:
            out, err = proc.communicate(timeout=HANG * 10)
            lines = out.decode().splitlines()
            if proc.returncode != 0 or len(lines) != len(names):
                failures.append("a parallel caller gave %d and %d lines: %s" % (
                    proc.returncode, len(lines), err.decode()[-500:]))
            for line in lines:
                version, _, path = line.partition("\t")
                answers += 1
                if wanted.get(path) != version:
                    wrong += 1
    print("%d callers at once over %d DLLs, %d rounds: %d answers, %d wrong" % (
        callers, len(names), rounds, answers, wrong))
    if wrong or answers != callers * len(names) * rounds:
        failures.append("%d wrong of %d answers" % (wrong, answers))
    if runner.Leftovers():
        failures.append("parallel callers left %s" % runner.Leftovers())
    return failures


def TwoUsers(runner, command, wanted, tool_folder):
    """Root's install, called by root and by nobody in turn and at once."""
    failures = []
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    names = sorted(wanted)
    counts = {"root": 0, "nobody": 0}
    wrong = 0
    for name in names[:10]:
        for user, prefix in (("root", ()), ("nobody", nobody), ("root", ())):
            got = runner.Call("dash", command, ["D", name], prefix=prefix)
            counts[user] += 1
            if got != (0, wanted[name].encode() + b"\n", b""):
                wrong += 1
                failures.append("%s: %s gave %r" % (user, name, got))
    # At once: each user's callers over every DLL.
    callers = max(4, (os.cpu_count() or 1) // 2)
    procs = []
    for i in range(2 * callers):
        user = ("root", "nobody")[i % 2]
        prefix = nobody if user == "nobody" else []
        procs.append((user, subprocess.Popen(prefix + ["dash", command, "D"] + names,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             env=runner.Env())))
    for user, proc in procs:
        out, err = proc.communicate(timeout=HANG * 10)
        lines = out.decode().splitlines()
        if proc.returncode != 0 or len(lines) != len(names):
            failures.append("%s at once: status %d, %r" % (user, proc.returncode, err[-500:]))
        for line in lines:
            version, _, path = line.partition("\t")
            counts[user] += 1
            if wanted.get(path) != version:
                wrong += 1
    print("two users on one install: %d answers to root, %d to nobody, %d wrong" % (
        counts["root"], counts["nobody"], wrong))
    if wrong:
        failures.append("%d wrong answers between the two users" % wrong)
    if os.path.exists(os.path.join(tool_folder, "Tamblewick.kdh")):
        failures.append("a result file beside the installed tool")
    if runner.Leftovers():
        failures.append("the two users left %s" % runner.Leftovers())
    return failures


if __name__ == "__main__":
    sys.exit(main())
