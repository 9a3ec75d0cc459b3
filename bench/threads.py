#!/usr/bin/env python3
"""Parallel deflate and the ISA-L inflater against their yardsticks, in pairs.

Called by bench/run-threads.sh after bench/run.sh has built the programs and
generated the workloads. Each row runs the measured command and its yardstick
by turns (A B A B ...) and takes the ratio A/B pair by pair, so that a drift
of a shared machine's speed touches both alike; the table gives the median of
the ratios with their lowest and highest, and the median seconds of each
side. Times are whole-process wall seconds, except the zlib floors, which
time their own work with the data in memory ("inner-seconds"). Sizes are
those of the archives written: a threaded write against the archive of one
thread (one zlib stream a part), opcpkg pack against zip's.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(command, cwd=None):
    """Returns (seconds, stdout) of one whole-process run; inner-seconds wins."""
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.perf_counter() - start
    text = result.stdout.decode(errors="replace")
    if result.returncode != 0:
        raise SystemExit("command failed (%d): %s\n%s" % (result.returncode, " ".join(command), text))
    for line in text.splitlines():
        if line.startswith("inner-seconds "):
            seconds = float(line.split()[1])
    return seconds, text


class Pairs:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []

    def pair(self, label, measured, yardstick, goal=None, measured_size=None, yardstick_size=None, size_goal=None,
             setup=None):
        """measured and yardstick: (name, command, cwd). Sizes: callables after a run."""
        ratios, a_times, b_times, size_ratios = [], [], [], []
        for _ in range(self.runs):
            if setup:
                setup()
            a, _ = run(measured[1], measured[2])
            a_size = measured_size() if measured_size else None
            b, b_text = run(yardstick[1], yardstick[2])
            b_size = yardstick_size(b_text) if yardstick_size else None
            ratios.append(a / b)
            a_times.append(a)
            b_times.append(b)
            if a_size is not None and b_size:
                size_ratios.append(a_size / b_size)
        row = {
            "label": label, "a": measured[0], "b": yardstick[0],
            "a_s": statistics.median(a_times), "b_s": statistics.median(b_times),
            "ratio": statistics.median(ratios), "low": min(ratios), "high": max(ratios),
            "goal": goal, "size": statistics.median(size_ratios) if size_ratios else None, "size_goal": size_goal,
        }
        self.rows.append(row)
        sys.stderr.write("  %-40s %.3fx (%.3f..%.3f)\n" % (label, row["ratio"], row["low"], row["high"]))

    def markdown(self, title, cores):
        lines = ["### %s (%d cores)" % (title, cores), "",
                 "| operation | measured | yardstick | measured s | yardstick s | ratio (median of pairs) "
                 "| lowest..highest | goal | met | size ratio | size goal |",
                 "|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|"]
        for r in self.rows:
            goal = "%.2fx" % r["goal"] if r["goal"] else ""
            met = "" if not r["goal"] else ("yes" if r["ratio"] <= r["goal"] else "**no**")
            size = "%.2f%%" % (100 * r["size"]) if r["size"] else ""
            size_goal = "%.1f%%" % (100 * r["size_goal"]) if r["size_goal"] else ""
            if r["size"] and r["size_goal"] and r["size"] > r["size_goal"]:
                size += " (**over**)"
            lines.append("| %s | %s | %s | %.3f | %.3f | %.3fx | %.3f..%.3f | %s | %s | %s | %s |" % (
                r["label"], r["a"], r["b"], r["a_s"], r["b_s"], r["ratio"], r["low"], r["high"], goal, met, size,
                size_goal))
        self.rows = []
        return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the Release build with the ISA-L inflater")
    parser.add_argument("--zlib-build", help="a Release build with OPC_INFLATER=zlib, for the before figures")
    parser.add_argument("--data", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.data = os.path.abspath(args.data)
    if args.zlib_build:
        args.zlib_build = os.path.abspath(args.zlib_build)

    # The CPUs this process may run on: under taskset the goals follow them.
    cores = len(os.sched_getaffinity(0))
    bench = os.path.join(args.build, "bench")
    opc = os.path.join(bench, "opcbench_opc")
    floor = os.path.join(bench, "opcbench_floor")
    libzip = os.path.join(bench, "opcbench_libzip")
    opcpkg = os.path.join(args.build, "tools", "opcpkg", "opcpkg")
    work = os.path.join(args.data, "threads-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    medium = os.path.join(args.data, "medium")
    many = os.path.join(args.data, "many")
    out_file = os.path.join(work, "out.zip")

    def size_of(path):
        return lambda: os.path.getsize(path)

    pairs = Pairs(args.runs)
    report = ["## Parallel deflate and the ISA-L inflater", "",
              "`bench/run-threads.sh --runs %d`: every row is %d pairs of runs, the measured command and its "
              "yardstick by turns, on a machine of %d cores (shared with other work while it ran). "
              "\"all\" is `setCompressionThreads(0)` (one thread per core), \"1\" the default. The zlib floors "
              "time their own work with the data in memory; everything else is whole-process wall time. "
              "Path-based writes flush the package to disk before they return; zip does not. The size ratio of "
              "a write is that of the archive against the same archive written with one thread (one zlib stream "
              "a part, level 6); of pack, against zip's archive." % (
                  args.runs, args.runs, cores), ""]

    write_goal = max(0.2, 1.5 / cores)
    many_goal = max(0.4, 2.0 / cores)
    for workload, folder, goal in (("medium", medium, write_goal), ("many", many, many_goal)):
        floor_cmd = ("zlib deflate floor", [floor, "deflate", folder], None)
        # The size to match: the same archive deflated by one zlib stream a
        # part, as one thread writes it.
        reference = os.path.join(work, "one-thread.zip")
        run([opc, "write-direct", folder, reference, "1"])
        reference_size = os.path.getsize(reference)
        for mode in ("direct", "cached"):
            for threads in ("0", "1"):
                pairs.pair("write %s %s, %s threads" % (workload, mode, "all" if threads == "0" else threads),
                           ("opc", [opc, "write-" + mode, folder, out_file, threads], None), floor_cmd,
                           goal=goal if threads == "0" else None, measured_size=size_of(out_file),
                           yardstick_size=lambda _text, size=reference_size: size,
                           size_goal=1.005 if threads == "0" else None)
    # What the machine gave parallel deflate while this ran: pigz on the
    # same bytes (one tar of the medium parts), against the same floor.
    if shutil.which("pigz"):
        tar = os.path.join(work, "medium.tar")
        subprocess.run(["tar", "cf", tar, "-C", medium, "."], check=True)
        pairs.pair("pigz -6 -p %d of the medium bytes" % cores,
                   ("pigz", ["sh", "-c", "exec pigz -6 -p %d -c %s > %s" % (cores, tar, os.path.join(work, "p.gz"))],
                    None), ("zlib deflate floor", [floor, "deflate", medium], None))
    report.append(pairs.markdown("Writing, against one-thread zlib deflate of the same bytes", cores))

    zip_out = os.path.join(work, "zip.zip")

    def remove_outputs():
        for path in (out_file, zip_out):
            if os.path.exists(path):
                os.remove(path)

    zip_cmd = ("zip -6 -r", ["zip", "-6", "-r", "-q", zip_out, "."], medium)
    for threads, label in ((None, "all (default)"), ("1", "1")):
        command = [opcpkg, "pack"] + (["--threads", threads] if threads else []) + [medium, out_file]
        pairs.pair("opcpkg pack medium, %s threads" % label, ("opcpkg pack", command, None), zip_cmd,
                   goal=write_goal if threads is None else None, measured_size=size_of(out_file),
                   yardstick_size=lambda _text: os.path.getsize(zip_out),
                   size_goal=1.005 if threads is None else None, setup=remove_outputs)
    report.append(pairs.markdown("opcpkg pack, against Info-ZIP zip -6", cores))

    package = medium + ".zip"
    builds = [("ISA-L", opc, os.path.join(args.build, "tools", "opcpkg", "opcpkg"))]
    if args.zlib_build:
        builds.append(("zlib", os.path.join(args.zlib_build, "bench", "opcbench_opc"),
                       os.path.join(args.zlib_build, "tools", "opcpkg", "opcpkg")))
    libzip_cmd = ("libzip", [libzip, "read", package], None)
    for name, reader, tool in builds:
        isal = name == "ISA-L"
        pairs.pair("read all medium, %s inflater" % name, ("opc", [reader, "read", package], None), libzip_cmd,
                   goal=0.5 if isal else None)
        pairs.pair("read all medium, %s inflater" % name, ("opc", [reader, "read", package], None),
                   ("zlib inflate floor", [floor, "inflate", package], None), goal=0.6 if isal else None)
        pairs.pair("opcpkg verify medium, %s inflater" % name, ("opcpkg verify", [tool, "verify", package], None),
                   libzip_cmd, goal=0.5 if isal else None)
    report.append(pairs.markdown("Reading, against libzip and the zlib inflate floor", cores))

    with open(args.out, "w") as file:
        file.write("\n".join(report))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
