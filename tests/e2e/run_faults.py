#!/usr/bin/env python3
"""The Windows build on modules whose type library makes the platform's
loader ruin the process after the tool's own checks have passed
(cut_module.py), started both ways a caller starts it: by CreateProcessA
with an exact command line (launcher_win.exe) and by `wine` from a Unix
parent. Every run must either leave its whole answer, NONE, with exit
status 0, or exit 1 with the earlier file exactly as it was; none may
leave a temporary. Each case runs a few times, as where the loader's copy
stops depends on the process's layout. Prints the figures; exits 1 on any
difference.

  run_faults.py --tool <Tamblewick.exe> --launcher <launcher_win.exe>
                --wine-run <wine-run.sh> --modules <dir> --work <dir> [--runs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_case import NO_VERSION  # noqa: E402
from run_e2e import RESULT_NAME, TEMPORARY_FORM, AbsolutePaths, WindowsPath  # noqa: E402

EARLIER = b"!define LIBRARY_VERSION_HIGH 7\r\n!define LIBRARY_VERSION_LOW 7\r\n"


def Run(options, how, module):
    """(exit status or None, the result file's bytes, temporaries left)."""
    folder = tempfile.mkdtemp(prefix="fault-", dir=options.work)
    tool = os.path.join(folder, os.path.basename(options.tool))
    shutil.copy2(options.tool, tool)
    result = os.path.join(folder, RESULT_NAME)
    with open(result, "wb") as f:
        f.write(EARLIER)
    target = WindowsPath(module, None)
    out_path = folder + ".out"
    with open(out_path, "wb") as out:
        if how == "CreateProcessA":
            exe = WindowsPath(tool, None)
            line = ('"%s" T %s' % (exe, target)).encode("latin-1")
            subprocess.run([options.wine_run, options.launcher, exe.encode("latin-1").hex(),
                            WindowsPath(folder, None).encode("latin-1").hex(), line.hex()],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                           timeout=120)
        else:
            status = subprocess.run([options.wine_run, tool, "T", target], cwd=folder,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=120).returncode
    if how == "CreateProcessA":
        with open(out_path, "rb") as f:
            last = f.read().replace(b"\r", b"").strip().split(b"\n")[-1]
        status = int(last[5:]) if last.startswith(b"exit ") else None
    with open(result, "rb") as f:
        content = f.read()
    left = [name for name in os.listdir(folder) if TEMPORARY_FORM.match(name)]
    shutil.rmtree(folder, ignore_errors=True)
    os.remove(out_path)
    return status, content, left


def main():
    parser = argparse.ArgumentParser()
    for name in ("tool", "launcher", "wine-run", "modules", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    AbsolutePaths(options, ("tool", "launcher", "wine_run", "modules", "work"))
    os.makedirs(options.work, exist_ok=True)
    modules = sorted(name for name in os.listdir(options.modules)
                     if name.startswith("loader_fault_"))
    failed = not modules
    for name in modules:
        for how in ("CreateProcessA", "wine"):
            problems = []
            answered = kept = 0
            for run in range(options.runs):
                status, content, left = Run(options, how, os.path.join(options.modules, name))
                if status == 0 and content == NO_VERSION:
                    answered += 1
                elif status == 1 and content == EARLIER:
                    kept += 1
                else:
                    problems.append("run %d: exit status %r, the file holds %r"
                                    % (run, status, content))
                if left:
                    problems.append("run %d left %s" % (run, left))
            print("%s %s by %s: %d runs, %d answered NONE, %d exited 1 with the earlier file%s"
                  % ("FAIL" if problems else "ok  ", name, how, options.runs, answered, kept,
                     ": " + "; ".join(problems) if problems else ""), flush=True)
            failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
