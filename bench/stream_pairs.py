#!/usr/bin/env python3
"""The in-memory stream rows: open + list + read one part of the medium
package from an in-memory std::istream against the same from its path, and
the commit of one replaced part into an in-memory std::ostream against the
commit into the path (on tmpfs, /dev/shm, so that its fsync costs nothing).
Each run is one process of opcbench_opc that holds the bytes in memory (or a
fresh copy of the package on tmpfs) before its clock starts and prints the
seconds of the operation alone; the two sides run by turns (A B A B ...) and
each figure is the median of the ratios A/B of the pairs. The rows "memory"
ask for the streams in place (StreamUse::InPlace); the rows "memory, hidden
seek" run the same streams behind a wrapper that hides that they can seek:
the temporary copies that every stream gets by default; the row "floor" copies
the package's bytes from one std::stringstream into a fresh one, the least
that any commit into an in-memory std::ostream costs.

  bench/stream_pairs.py --build build-bench [--runs 21] [--out stream-pairs.md]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the benchmark's workloads)


def seconds(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return float(next(line for line in out.splitlines() if line.startswith("seconds ")).split()[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", help="workload folder (default BUILD/data)")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--out")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data or os.path.join(build, "data"))
    os.makedirs(data, exist_ok=True)
    runner = run.Runner(argparse.Namespace(build=build, data=data, runs=args.runs))
    parts, package, replaced, _ = runner.prepare("medium")
    replacement = os.path.join(parts + "-replace", replaced)
    tool = os.path.join(build, "bench", "opcbench_opc")
    shm = tempfile.mkdtemp(dir="/dev/shm")
    work = os.path.join(shm, "work.zip")
    # The package in the page cache (path) and on tmpfs (the copy the path
    # commit works on is made from it before the clock starts).
    source = os.path.join(shm, "medium.zip")
    subprocess.run(["cp", package, source], check=True)
    rows = [
        ("open + list + read one part", "timed-read-one", [source, replaced], "memory"),
        ("open + list + read one part", "timed-read-one", [source, replaced], "memory-pipe"),
        ("commit of one replaced part", "timed-replace", [source, replaced, replacement, work], "memory"),
        ("commit of one replaced part", "timed-replace", [source, replaced, replacement, work], "memory-pipe"),
        ("commit of one replaced part", "timed-replace", [source, replaced, replacement, work], "floor"),
    ]
    lines = ["| operation (medium package) | stream side | stream median s | path median s | "
             "stream/path, median of pairs (lowest-highest) |", "|---|---|---:|---:|---:|"]
    for label, verb, operands, where in rows:
        a, b, ratios = [], [], []
        for _ in range(args.runs):
            if where == "floor":
                sa = seconds([tool, "timed-sink-floor", source])
            else:
                sa = seconds([tool, verb, where] + operands)
            sb = seconds([tool, verb, "path"] + operands)
            a.append(sa)
            b.append(sb)
            ratios.append(sa / sb)
        ratios.sort()
        side = {"memory": "in-memory stream", "memory-pipe": "in-memory stream, hidden seek (temporary copies)",
                "floor": "floor: the package's bytes copied into a fresh std::stringstream"}[where]
        line = "| %s | %s | %.4f | %.4f | %.2fx (%.2f-%.2f) |" % (
            label, side, statistics.median(a), statistics.median(b), statistics.median(ratios), ratios[0], ratios[-1])
        sys.stderr.write(line + "\n")
        lines.append(line)
    subprocess.run(["rm", "-rf", shm], check=True)
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
