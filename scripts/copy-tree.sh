#!/usr/bin/env bash
# Copies the source tree into DEST as a fresh clone has it, with changes not
# yet committed: tracked and new files, but no build folders or other ignored
# files (outside git: everything but the build folders).
#
#   scripts/copy-tree.sh DEST
set -euo pipefail
cd "$(dirname "$0")/.."
dest=$1
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [ -e "$file" ] && printf '%s\0' "$file"
  done | tar --null -T - -cf - | tar -xf - -C "$dest"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$dest"
fi
