#!/usr/bin/env python3
"""The archive reader's goals, measured in pairs: this library against libzip.

    bench/reader.py --build BUILD --data DATA --out REPORT.md [--runs N]

BUILD is a folder configured with OPC_BUILD_BENCH=ON whose bench programs are
built (bench/run.sh builds them). Every ratio is the median of paired runs:
this library and its yardstick run by turns, A B A B ..., and each pair gives
one ratio, so a drift of the machine's speed between the two sides does not
move it. Times are whole-process wall seconds; peak memory is the process's
maximum resident set (GNU time's %M).

Goals: open + list at most 0.7x libzip on 2,000, 20,000 and 200,000 parts;
read all at most 0.9x libzip on 20,000; at most 250 bytes per listed part
at 200,000 (peak above the empty program, divided by the parts); the cost
linear from 20,000 to 200,000 parts (ten times the parts, at most ten times
the time).
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

# 200,000 parts need ZIP64 end records for their count, which minizip's writer
# does not give (libzip then refuses the archive): this library writes that
# input.
run.WORKLOADS.setdefault("many200k", (["many", "200000"], None, None))


class ReaderRunner(run.Runner):
    def prepare(self, workload):
        if workload != "many200k":
            return super().prepare(workload)
        arguments, _, _ = run.WORKLOADS[workload]
        parts = os.path.join(self.data, workload)
        stamp = os.path.join(self.data, workload + ".done")
        if not os.path.exists(stamp):
            sys.stderr.write("generating %s\n" % workload)
            subprocess.run([self.tool("opcbench_gen"), arguments[0], parts, *arguments[1:]], check=True)
            subprocess.run([self.tool("opcbench_opc"), "write-direct", parts, parts + ".zip"], check=True,
                           stdout=subprocess.DEVNULL)
            open(stamp, "w").close()
        return parts, parts + ".zip", None, None

    def paired(self, a, b):
        """Median, lowest and highest of the pairwise ratios a/b, and the
        median seconds and peak of each side."""
        ratios, a_times, b_times, a_peak, b_peak = [], [], [], 0, 0
        for _ in range(self.runs):
            sa, pa, _ = self.measure(a)
            sb, pb, _ = self.measure(b)
            ratios.append(sa / sb)
            a_times.append(sa)
            b_times.append(sb)
            a_peak, b_peak = max(a_peak, pa), max(b_peak, pb)
        ratios.sort()
        return {"ratio": statistics.median(ratios), "low": ratios[0], "high": ratios[-1],
                "a": statistics.median(a_times), "b": statistics.median(b_times), "a_peak": a_peak, "b_peak": b_peak}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()
    args.build, args.data, args.out = (os.path.abspath(path) for path in (args.build, args.data, args.out))
    os.makedirs(args.data, exist_ok=True)
    runner = ReaderRunner(args)
    t = runner.tool
    packages = {}
    for workload in ("medium", "many", "many200k"):
        packages[workload] = runner.prepare(workload)[1]
    empty = max(runner.measure([t("opcbench_opc"), "none"])[1] for _ in range(5))

    rows = []

    def compare(goal, workload, operation, limit):
        package = packages[workload]
        result = runner.paired([t("opcbench_opc"), operation, package], [t("opcbench_libzip"), operation, package])
        sys.stderr.write("  %-9s %-5s %.2fx\n" % (workload, operation, result["ratio"]))
        rows.append((goal, "%.2fx (%.2f-%.2f); %.4f s vs %.4f s" % (result["ratio"], result["low"], result["high"],
                                                                   result["a"], result["b"]),
                     result["ratio"] <= limit))
        return result

    compare("open + list vs libzip, 2,000 parts (at most 0.7x)", "medium", "list", 0.7)
    compare("open + list vs libzip, 20,000 parts (at most 0.7x)", "many", "list", 0.7)
    listed = compare("open + list vs libzip, 200,000 parts (at most 0.7x)", "many200k", "list", 0.7)
    compare("read all vs libzip, 20,000 parts (at most 0.9x)", "many", "read", 0.9)
    per_part = (listed["a_peak"] - empty) * 1024 / 200000
    rows.append(("bytes per listed part, 200,000 parts (at most 250)",
                 "%.0f B (peak %.1f MB, empty program %.1f MB; libzip peak %.1f MB)"
                 % (per_part, listed["a_peak"] / 1024, empty / 1024, listed["b_peak"] / 1024), per_part <= 250))
    for operation, name in (("list", "open + list"), ("read", "read all")):
        growth = runner.paired([t("opcbench_opc"), operation, packages["many200k"]],
                               [t("opcbench_opc"), operation, packages["many"]])
        sys.stderr.write("  growth    %-5s %.2fx\n" % (operation, growth["ratio"]))
        rows.append(("%s, 200,000 parts vs 20,000 (linear: at most 10x)" % name,
                     "%.2fx (%.2f-%.2f)" % (growth["ratio"], growth["low"], growth["high"]), growth["ratio"] <= 10.0))

    lines = ["Machine: %s. Files in the page cache; %d paired runs per ratio, the median quoted (lowest-highest in "
             "brackets)." % (run.machine(), args.runs), "",
             "| goal | measured | met |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % (goal, measured, "yes" if met else "no") for goal, measured, met in rows]
    lines.append("")
    with open(args.out, "w") as file:
        file.write("\n".join(lines))
    sys.stderr.write("report written to %s\n" % args.out)


if __name__ == "__main__":
    main()
