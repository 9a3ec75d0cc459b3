#!/usr/bin/env python3
"""The cost of the stream default against one `cat` of the input.

A stream-based package by default takes its input stream whole at open (one
copy into a temporary file in $TMPDIR) and writes its output stream only
once the commit has succeeded (the new archive built in a temporary file,
then copied into the stream); StreamUse::InPlace reads and writes seekable
streams where they are. This measures, on a package of about 200 MB (the
medium workload's parts and one part of incompressible bytes), from a
std::ifstream over the package file (into a std::ofstream on tmpfs):

  - open + list + read one part, and
  - open + the commit of one replaced part,

each with the streams copied (the default) and used in place, against
`cat PACKAGE >/dev/null` (the input read once) and `cat PACKAGE >$TMPDIR/x`
(read and written once, what the copy of the input does). The four run by
turns in each round (in place, default, cat to /dev/null, cat to $TMPDIR);
a round gives the default's extra cost (default - in place) over each cat,
and each figure is the median of the rounds' ratios, with the lowest and the
highest. The library's sides print the seconds of the operation alone; a cat
is timed around its process (its start, about a millisecond, included).

  bench/stream_default.py --build build-bench [--runs 11] [--out stream-default.md]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the benchmark's workloads)

TARGET_BYTES = 200 * 1000 * 1000


def seconds(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return float(next(line for line in out.splitlines() if line.startswith("seconds ")).split()[1])


def timed_cat(source, target):
    with open(target, "wb") as sink:
        start = time.perf_counter()
        subprocess.run(["cat", source], check=True, stdout=sink)
        return time.perf_counter() - start


def make_package(runner, data):
    """The medium workload's parts plus one random part, as one package of
    about TARGET_BYTES."""
    parts, medium, replaced, _ = runner.prepare("medium")
    folder = os.path.join(data, "stream200")
    package = folder + ".zip"
    if not os.path.exists(package):
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(parts, folder)
        os.makedirs(os.path.join(folder, "media"), exist_ok=True)
        with open(os.path.join(folder, "media", "random.bin"), "wb") as out:
            left = TARGET_BYTES - os.path.getsize(medium)
            while left > 0:
                piece = min(left, 1 << 24)
                out.write(os.urandom(piece))
                left -= piece
        subprocess.run([runner.tool("opcbench_minizip"), "write", folder, package], check=True,
                       stdout=subprocess.DEVNULL)
    return package, replaced, os.path.join(parts + "-replace", replaced)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", help="workload folder (default BUILD/data)")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--out")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data or os.path.join(build, "data"))
    os.makedirs(data, exist_ok=True)
    runner = run.Runner(argparse.Namespace(build=build, data=data, runs=args.runs))
    package, replaced, replacement = make_package(runner, data)
    tool = os.path.join(build, "bench", "opcbench_opc")
    shm = tempfile.mkdtemp(dir="/dev/shm")
    out = os.path.join(shm, "out.zip")
    tmp = tempfile.gettempdir()
    cat_copy = os.path.join(tmp, "stream-default-cat.bin")
    # The package in the page cache, as the streams read it.
    subprocess.run(["cat", package], check=True, stdout=subprocess.DEVNULL)
    rows = [
        ("open + list + read one part", ["timed-read-one"], [package, replaced]),
        ("open + commit of one replaced part", ["timed-replace"], [package, replaced, replacement, out]),
    ]
    lines = ["Package: %d bytes; $TMPDIR: %s; %d rounds." % (os.path.getsize(package), tmp, args.runs), "",
             "| operation (about 200 MB) | in place median s | default median s | cat >/dev/null median s | "
             "cat >$TMPDIR median s | (default - in place) / cat >/dev/null | (default - in place) / cat >$TMPDIR |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for label, verb, operands in rows:
        inplace, default, null, copy, over_null, over_copy = [], [], [], [], [], []
        for _ in range(args.runs):
            a = seconds([tool] + verb + ["file-inplace"] + operands)
            b = seconds([tool] + verb + ["file"] + operands)
            c = timed_cat(package, os.devnull)
            d = timed_cat(package, cat_copy)
            os.remove(cat_copy)
            inplace.append(a)
            default.append(b)
            null.append(c)
            copy.append(d)
            over_null.append((b - a) / c)
            over_copy.append((b - a) / d)
        over_null.sort()
        over_copy.sort()
        line = "| %s | %.4f | %.4f | %.4f | %.4f | %.2fx (%.2f-%.2f) | %.2fx (%.2f-%.2f) |" % (
            label, statistics.median(inplace), statistics.median(default), statistics.median(null),
            statistics.median(copy), statistics.median(over_null), over_null[0], over_null[-1],
            statistics.median(over_copy), over_copy[0], over_copy[-1])
        sys.stderr.write(line + "\n")
        lines.append(line)
    shutil.rmtree(shm, ignore_errors=True)
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as sink:
            sink.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
