#!/usr/bin/env bash
# Proves that installing works: `cmake --install` of a built tree into a
# temporary prefix, then, against that prefix only,
# - the consumer project examples/consumer/ built with
#   find_package(QxOpcZipPackage CONFIG) and opc::package, and run,
# - the same program compiled through pkg-config and run,
# - the README's C++ example compiled through pkg-config and run: on a sample,
#   without an argument, on a missing file and on a document without "Hello",
# - the first program of the API reference (docs/mainpage.md) built and run,
# - the README's pkg-config lines run as written (the program then starts
#   through its rpath), and the same program without the rpath started
#   through LD_LIBRARY_PATH,
# - a small program of the package layer (libqxopcpackage) compiled through
#   pkg-config and run: it lists the parts with their content types, adds a
#   part with a relationship and commits,
# - the README's two programs of the package layer compiled through
#   pkg-config and run: a .docx with a picture made from nothing (verified,
#   and opened by python-docx where installed), and its parts listed with
#   their content types,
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
for library in libqxopczippackage.so.1 libqxopccore.so.1 libqxopcpackage.so.1; do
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
grep -q ' /word/document.xml  application/xml$' "$work/listing.txt"

# pkg-config.
c++ -std=c++17 -Wall -Wextra -o "$work/list-parts-pc" examples/consumer/list-parts.cpp \
  $(pkg-config --cflags --libs qxopcpackage) -Wl,-rpath,"$libdir"
"$work/list-parts-pc" "$work/sample.docx" | grep -q ' /word/document.xml  application/xml$'

# The README's C++ example: it replaces "Hello" in word/document.xml.
sed -n '/<!-- scripts\/run-tests.sh compiles/,/^```$/p' README.md | sed '1,2d;$d' >"$work/readme-example.cpp"
test -s "$work/readme-example.cpp"
c++ -std=c++17 -Wall -Wextra -o "$work/readme-example" "$work/readme-example.cpp" \
  $(pkg-config --cflags --libs qxopczippackage) -Wl,-rpath,"$libdir"
cp "$work/sample.docx" "$work/unchanged.docx"
"$work/readme-example" "$work/sample.docx" | grep -q 'replaced "Hello" with "Goodbye"'
"$opcpkg" cat "$work/sample.docx" word/document.xml | grep -q 'Goodbye, installed world'
"$opcpkg" verify "$work/sample.docx"

# ... and its failures: each names the file, exits non-zero and changes nothing.
expect_failure() { # STATUS TEXT COMMAND...
  local status=$1 text=$2
  shift 2
  local got=0
  "$@" 2>"$work/stderr.txt" || got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" "$work/stderr.txt"; then
    echo "check-install: '$*' gave status $got and: $(cat "$work/stderr.txt"); expected $status and '$text'" >&2
    exit 1
  fi
}
expect_failure 2 'usage: ' "$work/readme-example"
expect_failure 1 "$work/missing.docx: Package does not exist" "$work/readme-example" "$work/missing.docx"
cp "$work/sample.docx" "$work/without-hello.docx"
expect_failure 1 "$work/without-hello.docx: no \"Hello\" in /word/document.xml" \
  "$work/readme-example" "$work/without-hello.docx"
cmp -s "$work/sample.docx" "$work/without-hello.docx"

# The first program of the API reference's front page, on the sample.
sed -n '/^```cpp$/,/^```$/p' docs/mainpage.md | sed '1d;$d' >"$work/reference-example.cpp"
test -s "$work/reference-example.cpp"
c++ -std=c++17 -Wall -Wextra -o "$work/reference-example" "$work/reference-example.cpp" \
  $(pkg-config --cflags --libs qxopczippackage) -Wl,-rpath,"$libdir"
"$work/reference-example" "$work/sample.docx" | grep -q 'Goodbye, installed world'
expect_failure 1 "$work/missing.docx: Package does not exist" "$work/reference-example" "$work/missing.docx"

# The package layer, through pkg-config: pugixml stays out of its headers.
cat >"$work/layer.cpp" <<'CPP'
#include <opc/package/Package.h>
#include <opc/package/Validation.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    opc::package::Package package(argv[1], opc::interfaces::OpenMode::ReadWrite);
    for (const std::string& name : package.partNames()) {
        std::printf("%s  %s\n", name.c_str(), package.contentTypeOf(name).value_or("(none)").c_str());
    }
    package.addPart("/docProps/custom.xml", "application/vnd.openxmlformats-officedocument.custom-properties+xml",
                    "<Properties/>");
    package.addRelationship("/", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties",
                            "/docProps/custom.xml");
    package.commit();
    return 0;
}
CPP
c++ -std=c++17 -Wall -Wextra -o "$work/layer" "$work/layer.cpp" \
  $(pkg-config --cflags --libs qxopcpackage) -Wl,-rpath,"$libdir"
cp "$work/unchanged.docx" "$work/layer.docx"
"$work/layer" "$work/layer.docx" | grep -q '^/word/document.xml  application/xml$'
"$opcpkg" rels "$work/layer.docx" | grep -q -- '-> /docProps/custom.xml$'
"$opcpkg" types "$work/layer.docx" | grep -q '^Override  /docProps/custom.xml '
"$opcpkg" verify "$work/layer.docx"

# The README's two programs of the package layer, through pkg-config: one
# writes a .docx with a picture from nothing, the other lists its parts with
# their content types.
for program in new-docx list-types; do
  sed -n "/<!-- scripts\/check-install.sh builds the next block as $program.cpp/,/^\`\`\`\$/p" README.md |
    sed '1,2d;$d' >"$work/$program.cpp"
  test -s "$work/$program.cpp"
  c++ -std=c++17 -Wall -Wextra -o "$work/$program" "$work/$program.cpp" \
    $(pkg-config --cflags --libs qxopcpackage) -Wl,-rpath,"$libdir"
done
# A 1x1 PNG.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDATx\x9cc\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xaeB`\x82' \
  >"$work/picture.png"
"$work/new-docx" "$work/new.docx" "$work/picture.png" | grep -q ': written$'
"$opcpkg" verify "$work/new.docx"
"$opcpkg" rels "$work/new.docx" | grep -q -- '/relationships/image  media/image1.png  -> /word/media/image1.png$'
"$work/list-types" "$work/new.docx" >"$work/types.txt"
grep -q '^/word/document.xml  *application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml$' \
  "$work/types.txt"
grep -q '^/word/media/image1.png  *image/png$' "$work/types.txt"
"$opcpkg" cat "$work/new.docx" word/media/image1.png | cmp -s - "$work/picture.png"
if /usr/bin/python3 -c 'import docx' 2>/dev/null; then # python-docx, where Debian's python3-docx is installed
  /usr/bin/python3 -c 'import docx, sys; d = docx.Document(sys.argv[1]); print(d.paragraphs[0].text, len(d.inline_shapes))' \
    "$work/new.docx" | grep -qx 'Hello from the package layer 1'
fi
expect_failure 2 'usage: ' "$work/new-docx"
expect_failure 1 "$work/missing.png: cannot be read" "$work/new-docx" "$work/other.docx" "$work/missing.png"
test ! -e "$work/other.docx"
expect_failure 2 'usage: ' "$work/list-types"
expect_failure 1 "$work/missing.docx: Package does not exist" "$work/list-types" "$work/missing.docx"

# The README's pkg-config lines, run as written but for the prefix, in a
# folder of their own with the example as app.cpp and the sample as
# report.docx; neither the build tree nor the environment helps.
mkdir "$work/readme-pkg-config"
cp "$work/readme-example.cpp" "$work/readme-pkg-config/app.cpp"
cp "$work/unchanged.docx" "$work/readme-pkg-config/report.docx"
sed -n '/<!-- scripts\/check-install.sh runs the next block/,/^```$/p' README.md | sed '1,2d;$d' |
  sed "s|^prefix=/opt/qxopc$|prefix=$prefix|" >"$work/readme-pkg-config.sh"
grep -q "^prefix=$prefix$" "$work/readme-pkg-config.sh"
(cd "$work/readme-pkg-config" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH bash -e "$work/readme-pkg-config.sh") |
  grep -q 'replaced "Hello" with "Goodbye"'
# Built without the rpath, the same program starts through LD_LIBRARY_PATH.
c++ -std=c++17 -o "$work/readme-pkg-config/app-without-rpath" "$work/readme-pkg-config/app.cpp" \
  $(pkg-config --cflags --libs qxopczippackage)
cp "$work/unchanged.docx" "$work/readme-pkg-config/report.docx"
(cd "$work/readme-pkg-config" && LD_LIBRARY_PATH=$prefix/lib ./app-without-rpath report.docx) |
  grep -q 'replaced "Hello" with "Goodbye"'

echo "check-install: the installed libraries, headers, CMake package, pkg-config files and opcpkg work"
