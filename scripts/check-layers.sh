#!/usr/bin/env bash
# Checks that the folders of src/zippackage/ (or of the folder given) are
# layers, each including only its own folder and the folders below it:
#
#   base < format < io < read < write < package
#
# (write may include read: a raw copy and a written item take their facts
# from the source item, and the writer's CRC-32 is the reader's; read never
# includes write.) Names each include that reaches upward, or from or into a
# folder that is not in the order, and any cycle between folders, and exits
# 1. Used by CI (scripts/run-tests.sh) before the build.
set -euo pipefail
if [ $# -gt 0 ]; then
  root=$1
  cd "$root"
else
  cd "$(dirname "$0")/../src/zippackage"
  root=src/zippackage
fi

order="base format io read write package"

# Every include of the library's own headers, as "from to file:line".
edges=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' . --include='*.h' --include='*.cpp' |
  sed -E 's|^\./([^/]+)/([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]+"([^/"]+)/.*|\1 \4 \1/\2:\3|' ||
  true)

failed=0
if [ -n "$edges" ]; then
  upward=$(awk -v order="$order" -v root="$root" '
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; ++i) rank[names[i]] = i }
    !($1 in rank) { print root "/" $3 ": the folder " $1 "/ is not in the layer order"; next }
    !($2 in rank) { print root "/" $3 ": includes " $2 "/, which is not in the layer order"; next }
    rank[$2] > rank[$1] { print root "/" $3 ": " $1 "/ includes " $2 "/, a layer above it" }
  ' <<<"$edges")
  if [ -n "$upward" ]; then
    echo "$upward" >&2
    failed=1
  fi
  # A cycle between folders, whatever the order says: tsort names the
  # folders on it.
  if ! loops=$(awk '$1 != $2 { print $2, $1 }' <<<"$edges" | sort -u | tsort 2>&1 >/dev/null); then
    echo "check-layers: the folders include each other in a cycle:" >&2
    sed -e 's/^tsort: -: input contains a loop:/  a cycle through:/' -e 's/^tsort: /    /' <<<"$loops" >&2
    failed=1
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "check-layers: $root/ includes across its layers ($order) the wrong way" >&2
  exit 1
fi
