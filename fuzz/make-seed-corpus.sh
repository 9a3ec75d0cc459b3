#!/usr/bin/env bash
# Collects the seed corpus of the fuzz targets into OUT/read and OUT/roundtrip:
# - the archives that the tests make (opc_fuzz_seeds, built in BUILD, a normal
#   build folder with the tests on);
# - archives that peer programs write, where they are installed (Python's
#   zipfile from an unseekable stream, which gives data descriptors, and
#   Info-ZIP zip writing to a pipe);
# - every file of the shared corpus of real archives ($OPC_CORPUS_DIR, by
#   default ../shared/corpus beside the checkout) up to 1 MiB;
# - fuzz/regressions.
# The round-trip seeds are the same archives, plus copies with a few
# operation scripts appended (see RoundTripFuzzer.cpp). Nothing here is ever
# committed: the folder is made afresh at run time.
#
# Usage: fuzz/make-seed-corpus.sh BUILD OUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: make-seed-corpus.sh BUILD OUT}
out=${2:?usage: make-seed-corpus.sh BUILD OUT}
corpus=${OPC_CORPUS_DIR:-$here/../../shared/corpus}

rm -rf "$out"
mkdir -p "$out/made" "$out/read" "$out/roundtrip"

cmake --build "$build" --target opc_fuzz_seeds >/dev/null
"$build/fuzz/opc_fuzz_seeds" "$out/made"

types='<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
if command -v python3 >/dev/null; then
  python3 - "$out/made/python-streamed.zip" "$types" <<'EOF'
import sys, zipfile
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', sys.argv[2])
        with z.open('word/document.xml', 'w') as part:
            part.write(b'<w:document>' + b'streamed ' * 50 + b'</w:document>')
        z.writestr(zipfile.ZipInfo('stored.bin'), b'stored', zipfile.ZIP_STORED)
EOF
fi
if command -v zip >/dev/null; then
  work=$(mktemp -d)
  printf '%s' "$types" >"$work/[Content_Types].xml"
  mkdir -p "$work/word" && printf '<w:document/>%.0s' $(seq 40) >"$work/word/document.xml"
  (cd "$work" && zip -q -r - . >"$out/made/infozip-pipe.zip") || true
  rm -rf "$work"
fi

if [ -d "$corpus" ]; then
  find "$corpus" -type f -size -1025k ! -name README.md ! -name MANIFEST.tsv -print0 |
    while IFS= read -r -d '' file; do
      cp "$file" "$out/read/corpus-$(sha1sum "$file" | cut -c1-16)"
    done
else
  echo "make-seed-corpus: no corpus at $corpus; using the made archives only" >&2
fi
cp "$out/made/"* "$out/read/"
if [ -n "$(ls -A "$here/regressions" 2>/dev/null)" ]; then
  cp "$here/regressions/"* "$out/read/"
fi
rm -rf "$out/made"

# Round trip: each seed as it is, and with three pseudo-random scripts.
cp "$out/read/"* "$out/roundtrip/"
python3 - "$out/read" "$out/roundtrip" <<'EOF'
import os, random, sys
random.seed(20240601)
source, target = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(source)):
    data = open(os.path.join(source, name), 'rb').read()
    if len(data) > 256 * 1024:
        continue
    for k in range(3):
        length = random.randrange(3, 64)
        script = bytes(random.randrange(256) for _ in range(length))
        open(os.path.join(target, '%s-script%d' % (name, k)), 'wb').write(data + script + bytes([length]))
EOF
echo "seeds: $(ls "$out/read" | wc -l) for read, $(ls "$out/roundtrip" | wc -l) for round trip in $out"
