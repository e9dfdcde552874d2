#!/usr/bin/env python3
"""Compares our readers with the platform's own functions, file by file.

The corpus is built at run time: every regular file in the Windows folders
(i386-windows/, x86_64-windows/) of the installed libwine:i386 and
libwine:amd64 packages, plus every file in the build's fixture folders (build system files aside). Both
modes run over every file: D (file version) and T (type library). The native
probe_list reads the files itself; the Windows probe_list calls the platform
under Wine, with the paths as Z:\\... .

Where the platform faults on a file the tool writes "no version" (its
guard), so such a file counts as NONE on the Windows side. Where the Windows
runner hangs or dies on a file, the tool would write no result at all and
its caller would read an earlier one: that is a failure, whatever our
readers say. Our readers must never fault or hang either: on the native side
that is a disagreement.

With --native-only it runs only our readers, for a sanitizer build: every
file must get an answer, none may crash or hang.

Exits 0 when every answer agrees, 1 on any disagreement or failure, and 77
(skipped) when Wine, the native runner or the corpus is missing outside CI;
with CI=true a missing piece is a failure.

An optional --known file lists tolerated differences, one "<mode> <key>"
line each (key: e.g. i386-windows/foo.dll or fixtures/bar.dll); a listed
file that agrees is a failure too, so the list can only shrink.

An optional --undefined file, in the same form, lists crafted fixtures on
which the platform's own answer is not defined and the Windows build cannot
avoid calling it (few: where the platform would read or write outside
its buffer the Windows build checks for it and answers NONE, so such files
are compared as usual). There the platform's numbers are not compared, but
it must still answer (a version, NONE or a fault, never a hang or a crash of
the runner); ours must be NONE.
A listed file missing from the corpus is a failure, so the list cannot go
stale.
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
WINDOWS_FOLDERS = ("i386-windows", "x86_64-windows")
PACKAGES = ("libwine:i386", "libwine:amd64")
# Seconds without a new answer before a run counts as hung on the file at hand,
# counted from the runner's START line; before it, the process may take up to
# STARTUP_SECONDS to start (Wine on a loaded machine takes seconds).
HANG_SECONDS = 15
STARTUP_SECONDS = 120
# Whether a run that ends without an answer says what it printed.
SAY_CRASHES = True
POLL_SECONDS = 0.05


def InCi():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


def WindowsPath(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


# What CMake itself puts into a fixture folder.
BUILD_FILES = ("CTestTestfile.cmake", "cmake_install.cmake", "Makefile")


# The platform reads the type library of an NE module, packed (SZDD) or
# not, only where the file's final path is at most this many bytes; the
# POSIX build reads it at any path (docs/behaviour.md). The build tree's
# depth decides which side the fixtures are on, so there the platform's
# NONE is what the rule says.
NE_PATH_LIMIT = 123
SZDD_MAGIC = b"SZDD\x88\xf0\x27\x33"


def PastNePathLimit(path):
    """Whether the limit applies: the final path (links resolved, as Wine
    names it) is past it and the file is an NE module or a packed file."""
    if len(WindowsPath(os.path.realpath(path)).encode()) <= NE_PATH_LIMIT:
        return False
    with open(path, "rb") as f:
        head = f.read(64)
        if head.startswith(SZDD_MAGIC):
            return True
        if len(head) < 64 or head[:2] != b"MZ":
            return False
        f.seek(struct.unpack_from("<I", head, 60)[0])
        return f.read(2) == b"NE"


def Corpus(fixture_folders):
    """(key, path) for every file, in a stable order; nothing listed twice."""
    files = {}
    for package in PACKAGES:
        listing = subprocess.run(["dpkg", "-L", package], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True)
        if listing.returncode != 0:
            continue
        for path in listing.stdout.splitlines():
            parts = path.split("/")
            if len(parts) < 2 or parts[-2] not in WINDOWS_FOLDERS:
                continue
            if os.path.isfile(path):
                files.setdefault(os.path.realpath(path), parts[-2] + "/" + parts[-1])
    wine_count = len(files)
    for fixtures in fixture_folders:
        for folder, subfolders, names in os.walk(fixtures):
            subfolders[:] = sorted(s for s in subfolders if s != "CMakeFiles")
            for name in names:
                path = os.path.join(folder, name)
                if name not in BUILD_FILES and os.path.isfile(path):
                    files.setdefault(os.path.realpath(path), os.path.basename(fixtures)
                                     + "/" + os.path.relpath(path, fixtures))
    entries = sorted(((key, path) for path, key in files.items()))
    return entries, wine_count


def ParseAnswers(text):
    """index -> answer ("high low", "NONE", "FAULT"), and whether END came."""
    answers = {}
    ended = False
    for line in text.splitlines():
        if line == "END":
            ended = True
            continue
        index, sep, answer = line.partition("\t")
        if sep and index.isdigit():
            answers[int(index)] = answer
    return answers, ended


def RunChunk(command, mode, list_path, count, work, tag, results, env):
    """Runs `command mode list first` until every index has an answer.

    A fault, a hang or an early end is pinned on the first index without an
    answer; the run then starts again after it.
    """
    first = 0
    restarts = 0
    while first < count:
        out_path = os.path.join(work, "%s.%d.out" % (tag, restarts))
        err_path = os.path.join(work, "%s.%d.err" % (tag, restarts))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(command + [mode, list_path, str(first)],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       cwd=work, env=env, start_new_session=True)
            seen = 0
            last_progress = time.monotonic()
            hung = False
            while process.poll() is None:
                time.sleep(POLL_SECONDS)
                size = os.path.getsize(out_path)
                if size != seen:
                    seen = size
                    last_progress = time.monotonic()
                elif time.monotonic() - last_progress > (HANG_SECONDS if seen
                                                         else STARTUP_SECONDS):
                    hung = True
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        with open(out_path, "r", encoding="latin-1") as f:
            answers, ended = ParseAnswers(f.read())
        for index, answer in answers.items():
            results[index] = answer
        restarts += 1
        if ended and not hung:
            break
        next_index = first
        while (next_index < count and next_index in answers
               and answers[next_index] not in ("FAULT", "HEAP")):
            next_index += 1
        if next_index < count and next_index not in answers:
            results[next_index] = "HANG" if hung else "CRASH"
            if not hung and SAY_CRASHES:
                with open(err_path, "r", encoding="latin-1") as f:
                    said = f.read().strip().splitlines()
                print("%s: ended on list entry %d, saying: %s"
                      % (tag, next_index, " | ".join(said[:8]) or "nothing"), flush=True)
        first = next_index + 1
    return restarts


def RunChunkReporting(*args):
    """RunChunk in a thread: an error leaves its answers missing, said here."""
    try:
        RunChunk(*args)
    except Exception as error:  # noqa: BLE001 - shown, and the answers stay missing
        print("could not run %s: %s" % (args[0], error), flush=True)


def RunSide(command, mode, paths, work, tag, jobs, env):
    """Answers for every path, the list split over `jobs` parallel runs."""
    results = [None] * len(paths)
    chunk = (len(paths) + jobs - 1) // jobs
    threads = []
    chunk_results = []
    for number, start in enumerate(range(0, len(paths), chunk)):
        part = paths[start:start + chunk]
        list_path = os.path.join(work, "%s.%d.list" % (tag, number))
        with open(list_path, "wb") as f:
            f.write(b"".join(p.encode("utf-8", "surrogateescape") + b"\n" for p in part))
        part_results = [None] * len(part)
        chunk_results.append((start, part_results))
        list_argument = WindowsPath(list_path) if tag.startswith("win32") else list_path
        thread = threading.Thread(target=RunChunkReporting, args=(
            command, mode, list_argument, len(part), work, "%s.%d" % (tag, number),
            part_results, env))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    for start, part_results in chunk_results:
        results[start:start + len(part_results)] = part_results
    return results


def ReportNativeOnly(mode, entries, native, seconds):
    """Counts of our readers' answers; True when any run crashed or hung."""
    bad = [(path, answer or "MISSING") for (_, path), answer in zip(entries, native)
           if answer is None or answer in ("CRASH", "HANG", "FAULT")]
    nones = sum(1 for answer in native if answer == "NONE")
    print("mode %s: %d files, %d versions, %d NONE, %d crashed or hung; %.1f s"
          % (mode, len(entries), len(entries) - nones - len(bad), nones, len(bad), seconds))
    for path, answer in bad:
        print("  %s %s: %s" % (mode, path, answer))
    return bool(bad)


def Missing(what):
    print("missing: " + what)
    if InCi():
        print("CI=true: a missing piece is a failure")
        return 1
    return SKIP


def ReadList(path):
    """{(mode, key)} from a list file; empty without one."""
    if not path:
        return set()
    with open(path) as f:
        return {tuple(line.split(None, 1)) for line in f.read().splitlines()
                if line.strip() and not line.startswith("#")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native-runner", required=True)
    parser.add_argument("--win32-runner")
    parser.add_argument("--wine-run")
    parser.add_argument("--native-only", action="store_true",
                        help="only run our readers over the corpus: none may crash or hang")
    parser.add_argument("--fixtures", nargs="+", required=True,
                        help="folders of files made by the build")
    parser.add_argument("--work", required=True)
    parser.add_argument("--known", help="tolerated differences, see above")
    parser.add_argument("--undefined", help="files the platform has no defined answer for")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    options = parser.parse_args()
    if not options.native_only and not (options.win32_runner and options.wine_run):
        parser.error("--win32-runner and --wine-run are needed, or --native-only")
    options.native_runner = os.path.abspath(options.native_runner)
    if not options.native_only:
        options.win32_runner = os.path.abspath(options.win32_runner)
        options.wine_run = os.path.abspath(options.wine_run)
        if shutil.which("wine") is None:
            return Missing("wine (tools/setup.sh)")
    if not os.access(options.native_runner, os.X_OK):
        return Missing("native runner %s (build the native preset first)"
                       % options.native_runner)
    entries, wine_count = Corpus(options.fixtures)
    if wine_count == 0:
        return Missing("Wine's Windows DLLs (" + ", ".join(PACKAGES) + ")")
    known = ReadList(options.known)
    undefined = ReadList(options.undefined)
    keys = {key for key, _ in entries}
    stale = sorted(key for _, key in known | undefined if key not in keys)
    if stale:
        print("listed but not in the corpus: " + ", ".join(stale))
        return 1

    os.makedirs(options.work, exist_ok=True)
    for name in os.listdir(options.work):
        os.remove(os.path.join(options.work, name))
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", WINEDEBUG="-all")
    native_paths = [path for _, path in entries]
    win32_paths = [WindowsPath(path) for path in native_paths]
    print("corpus: %d files (%d from Wine's packages, %d fixtures)"
          % (len(entries), wine_count, len(entries) - wine_count))

    failed = False
    for mode in ("D", "T"):
        began = time.monotonic()
        native = RunSide([options.native_runner], mode, native_paths, options.work,
                         "native" + mode, options.jobs, env)
        native_seconds = time.monotonic() - began
        if options.native_only:
            failed = ReportNativeOnly(mode, entries, native, native_seconds) or failed
            continue
        began = time.monotonic()
        win32 = RunSide([options.wine_run, options.win32_runner], mode, win32_paths,
                        options.work, "win32" + mode, options.jobs, env)
        win32_seconds = time.monotonic() - began
        agree = versions = nones = faults = hangs = undefined_count = path_limited = 0
        differences = []
        for (key, path), ours, theirs in zip(entries, native, win32):
            ours = ours or "MISSING"
            theirs = theirs or "MISSING"
            if (mode, key) in undefined:
                undefined_count += 1
                if ours != "NONE":
                    differences.append((key, path, theirs, ours, "undefined on the platform"))
                elif theirs in ("MISSING", "HANG", "CRASH"):
                    differences.append((key, path, theirs, ours, "listed as undefined, no answer"))
                continue
            if theirs == "FAULT":
                faults += 1
            if theirs in ("HANG", "CRASH"):
                hangs += 1
                differences.append((key, path, theirs, ours,
                                    "the Windows build would write no result"))
                continue
            platform_answer = "NONE" if theirs == "FAULT" else theirs
            if platform_answer == "NONE":
                nones += 1
            elif platform_answer != "MISSING":
                versions += 1
            listed = (mode, key) in known
            if ours == platform_answer and ours != "MISSING":
                agree += 1
                if listed:
                    differences.append((key, path, theirs, ours, "listed as known but agrees"))
            elif (mode == "T" and platform_answer == "NONE" and ours not in ("NONE", "MISSING")
                  and not listed and PastNePathLimit(path)):
                path_limited += 1
            elif not listed or "MISSING" in (ours, theirs):
                differences.append((key, path, theirs, ours, ""))
        compared = len(entries) - undefined_count
        print("mode %s: %d files compared, %d agree, %d disagree (%d of them type libraries "
              "past the platform's NE path limit, ours a version); platform: %d versions, "
              "%d NONE (%d faults, %d hangs or crashes); %d undefined on the platform, "
              "ours NONE; %.1f s native, %.1f s under Wine"
              % (mode, compared, agree, compared - agree, path_limited, versions, nones,
                 faults, hangs, undefined_count, native_seconds, win32_seconds))
        for key, path, theirs, ours, note in differences:
            print("  %s %s: platform %s, ours %s%s"
                  % (mode, path, theirs, ours, " (" + note + ")" if note else ""))
        failed = failed or bool(differences)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
