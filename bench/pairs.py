#!/usr/bin/env python3
"""Times this library's write and commit against another build of it, in
pairs: the two builds' opcbench_opc run by turns (A B A B ...) on the same
generated packages, and each operation's figure is the median of the
ratios A/B of its pairs, which a drift of the machine's speed during the run
cannot move. Also prints each side's median seconds. Both builds must be
configured with OPC_BUILD_BENCH=ON (bench/run.sh makes one in build-bench).

  bench/pairs.py --a build-bench --b ../old/build-bench --data build-bench/data \\
      [--runs 11] [--only medium,many] [--operations "replace one;delete one"] [--out pairs.md]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the benchmark's runner: workloads and timing)

OPERATIONS = ("write direct", "write cached", "write direct, to a stream", "replace one", "delete one")


def sides(runner, workload, operation, builds):
    """The (setup, command) of the operation for each build."""
    parts, package, replaced, _ = runner.prepare(workload)
    out = os.path.join(runner.data, "out")
    os.makedirs(out, exist_ok=True)
    result = []
    for side, build in zip("ab", builds):
        tool = os.path.join(build, "bench", "opcbench_opc")
        work = os.path.join(out, "%s-pairs-%s.zip" % (workload, side))
        if operation.startswith("write"):
            verb = {"write direct": "write-direct", "write cached": "write-cached",
                    "write direct, to a stream": "write-stream"}[operation]
            result.append((runner.fresh(work), [tool, verb, parts, work]))
        elif operation == "replace one":
            result.append((runner.copy_input(package, work),
                           [tool, "replace", work, replaced, os.path.join(parts + "-replace", replaced)]))
        else:
            result.append((runner.copy_input(package, work), [tool, "delete", work, replaced]))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--a", required=True, help="build folder of the version measured")
    parser.add_argument("--b", required=True, help="build folder of the version it is measured against")
    parser.add_argument("--data", required=True, help="folder for the workloads and outputs")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--only", default="medium,many", help="comma-separated workloads")
    parser.add_argument("--operations", default=";".join(OPERATIONS),
                        help="operations separated by semicolons, of: " + "; ".join(OPERATIONS))
    parser.add_argument("--out", help="Markdown table to write (printed in any case)")
    args = parser.parse_args()
    args.a, args.b, args.data = (os.path.abspath(path) for path in (args.a, args.b, args.data))
    os.makedirs(args.data, exist_ok=True)
    # The generator and the input packages come from build A.
    runner = run.Runner(argparse.Namespace(build=args.a, data=args.data, runs=args.runs))
    lines = ["| workload | parts | operation | A median s | B median s | A/B, median of pairs (lowest-highest) |",
             "|---|---:|---|---:|---:|---:|"]
    for workload in [w for w in args.only.split(",") if w in run.WORKLOADS and run.WORKLOADS[w][1]]:
        parts = runner.prepare(workload)[0]
        count = sum(len(files) for _, _, files in os.walk(parts))
        for operation in [o for o in OPERATIONS if o in args.operations.split(";")]:
            pair_sides = sides(runner, workload, operation, (args.a, args.b))
            times = ([], [])
            ratios = []
            for _ in range(args.runs):
                pair = []
                for index, (setup, command) in enumerate(pair_sides):
                    setup()
                    seconds = runner.measure(command)[0]
                    times[index].append(seconds)
                    pair.append(seconds)
                ratios.append(pair[0] / pair[1])
            ratios.sort()
            line = "| %s | %d | %s | %.3f | %.3f | %.2fx (%.2f-%.2f) |" % (
                workload, count, operation, statistics.median(times[0]), statistics.median(times[1]),
                statistics.median(ratios), ratios[0], ratios[-1])
            sys.stderr.write(line + "\n")
            lines.append(line)
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
