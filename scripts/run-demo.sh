#!/usr/bin/env bash
# The main job: builds the libraries and the opcpkg tool (all that
# `cmake --install` installs), makes a small sample package, lists it,
# replaces a part and verifies the result.
# OPC_BUILD_DIR names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=${OPC_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qxopccore qxopczippackage qxopcpackage opcpkg
opcpkg=$(cd "$build" && pwd)/tools/opcpkg/opcpkg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The folder of a minimal word-processing document.
mkdir -p sample/_rels sample/word
cat >'sample/[Content_Types].xml' <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>
XML
cat >sample/_rels/.rels <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
XML
document() {
  printf '%s\n' '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' \
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>$1</w:t></w:r></w:p></w:body></w:document>"
}
document "Hello from the sample package" >sample/word/document.xml

run() {
  echo
  echo "\$ opcpkg $*"
  "$opcpkg" "$@"
}

run pack sample sample.docx
run ls sample.docx
document "Replaced by opcpkg put" >new-document.xml
run put sample.docx word/document.xml new-document.xml
run ls sample.docx
run cat sample.docx word/document.xml
run verify sample.docx
