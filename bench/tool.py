#!/usr/bin/env python3
"""What users run against its peers, measured in pairs: `opcpkg ls` against
`unzip -l`, open + list through the library against libzip, and `opcpkg put`
of one part against `zip` and `7zz u`, each followed by `sync`.

    bench/tool.py --build BUILD --data DATA --out REPORT.md [--runs N]

BUILD is a Release build with OPC_BUILD_BENCH=ON whose bench programs and
opcpkg are built. Each row runs the measured command and its yardstick by
turns (A B A B ...); each pair gives one ratio and the row quotes their
median, with the lowest and highest. Times are whole-process wall seconds,
peak memory the process's maximum resident set (GNU time's %M). The put row
times whole commands (`sh -c 'opcpkg put ... && sync'`), the copy of the
input package made before each run left out; its yardstick is the faster of
zip and 7zz in each round.

Run it again under `taskset -c 0,1` for the two-core table.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.data = os.path.abspath(args.data)
        self.runs = args.runs
        os.makedirs(self.data, exist_ok=True)

    def tool(self, name):
        for folder in ("bench", "tools/opcpkg", ""):
            path = os.path.join(self.build, folder, name)
            if os.path.exists(path):
                return path
        sys.exit("missing %s in %s" % (name, self.build))

    def measure(self, command, setup=None):
        """(seconds, peak KiB) of one whole-process run."""
        if setup is not None:
            setup()
        peak_file = os.path.join(self.data, "tool-peak.txt")
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        with open(peak_file) as file:
            peak = int(file.read().split()[-1])
        return seconds, peak

    def paired(self, a, b, setup=None):
        """a is one command; b a list of commands whose fastest counts in each round."""
        ratios, ta, tb, pa = [], [], [], 0
        for _ in range(self.runs):
            sa, peak = self.measure(a, setup)
            sb = min(self.measure(command, setup)[0] for command in b)
            ratios.append(sa / sb)
            ta.append(sa)
            tb.append(sb)
            pa = max(pa, peak)
        ratios.sort()
        return {"ratio": statistics.median(ratios), "low": ratios[0], "high": ratios[-1],
                "a": statistics.median(ta), "b": statistics.median(tb), "peak": pa}

    def package(self, kind, parts=None):
        """The package of a workload, made once: opcbench_gen's folder written
        by this library (ZIP64 end records where the count needs them)."""
        name = kind + (str(parts) if parts else "")
        folder = os.path.join(self.data, name)
        archive = folder + ".zip"
        if not os.path.exists(archive):
            sys.stderr.write("generating %s\n" % name)
            shutil.rmtree(folder, ignore_errors=True)
            subprocess.run([self.tool("opcbench_gen"), kind, folder] + ([str(parts)] if parts else []), check=True)
            subprocess.run([self.tool("opcbench_opc"), "write-direct", folder, archive + ".tmp", "5"], check=True,
                           stdout=subprocess.DEVNULL)
            os.rename(archive + ".tmp", archive)
        return folder, archive


def row(cells):
    return "| " + " | ".join(cells) + " |"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    bench = Bench(args)
    opcpkg = bench.tool("opcpkg")
    cores = len(os.sched_getaffinity(0))
    lines = ["Cores in the affinity mask: %d; %d pairs a row." % (cores, args.runs), ""]
    header = ["operation", "measured s", "yardstick s", "ratio (median of pairs)", "lowest..highest", "goal", "met"]
    lines += [row(header), row(["---"] + ["---:"] * 5 + ["---"])]

    def add(label, result, goal):
        lines.append(row([label, "%.4f" % result["a"], "%.4f" % result["b"], "%.3fx" % result["ratio"],
                          "%.3f..%.3f" % (result["low"], result["high"]), "%.2fx" % goal,
                          "yes" if result["ratio"] <= goal else "**no**"]))
        sys.stderr.write("%s: %.3fx\n" % (label, result["ratio"]))

    empty = max(bench.measure([opcpkg, "--version"])[1] for _ in range(3))
    peaks = {}
    for parts in (20000, 200000, 1000000):
        _, archive = bench.package("many", parts)
        result = bench.paired([opcpkg, "ls", archive], [["unzip", "-l", archive]])
        add("`opcpkg ls` vs `unzip -l`, %d parts" % parts, result, 0.6)
        peaks[parts] = result["peak"]
    _, medium = bench.package("medium")
    for parts, archive in ((2000, medium), (20000, bench.package("many", 20000)[1]),
                           (200000, bench.package("many", 200000)[1])):
        result = bench.paired([bench.tool("opcbench_opc"), "list", archive],
                              [[bench.tool("opcbench_libzip"), "list", archive]])
        add("open + list vs libzip, %d parts" % parts, result, {2000: 0.5, 20000: 0.25, 200000: 0.2}[parts])
    floor = bench.paired([bench.tool("opcbench_floor"), "directory", bench.package("many", 200000)[1]],
                         [[bench.tool("opcbench_libzip"), "list", bench.package("many", 200000)[1]]])
    add("floor (one read + parse of the directory) vs libzip, 200000 parts", floor, 1.0)

    # put of one part: the replaced part's new bytes are an existing part's.
    work = os.path.join(bench.data, "tool-put")
    for label, (folder, archive), part, source in (
            ("medium", (bench.data + "/medium", medium), "word/document.xml", None),
            ("many", bench.package("many", 20000), "xl/worksheets/sheet00007.xml", None),
            ("pptx-like", bench.package("small"), "ppt/slides/slide1.xml", None)):
        names = subprocess.run([opcpkg, "ls", "--names", archive], check=True, capture_output=True,
                               text=True).stdout.split()
        if "/" + part not in names:
            part = [n for n in names if n.endswith(".xml") and not n.startswith("/[")][1].lstrip("/")
        tree = os.path.join(bench.data, "tool-put-files-" + label)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.dirname(os.path.join(tree, part)), exist_ok=True)
        new_bytes = subprocess.run([opcpkg, "cat", archive, part], check=True, capture_output=True).stdout
        with open(os.path.join(tree, part), "wb") as file:
            file.write(new_bytes + b"\n")
        target = work + ".zip"

        def setup():
            shutil.copyfile(archive, target)
            os.sync()

        result = bench.paired(
            ["sh", "-c", '"$0" put "$1" "$2" "$3" && sync', opcpkg, target, part, os.path.join(tree, part)],
            [["sh", "-c", 'cd "$0" && zip -q "$1" "$2" && sync', tree, target, part],
             ["sh", "-c", 'cd "$0" && 7zz u -bd -bso0 "$1" "$2" && sync', tree, target, part]], setup)
        add("`opcpkg put` one part vs best of zip/7zz + sync, %s" % label, result, 0.7)
    lines.append("")
    for parts, peak in peaks.items():
        lines.append("`opcpkg ls` peak at %d parts: %.1f MB, %.0f bytes per part (%.0f above the tool's own %.1f MB start)"
                     % (parts, peak / 1024, peak * 1024 / parts, (peak - empty) * 1024 / parts, empty / 1024))
    with open(args.out, "w") as file:
        file.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
