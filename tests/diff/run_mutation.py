#!/usr/bin/env python3
"""The differential mutation test: mutants of the build's fixtures, judged by
the platform's own functions under Wine and by our readers.

For each mode (D, T) it makes --count mutants with mutate.py (each named
"<base key>#<n>" and made from the seed, the mode and that name alone),
runs them through the native probe_list once and through the Windows
probe_list under Wine three times. probe_list answers a whole list in one
process; where the platform faults, crashes or hangs on a file (no answer
for --hang-seconds) the run is pinned on that file and starts again after
it (run_diff.py's RunChunk). The lists are cut into small chunks shared by
--jobs parallel runs. The second pass differs from the first in every way
that should not matter and would change an answer that is memory-layout
luck: another order (other neighbours, other processes), other file names
(the path sits in the platform's buffers too), and a stirred heap
(probe_list's TAMBLEWICK_HEAP_NOISE). The third pass moves the address
space itself (LAYOUT_SHIFT): the probe linked at another image base
(probe_list_rebased), the platform's first mapping between reserved pages,
so that a read just outside it faults instead of meeting a neighbour, and
its fresh heap blocks filled with 0xFF instead of zeros (address_layout.h).
Mutants the platform takes seconds
over (very long MSFT tables) run apart with --slow-hang-seconds, or not at
all with --skip-slow.

The platform's answer is defined when all three passes give the same
version or NONE and, where that is not our answer, four more runs alone
(each under another name, with other heap noise: one in the first pass's
layout, one in the third's, and two in the rebased probe above a
reservation at the bottom of the free address space, LAYOUT_LOW) give it
too, and four more in the same layouts with the heap checked
(HEAP_CHECKS) find no heap damaged: none prints HEAP (a heap that fails its
validation, or a canary block around the platform's own blocks changed,
after a probe that returned). A mutant to which one pass only gives an
answer of its own (a fault, crash or hang, or another version or NONE)
while the other two agree is run alone four times in that pass's layout:
when each gives the other passes' answer, that answer stands (the process
around it was to blame, not the layout). Any other difference between
runs, or a fault, crash or hang, leaves the platform's answer undefined:
ours must then be NONE. Where it is defined, ours must be the same. Our
readers must answer every mutant (no crash, no hang).

Each disagreement is printed with the seed, the mutant, what was mutated,
every answer, and a guess at its class, and the mutant is kept under
<work>/disagreements with a command that makes it again.

--known names tolerated disagreements, one "<mode> <mutant>" line each (" #"
starts a comment); for the seed and count the CI entry uses. A listed
mutant that agrees, or that this run does not make, is a failure too, so
the list can only shrink; one marked "<mode> <mutant> flaky" (the
platform's answer there is luck the extra runs do not always expose) or
"<mode> <mutant> pending" (our answer changes with reader work not merged
yet) may agree.

Exits 0 when nothing disagrees, 1 otherwise, 77 (skipped) when a piece is
missing outside CI.
"""

import argparse
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import threading
import time
from collections import Counter

# Run from the source tree by CTest: no __pycache__ beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mutate  # noqa: E402
import run_diff  # noqa: E402

CRASHED = ("FAULT", "HANG", "CRASH", None)


def IsAnswer(answer):
    return answer is not None and answer not in CRASHED


# Fields seen to decide an answer on their own, most telling first: the
# field a disagreement is named after when no known rule explains it.
TELLING_FIELDS = (
    "msft.member.size", "msft.member.field", "msft.member.id", "msft.members.length",
    "msft.typeinfo.oCustData", "msft.typeinfo.cImplTypes", "msft.typeinfo.NameOffset",
    "msft.typeinfo.cElement", "msft.typeinfo.memoffset", "msft.seg.offset", "msft.seg.length",
    "msft.table.string", "msft.table.name", "msft.custdata.next", "msft.custdata.value",
    "msft.custdata.vartype", "msft.CustomDataOffset", "sltg.library.name",
    "sltg.library.res06", "sltg.library.string", "sltg.record.length",
    "sltg.record.name_offset", "sltg.name_table_offset", "sltg.typeinfo.typekind",
    "sltg.members.extra", "sltg.typeinfo.table", "sltg.block.len", "sltg.block",
    "block.key", "block.wType", "block.wLength", "block.wValueLength", "fixed.dwSignature",
    "pe.section.VirtualSize", "pe.section.VirtualAddress", "pe.section.PointerToRawData",
    "pe.section.SizeOfRawData", "pe.section.Characteristics", "pe.section.rights",
    "pe.alignment", "pe.SizeOfImage", "pe.SizeOfHeaders", "rsrc.data.rva", "rsrc.data.size",
    "rsrc.count", "rsrc.entry.Name", "rsrc.entry.Offset", "ne.rsrc.offset", "ne.rsrc.length",
    "ne.rsrc.shift", "cut", "byte")


def Shape(platform, ours):
    if platform is None:
        return "platform undefined, ours a version"
    if ours == "NONE":
        return "platform a version, ours NONE"
    if platform == "NONE":
        return "platform NONE, ours a version"
    return "both a version, not the same"


def Classify(mode, layout, changes, platform, ours):
    """A guess at the rule behind a disagreement, from the base file and what
    was mutated: first the rules our readers are known to miss (issue 10's
    list), then the kinds of field changed ("other: ..."). Only a label for
    the output; it tolerates nothing."""
    sets = [(c[1].name, c[1].group, c[2], c[1].width) for c in changes if c[0] == "set"]
    groups = {g for _, g, _, _ in sets} | {c[0] for c in changes if c[0] != "set"}
    base = {site.name: site.value for site in layout.sites}

    def Value(name):
        for n, _, value, _ in sets:
            if n == name:
                return value
        return base.get(name)

    if "szdd" in groups:
        return "SZDD container (the type library loader expands it, version reads do not)"
    if mode == "D":
        for name, group, value, width in sets:
            if group == "pe.section.VirtualAddress" and value % 0x1000:
                return "section VirtualAddress not a multiple of 0x1000 (mapper refuses)"
            if group == "pe.section.VirtualAddress" and value == 0:
                return "section at VirtualAddress 0 (mapper may refuse)"
            if group == "pe.section.PointerToRawData" and value >= 0x80000000:
                return "raw pointer of 2 GiB or more (seek fails in the direct parse)"
            if group == "rsrc.data.size" and 0x20000000 <= value < 0x80000000:
                return "version buffer past the 32-bit allocation limit"
            if group == "pe.section.VirtualSize" and 0x20000000 <= value < 0x80000000:
                return "section past SizeOfImage: the direct parse's copy past the 32-bit limit"
        if Value("pe.SectionAlignment") == 0:
            return "SectionAlignment 0 (still mapped)"
        if Value("pe.SectionAlignment") is not None and Value("pe.SectionAlignment") < 0x1000:
            return "low alignment (flat image mapped to SizeOfImage)"
        if layout.kind == "pe32+" and Value("pe.Magic") == 0x20B:
            return "PE32+ takes the direct parse"
        return Other(groups, platform, ours)
    for name, group, value, width in sets:
        if group == "msft.seg.length" and 0x01000000 < value < 0x80000000:
            return "large MSFT segment length"
        if group == "msft.custdata.string_length" and 0x01000000 < value < 0x80000000:
            return "custom data string over 16 MiB"
        if group == "msft.members.length" and value >= 0x80000000:
            return "negative MSFT member length"
    if "cut" in groups and any(n.startswith("msft") or ".msft." in n for n in base):
        if ours == "NONE" and platform not in (None, "NONE"):
            return "MSFT cut short, reads cut short (loads on the platform)"
    return Other(groups, platform, ours)


def Other(groups, platform, ours):
    telling = [g for g in TELLING_FIELDS if g in groups] or sorted(groups)
    return "other: %s (%s)" % (telling[0], Shape(platform, ours))


def Slow(changes):
    """Whether the platform takes seconds over the mutant: an MSFT table or
    custom data string of more than 32 MiB (the loader walks it; measured
    under Wine: 0x20000000 bytes take 4-10 s, longer ones up to a minute)."""
    for change in changes:
        if change[0] == "set":
            site, value = change[1], change[2]
            if (site.group in ("msft.seg.length", "msft.custdata.string_length")
                    and 0x02000000 < value < 0x80000000):
                return True
    return False


def RunPass(command, mode, paths, work, tag, env, jobs, chunk_size=40):
    """Answers for every path: the list cut into small chunks that `jobs`
    threads take in turn, each chunk in one process (restarted after a file
    that ends it), so that a few slow files do not hold up one long chunk."""
    results = [None] * len(paths)
    chunks = list(range(0, len(paths), chunk_size))
    lock = threading.Lock()

    def Worker():
        while True:
            with lock:
                if not chunks:
                    return
                start = chunks.pop(0)
            part = paths[start:start + chunk_size]
            name = "%s.%d" % (tag, start)
            list_path = os.path.join(work, name + ".list")
            with open(list_path, "wb") as f:
                f.write(b"".join(p.encode("utf-8", "surrogateescape") + b"\n" for p in part))
            answers = [None] * len(part)
            list_argument = (run_diff.WindowsPath(list_path) if tag.startswith("win32")
                             else list_path)
            run_diff.RunChunkReporting(command, mode, list_argument, len(part), work, name,
                                       answers, env)
            results[start:start + len(part)] = answers

    threads = [threading.Thread(target=Worker) for _ in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def RunAlone(command, mode, path, work, tag, env):
    """One file in a process of its own: its answer."""
    results = [None]
    list_path = os.path.join(work, tag + ".list")
    with open(list_path, "wb") as f:
        f.write(path.encode("utf-8", "surrogateescape") + b"\n")
    list_argument = run_diff.WindowsPath(list_path) if tag.startswith("win32") else list_path
    run_diff.RunChunkReporting(command, mode, list_argument, 1, work, tag, results, env)
    return results[0]


EXTRA_RUNS = 4

# The third pass's address_layout.h knobs: a 1 MiB range between reserved
# pages (big enough for any base file's mapping) and the process heap's
# free blocks filled with 0xFF. Measured under Wine on the CI seed's known
# disagreements: in the rebased probe these turn every answer read past a
# mapping or from an uncleared heap block into a fault (SLTG positions
# 64 KiB outside the view, a data entry past the image, a function record
# short of its argument count).
LAYOUT_SHIFT = "guard=1024,heap=0xff"
# For the lone runs of an answer that is not ours: the rebased probe with
# 1 MiB or 16 MiB reserved at the bottom of the free address space, so
# every mapping lands elsewhere again. Measured under Wine: SLTG reads 128
# KiB before the view, or a name table 9 MiB past it, load in all three
# passes and fault here (sltg_truncated_tail, sltg_with_strings mutants).
LAYOUT_LOW = ("low=1", "low=16")
# Four more lone runs check the heap: the probes run as copies whose image
# name has the heap's tail and free checking turned on in the prefix
# (Image File Execution Options, GlobalFlag), with canary blocks kept
# around the platform's small blocks and every heap validated after the
# probe (address_layout.h), so a probe that returns having written outside
# its heap blocks prints HEAP. Only HEAP counts from these runs: the
# checking makes every heap block larger and slower, so a library that
# takes millions of blocks may fault or hang there and nowhere else
# (measured under Wine: msft_long_strings, msft_long_names). Canary counts
# differ per run: measured on a type library whose first string's length
# word is negative (the loader writes its terminator up to 32 KiB before
# its block), see docs/testing.md.
HEAP_CHECK_FLAGS = 0x70  # FLG_HEAP_ENABLE_TAIL_CHECK, _FREE_CHECK, _VALIDATE_PARAMETERS
HEAP_CHECKS = ("check=1,canary=3000", "check=1,canary=1000", "check=1,canary=500",
               "check=1,canary=6000")


def HeapChecked(wine_run, runner, work):
    """A copy of the Windows runner under a name of its own whose heap is
    checked (HEAP_CHECK_FLAGS in the prefix's Image File Execution Options)."""
    name = os.path.splitext(os.path.basename(runner))[0] + "_heap_checked.exe"
    copy = os.path.join(work, name)
    shutil.copyfile(runner, copy)
    key = ("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
           "Image File Execution Options\\" + name)
    with open(os.path.join(work, name + ".reg.out"), "wb") as out:
        subprocess.run([wine_run, "reg", "add", key, "/v", "GlobalFlag", "/t", "REG_DWORD",
                        "/d", str(HEAP_CHECK_FLAGS), "/f"], stdin=subprocess.DEVNULL,
                       stdout=out, stderr=subprocess.STDOUT, check=True)
    return copy


def ExtraRuns(layouts, mode, items, work, env, seed, jobs, tag="extra"):
    """index -> EXTRA_RUNS answers, each run alone under a name of its own
    (longer each time) and with its own heap noise, run r in layouts[r %
    len(layouts)] (a command and the environment it adds)."""
    folder = os.path.join(work, mode + "-" + tag)
    os.makedirs(folder, exist_ok=True)
    queue = [(i, path, run) for i, path in items for run in range(EXTRA_RUNS)]
    answers = {i: [None] * EXTRA_RUNS for i, _ in items}
    lock = threading.Lock()

    def Worker(number):
        while True:
            with lock:
                if not queue:
                    return
                i, path, run = queue.pop()
            name = "x" * (1 + 7 * run) + "_%d_%s" % (i, os.path.basename(path))
            copy = os.path.join(folder, name)
            shutil.copyfile(path, copy)
            noise = random.Random("%s/%s/%d/%d" % (seed, tag, i, run)).randrange(1, 1 << 16)
            command, layout_env = layouts[run % len(layouts)]
            answer = RunAlone(command, mode, run_diff.WindowsPath(copy), work,
                              "win32%s%s.%d.%d" % (tag, mode, i, run),
                              dict(env, TAMBLEWICK_HEAP_NOISE=str(noise), **layout_env))
            with lock:
                answers[i][run] = answer

    threads = [threading.Thread(target=Worker, args=(n,)) for n in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def ReadKnown(path):
    known = {}
    if not path:
        return known
    with open(path) as f:
        for line in f:
            # A mutant's name holds "#": a comment starts at " #".
            text = line.split(" #", 1)[0].strip()
            if not text or text.startswith("#"):
                continue
            fields = text.split()
            # "flaky": the platform's answer is luck that the extra runs do
            # not always expose; "pending": our answer changes with reader
            # work not merged yet. Either may agree too.
            known[(fields[0], fields[1])] = fields[2] if fields[2:] in (
                ["flaky"], ["pending"]) else "known"
    return known


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--native-runner", required=True)
    parser.add_argument("--win32-runner", required=True)
    parser.add_argument("--win32-rebased-runner", required=True,
                        help="the Windows probe_list linked at another image base")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--fixtures", nargs="+", required=True,
                        help="folders of files made by the build (the bases)")
    parser.add_argument("--undefined", help="run_diff.py's list: bases left out")
    parser.add_argument("--known", help="tolerated disagreements, see above")
    parser.add_argument("--work", required=True)
    parser.add_argument("--seed", default=None, help="default: a fresh one, printed")
    parser.add_argument("--count", default="1000",
                        help="mutants per mode: N, or D=N,T=M")
    parser.add_argument("--per-base", default=None,
                        help="instead of --count, mutants per base file: N, or D=N,T=M "
                             "(the same mutants whatever fixtures are added)")
    parser.add_argument("--modes", default="DT")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--hang-seconds", type=float, default=10,
                        help="seconds without an answer before a file counts as hung")
    parser.add_argument("--slow-hang-seconds", type=float, default=90,
                        help="the same for mutants the platform is slow on (see Slow)")
    parser.add_argument("--skip-slow", action="store_true",
                        help="leave out the mutants the platform is slow on")
    parser.add_argument("--show", type=int, default=40,
                        help="disagreements printed in full per mode and class")
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else str(random.SystemRandom().getrandbits(40))
    run_diff.HANG_SECONDS = options.hang_seconds
    run_diff.SAY_CRASHES = False
    for name in ("native_runner", "win32_runner", "win32_rebased_runner", "wine_run"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    if shutil.which("wine") is None:
        return run_diff.Missing("wine (tools/setup.sh)")
    if not os.access(options.native_runner, os.X_OK):
        return run_diff.Missing("native runner %s (build the native preset first)"
                                % options.native_runner)
    excluded = run_diff.ReadList(options.undefined)
    known = ReadKnown(options.known)
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", WINEDEBUG="-all")
    work = os.path.abspath(options.work)
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(work)
    fixtures = [os.path.abspath(f) for f in options.fixtures]
    checked_runner = HeapChecked(options.wine_run, options.win32_runner, work)
    checked_rebased_runner = HeapChecked(options.wine_run, options.win32_rebased_runner, work)
    here = os.path.dirname(os.path.abspath(__file__))
    counts_wanted = {}
    for part in (options.per_base or options.count).split(","):
        mode, sep, number = part.rpartition("=")
        for m in (mode if sep else options.modes):
            counts_wanted[m] = int(number)
    print("seed %s, mutants%s: %s; %d parallel runs"
          % (seed, " per base" if options.per_base else "",
             ", ".join("%s %d" % (m, counts_wanted.get(m, 0)) for m in options.modes),
             options.jobs))
    failed = False
    made = set()
    all_bases = {}
    records = open(os.path.join(work, "disagreements.jsonl"), "w")
    for mode in options.modes:
        began = time.monotonic()
        bases = mutate.Bases(fixtures, mode, excluded)
        all_bases[mode] = set(bases)
        if not bases:
            return run_diff.Missing("fixtures for mode %s under %s" % (mode, " ".join(fixtures)))
        generator = mutate.Generator(bases)
        keys = list(bases)
        folder = os.path.join(work, mode)
        os.makedirs(folder)
        mutants = []  # (name, key, path, changes)
        total = counts_wanted.get(mode, 0) * (len(keys) if options.per_base else 1)
        for j in range(total):
            key = keys[j % len(keys)]
            name = "%s#%d" % (key, j // len(keys))
            data, changes = generator.Make(seed, mode, name)
            extension = os.path.splitext(key)[1]
            path = os.path.join(folder, "m%06d%s" % (j, extension))
            with open(path, "wb") as f:
                f.write(data)
            mutants.append((name, key, path, changes))
            made.add((mode, name))
        made_seconds = time.monotonic() - began
        paths = [m[2] for m in mutants]
        began = time.monotonic()
        ours = RunPass([options.native_runner], mode, paths, work, "native" + mode, env,
                       options.jobs, chunk_size=1000)
        native_seconds = time.monotonic() - began
        began = time.monotonic()
        wine = [options.wine_run, options.win32_runner]
        rebased = [options.wine_run, options.win32_rebased_runner]
        plain_layout = (wine, {})
        shifted_layout = (rebased, {"TAMBLEWICK_LAYOUT": LAYOUT_SHIFT})
        low_layouts = [(rebased, {"TAMBLEWICK_LAYOUT": low}) for low in LAYOUT_LOW]
        # The same four layouts with the heap checked.
        checked = [options.wine_run, checked_runner]
        checked_rebased = [options.wine_run, checked_rebased_runner]
        heap_layouts = [
            (command, {"TAMBLEWICK_LAYOUT": ",".join(filter(None, (knobs, check)))})
            for (command, knobs), check in zip(
                [(checked, ""), (checked_rebased, LAYOUT_SHIFT)]
                + [(checked_rebased, low) for low in LAYOUT_LOW], HEAP_CHECKS)]
        slow = {i for i, m in enumerate(mutants) if Slow(m[3])}
        skipped = slow if options.skip_slow else set()

        def Platform(names, order, tag, pass_env, command=wine):
            """Answers of one pass over `names` (mutant order), run in `order`:
            the mutants slow on the platform apart, with more time."""
            answers = [None] * len(names)
            for part, seconds in ((False, options.hang_seconds),
                                  (True, options.slow_hang_seconds)):
                chosen = [i for i in order if (i in slow) == part and i not in skipped]
                run_diff.HANG_SECONDS = seconds
                got = RunPass(command, mode, [names[i] for i in chosen], work,
                              tag + ("slow" if part else ""), pass_env, options.jobs)
                for i, answer in zip(chosen, got):
                    answers[i] = answer
            run_diff.HANG_SECONDS = options.hang_seconds
            return answers

        first = Platform([run_diff.WindowsPath(p) for p in paths], range(len(paths)),
                         "win32a" + mode, env)
        order = list(range(len(paths)))
        random.Random(seed + "/order/" + mode).shuffle(order)
        noise = dict(env, TAMBLEWICK_HEAP_NOISE=str(
            random.Random(seed + "/noise").randrange(1, 1 << 16)))
        # The second pass reads the same files under other names: the
        # platform's functions keep the path in buffers of their own, which a
        # read past its buffer may meet. For D the names are relative to the
        # current folder (so of another length too); T keeps full paths, as
        # the tool gives them: the type library loader registers a library
        # loaded by a relative path, which fails for some (measured under
        # Wine: an SLTG library whose syskind is not 1 loads by full path
        # only).
        again = os.path.join(work, mode + "-again")
        os.makedirs(again)
        other_paths = []
        for i, path in enumerate(paths):
            other = "again_%d_%s" % (i, os.path.basename(path))
            try:
                os.link(path, os.path.join(again, other))
            except OSError:
                shutil.copyfile(path, os.path.join(again, other))
            if mode == "D":
                other_paths.append(mode + "-again\\" + other)
            else:
                other_paths.append(run_diff.WindowsPath(os.path.join(again, other)))
        second = Platform(other_paths, order, "win32b" + mode, noise)
        # The third in the shifted layout, in the reverse order.
        third = Platform([run_diff.WindowsPath(p) for p in paths], order[::-1],
                         "win32c" + mode, dict(env, TAMBLEWICK_LAYOUT=LAYOUT_SHIFT), rebased)
        passes = list(zip(first, second, third))

        # An answer of one pass only (a fault, crash or hang, or another
        # version or NONE) may come from the process around it: a neighbour
        # that damaged the heap, a loaded machine, a list process whose
        # address space many mappings left too full for a large image.
        # Alone, EXTRA_RUNS times in other contexts but that pass's layout,
        # the file must give the other passes' answer every time, else the
        # answer is undefined.
        def Stable(i):
            """(the odd pass, the answer the other two gave), if two passes
            gave the same answer and the third something else."""
            given = Counter(passes[i])
            if len(given) == 2:
                answer, times = given.most_common(1)[0]
                if times == 2 and IsAnswer(answer):
                    return [x != answer for x in passes[i]].index(True), answer
            return None

        run_diff.HANG_SECONDS = options.slow_hang_seconds
        alone = {}
        for layout, which in ((plain_layout, (0, 1)), (shifted_layout, (2,))):
            doubtful = [i for i in range(len(paths)) if i not in skipped
                        and Stable(i) is not None and Stable(i)[0] in which]
            alone.update(ExtraRuns([layout], mode, [(i, paths[i]) for i in doubtful], work, env,
                                   seed, options.jobs, "alone%d" % which[0]))
        run_diff.HANG_SECONDS = options.hang_seconds

        def Defined(i):
            """The platform's answer from the passes: nothing where they
            differ or any faulted, crashed or hung (unless only one pass did,
            and its lone runs all gave the others' answer)."""
            answers = set(passes[i])
            if len(answers) == 1 and IsAnswer(first[i]):
                return first[i]
            stable = Stable(i)
            if stable and i in alone and all(x == stable[1] for x in alone[i]):
                return stable[1]
            return None

        # Where the passes agree with each other but not with us, the answer
        # must hold in EXTRA_RUNS more contexts (other names, other heaps)
        # before it counts against us.
        suspects = [i for i in range(len(paths)) if i not in skipped and i not in alone
                    and Defined(i) is not None and IsAnswer(ours[i]) and Defined(i) != ours[i]]
        run_diff.HANG_SECONDS = options.slow_hang_seconds
        extra = ExtraRuns([plain_layout, shifted_layout] + low_layouts, mode,
                          [(i, paths[i]) for i in suspects], work, env, seed, options.jobs)
        heap = ExtraRuns(heap_layouts, mode, [(i, paths[i]) for i in suspects], work, env, seed,
                         options.jobs, "heap")
        run_diff.HANG_SECONDS = options.hang_seconds
        wine_seconds = time.monotonic() - began

        counts = Counter()
        classes = Counter()
        shown = Counter()
        disagreements = []
        for i, (name, key, path, changes) in enumerate(mutants):
            if i in skipped:
                counts["skipped"] += 1
                continue
            platform = Defined(i)  # the defined answer, if any
            if platform is not None and i in alone:
                counts["odd in one pass only"] += 1
            if platform is not None and any(x != platform for x in extra.get(i, ())):
                platform = None
                counts["unstable in more contexts"] += 1
            if platform is not None and "HEAP" in heap.get(i, ()):
                platform = None
                counts["heap damaged"] += 1
            for what in ("FAULT", "CRASH", "HANG"):
                if what in passes[i]:
                    counts[what] += 1
            if Defined(i) is None and IsAnswer(first[i]) and first[i] == second[i]:
                counts["undefined by the layout alone"] += 1
            answers = "platform %s" % " / ".join(str(x) for x in passes[i])
            for runs in (extra.get(i), heap.get(i), alone.get(i)):
                if runs:
                    answers += " (alone: %s)" % " / ".join(str(x) for x in runs)
            mine = ours[i]
            if not IsAnswer(mine):
                problem = "our reader did not answer"
            elif platform is None:
                problem = None if mine == "NONE" else "undefined on the platform, ours must be NONE"
                if problem is None:
                    counts["undefined"] += 1
            elif platform == mine:
                counts["agree"] += 1
                counts["agree, version" if mine != "NONE" else "agree, NONE"] += 1
                problem = None
            elif (mode == "T" and platform == "NONE" and mine != "NONE"
                  and run_diff.PastNePathLimit(path)):
                # The platform's path limit for libraries outside PE modules.
                counts["past the NE path limit, ours a version"] += 1
                problem = None
            else:
                problem = "disagree"
            listed = (mode, name) in known
            if problem is None:
                if listed and platform is not None and known[(mode, name)] == "known":
                    failed = True
                    print("%s %s: listed as known but agrees (remove it from %s)"
                          % (mode, name, options.known))
                elif listed:
                    print("%s %s: listed as known, undefined on the platform this time"
                          % (mode, name))
                continue
            label = Classify(mode, generator.Layout(key), changes, platform, mine)
            if not label.startswith("other:"):
                label += " (%s)" % Shape(platform, mine)
            counts["disagree"] += 1
            classes[label] += 1
            keep = os.path.join(work, "disagreements", mode)
            os.makedirs(keep, exist_ok=True)
            kept = os.path.join(keep, os.path.basename(path))
            shutil.copyfile(path, kept)
            disagreements.append((label, name, listed))
            records.write(json.dumps({
                "mode": mode, "mutant": name, "seed": seed, "class": label, "kind":
                generator.Kind(key),
                "platform": list(passes[i]) + list(extra.get(i, ())) + list(heap.get(i, ()))
                + list(alone.get(i, ())),
                "ours": mine, "problem": problem, "mutated": mutate.Describe(changes),
                "kept": kept, "known": listed}) + "\n")
            if listed:
                counts["known"] += 1
            else:
                failed = True
            if shown[label] >= options.show:
                continue
            shown[label] += 1
            print("%s %s%s: %s; ours %s: %s\n    seed %s, class: %s\n    mutated: %s\n"
                  "    kept as %s\n    again: %s"
                  % (mode, name, " (known)" if listed else "", answers, mine, problem, seed,
                     label, mutate.Describe(changes), kept,
                     " ".join(shlex.quote(x) for x in [
                         sys.executable, os.path.join(here, "mutate.py"), "--seed", seed,
                         "--mode", mode, "--fixtures"] + fixtures + [
                         "--mutant", name, "--out", "mutant" + os.path.splitext(key)[1]])))
        if skipped:
            print("mode %s: %d mutants the platform is slow on left out (--skip-slow)"
                  % (mode, len(skipped)))
        print("mode %s: %d mutants of %d bases: %d agree (%d versions, %d NONE), %d undefined "
              "on the platform (ours NONE), %d disagree (%d known); the platform faulted on %d, "
              "crashed on %d, hung on %d; %d undefined by the shifted layout alone; %d odd in "
              "one pass only but the others' answer alone, %d unstable only in more contexts, %d "
              "with the heap damaged; made in %.1f s, ours %.1f s, platform %.1f s (%d runs "
              "alone)"
              % (mode, len(mutants) - len(skipped), len(keys), counts["agree"],
                 counts["agree, version"],
                 counts["agree, NONE"], counts["undefined"], counts["disagree"],
                 counts["known"], counts["FAULT"], counts["CRASH"], counts["HANG"],
                 counts["undefined by the layout alone"], counts["odd in one pass only"],
                 counts["unstable in more contexts"], counts["heap damaged"], made_seconds,
                 native_seconds, wine_seconds, (len(suspects) * 2 + len(alone)) * EXTRA_RUNS))
        if counts["past the NE path limit, ours a version"]:
            print("mode %s: %d type libraries past the platform's NE path limit, ours a version"
                  % (mode, counts["past the NE path limit, ours a version"]))
        for label, number in classes.most_common():
            print("  class %s: %d" % (label, number))
        listing = os.path.join(work, "disagreements-%s.txt" % mode)
        with open(listing, "w") as f:
            for label, name, listed in disagreements:
                f.write("%s %s  # %s%s\n" % (mode, name, label, " (known)" if listed else ""))
        if disagreements:
            print("  all of them, in the --known form: %s" % listing)
    stale = sorted(k for k in known if k not in made and k[0] in options.modes)
    for mode, name in stale:
        # A base this tree does not have (the list may name fixtures of a
        # tree with more) is only noted; any other listed mutant must be made.
        if name.rpartition("#")[0] in all_bases.get(mode, ()):
            failed = True
            print("%s %s: listed as known but not made by this run" % (mode, name))
        else:
            print("%s %s: listed as known, its base is not among these fixtures" % (mode, name))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
