#!/usr/bin/env bash
# Builds the benchmark (Release) and runs it: this library and its peers on
# the same generated packages, written as a Markdown table.
#
#   bench/run.sh [--big] [--runs N] [--only small,medium,...]
#
# Environment: BENCH_BUILD (default build-bench), BENCH_DATA (default
# $BENCH_BUILD/data), BENCH_OUT (default $BENCH_BUILD/bench-results.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench

build=${BENCH_BUILD:-build-bench}
data=${BENCH_DATA:-$build/data}
out=${BENCH_OUT:-$build/bench-results.md}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOPC_BUILD_BENCH=ON -DOPC_BUILD_TESTS=OFF \
  -DOPC_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target opcbench_gen opcbench_opc opcbench_minizip opcbench_libzip \
  opcbench_floor opcbench_check opcbench_package opcpkg >/dev/null
python3=/usr/bin/python3
[ -x "$python3" ] || python3=python3
"$python3" bench/run.py --build "$build" --data "$data" --out "$out" "$@"
cat "$out"
