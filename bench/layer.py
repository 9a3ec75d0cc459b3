#!/usr/bin/env python3
"""Times the package layer's cost: opening a package and resolving the
content type and the relationships of every part through libqxopcpackage,
against plain open + list through the physical package, on the 20,000- and
200,000-part packages of the reader's benchmark. The two commands run by
turns (A B A B ...); the figure is the median of the pairs' ratios, with the
lowest and highest in brackets. Goal: at most 1.25x.

  bench/layer.py --build build-bench --data build-bench/data --out layer.md [--runs 11]

Run it under `taskset -c 0,1` for the two-core figures.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reader  # noqa: E402  (the reader's runner, which makes the 200,000-part package)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    args.build, args.data, args.out = (os.path.abspath(path) for path in (args.build, args.data, args.out))
    os.makedirs(args.data, exist_ok=True)
    runner = reader.ReaderRunner(args)
    tool = runner.tool("opcbench_package")
    lines = ["| workload | parts | open + list, median s | + content types and relationships, median s "
             "| ratio, median of pairs (lowest-highest) | goal 1.25x |",
             "|---|---:|---:|---:|---:|---|"]
    for workload, parts in (("many", "20,000"), ("many200k", "200,000")):
        package = runner.prepare(workload)[1]
        result = runner.paired([tool, "resolve", package], [tool, "list", package])
        lines.append("| %s | %s | %.4f | %.4f | %.3fx (%.3f-%.3f) | %s |" % (
            workload, parts, result["b"], result["a"], result["ratio"], result["low"], result["high"],
            "met" if result["ratio"] <= 1.25 else "**not met**"))
    text = "\n".join(lines) + "\n"
    with open(args.out, "w") as out:
        out.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
