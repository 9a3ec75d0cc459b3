#!/usr/bin/env python3
"""The threads of "one thread per core" against the CPUs the process may use.

Rows: the threads that `opcpkg put` of one 4 KB part and an all-threads
write of 20,000 small parts start (counted with strace, every clone of the
process); writing the 20,000 small parts (direct) and the medium package
(cache-on-write), all threads, against one-core zlib deflate of the same
bytes, in pairs (bench/threads.py's Pairs), with the driver's own reads of
the small parts' files beside them. The core count is that of this
process's affinity, so that the script run under `taskset -c 0,1` measures
and judges two cores.

  bench/cpus.py --build BUILD --data DATA [--runs N] --out FILE

BUILD is a Release build with OPC_BUILD_BENCH=ON, DATA the folder of
bench/run-threads.sh (medium, medium.zip, many).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from threads import Pairs, run  # noqa: E402


def threads_started(command):
    """The threads a command starts: the clones strace sees, processes left out."""
    log = subprocess.run(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", "/dev/stdout"] + command,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
    return sum(1 for line in log.splitlines()
               if re.search(r"clone3?\(", line) and "CLONE_THREAD" in line and "resumed>" not in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    cores = len(os.sched_getaffinity(0))
    opc = os.path.join(build, "bench", "opcbench_opc")
    floor = os.path.join(build, "bench", "opcbench_floor")
    opcpkg = os.path.join(build, "tools", "opcpkg", "opcpkg")
    medium, many = os.path.join(data, "medium"), os.path.join(data, "many")
    work = os.path.join(data, "cpus-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out_file = os.path.join(work, "out.zip")

    report = ["### Threads and the CPUs of the process (%d cores in the affinity mask)" % cores, ""]
    package = os.path.join(work, "put.zip")
    part = os.path.join(work, "part.xml")
    with open(part, "w") as file:
        file.write(("<w:p>word %d</w:p>\n" * 400 % tuple(range(400)))[:4096])
    shutil.copyfile(medium + ".zip", package)
    put_threads = threads_started([opcpkg, "put", package, "/added/part.xml", part])
    write_threads = threads_started([opc, "write-direct", many, out_file, "0"])
    report += ["| operation | threads started | goal | met |", "|---|---:|---:|---|",
               "| `opcpkg put` of one 4 KB part into medium.zip (default threads) | %d | 0 | %s |" % (
                   put_threads, "yes" if put_threads == 0 else "**no**"),
               "| write of 20,000 small parts, all threads | %d | <= %d | %s |" % (
                   write_threads, cores, "yes" if write_threads <= cores else "**no**"), ""]

    pairs = Pairs(args.runs)
    many_goal = max(0.3, 1.5 / cores)
    cached_goal = max(0.15, 1.2 / cores)
    for label, mode, folder, goal in (("write many (20,000 small parts) direct, all threads", "direct", many,
                                       many_goal),
                                      ("write medium cached, all threads", "cached", medium, cached_goal)):
        pairs.pair(label, ("opc", [opc, "write-" + mode, folder, out_file, "0"], None),
                   ("zlib deflate floor", [floor, "deflate", folder], None), goal=goal)
    # The caller's own share of the small-part write: listing and reading
    # the files it hands on, on its one thread.
    pairs.pair("read the 20,000 small parts' files alone (the driver's share of the write)",
               ("file reads", [floor, "read", many], None),
               ("zlib deflate floor", [floor, "deflate", many], None))
    report.append(pairs.markdown("Writing on all threads, against one-core zlib deflate of the same bytes", cores))
    with open(args.out, "w") as file:
        file.write("\n".join(report))
    shutil.rmtree(work, ignore_errors=True)
    print("\n".join(report))


if __name__ == "__main__":
    main()
