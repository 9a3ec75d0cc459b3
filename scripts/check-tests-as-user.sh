#!/usr/bin/env bash
# Runs the default test suite (ctest -LE slow) of a built tree as USER
# (default: nobody), so that no test comes to need root unnoticed: as root,
# with the tree's own binaries, its ctest log folder handed to USER for the
# run and a scratch folder of USER's as TMPDIR and HOME; where USER cannot
# reach the build (a folder above it is private), USER builds the suite again
# in a copy of the tree. The tests that need root skip there and say so.
#
#   scripts/check-tests-as-user.sh [USER] [BUILD_DIR]     (default: nobody build)
set -euo pipefail
cd "$(dirname "$0")/.."
user=${1:-nobody}
build=$(cd "${2:-build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "check-tests-as-user: run as root (it switches to $user); as yourself, run ctest in the build" >&2
  exit 2
fi
id "$user" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)

if ! su "$user" -s /bin/bash -c "test -r '$build/CTestTestfile.cmake' && test -x '$build/tests'"; then
  # A folder above the build is private (a checkout under /root): the user
  # builds the suite again in a copy of its own, as a fresh clone has it.
  echo "check-tests-as-user: $user cannot reach the build in $build; building the suite in a copy as $user" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  scripts/copy-tree.sh "$work"
  chown -R "$user" "$work"
  su "$user" -s /bin/bash -c "cd '$work' && HOME='$work' TMPDIR='$work' \
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPC_BUILD_TESTS=ON >/dev/null && \
    cmake --build build -j $jobs >/dev/null && \
    cd build && HOME='$work' TMPDIR='$work' ctest --output-on-failure --no-tests=error -j $jobs -LE slow"
  echo "check-tests-as-user: the default suite passed as $user"
  exit 0
fi

scratch=$(mktemp -d)
mkdir -p "$build/Testing/Temporary"
owner=$(stat -c %u:%g "$build/Testing")
restore() {
  chown -R "$owner" "$build/Testing"
  rm -rf "$scratch"
}
trap restore EXIT
chown "$user" "$scratch"
chown -R "$user" "$build/Testing"
su "$user" -s /bin/bash -c "cd '$build' && HOME='$scratch' TMPDIR='$scratch' \
  ctest --output-on-failure --no-tests=error -j $jobs -LE slow"
echo "check-tests-as-user: the default suite passed as $user"
