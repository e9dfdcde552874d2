#!/usr/bin/env python3
"""Runs the tool and its peers side by side on the synthetic targets and on
the files Wine installs, prints one table and draws the plot. Called by
bench/run.sh, which builds what this needs first.

Per tool and target: median wall time of whole-process runs (hyperfine,
paired with the minimal C reader in the same hyperfine call, in alternating
rounds), its ratio to the minimal reader, user instructions (callgrind, ELF
programs only), reads and bytes read from the target (strace; "map" when the
program maps the file instead), peak RSS (/usr/bin/time).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYSTEM_PYTHON = "/usr/bin/python3"  # the interpreter Debian's python3-pefile is for
WINDOWS_FOLDERS = ("i386-windows", "x86_64-windows")
WINE_PACKAGES = ("libwine:i386", "libwine:amd64")
# Every measured run gets the same small environment: a static program's C
# start-up compares each variable with its tunables (about 800 instructions
# a variable), so the caller's shell would otherwise show in the figures.
ENV = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/"), "LC_ALL": "C.UTF-8"}


class Tool:
    def __init__(self, name, modes, argv, answer, elf=False, wine=False):
        self.name, self.modes, self.argv, self.answer = name, modes, argv, answer
        self.elf, self.wine = elf, wine


def KdhAnswer(path, mode):
    """a.b.c.d (D) or major.minor (T) from a result file, NONE, or ?."""
    try:
        text = open(path, "rb").read().decode("ascii")
    except OSError:
        return "?"
    m = re.match(r"!define LIBRARY_VERSION_HIGH (\d+)\r\n!define LIBRARY_VERSION_LOW (\d+)\r\n$", text)
    if not m:
        return "NONE" if "NONE" in text else "?"
    high, low = int(m.group(1)), int(m.group(2))
    if mode == "T":
        return f"{high}.{low}"
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def WindowsPath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def Tools(args):
    native = os.path.join(args.bin, "Tamblewick")
    minimal = os.path.join(args.bin, "min_reader")
    exe = os.path.join(args.win32, "Tamblewick.exe")
    wine_run = os.path.join(args.win32, "wine-run.sh")

    def Printed(argv, parse):
        def Answer(mode, path):
            out = subprocess.run(argv(mode, path), capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, env=ENV).stdout
            return parse(out)
        return Answer

    def PeresParse(out):
        m = re.search(r"File Version:\s*(\S+)", out)
        return m.group(1) if m else "NONE"

    tools = [
        Tool("tamblewick", "DT", lambda m, p: [native, m, p],
             lambda m, p: (subprocess.run([native, m, p]),
                           KdhAnswer(os.path.join(args.bin, "Tamblewick.kdh"), m))[1], elf=True),
        Tool("min_reader", "DT", lambda m, p: [minimal, m, p],
             lambda m, p: (subprocess.run([minimal, m, p]),
                           KdhAnswer(os.path.join(args.bin, "min_reader.kdh"), m))[1], elf=True),
        Tool("pefile", "D", lambda m, p: [SYSTEM_PYTHON, os.path.join(HERE, "pefile_version.py"), p],
             None),
        Tool("exiftool", "D", lambda m, p: [shutil.which("exiftool") or "exiftool", "-s3", "-FileVersionNumber", p], None),
        Tool("peres", "D", lambda m, p: [shutil.which("peres") or "peres", "-v", p], None),
        Tool("windows", "DT", lambda m, p: [wine_run, exe, m, WindowsPath(p)],
             lambda m, p: (subprocess.run([wine_run, exe, m, WindowsPath(p)]),
                           KdhAnswer(os.path.join(args.win32, "Tamblewick.kdh"), m))[1], wine=True),
    ]
    tools[2].answer = Printed(tools[2].argv, lambda o: o.strip() or "NONE")
    tools[3].answer = Printed(tools[3].argv, lambda o: o.strip() or "NONE")
    tools[4].answer = Printed(tools[4].argv, PeresParse)
    return [t for t in tools if t.name in args.tools]


# --- measurements -------------------------------------------------------------

def Hyperfine(commands, runs, warmup, rounds):
    """Per command: the median seconds over `rounds` hyperfine calls (the order
    of the commands turned each round), and the median over the rounds of its
    round median over the first command's: a ratio of runs made moments apart."""
    times = [[] for _ in commands]
    ratios = [[] for _ in commands]
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            order = list(range(len(commands)))
            if r % 2:
                order.reverse()
            out = os.path.join(tmp, "h.json")
            subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                            "--runs", str(runs), "--export-json", out]
                           + [" ".join(shlex.quote(a) for a in commands[i]) for i in order],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
            results = json.load(open(out))["results"]
            medians = {}
            for slot, i in enumerate(order):
                times[i].extend(results[slot]["times"])
                medians[i] = statistics.median(results[slot]["times"])
            for i in medians:
                ratios[i].append(medians[i] / medians[0])
    return [statistics.median(t) for t in times], [statistics.median(q) for q in ratios]


def Instructions(argv):
    """User instructions of one run, from callgrind."""
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, env=ENV)
    m = re.search(r"Collected : (\d+)", p.stderr)
    return int(m.group(1)) if m else None


READ_CALL = re.compile(r"^\d+\s+(read|pread64|readv|preadv|preadv2)\((\d+)<([^>]*)>.*\)\s+=\s+(-?\d+)")
MAP_CALL = re.compile(r"^\d+\s+mmap2?\([^,]*, (\d+), [^,]*, [^,]*, (\d+)<([^>]*)>")


def Reads(argv, target):
    """(reads, bytes, mapped bytes) the command takes from `target`."""
    real = os.path.realpath(target)
    with tempfile.NamedTemporaryFile(suffix=".strace") as log:
        subprocess.run(["strace", "-f", "-y", "-qq", "-o", log.name,
                        "-e", "trace=read,pread64,readv,preadv,preadv2,mmap,mmap2"] + argv,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=ENV)
        reads = size = mapped = 0
        for line in open(log.name, errors="replace"):
            m = READ_CALL.match(line)
            if m and os.path.realpath(m.group(3)) == real and not m.group(4).startswith("-"):
                reads += 1
                size += int(m.group(4))
                continue
            m = MAP_CALL.match(line)
            if m and os.path.realpath(m.group(3)) == real:
                mapped += int(m.group(1))
    return reads, size, mapped


def PeakRss(argv, runs=3):
    """Median peak RSS in KiB."""
    values = []
    with tempfile.NamedTemporaryFile() as out:
        for _ in range(runs):
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, env=ENV,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            values.append(int(open(out.name).read().split()[-1]))
    return statistics.median(values)


def Spawn(argv):
    """Wall seconds of one run, with little overhead. (Its rusage would not
    do for the peak RSS: the spawned child counts the parent's pages until it
    calls exec.)"""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, ENV, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    os.waitpid(pid, 0)
    return time.perf_counter() - start


# --- the synthetic targets ----------------------------------------------------

def SizeText(n):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:g} {unit}"
    return f"{n} B"


def Synthetic(args, tools, rows):
    sizes = sorted(int(name.split("_")[1].split(".")[0])
                   for name in os.listdir(args.targets) if name.startswith("version_"))
    sizes = [s for s in sizes if s in args.sizes]
    minimal = next(t for t in tools if t.name == "min_reader")
    for mode, kind in (("D", "version"), ("T", "typelib")):
        for size in sizes:
            target = os.path.join(args.targets, f"{kind}_{size}.dll")
            for tool in tools:
                if mode not in tool.modes:
                    continue
                row = Measure(args, tool, minimal, mode, target)
                row.update(mode=mode, target=f"{kind} {SizeText(size)}", size=size)
                rows.append(row)
                PrintRow(row)


def Measure(args, tool, minimal, mode, target):
    argv = tool.argv(mode, target)
    slow = tool.wine or tool.name in ("exiftool", "pefile")
    runs = args.slow_runs if slow else args.runs
    rounds = args.slow_rounds if slow else args.rounds
    if tool is minimal:
        wall, ratio = Hyperfine([argv], runs, 2, rounds)[0][0], 1.0
    else:
        walls, ratios = Hyperfine([minimal.argv(mode, target), argv], runs, 2, rounds)
        wall, ratio = walls[1], ratios[1]
    row = dict(tool=tool.name, answer=tool.answer(mode, target), wall=wall, ratio=ratio)
    row["instr"] = Instructions(argv) if tool.elf else None
    row["reads"], row["bytes"], row["mapped"] = Reads(argv, target)
    row["rss"] = PeakRss(argv)
    return row


HEADER = ("mode", "target", "tool", "answer", "median ms", "x min", "instr", "reads", "bytes", "RSS KiB")


def Cells(row):
    reads = str(row["reads"])
    data = str(row["bytes"])
    if row.get("mapped"):
        reads += " +map"
        data += f" +{SizeText(row['mapped'])} mapped"
    return (row["mode"], row["target"], row["tool"], row["answer"], f"{row['wall'] * 1000:.2f}",
            f"{row['ratio']:.2f}", f"{row['instr']:,}" if row.get("instr") else "-", reads, data,
            str(row["rss"]))


def PrintRow(row):
    print("  " + " | ".join(Cells(row)), flush=True)


def Table(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    lines += ["| " + " | ".join(Cells(r)) + " |" for r in rows]
    return "\n".join(lines)


# --- Wine's files ---------------------------------------------------------------

def WineCorpus():
    files = {}
    for package in WINE_PACKAGES:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        for path in listing.stdout.splitlines():
            parts = path.split("/")
            if len(parts) >= 2 and parts[-2] in WINDOWS_FOLDERS and os.path.isfile(path):
                files.setdefault(os.path.realpath(path), path)
    return sorted(files.values())


def Corpus(args, tools, rows):
    """Totals over Wine's files, one process per file and mode, and the
    worst per-file figures of the tool."""
    files = WineCorpus()
    if args.corpus_limit:
        files = files[:args.corpus_limit]
    by_name = {t.name: t for t in tools}
    tool, minimal = by_name["tamblewick"], by_name["min_reader"]
    summary = {"files": len(files)}
    print(f"\nWine's files: {len(files)}", flush=True)

    # Totals: the figure a pipeline author cares about.
    totals = []
    for t in tools:
        if t.name in ("exiftool", "peres") and not args.all_peers_in_loop:
            continue
        for mode in t.modes:
            start = time.perf_counter()
            for path in files:
                Spawn(t.argv(mode, path))
            totals.append((t.name, mode, time.perf_counter() - start))
            print(f"  loop {t.name} {mode}: {totals[-1][2]:.1f} s", flush=True)
    summary["totals"] = totals

    # Per file: instructions, reads and bytes of the tool (4 at a time).
    jobs = [(mode, path) for mode in "DT" for path in files]

    def Figures(job):
        mode, path = job
        argv = tool.argv(mode, path)
        return job, Instructions(argv), Reads(argv, path), PeakRss(argv, runs=1)

    worst = {}
    costly = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for (mode, path), instr, (reads, size, _), rss in pool.map(Figures, jobs):
            costly.append((instr or 0, mode, path))
            for key, value in (("instructions", instr or 0), ("reads", reads), ("bytes", size),
                               ("peak RSS KiB", rss)):
                k = f"{mode} {key}"
                if k not in worst or value > worst[k][0]:
                    worst[k] = (value, path)
    summary["worst"] = worst
    for k, (value, path) in sorted(worst.items()):
        print(f"  most {k}: {value:,} ({os.path.basename(path)})", flush=True)

    # Wall time against the minimal reader: a paired screen of every file,
    # then hyperfine on the worst few; peak RSS from the screen.
    screen = []
    for mode in "DT":
        for path in files:
            ours, floor = [], []
            for _ in range(args.screen):
                ours.append(Spawn(tool.argv(mode, path)))
                floor.append(Spawn(minimal.argv(mode, path)))
            screen.append((statistics.median(ours) / statistics.median(floor), mode, path))
    screen.sort(reverse=True)
    # The screen is noisy: the files that cost the most instructions are
    # measured again too.
    costly.sort(reverse=True)
    again = [(mode, path) for _, mode, path in screen[:args.recheck]]
    for _, mode, path in costly[:args.recheck // 2]:
        if (mode, path) not in again:
            again.append((mode, path))
    checked = []
    for mode, path in again:
        row = Measure(args, tool, minimal, mode, path)
        row.update(mode=mode, target="wine " + os.path.basename(os.path.dirname(path)).split("-")[0]
                   + "/" + os.path.basename(path), size=os.path.getsize(path))
        checked.append(row)
        PrintRow(row)
    checked.sort(key=lambda r: -r["ratio"])
    summary["checked"] = checked
    rows.extend(checked[:3])
    return summary


# --- the plot -------------------------------------------------------------------

TOOL_ORDER = ["tamblewick", "min_reader", "pefile", "exiftool", "peres", "windows"]


def Plot(rows, png):
    lines = {}
    for r in rows:
        if r["target"].startswith("wine"):
            continue
        lines.setdefault((r["mode"], r["tool"]), []).append(r)
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            "set terminal pngcairo size 1200,800 font ',10' noenhanced",
            f"set output '{png}'",
            "set logscale xy", "set grid", "set key top left",
            "set xlabel 'target size (bytes)'",
            "set multiplot layout 2,2",
        ]
        for mode, title in (("D", "file version (D)"), ("T", "type library (T)")):
            for what, ylabel, column in (("wall", "median wall time (ms)", 2),
                                         ("bytes", "bytes read (or mapped) from the target", 3)):
                plots = []
                for (m, tool), points in sorted(lines.items(), key=lambda i: TOOL_ORDER.index(i[0][1])):
                    if m != mode:
                        continue
                    data = os.path.join(tmp, f"{m}_{tool}.dat")
                    with open(data, "w") as f:
                        for p in sorted(points, key=lambda p: p["size"]):
                            f.write(f"{p['size']} {p['wall'] * 1000} {max(p['bytes'] + p['mapped'], 1)}\n")
                    plots.append(f"'{data}' using 1:{column} with linespoints "
                                 f"lc {TOOL_ORDER.index(tool) + 1} pt {TOOL_ORDER.index(tool) + 1} "
                                 f"title '{tool}'")
                script += [f"set title '{title}: {ylabel}'", f"set ylabel '{ylabel}'",
                           "plot " + ", ".join(plots)]
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="holds Tamblewick and min_reader")
    parser.add_argument("--win32", required=True, help="the Windows build folder")
    parser.add_argument("--targets", required=True)
    parser.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], required=True)
    parser.add_argument("--tools", default="tamblewick,min_reader,pefile,exiftool,peres,windows")
    # Many short rounds, the order turned each time: on a shared machine the
    # load changes within seconds, and both programs of a pair should see it.
    parser.add_argument("--runs", type=int, default=5, help="runs per hyperfine round")
    parser.add_argument("--rounds", type=int, default=24)
    parser.add_argument("--slow-runs", type=int, default=5, help="runs per round for slow peers")
    parser.add_argument("--slow-rounds", type=int, default=3)
    parser.add_argument("--no-corpus", action="store_true", help="skip Wine's files")
    parser.add_argument("--corpus-limit", type=int, default=0, help="only the first N of Wine's files")
    parser.add_argument("--screen", type=int, default=5, help="paired runs per Wine file")
    parser.add_argument("--recheck", type=int, default=8,
                        help="worst Wine files in the screen measured again (and half as many costliest)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--all-peers-in-loop", action="store_true")
    parser.add_argument("--plot", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--replot", action="store_true", help="only draw the plot from --json")
    args = parser.parse_args()
    if args.replot:
        Plot(json.load(open(args.json))["rows"], args.plot)
        return
    args.tools = args.tools.split(",")
    for needed in ("tamblewick", "min_reader"):
        if needed not in args.tools:
            args.tools.append(needed)
    tools = Tools(args)

    rows = []
    print("  " + " | ".join(HEADER), flush=True)
    Synthetic(args, tools, rows)
    summary = {} if args.no_corpus else Corpus(args, tools, rows)
    print()
    print(Table(rows))
    if "totals" in summary:
        print(f"\nWine's {summary['files']} files, one process per file and mode:")
        for name, mode, seconds in summary["totals"]:
            print(f"  {name:<12} {mode}  {seconds:7.1f} s")
        print("The tool's costliest runs over them:")
        for k, (value, path) in sorted(summary["worst"].items()):
            print(f"  {k:<16} {value:>10,}  {os.path.basename(path)}")
    Plot(rows, args.plot)
    with open(args.json, "w") as f:
        json.dump({"rows": rows, "summary": {k: v for k, v in summary.items() if k != "checked"},
                   "machine": Machine(), "date": time.strftime("%Y-%m-%d")}, f, indent=1)


def Machine():
    try:
        pretty = dict(l.rstrip("\n").split("=", 1) for l in open("/etc/os-release") if "=" in l)
        system = pretty.get("PRETTY_NAME", "").strip('"')
    except OSError:
        system = sys.platform
    model = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"{system} {os.uname().machine}, {os.cpu_count()} cores, {model}"


if __name__ == "__main__":
    main()
