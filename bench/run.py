#!/usr/bin/env python3
"""Runs the benchmark: this library and its peers on the same files, in one run.

Called by bench/run.sh, which builds the programs first. Every figure is the
median of several runs, each tool taking its turn within a round so that a
drift of the machine's speed touches all alike. Times are whole-process wall
times (the floors print their own in-memory time, and Python's interpreter
start-up is measured apart and taken off its rows); peak memory is the
process's maximum resident set (GNU time's %M). Writes a Markdown
report.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

WORKLOADS = {
    # name: (generator arguments, part to replace and delete, its new content)
    "small": (["small"], "xl/worksheets/sheet7.xml", "xl/worksheets/sheet8.xml"),
    "medium": (["medium"], "xl/worksheets/sheet7.xml", "xl/worksheets/sheet8.xml"),
    "many": (["many", "20000"], "xl/worksheets/sheet00007.xml", "xl/worksheets/sheet00008.xml"),
    "many40k": (["many", "40000"], "xl/worksheets/sheet00007.xml", "xl/worksheets/sheet00008.xml"),
    # Replacing or deleting the small _rels/.rels carries the 1 GiB part over raw.
    "big": (["big"], "_rels/.rels", "[Content_Types].xml"),
}
PEERS_ARE_NOT = ("this library", "floor")


class Runner:
    def __init__(self, args):
        self.bin = os.path.join(args.build, "bench")
        self.opcpkg = os.path.join(args.build, "tools", "opcpkg", "opcpkg")
        self.data = args.data
        self.runs = args.runs
        ops = getattr(args, "ops", None)
        self.operations = set(ops.split(",")) if ops else None
        self.results = {}  # (workload, operation) -> list of rows
        self.checks = []
        self.python_startup = None

    def tool(self, name):
        return os.path.join(self.bin, name)

    # -- one measured run -------------------------------------------------
    def measure(self, command, cwd=None, stdin_file=None, whole=False):
        """Returns (seconds, peak KiB, stdout) of one whole-process run."""
        out = open(os.path.join(self.data, "last-output.txt"), "w+b")
        # GNU time reports the peak of the command itself: the rusage of a
        # child started straight from this (larger) process would carry this
        # process's peak over.
        peak_file = os.path.join(self.data, "last-peak.txt")
        command = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + list(command)
        start = time.perf_counter()
        feeder = None
        if stdin_file is not None:
            feeder = subprocess.Popen(["cat", stdin_file], stdout=subprocess.PIPE)
            process = subprocess.Popen(command, cwd=cwd, stdin=feeder.stdout, stdout=out, stderr=subprocess.STDOUT)
            feeder.stdout.close()
        else:
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if feeder is not None:
            feeder.wait()
        seconds = time.perf_counter() - start
        out.seek(0)
        text = out.read(1 << 16).decode(errors="replace")
        out.close()
        with open(peak_file) as file:
            peak = int(file.read().split()[-1])
        if process.returncode != 0:
            raise SystemExit("benchmark command failed (%d): %s\n%s" % (process.returncode, " ".join(command), text))
        for line in text.splitlines():
            if line.startswith("inner-seconds ") and not whole:
                seconds = float(line.split()[1])
        return seconds, peak, text

    # -- a group of tools on one operation --------------------------------
    def group(self, workload, operation, entries):
        """entries: list of dicts with name, kind, steps [(command, cwd, stdin)], setup callable."""
        if self.operations is not None and operation not in self.operations and workload != "-":
            return
        samples = {entry["name"]: [] for entry in entries}
        peaks = {entry["name"]: 0 for entry in entries}
        runs = self.runs
        round_number = 0
        while round_number < runs:
            for entry in entries:
                if entry.get("setup"):
                    entry["setup"]()
                total = 0.0
                for command, cwd, stdin_file in entry["steps"]:
                    seconds, peak, _ = self.measure(command, cwd, stdin_file, entry.get("whole", False))
                    total += seconds
                    peaks[entry["name"]] = max(peaks[entry["name"]], peak)
                if entry["kind"] == "python" and self.python_startup is not None:
                    total = max(0.0, total - self.python_startup)
                samples[entry["name"]].append(total)
            round_number += 1
            # Slow groups get fewer rounds: five for a few seconds a run,
            # three for ten seconds or more.
            slowest = max(max(v) for v in samples.values()) if round_number == 1 else 0.0
            if slowest > 10.0:
                runs = min(runs, 3)
            elif slowest > 2.0:
                runs = min(runs, 5)
        rows = []
        for entry in entries:
            rows.append({"name": entry["name"], "kind": entry["kind"], "seconds": statistics.median(samples[entry["name"]]),
                         "peak": peaks[entry["name"]], "runs": len(samples[entry["name"]]),
                         "samples": samples[entry["name"]]})
        self.results[(workload, operation)] = rows
        sys.stderr.write("  %-8s %-14s %s\n" % (workload, operation, "  ".join(
            "%s=%.3f" % (row["name"], row["seconds"]) for row in rows)))

    # -- workloads ----------------------------------------------------------
    def prepare(self, workload):
        arguments, replaced, replacement = WORKLOADS[workload]
        parts = os.path.join(self.data, workload)
        stamp = os.path.join(self.data, workload + ".done")
        if not os.path.exists(stamp):
            sys.stderr.write("generating %s\n" % workload)
            shutil.rmtree(parts, ignore_errors=True)
            subprocess.run([self.tool("opcbench_gen"), arguments[0], parts, *arguments[1:]], check=True)
            # The input package: made by the straightforward minizip path.
            subprocess.run([self.tool("opcbench_minizip"), "write", parts, parts + ".zip"], check=True,
                           stdout=subprocess.DEVNULL)
            if replaced:
                folder = parts + "-replace"
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(os.path.dirname(os.path.join(folder, replaced)))
                shutil.copyfile(os.path.join(parts, replacement), os.path.join(folder, replaced))
            open(stamp, "w").close()
        return parts, parts + ".zip", replaced, replacement

    def fresh(self, *paths):
        def setup():
            for path in paths:
                if os.path.exists(path):
                    os.remove(path)
            os.sync()
        return setup

    def copy_input(self, package, work):
        def setup():
            for leftover in (work + ".bak",):
                if os.path.exists(leftover):
                    os.remove(leftover)
            shutil.copyfile(package, work)
            os.sync()
        return setup

    def run_workload(self, workload):
        parts, package, replaced, replacement = self.prepare(workload)
        count = sum(len(files) for _, _, files in os.walk(parts))
        self.results[(workload, "parts")] = count
        t = self.tool
        out = os.path.join(self.data, "out")
        os.makedirs(out, exist_ok=True)
        big = workload == "big"

        # open + list
        entries = [
            {"name": "opc", "kind": "this library", "steps": [([t("opcbench_opc"), "list", package], None, None)]},
            {"name": "minizip", "kind": "peer", "steps": [([t("opcbench_minizip"), "list", package], None, None)]},
            {"name": "libzip", "kind": "peer", "steps": [([t("opcbench_libzip"), "list", package], None, None)]},
            {"name": "python zipfile", "kind": "python",
             "steps": [([PYTHON, os.path.join(HERE, "zipfile_driver.py"), "list", package], None, None)]},
            {"name": "unzip -l", "kind": "peer", "steps": [(["unzip", "-l", package], None, None)]},
            {"name": "directory parse", "kind": "floor",
             "steps": [([t("opcbench_floor"), "directory", package], None, None)]},
        ]
        self.group(workload, "open + list", entries)

        # read every part
        entries = [
            {"name": "opc", "kind": "this library", "steps": [([t("opcbench_opc"), "read", package], None, None)]},
            {"name": "minizip", "kind": "peer", "steps": [([t("opcbench_minizip"), "read", package], None, None)]},
            {"name": "libzip", "kind": "peer", "steps": [([t("opcbench_libzip"), "read", package], None, None)]},
            {"name": "python zipfile", "kind": "python",
             "steps": [([PYTHON, os.path.join(HERE, "zipfile_driver.py"), "read", package], None, None)]},
            {"name": "unzip -t", "kind": "peer", "steps": [(["unzip", "-tqq", package], None, None)]},
            {"name": "inflate + CRC-32", "kind": "floor",
             "steps": [([t("opcbench_floor"), "inflate", package], None, None)]},
            # The tool reads every part through the library, which checks
            # each CRC-32, and parses the content types and relationships.
            {"name": "opcpkg verify", "kind": "this library",
             "steps": [([self.opcpkg, "verify", package], None, None)]},
        ]
        self.group(workload, "read all", entries)

        # write a new package from the folder of parts
        o = lambda name: os.path.join(out, "%s-%s.zip" % (workload, name))
        entries = [
            {"name": "opc direct", "kind": "this library", "setup": self.fresh(o("direct")),
             "steps": [([t("opcbench_opc"), "write-direct", parts, o("direct")], None, None)]},
        ]
        entries.append({"name": "opc direct, to a stream", "kind": "this library", "setup": self.fresh(o("stream")),
                        "steps": [([t("opcbench_opc"), "write-stream", parts, o("stream")], None, None)]})
        if not big:
            entries.append({"name": "opc cached", "kind": "this library", "setup": self.fresh(o("cached")),
                            "steps": [([t("opcbench_opc"), "write-cached", parts, o("cached")], None, None)]})
        entries += [
            {"name": "minizip", "kind": "peer", "setup": self.fresh(o("minizip")),
             "steps": [([t("opcbench_minizip"), "write", parts, o("minizip")], None, None)]},
            {"name": "libzip", "kind": "peer", "setup": self.fresh(o("libzip")),
             "steps": [([t("opcbench_libzip"), "write", parts, o("libzip")], None, None)]},
            {"name": "python zipfile", "kind": "python", "setup": self.fresh(o("python")),
             "steps": [([PYTHON, os.path.join(HERE, "zipfile_driver.py"), "write", parts, o("python")], None, None)]},
            {"name": "zip -6", "kind": "peer", "setup": self.fresh(o("zip")),
             "steps": [(["zip", "-6", "-q", "-X", "-D", "-r", o("zip"), "."], parts, None)]},
            {"name": "deflate + CRC-32", "kind": "floor", "steps": [([t("opcbench_floor"), "deflate", parts], None, None)]},
            {"name": "deflate + CRC-32, whole process with the file reads", "kind": "floor", "whole": True,
             "steps": [([t("opcbench_floor"), "deflate", parts], None, None)]},
        ]
        self.group(workload, "write", entries)
        if (workload, "write") in self.results:
            self.check(workload, "write, direct mode", o("minizip"), o("direct"))
            self.check(workload, "write, direct mode into a stream", o("minizip"), o("stream"))
            if not big:
                self.check(workload, "write, cache-on-write mode", o("minizip"), o("cached"))

        # open a stream-based package from a pipe and list it
        entries = [
            {"name": "opc", "kind": "this library", "steps": [([t("opcbench_opc"), "pipe-list"], None, package)]},
            {"name": "libzip", "kind": "peer", "steps": [([t("opcbench_libzip"), "pipe-list"], None, package)]},
            {"name": "python zipfile", "kind": "python",
             "steps": [([PYTHON, os.path.join(HERE, "zipfile_driver.py"), "pipe-list"], None, package)]},
            {"name": "cat", "kind": "floor", "steps": [(["sh", "-c", 'exec cat "$0" >/dev/null', package], None, None)]},
        ]
        self.group(workload, "pipe + list", entries)

        if replaced is None:
            return
        replace_folder = parts + "-replace"
        new_data = os.path.join(replace_folder, replaced)
        for operation in ("replace one", "delete one"):
            work = lambda name: os.path.join(out, "%s-%s-%s.zip" % (workload, operation.split()[0], name))
            verb = operation.split()[0]
            extra = [replaced, new_data] if verb == "replace" else [replaced]
            sync = lambda path: (["sync", path, os.path.dirname(path)], None, None)
            zip_command = (["zip", "-6", "-q", "-X", work("zip"), replaced], replace_folder, None) \
                if verb == "replace" else (["zip", "-q", "-d", work("zip"), replaced], None, None)
            cp_twice = (["sh", "-c", 'cp "$0" "$1" && cp "$1" "$2"', package, work("cp1"), work("cp2")], None, None)
            entries = [
                {"name": "opc", "kind": "this library", "setup": self.copy_input(package, work("opc")),
                 "steps": [([t("opcbench_opc"), verb, work("opc"), *extra], None, None)]},
                {"name": "minizip", "kind": "peer", "setup": self.copy_input(package, work("minizip")),
                 "steps": [([t("opcbench_minizip"), verb, work("minizip"), *extra], None, None)]},
                {"name": "libzip", "kind": "peer", "setup": self.copy_input(package, work("libzip")),
                 "steps": [([t("opcbench_libzip"), verb, work("libzip"), *extra], None, None)]},
                {"name": "libzip + sync", "kind": "peer", "setup": self.copy_input(package, work("libzip")),
                 "steps": [([t("opcbench_libzip"), verb, work("libzip"), *extra], None, None), sync(work("libzip"))]},
                {"name": "zip", "kind": "peer", "setup": self.copy_input(package, work("zip")), "steps": [zip_command]},
                {"name": "zip + sync", "kind": "peer", "setup": self.copy_input(package, work("zip")),
                 "steps": [zip_command, sync(work("zip"))]},
                {"name": "cp twice", "kind": "floor", "setup": self.fresh(work("cp1"), work("cp2")), "steps": [cp_twice]},
                {"name": "cp twice + sync", "kind": "floor", "setup": self.fresh(work("cp1"), work("cp2")),
                 "steps": [cp_twice, sync(work("cp2"))]},
            ]
            self.group(workload, operation, entries)
            if (workload, operation) in self.results:
                self.check(workload, operation, work("minizip"), work("opc"))

    # -- growth, measured in pairs ------------------------------------------
    def growth(self, small, large):
        """This library on the two many-part workloads by turns (small, large,
        small, ...): the median of the ratios of each pair, which a drift of
        the machine's speed between the two workloads' groups cannot move."""
        t = self.tool
        out = os.path.join(self.data, "out")
        self.growth_results = {}
        for operation, name in (("open + list", "opc"), ("read all", "opc"), ("write", "opc direct"),
                                ("write", "opc cached"), ("replace one", "opc"), ("delete one", "opc")):
            sides = []
            for workload in (small, large):
                parts, package, replaced, _ = self.prepare(workload)
                work = os.path.join(out, "%s-growth.zip" % workload)
                if operation == "open + list":
                    sides.append((None, [t("opcbench_opc"), "list", package]))
                elif operation == "read all":
                    sides.append((None, [t("opcbench_opc"), "read", package]))
                elif operation == "write":
                    verb = "write-direct" if name == "opc direct" else "write-cached"
                    sides.append((self.fresh(work), [t("opcbench_opc"), verb, parts, work]))
                elif operation == "replace one":
                    sides.append((self.copy_input(package, work), [t("opcbench_opc"), "replace", work, replaced,
                                                                   os.path.join(parts + "-replace", replaced)]))
                else:
                    sides.append((self.copy_input(package, work), [t("opcbench_opc"), "delete", work, replaced]))
            ratios = []
            for _ in range(self.runs):
                pair = []
                for setup, command in sides:
                    if setup:
                        setup()
                    pair.append(self.measure(command)[0])
                ratios.append(pair[1] / pair[0])
            ratios.sort()
            self.growth_results[(operation, name)] = (statistics.median(ratios), ratios[0], ratios[-1])
            sys.stderr.write("  growth   %-14s %s %.2fx\n" % (operation, name, statistics.median(ratios)))

    def check(self, workload, what, expected, actual):
        result = subprocess.run([self.tool("opcbench_check"), expected, actual], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        lines = result.stdout.strip().splitlines()
        self.checks.append((workload, what, result.returncode == 0, lines[-1] if lines else "",
                            "\n".join(lines[:20]) if result.returncode != 0 else ""))

    def baseline(self):
        entries = [
            {"name": "empty program", "kind": "this library", "steps": [([self.tool("opcbench_opc"), "none"], None, None)]},
            {"name": "python start-up", "kind": "peer",
             "steps": [([PYTHON, os.path.join(HERE, "zipfile_driver.py"), "none"], None, None)]},
        ]
        self.group("-", "baseline", entries)
        rows = self.results[("-", "baseline")]
        self.empty_peak = rows[0]["peak"]
        self.python_startup = rows[1]["seconds"]


def machine():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2 ** 30
    return "%s, %d cores, %.0f GiB, Linux %s" % (cpu, os.cpu_count(), memory, platform.release())


def report(runner, workloads, path):
    lines = ["# Benchmark results", "",
             "Machine: %s. Files in the page cache; medians of %d runs (5 for operations that take seconds, 3 for "
             "those that take ten or more), "
             "each tool taking its turn in every round." % (machine(), runner.runs), "",
             "Times are whole-process wall seconds, except the floors (their work with the data already in memory, "
             "timed inside the program) and Python's rows, from which its interpreter start-up (%.3f s) is "
             "taken off. Peak is the process's maximum resident memory; the empty program (this library's driver "
             "doing nothing) peaks at %.1f MB." % (runner.python_startup, runner.empty_peak / 1024), ""]
    for workload in workloads:
        lines.append("## %s (%d parts)" % (workload, runner.results[(workload, "parts")]))
        lines.append("")
        lines.append("| operation | program | median s | vs floor | vs best peer | peak MB |")
        lines.append("|---|---|---:|---:|---:|---:|")
        for (w, operation), rows in runner.results.items():
            if w != workload or operation == "parts":
                continue
            floors = [row["seconds"] for row in rows if row["kind"] == "floor"]
            floor = min(floors) if floors else None
            peers = [row["seconds"] for row in rows if row["kind"] not in PEERS_ARE_NOT]
            best = min(peers) if peers else None
            for row in rows:
                vs_floor = "%.2fx" % (row["seconds"] / floor) if floor else ""
                vs_best = "%.2fx" % (row["seconds"] / best) if best and row["kind"] != "floor" else ""
                name = row["name"] if row["kind"] != "this library" else "**%s**" % row["name"]
                lines.append("| %s | %s | %.3f | %s | %s | %.1f |" % (operation, name, row["seconds"], vs_floor,
                                                                  vs_best, row["peak"] / 1024))
        lines.append("")
    lines += goals(runner, workloads)
    lines.append("## Check: this library's output against the straightforward minizip path")
    lines.append("")
    lines.append("Every item's name, method, stored bytes, CRC-32, sizes, DOS time, internal and external attributes, "
                 "flags and version made by.")
    lines.append("")
    for workload, what, ok, summary, details in runner.checks:
        lines.append("- %s, %s: %s" % (workload, what, summary if ok else "DIFFERENT: " + summary))
        if details:
            lines += ["    " + line for line in details.splitlines()]
    lines.append("")
    with open(path, "w") as file:
        file.write("\n".join(lines))


def seconds(runner, workload, operation, name):
    for row in runner.results.get((workload, operation), []):
        if row["name"] == name:
            return row["seconds"]
    return None


def peak(runner, workload, operation, name):
    for row in runner.results.get((workload, operation), []):
        if row["name"] == name:
            return row["peak"]
    return None


def samples_of(runner, workload, operation, name):
    for row in runner.results.get((workload, operation), []):
        if row["name"] == name:
            return row["samples"]
    return None


def goals(runner, workloads):
    lines = ["## Goals", "", "| goal | measured | met |", "|---|---|---|"]

    def ratio(goal, a, b, limit, workload_list=("medium", "many")):
        for workload in workload_list:
            if workload not in workloads:
                continue
            x = seconds(runner, workload, *a)
            y = seconds(runner, workload, *b)
            if x is None or y is None:
                continue
            value = x / y
            lines.append("| %s, %s | %.2fx | %s |" % (goal, workload, value, "yes" if value <= limit else "no"))

    ratio("open + list vs libzip", ("open + list", "opc"), ("open + list", "libzip"), 1.0, ("many",))
    ratio("read all vs inflate floor (<= 1.05x)", ("read all", "opc"), ("read all", "inflate + CRC-32"), 1.05,
          ("medium",))
    ratio("read all vs libzip", ("read all", "opc"), ("read all", "libzip"), 1.0, ("many",))
    # The two run back to back in every round: the median of the rounds'
    # ratios, which a drift of the machine's speed touches least.
    for workload in ("medium", "many"):
        a = samples_of(runner, workload, "read all", "opcpkg verify")
        b = samples_of(runner, workload, "read all", "libzip")
        if a and b:
            value = statistics.median(x / y for x, y in zip(a, b))
            lines.append("| opcpkg verify vs libzip reading every part, %s, paired rounds | %.2fx (%.2f-%.2f) | %s |"
                         % (workload, value, min(x / y for x, y in zip(a, b)), max(x / y for x, y in zip(a, b)),
                            "yes" if value <= 1.0 else "no"))
    ratio("write direct vs deflate floor (<= 1.05x)", ("write", "opc direct"), ("write", "deflate + CRC-32"), 1.05,
          ("medium",))
    ratio("write direct vs deflate floor (<= 1.3x)", ("write", "opc direct"), ("write", "deflate + CRC-32"), 1.3,
          ("many",))
    ratio("write direct vs the floor program's whole process (file reads included)", ("write", "opc direct"),
          ("write", "deflate + CRC-32, whole process with the file reads"), 1.3)
    ratio("write direct into a stream vs deflate floor (<= 1.05x)", ("write", "opc direct, to a stream"),
          ("write", "deflate + CRC-32"), 1.05, ("medium",))
    ratio("write direct into a stream vs deflate floor (<= 1.3x)", ("write", "opc direct, to a stream"),
          ("write", "deflate + CRC-32"), 1.3, ("many",))
    ratio("write cached vs deflate floor (<= 1.05x)", ("write", "opc cached"), ("write", "deflate + CRC-32"), 1.05,
          ("medium",))
    ratio("write cached vs deflate floor (<= 1.3x)", ("write", "opc cached"), ("write", "deflate + CRC-32"), 1.3,
          ("many",))
    ratio("write direct vs zip -6", ("write", "opc direct"), ("write", "zip -6"), 1.0)
    ratio("write cached vs zip -6", ("write", "opc cached"), ("write", "zip -6"), 1.0)
    for operation in ("replace one", "delete one"):
        ratio("%s vs libzip + sync" % operation, (operation, "opc"), (operation, "libzip + sync"), 1.0)
        ratio("%s vs zip + sync" % operation, (operation, "opc"), (operation, "zip + sync"), 1.0)
    # A durable save against the best durable peer, round by round: every
    # tool takes its turn in each round, so each round gives one ratio of
    # this library to the better of the two in that round, and the median of
    # those ratios is the figure (lowest and highest in brackets).
    for operation in ("replace one", "delete one"):
        for workload in ("medium", "many", "big"):
            if workload not in workloads:
                continue
            x = samples_of(runner, workload, operation, "opc")
            peers = [samples_of(runner, workload, operation, name) for name in ("zip + sync", "libzip + sync")]
            peers = [p for p in peers if p is not None]
            if x is None or not peers:
                continue
            rounds = min([len(x)] + [len(p) for p in peers])
            ratios = [x[i] / min(p[i] for p in peers) for i in range(rounds)]
            value = statistics.median(ratios)
            lines.append("| %s vs the best of zip + sync and libzip + sync (<= 0.8x), %s, paired rounds "
                         "| %.2fx (%.2f-%.2f) | %s |"
                         % (operation, workload, value, min(ratios), max(ratios), "yes" if value <= 0.8 else "no"))
    empty = runner.empty_peak
    for workload in ("medium", "big"):
        if workload not in workloads:
            continue
        for operation, name in (("read all", "opc"), ("write", "opc direct")):
            p = peak(runner, workload, operation, name)
            if p is not None:
                above = (p - empty) / 1024
                lines.append("| peak memory above the empty program, %s, %s | %.1f MB | %s |"
                             % (workload, operation, above, "yes" if above <= 8 else "no"))
    if "many" in workloads and ("many", "open + list") in runner.results:
        parts = runner.results[("many", "parts")]
        p = peak(runner, "many", "open + list", "opc")
        libzip = peak(runner, "many", "open + list", "libzip")
        lines.append("| bytes per part while listing, many | %.0f B (peak %.1f MB; libzip %.1f MB) | %s |"
                     % ((p - empty) * 1024 / parts, p / 1024, libzip / 1024, "yes" if p < libzip else "no"))
    for (operation, name), (median, low, high) in getattr(runner, "growth_results", {}).items():
        lines.append("| growth from 20,000 to 40,000 parts, %s (%s), paired runs | %.2fx (%.2f-%.2f) | %s |"
                     % (operation, name, median, low, high, "yes" if median <= 2.0 else "no"))
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder configured with OPC_BUILD_BENCH=ON")
    parser.add_argument("--data", required=True, help="folder for the workloads and outputs")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--big", action="store_true", help="add the 1 GiB workload (slow)")
    parser.add_argument("--only", help="comma-separated workloads to run")
    parser.add_argument("--ops", help="comma-separated operations to run (such as 'replace one,delete one')")
    parser.add_argument("--out", required=True, help="Markdown report to write")
    args = parser.parse_args()
    # Peers run in folders of their own: every path they are given is absolute.
    args.build, args.data, args.out = (os.path.abspath(path) for path in (args.build, args.data, args.out))
    os.makedirs(args.data, exist_ok=True)
    workloads = ["small", "medium", "many", "many40k"] + (["big"] if args.big else [])
    if args.only:
        workloads = [w for w in args.only.split(",") if w in WORKLOADS]
    runner = Runner(args)
    runner.baseline()
    for workload in workloads:
        runner.run_workload(workload)
    if "many" in workloads and "many40k" in workloads:
        runner.growth("many", "many40k")
    report(runner, workloads, args.out)
    failed = [check for check in runner.checks if not check[2]]
    sys.stderr.write("report written to %s\n" % args.out)
    if failed:
        sys.stderr.write("check step found differences: see the report\n")
        sys.exit(1)


if __name__ == "__main__":
    main()
