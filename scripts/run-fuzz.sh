#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs both targets at once for a bounded time.
#
#   scripts/run-fuzz.sh            each target for 60 s (what CI runs)
#   scripts/run-fuzz.sh SECONDS    each target for SECONDS
#   scripts/run-fuzz.sh --long [SECONDS]
#                                  each target for 30 minutes (or SECONDS),
#                                  with OPC_FUZZ_JOBS workers (default 2) that
#                                  go on after a finding
#
# Folders (under OPC_FUZZ_BUILD, default build-fuzz): work/seeds is made anew
# from the tests' archives, the peers' and ../shared/corpus on every run;
# work/corpus/TARGET keeps what the fuzzer found interesting between runs;
# work/findings/TARGET receives every input that failed. Exits 1 when there
# is a finding: minimise it (the target with -minimize_crash=1), put it into
# fuzz/regressions/ and mend the library.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=60
long=false
if [ "${1:-}" = "--long" ]; then
  seconds=${2:-1800}
  long=true
elif [ -n "${1:-}" ]; then
  seconds=$1
fi

scripts/setup.sh --tests
build=${OPC_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPC_BUILD_FUZZERS=ON \
  -DOPC_SANITIZE=ON -DOPC_BUILD_TESTS=ON -DOPC_BUILD_EXAMPLES=OFF -DOPC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target opc_fuzz_read opc_fuzz_roundtrip opc_fuzz_seeds

build=$(cd "$build" && pwd)
work=$build/work
fuzz/make-seed-corpus.sh "$build" "$work/seeds"
rm -rf "$work/findings"
mkdir -p "$work/corpus/read" "$work/corpus/roundtrip" "$work/findings/read" "$work/findings/roundtrip"

# The packages' temporary files go to memory where it can be had: each input
# makes a few.
scratch_base=/dev/shm
[ -d "$scratch_base" ] && [ -w "$scratch_base" ] || scratch_base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_base/opc-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=131072
  -dict="$root/fuzz/zip.dict" -print_final_stats=1)
if $long; then
  options+=(-fork="${OPC_FUZZ_JOBS:-2}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
fi

pids=()
for target in read roundtrip; do
  (cd "$work" && TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/opc_fuzz_$target" "${options[@]}" -artifact_prefix="$work/findings/$target/" \
    "$work/corpus/$target" "$work/seeds/$target" >"$work/$target.log" 2>&1) &
  pids+=($!)
done
echo "fuzzing read and roundtrip for ${seconds} s each (logs: $work/read.log, $work/roundtrip.log)"

status=0
for i in 0 1; do
  wait "${pids[$i]}" || status=1
done
for target in read roundtrip; do
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)" "$work/$target.log" |
    sed "s/^/$target: /" || true
  if [ -n "$(ls -A "$work/findings/$target")" ]; then
    status=1
    echo "$target: findings in $work/findings/$target:"
    ls -l "$work/findings/$target"
    grep -E "FINDING|ERROR: |SUMMARY: " "$work/$target.log" | head -20 || true
  fi
done
if [ "$status" -ne 0 ]; then
  echo "fuzzing found a fault (see above and the logs)" >&2
  exit 1
fi
echo "fuzzing: no findings"
