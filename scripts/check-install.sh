#!/usr/bin/env bash
# Proves that installing works: `cmake --install` of a built tree into a
# temporary prefix, then, against that prefix only,
# - the consumer project examples/consumer/ built with
#   find_package(QxOpcZipPackage CONFIG) and run,
# - the same program compiled through pkg-config and run,
# - the README's C++ example compiled through pkg-config and run,
# - the installed opcpkg run.
#
#   scripts/check-install.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
opcpkg=$prefix/bin/opcpkg
pcfile=$(find "$prefix" -name qxopczippackage.pc)
export PKG_CONFIG_PATH=$(dirname "$pcfile")
libdir=$(pkg-config --variable=libdir qxopczippackage)
for library in libqxopczippackage.so.1 libqxopccore.so.1; do
  test -L "$libdir/$library" || { echo "check-install: no SONAME link $libdir/$library" >&2; exit 1; }
done

# A sample package, made by the installed tool.
mkdir -p "$work/sample/word"
cat >"$work/sample/[Content_Types].xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>
XML
echo '<document>Hello, installed world</document>' >"$work/sample/word/document.xml"
"$opcpkg" pack "$work/sample" "$work/sample.docx"
"$opcpkg" --version
# opcpkg's man page and bash completion.
for file in share/man/man1/opcpkg.1 share/bash-completion/completions/opcpkg; do
  test -s "$prefix/$file" || { echo "check-install: $file was not installed" >&2; exit 1; }
done

# find_package(QxOpcZipPackage CONFIG) from a project of its own.
cmake -S examples/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log"
cmake --build "$work/consumer" -j "$jobs" >>"$work/consumer.log"
"$work/consumer/list-parts" "$work/sample.docx" | tee "$work/listing.txt"
grep -q ' /word/document.xml$' "$work/listing.txt"

# pkg-config.
c++ -std=c++17 -Wall -Wextra -o "$work/list-parts-pc" examples/consumer/list-parts.cpp \
  $(pkg-config --cflags --libs qxopczippackage) -Wl,-rpath,"$libdir"
"$work/list-parts-pc" "$work/sample.docx" | grep -q ' /word/document.xml$'

# The README's C++ example: it replaces "Hello" in word/document.xml.
sed -n '/<!-- scripts\/run-tests.sh compiles/,/^```$/p' README.md | sed '1,2d;$d' >"$work/readme-example.cpp"
test -s "$work/readme-example.cpp"
c++ -std=c++17 -Wall -Wextra -o "$work/readme-example" "$work/readme-example.cpp" \
  $(pkg-config --cflags --libs qxopczippackage) -Wl,-rpath,"$libdir"
"$work/readme-example" "$work/sample.docx"
"$opcpkg" cat "$work/sample.docx" word/document.xml | grep -q 'Goodbye, installed world'
"$opcpkg" verify "$work/sample.docx"

echo "check-install: the installed libraries, headers, CMake package, pkg-config files and opcpkg work"
