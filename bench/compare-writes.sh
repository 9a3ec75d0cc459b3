#!/usr/bin/env bash
# Compares the archives that two builds of the library write, byte for byte:
# bench/fixed_writes.cpp is compiled against each build's public headers and
# shared library and run into a folder of its own (with the readable
# archives of ../shared/corpus as edits, when that folder is there), then
# every archive is compared with cmp (OPC_CORPUS_DIR names another folder
# of archives, as a worktree elsewhere needs). Prints the archives that differ and
# exits 1 when there is one.
#
#   bench/compare-writes.sh OLD_BUILD NEW_BUILD
#
# Each BUILD is a configured and built tree of the library (the build folder
# of a checkout of the revision to compare, e.g. one made with
# `git worktree add ../old REV` and `cmake -S ../old -B ../old/build`).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -eq 2 ] || { echo "usage: bench/compare-writes.sh OLD_BUILD NEW_BUILD" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

corpus_list=$work/corpus.txt
: >"$corpus_list"
corpus=${OPC_CORPUS_DIR:-$root/../shared/corpus}
if [ -d "$corpus" ]; then
  find "$corpus" -type f \( -name '*.zip' -o -name '*.docx' -o -name '*.xlsx' -o -name '*.pptx' \
    -o -name '*.3mf' -o -name '*.nupkg' -o -name '*.vsix' -o -name '*.jar' -o -name '*.ooxml' \) | sort >"$corpus_list"
fi

for side in old new; do
  if [ $side = old ]; then build=$(cd "$1" && pwd); else build=$(cd "$2" && pwd); fi
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  g++ -std=c++17 -O2 -I"$source/include" "$root/bench/fixed_writes.cpp" -o "$work/writes-$side" \
    -L"$build" -Wl,-rpath,"$build" -lqxopczippackage -lqxopccore -lboost_date_time -lboost_system
  mkdir -p "$work/$side"
  "$work/writes-$side" "$work/$side" "$corpus_list" >"$work/$side.log"
done

count=0
differ=0
for archive in "$work"/old/*.zip; do
  name=$(basename "$archive")
  count=$((count + 1))
  if ! cmp -s "$archive" "$work/new/$name"; then
    echo "differs: $name"
    differ=$((differ + 1))
  fi
done
if [ "$(ls "$work/new" | wc -l)" -ne "$count" ]; then
  echo "the two builds wrote different sets of archives" >&2
  exit 1
fi
echo "$count archives compared, $differ differ"
[ $differ -eq 0 ]
