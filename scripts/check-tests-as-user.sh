#!/usr/bin/env bash
# Runs the default test suite (ctest -LE slow) of a built tree as USER
# (default: nobody), so that no test comes to need root unnoticed: as root,
# with the tree's own binaries, its ctest log folder handed to USER for the
# run and a scratch folder of USER's as TMPDIR and HOME. The tests that need
# root skip there and say so.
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
if ! su "$user" -s /bin/bash -c "test -r '$build/CTestTestfile.cmake' && test -x '$build/tests'"; then
  echo "check-tests-as-user: $user cannot read the build in $build (a folder above it is private);" \
    "build in a folder that $user can reach" >&2
  exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)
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
