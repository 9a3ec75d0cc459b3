#!/usr/bin/env bash
# Checks that every C++ source of the repository is formatted as its
# .clang-format says; names each file that is not and exits 1. Used by CI
# (scripts/run-tests.sh) before the build. Fix a file with `clang-format -i FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || {
  echo "check-format: clang-format is not installed (Debian: clang-format)" >&2
  exit 1
}
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
