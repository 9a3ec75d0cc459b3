// End-to-end tests of the opcpkg tool: every run goes through a real shell,
// on packages made here, by python-docx and openpyxl, and from the corpus of
// real documents. Python's zipfile is the independent judge of what the tool
// lists and writes.
#include "TestSupport.h"

#include <opc/core/StringConversion.h>
#include <opc/zippackage/Version.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace opc::test;

namespace {

std::string toolPath() {
    return binaryDir() + "/tools/opcpkg/opcpkg";
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string joinQuoted(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += " " + shellQuote(argument);
    }
    return text;
}

std::string hexCrc(const std::string& data) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

// Where the data of the first local item named name begins in an archive.
std::size_t itemDataOffset(const std::string& archive, const std::string& name) {
    for (std::size_t at = archive.find("PK\x03\x04"); at != std::string::npos;
         at = archive.find("PK\x03\x04", at + 1)) {
        const auto u16 = [&](std::size_t offset) {
            return static_cast<std::size_t>(static_cast<unsigned char>(archive[at + offset])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(archive[at + offset + 1])) << 8;
        };
        const std::size_t nameLength = u16(26);
        if (archive.compare(at + 30, nameLength, name) == 0 && nameLength == name.size()) {
            return at + 30 + nameLength + u16(28);
        }
    }
    throw std::runtime_error("no local item " + name);
}

// Compares `opcpkg ls --json` with what zipfile lists: the content-types
// item first, then every file item in part-name order, with equal sizes,
// compressed sizes, CRC-32s (8 hex digits), methods and times (with the
// local zone's offset), and the content type that [Content_Types].xml gives
// each part, worked out here with ElementTree. The listing must be strict
// UTF-8 JSON whatever the names.
const char* const listingMatchesZipfile = R"(
import json, re, sys, time, zipfile
import xml.etree.ElementTree as ET
from urllib.parse import unquote
z = zipfile.ZipFile(sys.argv[1])
listing = json.loads(open(sys.argv[2], "rb").read().decode("utf-8", errors="strict"))
problems = []
if listing.get("format") != "opcpkg-ls/1":
    problems.append("format %r" % listing.get("format"))
parts = listing["parts"]
items = {}
for info in z.infolist():
    if not info.is_dir():
        items["/" + info.filename] = info
expected = ["/[Content_Types].xml"] + sorted((n for n in items if n != "/[Content_Types].xml"),
                                             key=lambda n: n.encode("utf-16-be", "surrogatepass"))
if [p["name"] for p in parts] != expected:
    problems.append("names %r, expected %r" % ([p["name"] for p in parts], expected))
if not parts[0]["contentTypes"] or any(p["contentTypes"] for p in parts[1:]):
    problems.append("content-types mark")
defaults, overrides = {}, {}
for e in ET.fromstring(z.read("[Content_Types].xml")):
    tag = e.tag.split("}")[-1]
    if tag == "Default":
        defaults[e.get("Extension").lower()] = e.get("ContentType")
    elif tag == "Override":
        overrides[unquote(e.get("PartName")).lower()] = e.get("ContentType")
def content_type(name):
    if name.lower() in overrides:
        return overrides[name.lower()]
    last = name.rsplit("/", 1)[-1]
    return defaults.get(last.rsplit(".", 1)[-1].lower()) if "." in last else None
for p in parts:
    info = items.get(p["name"])
    if info is None:
        continue
    method = {0: "stored", 8: "deflated"}[info.compress_type]
    local = "%04d-%02d-%02dT%02d:%02d:%02d" % info.date_time
    offset = time.localtime(time.mktime(info.date_time + (0, 0, -1))).tm_gmtoff // 60
    modified = local + "%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)
    got = (p["size"], p["compressedSize"], p["crc32"], p["method"], p["modified"])
    want = (info.file_size, info.compress_size, "%08x" % info.CRC, method, modified)
    if got != want:
        problems.append("%s: %r, expected %r" % (p["name"], got, want))
    wanted_type = None if p["contentTypes"] else content_type(p["name"])
    if p["contentType"] != wanted_type:
        problems.append("%s: content type %r, expected %r" % (p["name"], p["contentType"], wanted_type))
print("\n".join(problems) if problems else "ok")
)";

// Checks that every file extracted under a folder holds its item's bytes.
const char* const extractedMatchesZipfile = R"(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
problems = []
for info in z.infolist():
    if info.is_dir():
        continue
    path = os.path.join(sys.argv[2], info.filename)
    if not os.path.isfile(path) or open(path, "rb").read() != z.read(info):
        problems.append(info.filename)
print("\n".join(problems) if problems else "ok")
)";

// Compares two archives item by item: every item of the first that is not
// named after the two paths must be in the second with the same stored
// (compressed) bytes, method, CRC-32 and sizes, found through the local
// header at its directory offset.
const char* const rawBytesUnchanged = R"(
import struct, sys, zipfile
def raw(path):
    data = open(path, "rb").read()
    items = {}
    for info in zipfile.ZipFile(path).infolist():
        offset = info.header_offset
        name_length, extra_length = struct.unpack("<HH", data[offset + 26:offset + 30])
        start = offset + 30 + name_length + extra_length
        items[info.filename] = (data[start:start + info.compress_size], info.compress_type, info.CRC,
                                info.compress_size, info.file_size)
    return items
old, new = raw(sys.argv[1]), raw(sys.argv[2])
changed = set(sys.argv[3:])
problems = []
for name, facts in old.items():
    if name in changed:
        continue
    if name not in new:
        problems.append(name + " is missing")
    elif new[name] != facts:
        problems.append(name + " differs")
for name in changed:
    if name in new and name in old and new[name] == old[name]:
        problems.append(name + " was not changed")
print("\n".join(problems) if problems else "ok")
)";

const char* const makeDocx = R"(
import sys, docx
d = docx.Document()
d.add_paragraph(sys.argv[2])
d.save(sys.argv[1])
)";

const char* const makeXlsx = R"(
import sys, openpyxl
w = openpyxl.Workbook()
w.active["A1"] = sys.argv[2]
w.save(sys.argv[1])
)";

// Names beyond ASCII, one of them outside the Basic Multilingual Plane:
// part names sort by UTF-16 code unit, which puts U+1F600 before U+FFFD.
const char* const makeUnicodeZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
               'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')
    for name in ["\ufffd.xml", "\U0001F600.xml", "donn\u00e9es/caf\u00e9.xml", "\u65e5\u672c/\u6587\u66f8.xml"]:
        z.writestr(name, "<x>" + sys.argv[2] + "</x>")
)";

const char* const docxText = R"(
import sys, docx
print("|".join(p.text for p in docx.Document(sys.argv[1]).paragraphs))
)";

const char* const xlsxCell = R"(
import sys, openpyxl
print(openpyxl.load_workbook(sys.argv[1]).active["A1"].value)
)";

class OpcpkgTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fileExists(toolPath())) {
            GTEST_SKIP() << "opcpkg was not built (OPC_BUILD_TOOLS=OFF): " << toolPath();
        }
    }

    // Runs opcpkg with the arguments (quoted here) in the work folder, with
    // standard input from a file (or empty).
    Result run(const std::vector<std::string>& arguments, const std::string& input = "/dev/null") {
        return shell(shellQuote(toolPath()) + joinQuoted(arguments) + " <" + shellQuote(input));
    }

    // Runs a shell command line in the work folder, keeping its two output
    // streams apart.
    Result shell(const std::string& commandLine) {
        const std::string out = io.file("stdout");
        const std::string err = io.file("stderr");
        // runCommand adds its own 2>&1, which must not reach the inner redirections.
        const int status = runCommand("( (cd " + shellQuote(dir.path()) + " && " + commandLine + "\n) </dev/null >" +
                                      shellQuote(out) + " 2>" + shellQuote(err) + " )");
        return {status, readFile(out), readFile(err)};
    }

    std::string python(const char* script, const std::vector<std::string>& arguments) {
        std::string output;
        const int status = runPython(script, arguments, &output);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    // A package with three small parts, one of them stored.
    std::string smallPackage(const std::string& name = "small.zip") {
        ItemSpec a{"a.xml", "<a>first part, first part, first part</a>"};
        ItemSpec b{"b.bin", "STORED-DATA-0123456789-STORED-DATA"};
        b.method = 0;
        ItemSpec c{"c.xml", "<c>third part</c>"};
        writePackage(dir.file(name), {a, b, c});
        return dir.file(name);
    }

    TempDir dir;
    TempDir io;
};

// --- listing, reading and extracting real documents -----------------------

struct Document {
    const char* label;
    const char* corpusPath; // null: made with Python
    const char* python;     // script that makes it, given path and text
};

std::string documentName(const ::testing::TestParamInfo<Document>& info) {
    return info.param.label;
}

class OpcpkgDocumentTest : public OpcpkgTest, public ::testing::WithParamInterface<Document> {
protected:
    // The document as a file in the work folder.
    std::string document() {
        const Document& doc = GetParam();
        const std::string path = dir.file(std::string(doc.label) + ".pkg");
        if (doc.corpusPath != nullptr) {
            if (corpusDir().empty()) {
                return std::string();
            }
            writeFile(path, readFile(corpusDir() + "/" + doc.corpusPath));
        } else {
            python(doc.python, {path, "made for opcpkg"});
        }
        return path;
    }
};

const Document documents[] = {
    {"python_docx", nullptr, makeDocx},
    {"zipfile_unicode_names", nullptr, makeUnicodeZip},
    {"openpyxl_xlsx", nullptr, makeXlsx},
    {"poi_docx_with_stored_image", "poi/openxml4j/sample.docx", nullptr},
    {"openxml_sdk_docx", "open-xml-sdk/TestFiles/HelloWorld.docx", nullptr},
    {"pptm_with_macros", "poi/slideshow/SimpleMacro.pptm", nullptr},
    {"threemf_data_descriptors", "3mf-samples/examples/core/cylinder.3mf", nullptr},
    {"nupkg_stored_items", "nuget-client/EndToEnd/Packages/PackageWithFolder.1.0.nupkg", nullptr},
};

TEST_P(OpcpkgDocumentTest, ListsVerifiesAndExtractsWhatZipfileSees) {
    const std::string path = document();
    if (path.empty()) {
        GTEST_SKIP() << "corpus folder not found";
    }
    const Result listing = run({"ls", "--json", path});
    ASSERT_EQ(listing.status, 0) << listing.err;
    writeFile(io.file("listing.json"), listing.out);
    EXPECT_EQ(python(listingMatchesZipfile, {path, io.file("listing.json")}), "ok\n");

    const Result verified = run({"verify", path});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");

    const Result extracted = run({"extract", path, "out"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(python(extractedMatchesZipfile, {path, dir.file("out")}), "ok\n");

    // cat gives the same bytes, with or without the leading "/".
    const Result types = run({"cat", path, "[Content_Types].xml"});
    ASSERT_EQ(types.status, 0) << types.err;
    EXPECT_EQ(types.out, readFile(dir.file("out/[Content_Types].xml")));
    EXPECT_EQ(run({"cat", path, "/[Content_Types].xml"}).out, types.out);
}

INSTANTIATE_TEST_SUITE_P(Documents, OpcpkgDocumentTest, ::testing::ValuesIn(documents), documentName);

TEST_F(OpcpkgTest, TextListingShowsEveryFactContentTypesFirst) {
    ItemSpec b{"b.bin", "stored bytes"};
    b.method = 0;
    b.year = 2021;
    b.month = 2; // March
    b.day = 4;
    b.hour = 5;
    b.minute = 6;
    b.second = 8;
    ItemSpec a{"a.xml", "<a>deflated, deflated, deflated</a>"};
    writePackage(dir.file("p.zip"), {b, a});

    const Result listing = run({"ls", "p.zip"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::istringstream lines(listing.out);
    std::string header, types, first, second, totals, extra;
    std::getline(lines, header);
    std::getline(lines, types);
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, totals);
    EXPECT_FALSE(std::getline(lines, extra)) << extra;
    // Columns as wide as their widest entry, the name last.
    EXPECT_EQ(header.rfind("size  compressed  method    crc-32    modified             content type       name", 0), 0u)
        << header;
    EXPECT_NE(types.find("(content types)    /[Content_Types].xml"), std::string::npos) << types;
    EXPECT_NE(first.find(" " + hexCrc(a.data) + " "), std::string::npos) << first;
    EXPECT_NE(first.find(" deflated "), std::string::npos) << first;
    EXPECT_NE(first.find(" /a.xml"), std::string::npos) << first;
    // A stored item's compressed size is its size.
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%4zu  %10zu", b.data.size(), b.data.size());
    EXPECT_NE(second.find(std::string(sizes) + "  stored    " + hexCrc(b.data) +
                          "  2021-03-04 05:06:08  (no content type)  /b.bin"),
              std::string::npos)
        << second;
    EXPECT_NE(first.find("  application/xml    /a.xml"), std::string::npos) << first;
    EXPECT_NE(totals.find(" 3 parts"), std::string::npos) << totals;
}

TEST_F(OpcpkgTest, ReadsThePackageFromStandardInput) {
    const std::string path = smallPackage();
    const Result listing = run({"ls", "-"}, path);
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out, run({"ls", path}).out);
    const Result part = run({"cat", "-", "b.bin"}, path);
    EXPECT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(part.out, "STORED-DATA-0123456789-STORED-DATA");
}

// --- damage -----------------------------------------------------------------

struct Damage {
    const char* label;
    const char* item; // the item whose data is damaged
    int method;       // of that item
};

class OpcpkgDamageTest : public OpcpkgTest, public ::testing::WithParamInterface<Damage> {};

// A damaged part in the middle is named alone: the library reports a bad
// CRC-32 only when the stream is closed, which happens while the next part
// is opened, and the tool must put it down to the right part.
TEST_P(OpcpkgDamageTest, NamesTheDamagedPartAndFails) {
    const std::string path = dir.file("damaged.zip");
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "line " + std::to_string(i * 7919 % 1000) + " of the middle part\n";
    }
    ItemSpec a{"a.xml", "<a>before</a>"};
    ItemSpec b{"b.xml", text};
    b.method = GetParam().method;
    ItemSpec c{"c.xml", "<c>after</c>"};
    writePackage(path, {a, b, c});
    std::string bytes = readFile(path);
    const std::size_t at = itemDataOffset(bytes, GetParam().item) + 20;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    writeFile(path, bytes);

    const Result verified = run({"verify", path});
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.err.find(": /" + std::string(GetParam().item) + ": "), std::string::npos) << verified.err;
    EXPECT_EQ(std::count(verified.err.begin(), verified.err.end(), '\n'), 1) << verified.err;
    EXPECT_NE(verified.out.find("1 of 4 parts damaged"), std::string::npos) << verified.out;

    const Result shown = run({"cat", path, GetParam().item});
    EXPECT_EQ(shown.status, 1);
    if (GetParam().method == 0) {
        EXPECT_EQ(shown.out.size(), text.size()); // the bytes come first, then the failure
    }
    EXPECT_EQ(shown.err.rfind("opcpkg: " + path + ": /" + GetParam().item + ": ", 0), 0u) << shown.err;

    const Result extracted = run({"extract", path, "out"});
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(readFile(dir.file("out/c.xml")), "<c>after</c>");
}

const Damage damages[] = {
    // The bytes still inflate, or are stored: only the CRC-32 tells.
    {"stored_byte", "b.xml", 0},
    // The deflate stream itself breaks, or inflates to other bytes.
    {"deflated_byte", "b.xml", 8},
};

INSTANTIATE_TEST_SUITE_P(Damages, OpcpkgDamageTest, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.label); });

// --- errors and exit codes --------------------------------------------------

struct ErrorCase {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    const char* message; // the start of standard error
};

class OpcpkgErrorTest : public OpcpkgTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(OpcpkgErrorTest, ReportsAndExits) {
    smallPackage("small.zip");
    writeFile(dir.file("notzip.docx"), "this is plain text, not a ZIP archive");
    writeZip(dir.file("plain.zip"), {ItemSpec{"readme.txt", "no content types here"}});
    writeFile(dir.file("new.xml"), "<new/>");
    if (!corpusDir().empty()) {
        writeFile(dir.file("truncated.docx"), readFile(corpusDir() + "/poi/document/truncated62886.docx"));
    } else if (std::string(GetParam().label) == "truncated_archive") {
        GTEST_SKIP() << "corpus folder not found";
    }
    // Damaged copies of small.zip: empty, cut short, a stored part's bytes
    // changed, a local header naming another item, a part marked encrypted.
    const std::string small = readFile(dir.file("small.zip"));
    writeFile(dir.file("empty.docx"), "");
    writeFile(dir.file("cut.docx"), small.substr(0, small.size() / 2));
    std::string crc = small;
    crc.replace(crc.find("STORED-DATA"), 6, "CHANGE");
    writeFile(dir.file("crc.docx"), crc);
    std::string renamed = small;
    renamed.replace(renamed.find("c.xml"), 5, "x.xml"); // the first is the local header's
    writeFile(dir.file("renamed.docx"), renamed);
    writePackage(dir.file("encrypted.docx"), {item("a.xml", "<a/>", 8, 1)});
    const std::string before = readFile(dir.file("small.zip"));

    const Result result = run(GetParam().arguments);
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    EXPECT_EQ(result.err.rfind(GetParam().message, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(dir.file("small.zip")), before);
}

const ErrorCase errorCases[] = {
    {"missing_file", {"ls", "missing.docx"}, 1, "opcpkg: missing.docx: Package does not exist\n"},
    {"not_a_zip",
     {"verify", "notzip.docx"},
     1,
     "opcpkg: notzip.docx: Could not open source package: not a ZIP archive\n"},
    {"empty_file", {"ls", "empty.docx"}, 1, "opcpkg: empty.docx: Could not open source package: the file is empty\n"},
    {"cut_short",
     {"ls", "cut.docx"},
     1,
     "opcpkg: cut.docx: Could not open source package: the archive is truncated: its directory is missing\n"},
    {"local_name_differs",
     {"verify", "--strict", "renamed.docx"},
     1,
     "opcpkg: renamed.docx: Could not get compression level: the local header's name differs from its directory "
     "entry's: \"x.xml\" in the local header, \"c.xml\" in the directory\n"},
    {"encrypted_part",
     {"cat", "encrypted.docx", "a.xml"},
     1,
     "opcpkg: encrypted.docx: /a.xml: Could not get open zip entry for read: encrypted parts are not supported\n"},
    {"crc_mismatch",
     {"extract", "crc.docx", "crc-out"},
     1,
     "opcpkg: crc.docx: /b.bin: Could not close zip entry for read: CRC-32 is "},
    {"truncated_archive",
     {"ls", "truncated.docx"},
     1,
     "opcpkg: truncated.docx: Could not open source package: the archive is truncated: its directory is missing\n"},
    {"zip_without_content_types", {"ls", "plain.zip"}, 1, "opcpkg: plain.zip: Content types stream does not exist\n"},
    {"unknown_part_cat",
     {"cat", "small.zip", "word/none.xml"},
     1,
     "opcpkg: small.zip: /word/none.xml: Part does not exist\n"},
    {"unknown_part_rm",
     {"rm", "small.zip", "a.xml", "none.xml"},
     1,
     "opcpkg: small.zip: /none.xml: Part does not exist\n"},
    {"rm_content_types",
     {"rm", "small.zip", "[Content_Types].xml"},
     1,
     "opcpkg: small.zip: /[Content_Types].xml: a package must keep"},
    {"put_missing_file",
     {"put", "small.zip", "a.xml", "missing.xml"},
     1,
     "opcpkg: missing.xml: No such file or directory\n"},
    {"put_folder", {"put", "small.zip", "a.xml", "."}, 1, "opcpkg: .: Is a directory\n"},
    {"put_into_missing_package",
     {"put", "missing.docx", "a.xml", "new.xml"},
     1,
     "opcpkg: missing.docx: Package does not exist\n"},
    {"pack_without_content_types", {"pack", ".", "new.docx"}, 1, "opcpkg: .: there is no [Content_Types].xml"},
    {"no_command", {}, 2, "Usage: opcpkg"},
    {"unknown_command", {"frobnicate"}, 2, "opcpkg: frobnicate: unknown command\n"},
    {"unknown_option", {"ls", "--long", "small.zip"}, 2, "opcpkg: ls: unknown option '--long'\n"},
    {"option_of_another_command", {"cat", "--json", "small.zip", "a.xml"}, 2, "opcpkg: cat: unknown option"},
    {"missing_operand", {"put", "small.zip", "a.xml"}, 2, "opcpkg: put: missing operand"},
    {"extra_operand", {"types", "small.zip", "other.zip"}, 2, "opcpkg: types: unexpected operand 'other.zip'\n"},
    {"put_folder_name",
     {"put", "small.zip", "word/", "new.xml"},
     2,
     "opcpkg: put: 'word/' is not a part name: it has an empty segment\n"},
    {"put_parent_segment",
     {"put", "small.zip", "/a/../b.xml", "new.xml"},
     2,
     "opcpkg: put: '/a/../b.xml' is not a part name: it has a segment '..'\n"},
    {"both_from_stdin", {"put", "-", "a.xml", "-"}, 2, "opcpkg: put: PKG and FILE cannot both be standard input\n"},
    {"backup_with_stdin", {"rm", "--backup", ".orig", "-", "a.xml"}, 2, "opcpkg: rm: --backup needs a package file"},
    {"empty_backup", {"rm", "--backup=", "small.zip", "a.xml"}, 2, "opcpkg: rm: --backup needs a non-empty"},
};

INSTANTIATE_TEST_SUITE_P(Errors, OpcpkgErrorTest, ::testing::ValuesIn(errorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

// A changing command leaves a write-protected package file alone, as zip
// does, unless --force: the file has no write bit, which protects it for
// root too (for whom access() allows every write).
struct ProtectedCase {
    const char* label;
    std::vector<std::string> arguments; // "--force" is put in after the command
};

const ProtectedCase protectedCases[] = {
    {"put", {"put", "small.zip", "a.xml", "new.xml"}},
    {"rm", {"rm", "small.zip", "c.xml"}},
    {"mv", {"mv", "small.zip", "c.xml", "d.xml"}},
    {"pack_onto", {"pack", "folder", "small.zip"}},
};

class OpcpkgProtectedTest : public OpcpkgTest, public ::testing::WithParamInterface<ProtectedCase> {};

TEST_P(OpcpkgProtectedTest, RefusesAWriteProtectedPackageUnlessForced) {
    smallPackage("small.zip");
    writeFile(dir.file("new.xml"), "<new/>");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    writeFile(dir.file("folder/[Content_Types].xml"), contentTypesXml());
    ASSERT_EQ(::chmod(dir.file("small.zip").c_str(), 0444), 0);
    const std::string before = readFile(dir.file("small.zip"));

    const Result refused = run(GetParam().arguments);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err, "opcpkg: small.zip: Permission denied: the package file is write-protected (--force "
                           "replaces it all the same)\n");
    EXPECT_EQ(readFile(dir.file("small.zip")), before);
    EXPECT_EQ(fileMode(dir.file("small.zip")), 0444u);

    std::vector<std::string> forced = GetParam().arguments;
    forced.insert(forced.begin() + 1, "--force");
    const Result done = run(forced);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(readFile(dir.file("small.zip")), before);
}

INSTANTIATE_TEST_SUITE_P(Commands, OpcpkgProtectedTest, ::testing::ValuesIn(protectedCases),
                         [](const ::testing::TestParamInfo<ProtectedCase>& info) {
                             return std::string(info.param.label);
                         });

// A change that fails at any stage leaves the package file byte for byte as
// it was, and a change of standard input writes nothing to standard output.
struct FailedChange {
    const char* label;
    const char* commandLine; // run by bash in the work folder; $T is the tool
};

class OpcpkgFailedChangeTest : public OpcpkgTest, public ::testing::WithParamInterface<FailedChange> {};

TEST_P(OpcpkgFailedChangeTest, LeavesTheOriginalUntouched) {
    // A large stored part makes the commit's raw copy outgrow the file-size
    // limit of the cases below, after the change itself went through.
    std::string noise(300000, '\0');
    unsigned state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    ItemSpec big{"big.bin", noise};
    big.method = 0;
    writePackage(dir.file("doc.zip"), {ItemSpec{"a.xml", "<a/>"}, big});
    writeFile(dir.file("new.xml"), "<new/>");
    const std::string before = readFile(dir.file("doc.zip"));

    const Result result = shell("T=" + shellQuote(toolPath()) + "; export T; bash -c " +
                                shellQuote(std::string("trap '' XFSZ; ") + GetParam().commandLine));
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err.rfind("opcpkg: ", 0), 0u) << result.err;
    EXPECT_EQ(readFile(dir.file("doc.zip")), before);
    EXPECT_FALSE(fileExists(dir.file("doc.zip.bak")));
    if (fileExists(dir.file("stdout.zip"))) {
        EXPECT_EQ(readFile(dir.file("stdout.zip")), "");
    }
}

const FailedChange failedChanges[] = {
    {"put_commit_outgrows_file_limit", "ulimit -f 200; $T put doc.zip a.xml new.xml"},
    {"rm_commit_outgrows_file_limit", "ulimit -f 200; $T rm doc.zip a.xml"},
    // Only a package read from standard input needs $TMPDIR.
    {"no_temporary_folder", "TMPDIR=/nonexistent/folder $T put - a.xml new.xml <doc.zip >stdout.zip"},
    {"stdin_unknown_part", "$T rm - a.xml none.xml <doc.zip >stdout.zip"},
    {"stdin_missing_file", "$T put - a.xml missing.xml <doc.zip >stdout.zip"},
    {"stdin_commit_outgrows_file_limit", "ulimit -f 200; $T put - a.xml new.xml <doc.zip >stdout.zip"},
};

INSTANTIATE_TEST_SUITE_P(FailedChanges, OpcpkgFailedChangeTest, ::testing::ValuesIn(failedChanges),
                         [](const ::testing::TestParamInfo<FailedChange>& info) {
                             return std::string(info.param.label);
                         });

// --- changes ----------------------------------------------------------------

TEST_F(OpcpkgTest, PutOfANewDocumentKeepsEveryOtherItemRaw) {
    const std::string original = dir.file("original.docx");
    if (!corpusDir().empty()) {
        writeFile(original, readFile(corpusDir() + "/open-xml-sdk/TestFiles/HelloWorld.docx"));
    } else {
        python(makeDocx, {original, "Hello"});
    }
    const std::string path = dir.file("edited.docx");
    writeFile(path, readFile(original));
    // A document.xml from another document, with another text.
    python(makeDocx, {dir.file("donor.docx"), "Replaced by opcpkg"});
    const Result donor = run({"cat", "donor.docx", "/word/document.xml"});
    ASSERT_EQ(donor.status, 0) << donor.err;
    writeFile(dir.file("document.xml"), donor.out);

    const Result put = run({"put", "edited.docx", "word/document.xml", "document.xml"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.err, "");
    EXPECT_FALSE(fileExists(path + ".bak"));
    EXPECT_EQ(python(docxText, {path}), "Replaced by opcpkg\n");
    EXPECT_EQ(python(rawBytesUnchanged, {original, path, "word/document.xml"}), "ok\n");
    EXPECT_EQ(run({"cat", "edited.docx", "word/document.xml"}).out, donor.out);
}

TEST_F(OpcpkgTest, PutThroughStandardStreamsAndWithABackup) {
    python(makeXlsx, {dir.file("book.xlsx"), "old value"});
    const std::string original = readFile(dir.file("book.xlsx"));
    const Result sheet = run({"cat", "book.xlsx", "xl/worksheets/sheet1.xml"});
    ASSERT_EQ(sheet.status, 0) << sheet.err;
    std::string changed = sheet.out;
    // openpyxl writes short texts inline or as shared strings; change a number cell instead.
    const std::string cell = "<c r=\"B2\"><v>42</v></c>";
    const std::size_t row = changed.find("</sheetData>");
    ASSERT_NE(row, std::string::npos) << changed;
    changed.insert(row, "<row r=\"2\">" + cell + "</row>");
    writeFile(dir.file("sheet1.xml"), changed);

    // PKG "-": the new package goes to standard output.
    const Result piped =
        shell(shellQuote(toolPath()) + " put - xl/worksheets/sheet1.xml sheet1.xml <book.xlsx >piped.xlsx");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readFile(dir.file("book.xlsx")), original);
    EXPECT_EQ(python(xlsxCell, {dir.file("piped.xlsx")}), "old value\n");
    std::string value;
    runPython("import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).active['B2'].value)",
              {dir.file("piped.xlsx")}, &value);
    EXPECT_EQ(value, "42\n");
    EXPECT_EQ(python(rawBytesUnchanged, {dir.file("book.xlsx"), dir.file("piped.xlsx"), "xl/worksheets/sheet1.xml"}),
              "ok\n");

    // FILE "-" and a kept backup; --store writes the part without compression.
    const Result stored =
        shell(shellQuote(toolPath()) + " put --store --backup .orig book.xlsx xl/worksheets/sheet1.xml - <sheet1.xml");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(readFile(dir.file("book.xlsx.orig")), original);
    EXPECT_EQ(run({"cat", "book.xlsx", "xl/worksheets/sheet1.xml"}).out, changed);
    std::string compressed;
    runPython("import sys, zipfile; i = zipfile.ZipFile(sys.argv[1]).getinfo('xl/worksheets/sheet1.xml'); "
              "print(i.compress_size >= i.file_size)",
              {dir.file("book.xlsx")}, &compressed);
    EXPECT_EQ(compressed, "True\n");
}

struct Coverage {
    const char* label;
    const char* contentTypes;
    const char* part;
    bool warns;
};

class OpcpkgContentTypesTest : public OpcpkgTest, public ::testing::WithParamInterface<Coverage> {};

TEST_P(OpcpkgContentTypesTest, WarnsOnlyForANewPartWithoutAContentType) {
    writeZip(dir.file("p.zip"), {ItemSpec{"[Content_Types].xml", GetParam().contentTypes}, ItemSpec{"a.xml", "<a/>"}});
    writeFile(dir.file("data"), "payload");
    const Result put = run({"put", "p.zip", GetParam().part, "data"});
    EXPECT_EQ(put.status, 0) << put.err;
    if (GetParam().warns) {
        EXPECT_EQ(put.err.rfind("opcpkg: p.zip: /", 0), 0u) << put.err;
        EXPECT_NE(put.err.find(": warning: "), std::string::npos) << put.err;
    } else {
        EXPECT_EQ(put.err, "");
    }
    // The package is written either way, and [Content_Types].xml is left as it was.
    EXPECT_EQ(run({"cat", "p.zip", GetParam().part}).out, "payload");
    EXPECT_EQ(run({"cat", "p.zip", "[Content_Types].xml"}).out, GetParam().contentTypes);
}

#define TYPES_START                                                                                                    \
    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
const Coverage coverages[] = {
    {"default_extension", TYPES_START "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>",
     "word/new.xml", false},
    {"default_extension_other_case", TYPES_START "<Default Extension='PNG' ContentType='image/png'/></Types>",
     "media/picture.png", false},
    {"override", TYPES_START "<Override PartName=\"/custom/thing.dat\" ContentType=\"x/y\"/></Types>",
     "/custom/thing.dat", false},
    {"override_percent_encoded", TYPES_START "<Override PartName=\"/a%20b.dat\" ContentType=\"x/y\"/></Types>",
     "a b.dat", false},
    {"no_entry", TYPES_START "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>", "media/new.bin",
     true},
    {"extension_only_in_a_folder_name", TYPES_START "<Default Extension=\"xml\" ContentType=\"a/b\"/></Types>",
     "folder.xml/README", true},
    {"replaced_part_is_not_new", TYPES_START "</Types>", "a.xml", false},
};

INSTANTIATE_TEST_SUITE_P(ContentTypes, OpcpkgContentTypesTest, ::testing::ValuesIn(coverages),
                         [](const ::testing::TestParamInfo<Coverage>& info) { return std::string(info.param.label); });

TEST_F(OpcpkgTest, RemoveDeletesPartsAndCarriesTheRestOverRaw) {
    const std::string path = smallPackage();
    const std::string before = dir.file("before.zip");
    writeFile(before, readFile(path));
    const Result removed = run({"rm", "small.zip", "/a.xml", "c.xml", "a.xml"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    const Result listing = run({"ls", "--json", "small.zip"});
    EXPECT_EQ(listing.out.find("/a.xml"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("/c.xml"), std::string::npos) << listing.out;
    EXPECT_EQ(python(rawBytesUnchanged, {path, before, ""}), "ok\n"); // nothing new in the new archive
    std::string names;
    runPython("import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))", {path}, &names);
    EXPECT_EQ(names, "['[Content_Types].xml', 'b.bin']\n");
}

TEST_F(OpcpkgTest, PackMakesAPackageThatRoundTripsThroughExtract) {
    python(makeDocx, {dir.file("source.docx"), "Packed again"});
    ASSERT_EQ(run({"extract", "source.docx", "tree"}).status, 0);
    // Something that is not a regular file is skipped with a warning; a
    // FIFO is never opened to wait for a writer (the timeout ends a run
    // that would).
    ASSERT_EQ(::symlink("/etc/passwd", dir.file("tree/link.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("tree/word/fifo.xml").c_str(), 0600), 0);

    const Result packed = shell("timeout 20 " + shellQuote(toolPath()) + " pack tree packed.docx");
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find("tree/link.xml: warning: skipped"), std::string::npos) << packed.err;
    EXPECT_NE(packed.err.find("tree/word/fifo.xml: warning: skipped"), std::string::npos) << packed.err;
    ASSERT_EQ(::unlink(dir.file("tree/word/fifo.xml").c_str()), 0);
    EXPECT_EQ(python(docxText, {dir.file("packed.docx")}), "Packed again\n");
    EXPECT_EQ(python(extractedMatchesZipfile, {dir.file("packed.docx"), dir.file("tree")}), "ok\n");
    std::string first;
    runPython("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist()[0])", {dir.file("packed.docx")},
              &first);
    EXPECT_EQ(first, "[Content_Types].xml\n");
    EXPECT_EQ(run({"ls", "packed.docx"}).out.find("link.xml"), std::string::npos);

    // Packing to standard output, without compression, and over an existing file with a backup.
    const Result piped = shell(shellQuote(toolPath()) + " pack --store tree - >stored.docx");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(python(docxText, {dir.file("stored.docx")}), "Packed again\n");
    EXPECT_GT(readFile(dir.file("stored.docx")).size(), readFile(dir.file("packed.docx")).size());
    const std::string previous = readFile(dir.file("packed.docx"));
    ASSERT_EQ(run({"pack", "--backup", "~", "tree", "packed.docx"}).status, 0);
    EXPECT_EQ(readFile(dir.file("packed.docx~")), previous);
}

// --- extraction never leaves its folder -------------------------------------

struct Escape {
    const char* label;
    const char* itemName;
    const char* setup; // shell commands run in the work folder first
};

class OpcpkgExtractTest : public OpcpkgTest, public ::testing::WithParamInterface<Escape> {};

TEST_P(OpcpkgExtractTest, RefusesNamesThatLeaveTheFolder) {
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(dir.file("out")) + " " + shellQuote(dir.file("outside"))), 0);
    writeFile(dir.file("outside/victim.txt"), "precious");
    ASSERT_EQ(shell(GetParam().setup).status, 0);
    writePackage(dir.file("evil.zip"), {ItemSpec{"good.xml", "<good/>"}, ItemSpec{GetParam().itemName, "EVIL"}});

    const Result extracted = run({"extract", "evil.zip", "out"});
    EXPECT_EQ(extracted.status, 1);
    EXPECT_NE(extracted.err.find(std::string("/") + GetParam().itemName + ": refused: "), std::string::npos)
        << extracted.err;
    EXPECT_EQ(readFile(dir.file("out/good.xml")), "<good/>");
    EXPECT_EQ(readFile(dir.file("outside/victim.txt")), "precious");
    std::string listing;
    runCommand("cd " + shellQuote(dir.path()) + " && ls -A outside && find . -name evil.txt", &listing);
    EXPECT_EQ(listing, "victim.txt\n");
    std::string found;
    runCommand("grep -rl EVIL " + shellQuote(dir.path()) + " --exclude=evil.zip", &found);
    EXPECT_EQ(found, "");
}

const Escape escapes[] = {
    {"parent_component", "../outside/evil.txt", "true"},
    {"parent_deeper", "a/../../outside/evil.txt", "true"},
    {"empty_component", "a//evil.txt", "true"},
    {"through_folder_link", "link/evil.txt", "ln -s ../outside out/link"},
    {"onto_file_link", "victim.txt", "ln -s ../outside/victim.txt out/victim.txt"},
    {"through_nested_link", "deep/link/evil.txt", "mkdir out/deep && ln -s ../../outside out/deep/link"},
};

INSTANTIATE_TEST_SUITE_P(Escapes, OpcpkgExtractTest, ::testing::ValuesIn(escapes),
                         [](const ::testing::TestParamInfo<Escape>& info) { return std::string(info.param.label); });

TEST_F(OpcpkgTest, ExtractReplacesAFileInsteadOfWritingThroughAHardLink) {
    smallPackage("p.zip");
    ASSERT_EQ(runCommand("mkdir " + shellQuote(dir.file("out")) + " " + shellQuote(dir.file("outside"))), 0);
    writeFile(dir.file("outside/a.xml"), "precious");
    ASSERT_EQ(::link(dir.file("outside/a.xml").c_str(), dir.file("out/a.xml").c_str()), 0);
    const Result extracted = run({"extract", "--overwrite", "p.zip", "out"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(readFile(dir.file("out/a.xml")), "<a>first part, first part, first part</a>");
    EXPECT_EQ(readFile(dir.file("outside/a.xml")), "precious");
}

// Extract leaves exactly the files of the parts it wrote: no hidden file
// of its own, whether every part was sound, one was damaged, or files were
// replaced.
TEST_F(OpcpkgTest, ExtractLeavesNoStrayEntry) {
    const std::string path = smallPackage("p.zip");
    ASSERT_EQ(run({"extract", "p.zip", "out"}).status, 0);
    EXPECT_EQ(entriesOf(dir.file("out")), (std::set<std::string>{"[Content_Types].xml", "a.xml", "b.bin", "c.xml"}));
    ASSERT_EQ(run({"extract", "--overwrite", "p.zip", "out"}).status, 0);
    EXPECT_EQ(entriesOf(dir.file("out")), (std::set<std::string>{"[Content_Types].xml", "a.xml", "b.bin", "c.xml"}));

    std::string damaged = readFile(path);
    damaged.replace(damaged.find("STORED-DATA"), 6, "CHANGE");
    writeFile(dir.file("damaged.zip"), damaged);
    const Result failed = run({"extract", "damaged.zip", "out2"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(entriesOf(dir.file("out2")), (std::set<std::string>{"[Content_Types].xml", "a.xml", "c.xml"}));
    const Result replacing = run({"extract", "--overwrite", "damaged.zip", "out"});
    EXPECT_EQ(replacing.status, 1);
    EXPECT_EQ(entriesOf(dir.file("out")), (std::set<std::string>{"[Content_Types].xml", "a.xml", "b.bin", "c.xml"}));
    EXPECT_EQ(readFile(dir.file("out/b.bin")), "STORED-DATA-0123456789-STORED-DATA");
}

// --- the README ---------------------------------------------------------------

// Every line of the README's block of opcpkg examples runs as written, in
// order, on the sample document that python-docx made for them
// (examples/report.docx).
TEST_F(OpcpkgTest, ReadmeExamplesRunAsWritten) {
    const std::string readme = readFile(sourceDir() + "/README.md");
    const std::size_t marker = readme.find("<!-- opcpkg examples:");
    ASSERT_NE(marker, std::string::npos);
    const std::size_t start = readme.find("```sh\n", marker);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = readme.find("```", start + 6);
    ASSERT_NE(end, std::string::npos);

    // The block starts from the sample document kept for it, as a user
    // does in a folder of their own.
    const std::string sample = readFile(sourceDir() + "/examples/report.docx");
    ASSERT_NE(sample.find("word/theme/theme1.xml"), std::string::npos);
    const std::string toolDir = toolPath().substr(0, toolPath().rfind('/'));
    std::istringstream block(readme.substr(start + 6, end - start - 6));
    bool ranAny = false;
    for (std::string line; std::getline(block, line);) {
        if (line.empty()) {
            continue;
        }
        ranAny = true;
        const Result result =
            shell("PATH=" + shellQuote(toolDir) + ":\"$PATH\"; OPC_SOURCE=" + shellQuote(sourceDir()) + "; " + line);
        EXPECT_EQ(result.status, 0) << line << "\n" << result.err;
    }
    EXPECT_TRUE(ranAny);
    const std::string changed = readFile(dir.file("new.xml"));
    EXPECT_NE(changed.find("Hello again"), std::string::npos) << changed;
    EXPECT_EQ(run({"cat", "changed.docx", "word/document.xml"}).out, changed);
    // The examples change their copy, never the sample kept for them.
    EXPECT_EQ(readFile(sourceDir() + "/examples/report.docx"), sample);
    EXPECT_TRUE(fileExists(dir.file("report.docx.orig")));
}

// --- help, version, progress --------------------------------------------------

TEST_F(OpcpkgTest, HelpForTheToolAndEachCommandAndVersion) {
    const Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"ls", "cat", "verify", "extract", "put", "rm", "pack"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
        const Result own = run({command, "--help"});
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_EQ(own.out.rfind(std::string("Usage: opcpkg ") + command + " ", 0), 0u) << own.out;
        EXPECT_EQ(run({"help", command}).out, own.out);
    }
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("opcpkg ") + libqxopczippackage_version + "\n");
}

// The libraries the tool loads come from where it was built or installed,
// never from the folder it runs in: files there named as they are change
// nothing (a loader that looked there would fail on them).
TEST_F(OpcpkgTest, NeverLoadsALibraryFromTheFolderItRunsIn) {
    for (const char* library : {"libz.so.1", "libisal.so.2", "libpugixml.so.1", "libqxopccore.so.1"}) {
        writeFile(dir.file(library), "not a library");
    }
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("opcpkg ") + libqxopczippackage_version + "\n");
}

TEST_F(OpcpkgTest, ProgressShowsOnATerminalOnlyAndIsErased) {
    if (!haveProgram("script")) {
        GTEST_SKIP() << "script (util-linux) is not installed";
    }
    smallPackage("p.zip");
    std::string big(6 * 1024 * 1024, '\0');
    unsigned state = 7;
    for (char& c : big) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    writeFile(dir.file("big.bin"), big);

    const Result piped = run({"put", "p.zip", "big.xml", "big.bin"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");

    const Result terminal = shell("script -qec " + shellQuote(shellQuote(toolPath()) + " verify p.zip") + " /dev/null");
    ASSERT_EQ(terminal.status, 0) << terminal.out;
    EXPECT_NE(terminal.out.find("verifying "), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(" MB / "), std::string::npos);
    // The line is erased before anything else is printed.
    const std::size_t summary = terminal.out.find("p.zip: 5 parts, all sound");
    ASSERT_NE(summary, std::string::npos) << terminal.out;
    const std::size_t lastShown = terminal.out.rfind("verifying ");
    const std::size_t erased = terminal.out.find("\r\033[K", lastShown);
    EXPECT_LT(erased, summary) << terminal.out;
    EXPECT_EQ(terminal.out.find("opcpkg: "), erased + 4) << terminal.out; // the warning about b.bin

    // The commit's raw copy of the big part, reported by the library's hook.
    writeFile(dir.file("small.xml"), "<small/>");
    const Result saving =
        shell("script -qec " + shellQuote(shellQuote(toolPath()) + " put p.zip small.xml small.xml") + " /dev/null");
    ASSERT_EQ(saving.status, 0) << saving.out;
    EXPECT_NE(saving.out.find("saving "), std::string::npos) << saving.out;
    EXPECT_EQ(saving.out.substr(saving.out.size() - 4), "\r\033[K");
}

// --- content types and relationships ---------------------------------------

const char* const relsNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string relsXml(const std::vector<std::string>& relationships) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const std::string& relationship : relationships) {
        xml += relationship;
    }
    return xml + "</Relationships>";
}

std::string relationship(const std::string& id, const std::string& target, bool external = false) {
    return "<Relationship Id=\"" + id + "\" Type=\"http://t/" + id + "\" Target=\"" + target + "\"" +
           (external ? " TargetMode=\"External\"" : "") + "/>";
}

std::string typesXml(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
           entries + "</Types>";
}

// A small document with every kind of link: the package's relationships to
// the main part and a thumbnail, the main part's to a picture (which it
// embeds by Id) and to a web page, and the picture's own relationships part.
std::vector<ItemSpec> linkedDocument() {
    return {
        ItemSpec{"[Content_Types].xml",
                 typesXml("<Override PartName=\"/word/media/pic.png\" ContentType=\"image/png\"/>"
                          "<Override PartName=\"/thumb.jpeg\" ContentType=\"image/jpeg\"/>")},
        ItemSpec{"_rels/.rels",
                 relsXml({relationship("rId1", "word/document.xml"), relationship("rId2", "/thumb.jpeg")})},
        ItemSpec{"word/document.xml", std::string("<w:document xmlns:w=\"w\" xmlns:r=\"") + relsNamespace +
                                          "\"><w:body><w:drawing><a:blip xmlns:a=\"a\" r:embed=\"rId7\"/></w:drawing>"
                                          "<w:p>the text</w:p></w:body></w:document>"},
        ItemSpec{"word/_rels/document.xml.rels",
                 relsXml({relationship("rId7", "media/pic.png"), relationship("rId8", "http://example.com/", true)})},
        ItemSpec{"word/media/pic.png", randomBytes(3000, 5)},
        ItemSpec{"word/media/_rels/pic.png.rels", relsXml({relationship("rId1", "../document.xml")})},
        ItemSpec{"thumb.jpeg", randomBytes(2000, 6)},
    };
}

// The item names of an archive, sorted, as zipfile sees them.
const char* const itemNames = "import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))";

// The stored bytes, method and CRC-32 of item argv[2] of archive argv[1]
// equal those of item argv[4] of archive argv[3].
const char* const sameStoredItem = R"(
import struct, sys, zipfile
def raw(path, name):
    data = open(path, "rb").read()
    info = zipfile.ZipFile(path).getinfo(name)
    n, m = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + n + m
    return (data[start:start + info.compress_size], info.compress_type, info.CRC, info.date_time)
print("same" if raw(sys.argv[1], sys.argv[2]) == raw(sys.argv[3], sys.argv[4]) else "different")
)";

struct VerifyCase {
    const char* label;
    std::vector<ItemSpec> items;
    const char* warning; // a line of standard error; null: none
};

class OpcpkgVerifyTest : public OpcpkgTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(OpcpkgVerifyTest, WarnsAboutEachPackageFaultAndFailsOnlyWhenStrict) {
    writeZip(dir.file("p.zip"), GetParam().items);
    const Result verified = run({"verify", "p.zip"});
    const Result strict = run({"verify", "--strict", "p.zip"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    if (GetParam().warning == nullptr) {
        EXPECT_EQ(verified.err, "");
        EXPECT_EQ(strict.status, 0) << strict.err;
        EXPECT_NE(verified.out.find(" parts, all sound\n"), std::string::npos) << verified.out;
        return;
    }
    EXPECT_EQ(verified.err.rfind(std::string("opcpkg: p.zip: ") + GetParam().warning, 0), 0u) << verified.err;
    EXPECT_EQ(std::count(verified.err.begin(), verified.err.end(), '\n'), 1) << verified.err;
    EXPECT_NE(verified.out.find(", all sound, 1 warning\n"), std::string::npos) << verified.out;
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, verified.err);
}

const VerifyCase verifyCases[] = {
    {"sound",
     {ItemSpec{"[Content_Types].xml", typesXml("<Override PartName=\"/Media/A%20b.PNG\" ContentType=\"image/png\"/>")},
      ItemSpec{"_rels/.rels", relsXml({relationship("rId1", "media/a b.png"), relationship("rId2", "media/A%20b.png"),
                                       relationship("rId3", "../outside.xml", true)})},
      ItemSpec{"media/a b.png", "png"}},
     nullptr},
    {"names_equal_apart_from_case",
     {ItemSpec{"[Content_Types].xml", typesXml("")}, ItemSpec{"a.xml", "<a/>"}, ItemSpec{"A.xml", "<A/>"}},
     "warning: part names equal apart from ASCII case: /A.xml, /a.xml"},
    {"duplicated_item",
     {ItemSpec{"[Content_Types].xml", typesXml("")}, ItemSpec{"a.xml", "<first/>"}, ItemSpec{"a.xml", "<second/>"}},
     "/a.xml: warning: the archive holds more than one item of this name; only the last is read"},
    {"part_without_content_type",
     {ItemSpec{"[Content_Types].xml", typesXml("")}, ItemSpec{"data.bin", "bytes"}},
     "/data.bin: warning: the part has no content type"},
    {"missing_target",
     {ItemSpec{"[Content_Types].xml", typesXml("")},
      ItemSpec{"_rels/.rels", relsXml({relationship("rId1", "gone.xml")})}},
     "/_rels/.rels: warning: relationship rId1 targets /gone.xml, which does not exist"},
    {"target_above_the_root",
     {ItemSpec{"[Content_Types].xml", typesXml("")},
      ItemSpec{"word/_rels/a.xml.rels", relsXml({relationship("rId4", "../../a.xml")})},
      ItemSpec{"word/a.xml", "<a/>"}},
     "/word/_rels/a.xml.rels: warning: relationship rId4 has the target '../../a.xml', which names no part"},
    {"content_types_not_well_formed",
     {ItemSpec{"[Content_Types].xml", "<Types><Default Extension=\"xml\" ContentType=\"a/b\"></Types>"},
      ItemSpec{"a.xml", "<a/>"}},
     "/[Content_Types].xml: warning: not well-formed XML: "},
    {"relationships_not_well_formed",
     {ItemSpec{"[Content_Types].xml", typesXml("")}, ItemSpec{"_rels/.rels", "<Relationships><Relationship"}},
     "/_rels/.rels: warning: not well-formed XML: "},
    {"content_types_wrong_root",
     {ItemSpec{"[Content_Types].xml", "<Relationships/>"}, ItemSpec{"a.xml", "<a/>"}},
     "/[Content_Types].xml: warning: the root element is <Relationships>, not <Types>"},
    {"two_overrides_for_one_part",
     {ItemSpec{"[Content_Types].xml", typesXml("<Override PartName=\"/a.xml\" ContentType=\"a/one\"/>"
                                               "<Override PartName=\"/A.XML\" ContentType=\"a/two\"/>")},
      ItemSpec{"a.xml", "<a/>"}},
     "/[Content_Types].xml: warning: more than one Override names the part /a.xml"},
    {"id_used_twice",
     {ItemSpec{"[Content_Types].xml", typesXml("")},
      ItemSpec{"_rels/.rels", relsXml({relationship("rId1", "a.xml"), relationship("rId1", "a.xml")})},
      ItemSpec{"a.xml", "<a/>"}},
     "/_rels/.rels: warning: more than one relationship has the Id rId1"},
    {"relationships_of_a_missing_source",
     {ItemSpec{"[Content_Types].xml", typesXml("")}, ItemSpec{"word/_rels/gone.xml.rels", relsXml({})}},
     "/word/_rels/gone.xml.rels: warning: its source part /word/gone.xml does not exist"},
    {"name_breaking_the_grammar",
     {ItemSpec{"[Content_Types].xml", typesXml("")}, ItemSpec{"media./a.xml", "<a/>"}},
     "/media./a.xml: warning: the part name is not a valid one: its segment 'media.' ends in '.'"},
};

// A package whose relationship to its main part leads nowhere is told so
// beside the missing target.
TEST_F(OpcpkgTest, VerifyTellsAMissingMainPart) {
    writeZip(dir.file("p.zip"),
             {ItemSpec{"[Content_Types].xml", typesXml("")},
              ItemSpec{"_rels/.rels",
                       relsXml({"<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                                "2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"})}});
    const Result verified = run({"verify", "p.zip"});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.err, "opcpkg: p.zip: /_rels/.rels: warning: relationship rId1 targets /word/document.xml, which "
                            "does not exist\n"
                            "opcpkg: p.zip: warning: the package has no main part: its relationship rId1 names "
                            "/word/document.xml\n");
    EXPECT_EQ(verified.out, "p.zip: 2 parts, all sound, 2 warnings\n");
}

// put refuses bytes that would leave the package unreadable: a
// content-types or relationships part that is not one, and a replaced XML
// part that is not well-formed. --force writes them all the same.
struct PutRefusal {
    const char* label;
    const char* part;
    const char* bytes;
    const char* why;
};

class OpcpkgPutRefusalTest : public OpcpkgTest, public ::testing::WithParamInterface<PutRefusal> {};

TEST_P(OpcpkgPutRefusalTest, LeavesThePackageAsItWasUnlessForced) {
    writeZip(dir.file("p.zip"), {ItemSpec{"[Content_Types].xml", typesXml("")},
                                 ItemSpec{"_rels/.rels", relsXml({relationship("rId1", "word/document.xml")})},
                                 ItemSpec{"word/document.xml", "<document/>"}});
    const std::string before = readFile(dir.file("p.zip"));
    writeFile(dir.file("file"), GetParam().bytes);
    const Result refused = run({"put", "p.zip", GetParam().part, "file"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("opcpkg: p.zip: /") + GetParam().part +
                               ": refused, the package is left as it was: " + GetParam().why +
                               " (--force writes it all the same)\n");
    EXPECT_EQ(readFile(dir.file("p.zip")), before);
    // Through standard input and output too: nothing is written.
    const Result piped =
        shell(shellQuote(toolPath()) + " put - " + shellQuote(GetParam().part) + " file <p.zip >out.zip");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(readFile(dir.file("out.zip")), "");

    const Result forced = run({"put", "--force", "p.zip", GetParam().part, "file"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(run({"cat", "p.zip", GetParam().part}).out, GetParam().bytes);
}

const PutRefusal putRefusals[] = {
    {"content_types_not_well_formed", "[Content_Types].xml", "<Types>",
     "not well-formed XML: Start-end tags mismatch at byte 6"},
    {"content_types_wrong_root", "[Content_Types].xml", "<Relationships/>",
     "the root element is <Relationships>, not <Types>"},
    {"relationships_empty", "_rels/.rels", "", "not well-formed XML: No document element found at byte 0"},
    {"relationships_wrong_root", "_rels/.rels", "<Types/>", "the root element is <Types>, not <Relationships>"},
    {"new_relationships_part", "word/_rels/document.xml.rels", "text",
     "not well-formed XML: No document element found at byte 4"},
    {"xml_part_emptied", "word/document.xml", "", "not well-formed XML: No document element found at byte 0"},
    {"xml_part_cut", "word/document.xml", "<document><p>", "not well-formed XML: Start-end tags mismatch at byte 12"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, OpcpkgPutRefusalTest, ::testing::ValuesIn(putRefusals),
                         [](const ::testing::TestParamInfo<PutRefusal>& info) {
                             return std::string(info.param.label);
                         });

INSTANTIATE_TEST_SUITE_P(Faults, OpcpkgVerifyTest, ::testing::ValuesIn(verifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(OpcpkgTest, RemoveRefusesWhileARelationshipTargetsThePart) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    const std::string before = readFile(dir.file("doc.zip"));
    const Result refused = run({"rm", "doc.zip", "word/media/pic.png", "thumb.jpeg"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(readFile(dir.file("doc.zip")), before);
    EXPECT_FALSE(fileExists(dir.file("doc.zip.bak")));
    EXPECT_EQ(refused.err,
              "opcpkg: doc.zip: /_rels/.rels: relationship rId2 (http://t/rId2) targets /thumb.jpeg, which rm would "
              "remove\n"
              "opcpkg: doc.zip: /word/_rels/document.xml.rels: relationship rId7 (http://t/rId7) targets "
              "/word/media/pic.png, which rm would remove\n"
              "opcpkg: doc.zip: nothing removed: --prune also removes these relationships, --force leaves them "
              "pointing at nothing\n");
    // A pattern that matches nothing is an error of its own.
    const Result unmatched = run({"rm", "--prune", "doc.zip", "thumb.jpeg", "word/*.png"});
    EXPECT_EQ(unmatched.status, 1);
    EXPECT_EQ(unmatched.err, "opcpkg: doc.zip: word/*.png: no part matches this pattern\n");
    EXPECT_EQ(readFile(dir.file("doc.zip")), before);
}

TEST_F(OpcpkgTest, RemoveWithPruneTakesTheRelationshipsOverridesAndReferencesAlong) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    writeFile(dir.file("before.zip"), readFile(dir.file("doc.zip")));
    const Result pruned = run({"rm", "--prune", "doc.zip", "word/media/*.png"});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.err, "");
    EXPECT_EQ(python(itemNames, {dir.file("doc.zip")}),
              "['[Content_Types].xml', '_rels/.rels', 'thumb.jpeg', 'word/_rels/document.xml.rels', "
              "'word/document.xml']\n");
    EXPECT_EQ(run({"cat", "doc.zip", "word/_rels/document.xml.rels"}).out,
              relsXml({relationship("rId8", "http://example.com/", true)}));
    EXPECT_EQ(run({"cat", "doc.zip", "word/document.xml"}).out,
              std::string("<w:document xmlns:w=\"w\" xmlns:r=\"") + relsNamespace +
                  "\"><w:body><w:drawing/><w:p>the text</w:p></w:body></w:document>");
    EXPECT_EQ(run({"cat", "doc.zip", "[Content_Types].xml"}).out,
              typesXml("<Override PartName=\"/thumb.jpeg\" ContentType=\"image/jpeg\"/>"));
    const Result verified = run({"verify", "--strict", "doc.zip"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // What was not edited is carried over raw.
    EXPECT_EQ(python(rawBytesUnchanged, {dir.file("before.zip"), dir.file("doc.zip"), "word/media/pic.png",
                                         "word/media/_rels/pic.png.rels", "word/_rels/document.xml.rels",
                                         "word/document.xml", "[Content_Types].xml"}),
              "ok\n");
}

TEST_F(OpcpkgTest, RemoveWithForceLeavesTheRelationshipsDangling) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    writeFile(dir.file("before.zip"), readFile(dir.file("doc.zip")));
    const Result forced = run({"rm", "--force", "doc.zip", "thumb.jpeg"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(python(rawBytesUnchanged, {dir.file("before.zip"), dir.file("doc.zip"), "thumb.jpeg"}), "ok\n");
    const Result verified = run({"verify", "--strict", "doc.zip"});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err,
              "opcpkg: doc.zip: /_rels/.rels: warning: relationship rId2 targets /thumb.jpeg, which does not exist\n");
    EXPECT_EQ(run({"rm", "--prune", "--force", "doc.zip", "word/document.xml"}).status, 2);

    // A relationships part that does not parse cannot be checked: rm says so.
    std::vector<ItemSpec> broken = linkedDocument();
    broken[3].data = "<Relationships><Relationship Id=\"rId7\" Target=\"media/pic.png\">";
    writeZip(dir.file("broken.zip"), broken);
    const Result unchecked = run({"rm", "broken.zip", "word/media/pic.png"});
    EXPECT_EQ(unchecked.status, 0) << unchecked.err;
    EXPECT_EQ(
        unchecked.err.rfind("opcpkg: broken.zip: /word/_rels/document.xml.rels: warning: not well-formed XML: ", 0), 0u)
        << unchecked.err;
    EXPECT_NE(unchecked.err.find("; its relationships could not be checked\n"), std::string::npos) << unchecked.err;
}

TEST_F(OpcpkgTest, MoveKeepsThePartRawAndItsReferencesFollow) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    writeFile(dir.file("before.zip"), readFile(dir.file("doc.zip")));
    // To another folder depth: the picture's own relative target is rewritten.
    const Result moved = run({"mv", "doc.zip", "word/media/pic.png", "/images/photo 1.png"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(python(sameStoredItem,
                     {dir.file("before.zip"), "word/media/pic.png", dir.file("doc.zip"), "images/photo 1.png"}),
              "same\n");
    EXPECT_EQ(python(itemNames, {dir.file("doc.zip")}),
              "['[Content_Types].xml', '_rels/.rels', 'images/_rels/photo 1.png.rels', 'images/photo 1.png', "
              "'thumb.jpeg', 'word/_rels/document.xml.rels', 'word/document.xml']\n");
    EXPECT_EQ(
        run({"cat", "doc.zip", "word/_rels/document.xml.rels"}).out,
        relsXml({relationship("rId7", "../images/photo%201.png"), relationship("rId8", "http://example.com/", true)}));
    EXPECT_EQ(run({"cat", "doc.zip", "images/_rels/photo 1.png.rels"}).out,
              relsXml({relationship("rId1", "../word/document.xml")}));
    const Result types = run({"types", "doc.zip"});
    EXPECT_NE(types.out.find("Override  /images/photo%201.png"), std::string::npos) << types.out;
    EXPECT_EQ(types.out.find("pic.png"), std::string::npos) << types.out;
    EXPECT_EQ(run({"verify", "--strict", "doc.zip"}).status, 0);

    // An absolute target stays absolute; a part typed by its Default gets an
    // Override when the new extension's Default would type it otherwise.
    const Result thumb = run({"mv", "doc.zip", "thumb.jpeg", "docProps/thumbnail.jpeg"});
    ASSERT_EQ(thumb.status, 0) << thumb.err;
    EXPECT_NE(run({"cat", "doc.zip", "_rels/.rels"}).out.find("Target=\"/docProps/thumbnail.jpeg\""),
              std::string::npos);
    ASSERT_EQ(run({"mv", "doc.zip", "word/document.xml", "word/main.dat"}).status, 0);
    const Result listing = run({"ls", "doc.zip"});
    const std::size_t movedAt = listing.out.find("  /word/main.dat\n");
    ASSERT_NE(movedAt, std::string::npos) << listing.out;
    const std::size_t lineStart = listing.out.rfind('\n', movedAt) + 1;
    const std::string line = listing.out.substr(lineStart, movedAt - lineStart);
    EXPECT_NE(line.find("  application/xml  "), std::string::npos) << line;
    EXPECT_EQ(run({"verify", "--strict", "doc.zip"}).status, 0);
}

struct MoveRefusal {
    const char* label;
    const char* from;
    const char* to;
    int status;
    const char* message;
};

class OpcpkgMoveRefusalTest : public OpcpkgTest, public ::testing::WithParamInterface<MoveRefusal> {};

TEST_P(OpcpkgMoveRefusalTest, LeavesThePackageAlone) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    const std::string before = readFile(dir.file("doc.zip"));
    const Result refused = run({"mv", "doc.zip", GetParam().from, GetParam().to});
    EXPECT_EQ(refused.status, GetParam().status);
    EXPECT_EQ(refused.err, GetParam().message);
    EXPECT_EQ(readFile(dir.file("doc.zip")), before);
}

const MoveRefusal moveRefusals[] = {
    {"missing_part", "none.png", "other.png", 1, "opcpkg: doc.zip: /none.png: Part does not exist\n"},
    {"name_taken_apart_from_case", "thumb.jpeg", "WORD/Document.xml", 1,
     "opcpkg: doc.zip: /word/document.xml: a part of this name exists already\n"},
    {"content_types", "[Content_Types].xml", "types.xml", 1,
     "opcpkg: doc.zip: /[Content_Types].xml: the content-types item keeps its name\n"},
    {"relationships_part", "_rels/.rels", "r.xml", 1,
     "opcpkg: doc.zip: /_rels/.rels: a relationships part moves with its source part; move the source part "
     "instead\n"},
    {"onto_a_relationships_name", "thumb.jpeg", "_rels/thumb.rels", 1,
     "opcpkg: doc.zip: /_rels/thumb.rels: this name is a relationships part's\n"},
    {"bad_name", "thumb.jpeg", "a/../b.jpeg", 2,
     "opcpkg: mv: 'a/../b.jpeg' is not a part name: it has a segment '..'\nTry 'opcpkg mv --help'.\n"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, OpcpkgMoveRefusalTest, ::testing::ValuesIn(moveRefusals),
                         [](const ::testing::TestParamInfo<MoveRefusal>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(OpcpkgTest, RelsAndTypesShowWhatThePackageLinks) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    const Result rels = run({"rels", "doc.zip", "word/document.xml"});
    ASSERT_EQ(rels.status, 0) << rels.err;
    EXPECT_EQ(rels.out, "/word/document.xml  rId7  http://t/rId7  media/pic.png  -> /word/media/pic.png\n"
                        "/word/document.xml  rId8  http://t/rId8  http://example.com/  (External)\n");
    const Result all = run({"rels", "--json", "doc.zip"});
    ASSERT_EQ(all.status, 0) << all.err;
    writeFile(io.file("rels.json"), all.out);
    EXPECT_EQ(python("import json, sys\n"
                     "r = json.load(open(sys.argv[1]))\n"
                     "print(r['format'], len(r['relationships']))\n"
                     "for x in r['relationships']:\n"
                     "    print(x['source'], x['id'], x['target'], x['targetMode'], x['part'], x['exists'])\n",
                     {io.file("rels.json")}),
              "opcpkg-rels/1 5\n"
              "/ rId1 word/document.xml Internal /word/document.xml True\n"
              "/ rId2 /thumb.jpeg Internal /thumb.jpeg True\n"
              "/word/document.xml rId7 media/pic.png Internal /word/media/pic.png True\n"
              "/word/document.xml rId8 http://example.com/ External None False\n"
              "/word/media/pic.png rId1 ../document.xml Internal /word/document.xml True\n");
    EXPECT_EQ(run({"rels", "doc.zip", "/"}).out.find("word/media"), std::string::npos);
    EXPECT_EQ(run({"rels", "doc.zip", "thumb.jpeg"}).out, ""); // a part without relationships
    EXPECT_EQ(run({"rels", "doc.zip", "none.xml"}).status, 1);

    const Result types = run({"types", "doc.zip"});
    ASSERT_EQ(types.status, 0) << types.err;
    EXPECT_EQ(types.out.substr(0, 8), "Default ");
    EXPECT_NE(types.out.find("\nOverride  /word/media/pic.png                       image/png\n"), std::string::npos)
        << types.out;
    const Result typesJson = run({"types", "--json", "doc.zip"});
    ASSERT_EQ(typesJson.status, 0) << typesJson.err;
    writeFile(io.file("types.json"), typesJson.out);
    EXPECT_EQ(
        python("import json, sys\n"
               "t = json.load(open(sys.argv[1]))\n"
               "print(t['format'], [d['extension'] for d in t['defaults']])\n"
               "print([(o['partName'], o['contentType']) for o in t['overrides']])\n",
               {io.file("types.json")}),
        "opcpkg-types/1 ['rels', 'xml']\n[('/word/media/pic.png', 'image/png'), ('/thumb.jpeg', 'image/jpeg')]\n");
}

TEST_F(OpcpkgTest, PutSeveralPartsWithAContentTypeAndALevel) {
    const std::string path = smallPackage("p.zip");
    const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += std::string(words[i * 7 % 8]) + " " + words[i * i % 8] + " " + words[(i * 13 + 5) % 8] + ";\n";
    }
    writeFile(dir.file("text.txt"), text);
    writeFile(dir.file("other.txt"), "other");
    const Result put = run({"put", "--content-type", "text/x-words", "--level", "1", "p.zip", "fast.words", "text.txt",
                            "/notes/other.words", "other.txt"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.err, "");
    const Result best = run({"put", "--level=9", "p.zip", "best.xml", "text.txt"});
    ASSERT_EQ(best.status, 0) << best.err;
    const Result listing = run({"ls", "--json", "p.zip"});
    writeFile(io.file("listing.json"), listing.out);
    EXPECT_EQ(python("import json, sys\n"
                     "p = {x['name']: x for x in json.load(open(sys.argv[1]))['parts']}\n"
                     "print(p['/fast.words']['contentType'], p['/notes/other.words']['contentType'],\n"
                     "      p['/best.xml']['contentType'], p['/b.bin']['contentType'])\n"
                     "print(p['/fast.words']['compressedSize'] > p['/best.xml']['compressedSize'] * 3 // 2)\n",
                     {io.file("listing.json")}),
              "text/x-words text/x-words application/xml None\nTrue\n");
    EXPECT_EQ(run({"cat", "p.zip", "fast.words"}).out, text);
    EXPECT_EQ(python(listingMatchesZipfile, {path, io.file("listing.json")}), "ok\n");
    // A new name equal to another apart from case is written, with a warning.
    const Result twin = run({"put", "p.zip", "A.XML", "other.txt"});
    EXPECT_EQ(twin.status, 0);
    EXPECT_EQ(twin.err, "opcpkg: p.zip: /A.XML: warning: the package has a part whose name differs only in case, "
                        "/a.xml; consumers take the two for one\n");

    const std::vector<std::pair<std::vector<std::string>, const char*>> refusals = {
        {{"put", "p.zip", "a.xml", "text.txt", "b.xml"}, "opcpkg: put: every PART needs a FILE; 'b.xml' has none\n"},
        {{"put", "--level", "10", "p.zip", "a.xml", "text.txt"},
         "opcpkg: put: --level takes a number from 0 to 9, not '10'\n"},
        {{"put", "--store", "--level", "5", "p.zip", "a.xml", "text.txt"}, "opcpkg: put: --store and --level 0"},
        {{"put", "--content-type", "nonsense", "p.zip", "a.xml", "text.txt"}, "opcpkg: put: --content-type needs"},
        {{"put", "p.zip", "a.xml", "-", "b.xml", "-"}, "opcpkg: put: only one FILE can be standard input\n"},
        {{"put", "p.zip", "a.xml", "text.txt", "/a.xml", "other.txt"}, "opcpkg: put: '/a.xml' is given twice\n"},
    };
    const std::string before = readFile(path);
    for (const auto& refusal : refusals) {
        const Result refused = run(refusal.first);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_EQ(refused.err.rfind(refusal.second, 0), 0u) << refused.err;
    }
    EXPECT_EQ(readFile(path), before);
}

TEST_F(OpcpkgTest, PackWarnsAboutFilesWithoutAContentTypeAndExcludes) {
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(dir.file("tree/word")) + " " + shellQuote(dir.file("tree/tmp"))), 0);
    writeFile(dir.file("tree/[Content_Types].xml"), typesXml(""));
    writeFile(dir.file("tree/word/document.xml"), "<w:document/>");
    writeFile(dir.file("tree/word/document.xml~"), "<w:document/> old");
    writeFile(dir.file("tree/.DS_Store"), "finder");
    writeFile(dir.file("tree/tmp/scratch.xml"), "<scratch/>");

    const Result warned = run({"pack", "tree", "all.docx"});
    ASSERT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.err, "opcpkg: tree/.DS_Store: warning: no content type: [Content_Types].xml has no Override for "
                          "this part and no Default for the extension 'DS_Store'; packed all the same (--exclude "
                          "PATTERN leaves files out)\n"
                          "opcpkg: tree/word/document.xml~: warning: no content type: [Content_Types].xml has no "
                          "Override for this part and no Default for the extension 'xml~'; packed all the same "
                          "(--exclude PATTERN leaves files out)\n");
    EXPECT_EQ(python(itemNames, {dir.file("all.docx")}),
              "['.DS_Store', '[Content_Types].xml', 'tmp/scratch.xml', 'word/document.xml', 'word/document.xml~']\n");

    const Result clean = run(
        {"pack", "--exclude", ".DS_Store", "--exclude=*~", "--exclude", "tmp", "--level", "0", "tree", "clean.docx"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(python(itemNames, {dir.file("clean.docx")}), "['[Content_Types].xml', 'word/document.xml']\n");
    // A pattern with '/' is matched against the whole path.
    const Result byPath = run({"pack", "--exclude", "word/*", "--exclude", ".*", "tree", "path.docx"});
    ASSERT_EQ(byPath.status, 0) << byPath.err;
    EXPECT_EQ(python(itemNames, {dir.file("path.docx")}), "['[Content_Types].xml', 'tmp/scratch.xml']\n");
}

TEST_F(OpcpkgTest, DiffNamesWhatChangedAndShowsXmlLineByLine) {
    writeZip(dir.file("a.zip"), linkedDocument());
    std::vector<ItemSpec> changed = linkedDocument();
    changed[2].data = std::string("<w:document xmlns:w=\"w\" xmlns:r=\"") + relsNamespace +
                      "\"><w:body>\n\n  <w:drawing><a:blip xmlns:a=\"a\" r:embed=\"rId7\"/></w:drawing>"
                      "<w:p>other text</w:p></w:body></w:document>";
    changed[4].method = 0; // stored now, the same bytes: not a change
    changed.erase(changed.begin() + 6);
    changed.push_back(ItemSpec{"new.bin", "new"});
    writeZip(dir.file("b.zip"), changed);

    const Result same = run({"diff", "a.zip", "a.zip"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");

    const Result differ = run({"diff", "a.zip", "b.zip"});
    EXPECT_EQ(differ.status, 1) << differ.err;
    char sizes[160];
    std::snprintf(sizes, sizeof sizes, "changed  /word/document.xml  (%zu bytes, crc-32 %s -> %zu bytes, crc-32 %s)\n",
                  linkedDocument()[2].data.size(), hexCrc(linkedDocument()[2].data).c_str(), changed[2].data.size(),
                  hexCrc(changed[2].data).c_str());
    // In the order the parts are listed, the added ones last.
    EXPECT_EQ(differ.out, "removed  /thumb.jpeg\n" + std::string(sizes) + "added    /new.bin\n");

    const Result xml = run({"diff", "--xml", "a.zip", "b.zip"});
    EXPECT_EQ(xml.status, 1);
    EXPECT_EQ(xml.out.substr(differ.out.size()), "--- a.zip: /word/document.xml\n"
                                                 "+++ b.zip: /word/document.xml\n"
                                                 "@@ -3,6 +3,6 @@\n"
                                                 "     <w:drawing>\n"
                                                 "       <a:blip xmlns:a=\"a\" r:embed=\"rId7\" />\n"
                                                 "     </w:drawing>\n"
                                                 "-    <w:p>the text</w:p>\n"
                                                 "+    <w:p>other text</w:p>\n"
                                                 "   </w:body>\n"
                                                 " </w:document>\n")
        << xml.out;

    const Result trouble = run({"diff", "a.zip", "missing.zip"});
    EXPECT_EQ(trouble.status, 2);
    EXPECT_EQ(trouble.err, "opcpkg: missing.zip: Package does not exist\n");
}

TEST_F(OpcpkgTest, CatAndExtractTakePatterns) {
    writeZip(dir.file("doc.zip"), linkedDocument());
    const Result rels = run({"cat", "doc.zip", "word/_rels/*.rels", "_rels/.rels"});
    ASSERT_EQ(rels.status, 0) << rels.err;
    EXPECT_EQ(rels.out, linkedDocument()[3].data + linkedDocument()[1].data);
    // '[Content_Types].xml' is a name before it is a pattern.
    EXPECT_EQ(run({"cat", "doc.zip", "[Content_Types].xml"}).out, linkedDocument()[0].data);
    EXPECT_EQ(run({"cat", "doc.zip", "*.png"}).status, 1);

    const Result extracted = run({"extract", "doc.zip", "out", "word/*/*", "thumb.jpeg"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    std::string files;
    runCommand("cd " + shellQuote(dir.file("out")) + " && find . -type f | sort", &files);
    EXPECT_EQ(files, "./thumb.jpeg\n./word/_rels/document.xml.rels\n./word/media/pic.png\n");
    EXPECT_EQ(readFile(dir.file("out/word/media/pic.png")), linkedDocument()[4].data);
}

// Names that are not UTF-8 still give strict UTF-8 JSON, with their bytes in hex.
TEST_F(OpcpkgTest, ListingIsValidJsonForAnyName) {
    writePackage(dir.file("p.zip"), {ItemSpec{"bad\xff\xfe.xml", "<a/>"}, ItemSpec{"ok\xc3\xa9.xml", "<b/>"},
                                     ItemSpec{"ctl\x01\"q.xml", "<c/>"}});
    const Result listing = run({"ls", "--json", "p.zip"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    writeFile(io.file("listing.json"), listing.out);
    EXPECT_EQ(python("import json, sys\n"
                     "parts = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))['parts']\n"
                     "for p in parts[1:]:\n"
                     "    print(ascii(p['name']), p.get('nameHex'))\n",
                     {io.file("listing.json")}),
              "'/bad\\ufffd\\ufffd.xml' 2f626164fffe2e786d6c\n'/ctl\\x01\"q.xml' None\n'/ok\\xe9.xml' None\n");
}

// --- packages that are no regular files ------------------------------------

// A package given as a FIFO, a pipe (<(...), /dev/stdin) or a device is
// refused before anything is opened, with the command line that reads it
// through '-' instead. Each run has a timeout: a FIFO opened to read blocks
// until a writer comes, so a regression fails here rather than hangs.
struct NonRegularCase {
    const char* label;
    const char* commandLine; // run by bash in the work folder; $T is the tool
    int status;
    const char* message; // all of standard error
};

class OpcpkgNonRegularTest : public OpcpkgTest, public ::testing::WithParamInterface<NonRegularCase> {};

TEST_P(OpcpkgNonRegularTest, RefusesItAndPointsAtStandardInput) {
    if (!haveProgram("bash") || !haveProgram("timeout")) {
        GTEST_SKIP() << "bash or timeout is not installed";
    }
    smallPackage("small.zip");
    writeFile(dir.file("new.xml"), "<new/>");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    writeFile(dir.file("folder/[Content_Types].xml"), contentTypesXml());
    ASSERT_EQ(::mkfifo(dir.file("fifo.docx").c_str(), 0600), 0);

    const Result result =
        shell("T=" + shellQuote(toolPath()) + "; export T; timeout 20 bash -c " + shellQuote(GetParam().commandLine));
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_EQ(result.out, "");
    // Still the FIFO: no change took its place.
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("fifo.docx").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"small.zip", "new.xml", "folder", "fifo.docx"}));
}

#define FIFO_READ(command)                                                                                             \
    "opcpkg: fifo.docx: not a regular file (a pipe or FIFO); to read a package from a pipe, give - and redirect it: "  \
    "opcpkg " command " < fifo.docx\n"
#define FIFO_CHANGE(command)                                                                                           \
    "opcpkg: fifo.docx: not a regular file (a pipe or FIFO); to change a package that comes from a pipe, give - "      \
    "and redirect both: opcpkg " command " < fifo.docx > NEW\n"

const NonRegularCase nonRegularCases[] = {
    {"ls", "$T ls fifo.docx", 1, FIFO_READ("ls -")},
    {"ls_json", "$T ls --json fifo.docx 'word/*.xml'", 1, FIFO_READ("ls - 'word/*.xml'")},
    {"info", "$T info fifo.docx a.xml", 1, FIFO_READ("info - a.xml")},
    {"rels", "$T rels fifo.docx", 1, FIFO_READ("rels -")},
    {"types", "$T types fifo.docx", 1, FIFO_READ("types -")},
    {"cat", "$T cat fifo.docx '[Content_Types].xml'", 1, FIFO_READ("cat - '[Content_Types].xml'")},
    {"verify_second", "$T verify small.zip fifo.docx", 1, FIFO_READ("verify small.zip -")},
    {"extract", "$T extract fifo.docx out", 1, FIFO_READ("extract - out")},
    {"diff", "$T diff small.zip fifo.docx", 2, FIFO_READ("diff small.zip -")},
    {"put", "$T put fifo.docx a.xml new.xml", 1, FIFO_CHANGE("put - a.xml new.xml")},
    {"rm", "$T rm fifo.docx a.xml", 1, FIFO_CHANGE("rm - a.xml")},
    {"mv", "$T mv fifo.docx a.xml d.xml", 1, FIFO_CHANGE("mv - a.xml d.xml")},
    {"pack_onto", "$T pack folder fifo.docx", 1,
     "opcpkg: fifo.docx: not a regular file (a pipe or FIFO); to write a package to a pipe, give - and redirect it: "
     "opcpkg pack folder - > fifo.docx\n"},
    {"process_substitution",
     "$T ls <(cat small.zip) 2>&1 >/dev/null | sed 's|/dev/fd/[0-9]*|/dev/fd/N|g' >&2; "
     "exit ${PIPESTATUS[0]}",
     1,
     "opcpkg: /dev/fd/N: not a regular file (a pipe or FIFO); to read a package from a pipe, give - and redirect it: "
     "opcpkg ls - < /dev/fd/N\n"},
    {"stdin_pipe", "cat small.zip | $T ls /dev/stdin", 1,
     "opcpkg: /dev/stdin: not a regular file (a pipe or FIFO); to read a package from a pipe, give - and redirect "
     "it: opcpkg ls - < /dev/stdin\n"},
    {"character_device", "$T ls /dev/null", 1,
     "opcpkg: /dev/null: not a regular file (a character device); to read a package from it, give - and redirect "
     "it: opcpkg ls - < /dev/null\n"},
};

#undef FIFO_READ
#undef FIFO_CHANGE

INSTANTIATE_TEST_SUITE_P(Files, OpcpkgNonRegularTest, ::testing::ValuesIn(nonRegularCases),
                         [](const ::testing::TestParamInfo<NonRegularCase>& info) {
                             return std::string(info.param.label);
                         });

// The command that the refusal names works: the FIFO read through '-'.
TEST_F(OpcpkgTest, APackageFromAFifoIsReadThroughStandardInput) {
    if (!haveProgram("bash") || !haveProgram("timeout")) {
        GTEST_SKIP() << "bash or timeout is not installed";
    }
    smallPackage("small.zip");
    ASSERT_EQ(::mkfifo(dir.file("fifo.docx").c_str(), 0600), 0);
    const Result listed =
        shell("T=" + shellQuote(toolPath()) + "; export T; timeout 20 bash -c " +
              shellQuote("cat small.zip >fifo.docx & $T ls --names - < fifo.docx; status=$?; wait; exit $status"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "/[Content_Types].xml\n/a.xml\n/b.bin\n/c.xml\n");
}

// --- text from the package reaches the terminal escaped -----------------------

// Where a byte that a terminal acts on is in text: a C0 control other than
// the newlines that end lines, DEL, a C1 character (U+0080..U+009F) or a
// byte that is not part of valid UTF-8 (0x9B alone is CSI to some
// terminals). npos when there is none.
std::size_t rawControlIn(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            return at;
        }
        const std::size_t length = c < 0x80 ? 1 : opc::detail::utf8SequenceLength(text, at);
        if (length == 0 || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)) {
            return at;
        }
        at += length;
    }
    return std::string::npos;
}

// A package whose content types, relationship Ids, Types and Targets, part
// names and XML text carry ESC sequences, BEL, DEL, tab, newline and CSI
// (U+009B), as character references and as raw bytes, and a part name with
// a lone 0x9B byte.
std::vector<ItemSpec> hostilePackage(const std::string& text) {
    const std::string csi = "\xC2\x9B";
    return {
        item("[Content_Types].xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/x&#27;[2J&#7;&#127;" +
                 csi +
                 "+xml\"/><Default Extension=\"bin\" ContentType=\"a/b\"/>"
                 "<Override PartName=\"/word/document.xml\" ContentType=\"text/&#27;]0;title&#7;" +
                 csi + "31m\"/></Types>"),
        item("_rels/.rels", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                            "<Relationship Id=\"r&#27;[1m&#7;&#127;" +
                                csi + "1\" Type=\"http://t/&#27;[2J&#9;&#10;" + csi +
                                "\" Target=\"word/document.xml\"/>"
                                "<Relationship Id=\"r&#27;2\" Type=\"http://t/x\" Target=\"gone&#27;[5m" +
                                csi + ".xml\"/></Relationships>"),
        item("word/document.xml", "<d>text \x1B[2J\x07 " + csi + " &#27;[5m " + text + "</d>"),
        item("word/a\x1B[31m\x07\x7F" + csi + "b.xml", "<a/>"),
        item("word/lone\x9B.bin", "bytes"),
    };
}

TEST_F(OpcpkgTest, NoControlCharacterOfThePackageReachesTheTerminal) {
    writePackage(dir.file("h.zip"), hostilePackage("one"));
    // Not well-formed: its lines are compared as they are, raw bytes and all.
    writePackage(dir.file("h2.zip"), hostilePackage("two <"));
    const std::vector<std::vector<std::string>> runs = {
        {"ls", "h.zip"},
        {"ls", "--names", "h.zip"},
        {"types", "h.zip"},
        {"rels", "h.zip"},
        {"info", "h.zip", "word/document.xml"},
        {"info", "h.zip",
         "word/a\x1B[31m\x07\x7F\xC2\x9B"
         "b.xml"},
        {"verify", "--verbose", "h.zip"},
        {"diff", "h.zip", "h2.zip"},
        {"diff", "--xml", "h.zip", "h2.zip"},
        {"extract", "--verbose", "h.zip", "out"},
        {"cat", "h.zip", "word/gone\x1B[5m.xml"},
        {"rm", "h.zip", "word/document.xml"},
        {"ls", "--json", "h.zip"},
        {"types", "--json", "h.zip"},
        {"rels", "--json", "h.zip"},
        {"info", "--json", "h.zip", "word/document.xml"},
        {"verify", "--json", "h.zip"},
        {"diff", "--json", "--xml", "h.zip", "h2.zip"},
    };
    for (const std::vector<std::string>& arguments : runs) {
        const Result result = run(arguments);
        const std::string label = joinQuoted(arguments);
        EXPECT_FALSE(result.out.empty() && result.err.empty()) << label;
        EXPECT_EQ(rawControlIn(result.out), std::string::npos) << label << "\n" << result.out;
        EXPECT_EQ(rawControlIn(result.err), std::string::npos) << label << "\n" << result.err;
        if (arguments[1] == "--json") {
            writeFile(io.file(arguments[0] + ".json"), result.out);
        }
    }
    // Each field, escaped where it is shown, keeps its place on its line.
    EXPECT_NE(run({"types", "h.zip"})
                  .out.find("Default   xml                                       "
                            "application/x\\x1B[2J\\x07\\x7F\\u009B+xml\n"),
              std::string::npos);
    EXPECT_EQ(run({"rels", "h.zip"}).out,
              "/  r\\x1B[1m\\x07\\x7F\\u009B1  http://t/\\x1B[2J\\x09\\x0A\\u009B  word/document.xml  -> "
              "/word/document.xml\n"
              "/  r\\x1B2  http://t/x  gone\\x1B[5m\\u009B.xml  -> /gone\\x1B[5m\\u009B.xml (missing)\n");
    EXPECT_EQ(run({"ls", "--names", "h.zip"}).out,
              "/[Content_Types].xml\n/_rels/.rels\n/word/a\\x1B[31m\\x07\\x7F\\u009Bb.xml\n"
              "/word/document.xml\n/word/lone\\x9B.bin\n");

    // JSON decodes to exactly the package's text.
    EXPECT_EQ(python(R"(
import json, sys
d = sys.argv[1]
load = lambda name: json.load(open(d + "/" + name + ".json", encoding="utf-8"))
csi = "\u009b"
problems = []
def expect(what, got, want):
    if got != want:
        problems.append("%s: %r, expected %r" % (what, got, want))
parts = {p["name"]: p for p in load("ls")["parts"]}
name = "/word/a\x1b[31m\x07\x7f" + csi + "b.xml"
expect("ls name", name in parts, True)
expect("ls type", parts.get(name, {}).get("contentType"), "application/x\x1b[2J\x07\x7f" + csi + "+xml")
expect("ls override", parts["/word/document.xml"]["contentType"], "text/\x1b]0;title\x07" + csi + "31m")
types = load("types")
expect("types", [e["contentType"] for e in types["defaults"]][1], "application/x\x1b[2J\x07\x7f" + csi + "+xml")
rels = load("rels")["relationships"]
expect("rels id", rels[0]["id"], "r\x1b[1m\x07\x7f" + csi + "1")
expect("rels type", rels[0]["type"], "http://t/\x1b[2J\t\n" + csi)
expect("rels target", rels[1]["target"], "gone\x1b[5m" + csi + ".xml")
info = load("info")
expect("info type", info["contentType"], "text/\x1b]0;title\x07" + csi + "31m")
expect("info referencedBy", info["referencedBy"][0]["id"], "r\x1b[1m\x07\x7f" + csi + "1")
warnings = [w["warning"] for w in load("verify")["packages"][0]["warnings"]]
expect("verify", any("r\x1b2 targets" in w for w in warnings), True)
diff = load("diff")["differences"]
expect("diff", "+<d>text \x1b[2J\x07 " + csi + " &#27;[5m two <</d>\n" in diff[0]["lineDiff"], True)
print("\n".join(problems) if problems else "ok")
)",
                     {io.path()}),
              "ok\n");
}

// --- man page and completion ---------------------------------------------------

// Every command and option that --help names is in the man page and in
// the bash completion.
TEST_F(OpcpkgTest, ManPageAndCompletionKeepUpWithHelp) {
    const std::string manPage = readFile(sourceDir() + "/tools/opcpkg/opcpkg.1");
    const std::string completion = readFile(sourceDir() + "/tools/opcpkg/opcpkg.bash");
    const Result help = run({"--help"});
    std::istringstream lines(help.out.substr(help.out.find("Commands:\n") + 10));
    std::vector<std::string> commands;
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
        commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    ASSERT_GE(commands.size(), 11u) << help.out;
    for (const std::string& command : commands) {
        EXPECT_NE(manPage.find(".SS " + command + "\n"), std::string::npos) << command;
        EXPECT_NE(completion.find(" " + command + " "), std::string::npos) << command;
        const std::string own = run({command, "--help"}).out;
        for (std::size_t at = own.find("--"); at != std::string::npos; at = own.find("--", at + 2)) {
            std::size_t end = at + 2;
            while (end < own.size() && (std::isalnum(static_cast<unsigned char>(own[end])) || own[end] == '-')) {
                ++end;
            }
            const std::string option = own.substr(at, end - at);
            if (option.size() <= 2) {
                continue;
            }
            // The man page escapes its hyphens.
            std::string escaped;
            for (const char c : option) {
                escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            }
            EXPECT_NE(manPage.find(escaped), std::string::npos) << command << " " << option;
            EXPECT_NE(completion.find(option), std::string::npos) << command << " " << option;
        }
    }
}

// The completion offers commands, a command's options and, where a PART
// goes, the part names that `opcpkg ls --json` lists. bash-completion's own
// helpers are stood in for, so that only this script is tested.
TEST_F(OpcpkgTest, BashCompletionOffersCommandsOptionsAndPartNames) {
    if (!haveProgram("bash")) {
        GTEST_SKIP() << "bash is not installed";
    }
    smallPackage("p.zip");
    const std::string toolDir = toolPath().substr(0, toolPath().rfind('/'));
    const auto complete = [&](const std::string& line) {
        const std::string script =
            "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; "
            "words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n"
            "_filedir() { COMPREPLY=(FILES); }\n"
            "complete() { :; }\n"
            "source " +
            shellQuote(sourceDir() + "/tools/opcpkg/opcpkg.bash") +
            "\n"
            "PATH=" +
            shellQuote(toolDir) +
            ":$PATH\n"
            "COMP_WORDS=(" +
            line +
            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
            "_opcpkg; printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
        writeFile(io.file("complete.sh"), script);
        return shell("bash " + shellQuote(io.file("complete.sh"))).out;
    };
    EXPECT_EQ(complete("opcpkg v"), "verify\n");
    EXPECT_EQ(complete("opcpkg m"), "mv\n");
    EXPECT_EQ(complete("opcpkg rm --"), "--backup\n--force\n--help\n--prune\n");
    EXPECT_EQ(complete("opcpkg put --level ''"), "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    EXPECT_EQ(complete("opcpkg rm p.zip ''"), "[Content_Types].xml\na.xml\nb.bin\nc.xml\n");
    EXPECT_EQ(complete("opcpkg cat --json p.zip a"), "a.xml\n"); // an unknown option is skipped
    EXPECT_EQ(complete("opcpkg put p.zip new.xml ''"), "FILES\n");
    EXPECT_EQ(complete("opcpkg put p.zip new.xml file.xml ''"), "[Content_Types].xml\na.xml\nb.bin\nc.xml\n");
    EXPECT_EQ(complete("opcpkg extract p.zip out c"), "c.xml\n");
    EXPECT_EQ(complete("opcpkg ls ''"), "FILES\n");
}

} // namespace
