#!/usr/bin/env bash
# Builds the benchmark (Release, with the ISA-L inflater and, for the before
# figures, with zlib's) and runs bench/threads.py: parallel deflate and the
# inflater against their yardsticks, in pairs, as a Markdown table.
#
#   bench/run-threads.sh [--runs N]
#
# Environment: BENCH_BUILD (default build-bench), BENCH_DATA (default
# $BENCH_BUILD/data), BENCH_OUT (default $BENCH_BUILD/threads-results.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=${BENCH_BUILD:-build-bench}
zlib_build=${build}-zlib
data=${BENCH_DATA:-$build/data}
out=${BENCH_OUT:-$build/threads-results.md}
jobs=$(nproc 2>/dev/null || echo 2)

for dir in "$build" "$zlib_build"; do
  inflater=isal
  [ "$dir" = "$zlib_build" ] && inflater=zlib
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOPC_BUILD_BENCH=ON -DOPC_BUILD_TESTS=OFF \
    -DOPC_BUILD_EXAMPLES=OFF -DOPC_INFLATER=$inflater >/dev/null
  cmake --build "$dir" -j "$jobs" --target opcbench_gen opcbench_opc opcbench_minizip opcbench_libzip \
    opcbench_floor opcpkg >/dev/null
done

mkdir -p "$data"
if [ ! -f "$data/medium.zip" ]; then
  rm -rf "$data/medium"
  "$build/bench/opcbench_gen" medium "$data/medium"
  "$build/bench/opcbench_minizip" write "$data/medium" "$data/medium.zip"
fi
if [ ! -d "$data/many" ]; then
  "$build/bench/opcbench_gen" many "$data/many" 20000
fi

python3=/usr/bin/python3
[ -x "$python3" ] || python3=python3
"$python3" bench/threads.py --build "$build" --zlib-build "$zlib_build" --data "$data" --out "$out" "$@"
cat "$out"
