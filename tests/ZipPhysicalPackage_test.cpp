// The package as a whole: opening and its failures, the part catalogue
// (directory rules, listing order, creating and deleting parts), closing in
// every mode, the item order of the committed archive, and round trips that
// other ZIP readers check.
#include "SeamFaults.h"
#include "TestSupport.h"

#include "package/ZipPart.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPartInfo.h>
#include <opc/package/Package.h>
#include <opc/package/PartName.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using opc::test::randomBytes;

using opc::test::StringInput;
using opc::test::StringOutput;

using opc::interfaces::CompressionType;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::test::ItemSpec;
using opc::zippackage::ZipPartDetails;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

// One item in two spellings: the archive stores the name without a slash, while the part names of
// the package start with one. Comparisons with zipfile use the first, lookups in the package the
// second.
const std::string contentTypesItem = "[Content_Types].xml";
const std::u16string contentTypesPart = u"/[Content_Types].xml";

// ---------------------------------------------------------------------------
// Caller streams and part information

// A sink that refuses every byte, as a full disk would.
class RefusingOutput : public opc::OutputStream {
public:
    // Throws before a byte is taken. The ENOSPC code in the generic category travels with the
    // message, so a test can check that a failing commit hands on all three unaltered.
    void write(const char*, std::size_t) override {
        throw opc::Exception("sink is full", boost::system::error_code(ENOSPC, boost::system::generic_category()));
    }
};

// Part information from a caller that knows nothing of ZIP: no "zipinfo".
class PlainInfo : public opc::interfaces::IPhysicalPartInfo {
public:
    explicit PlainInfo(CompressionType type = CompressionType::DefaultCompression) : type(type) {}
    CompressionType getCompressionType() const override { return type; }
    std::size_t getGrowthHint() const override { return 0; }
    // Null for the "zipinfo" key too, so createPart finds no ZIP record to copy and has to supply
    // the time, level and attributes by itself.
    void* getExtraInfo(const std::u16string&) const override { return nullptr; }

private:
    CompressionType type;
};

// ---------------------------------------------------------------------------
// Helpers

std::string narrow(const std::u16string& text) {
    return opc::toASCIIString(text);
}

// Keeps the order of getParts, so a test can compare the listing order along with the names. The
// content-types part is not in that listing, which is why expected lists leave it out.
std::vector<std::string> partNames(ZipPhysicalPackage& package) {
    std::vector<std::string> names;
    for (IPhysicalPart* part : package.getParts()) {
        names.push_back(narrow(part->getName()));
    }
    return names;
}

// Searches the listing instead of calling getPart, which gives the lookup tests an independent
// answer to compare with. The first match wins while a created part and a source part share a
// name. Without a match the result is null, so callers that dereference it at once rely on the
// name being listed.
IPhysicalPart* findPart(ZipPhysicalPackage& package, const std::u16string& name) {
    for (IPhysicalPart* part : package.getParts()) {
        if (part->getName() == name) {
            return part;
        }
    }
    return nullptr;
}

using opc::test::item;

// Read modes refuse an archive without this item ("Content types stream does not exist"), so a
// fixture archive that is meant to open has to include it.
ItemSpec contentTypes() {
    return item(contentTypesItem, opc::test::contentTypesXml());
}

// Text that deflates well but not trivially, so that recompression shows.
std::string sampleText(std::size_t size, unsigned seed) {
    // The text depends on size and seed alone, so a test can call this again with the same
    // arguments to get the expected bytes. The state is unsigned, so the multiplication wraps in a
    // defined way, and the word number comes from the upper bits because the low bits of such a
    // generator repeat after short periods.
    std::string text;
    unsigned state = seed;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += "<w:t>word" + std::to_string((state >> 16) % 1000) + "</w:t>";
    }
    // The loop ends at or beyond the size, often in the middle of an element. Cutting gives the
    // exact length, which tests rely on, as with the 5000 bytes expected in uncompressedSize.
    text.resize(size);
    return text;
}

// Sets the compression method of the named item in both its local and its
// central header.
std::string withMethod(std::string archive, const std::string& name, unsigned method) {
    // Reads a little-endian 16-bit field. The casts to unsigned char keep bytes above 0x7F from
    // being sign-extended where char is signed.
    auto u16at = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(archive[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(archive[at + 1])) << 8;
    };
    int patched = 0;
    // 46 bytes is the fixed part of a central header, the longer of the two kinds, so the length
    // fields read below lie inside the string for either signature.
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        // In a local header the method is at offset 8, the name length at 26 and the name at 30.
        // Comparing the length as well keeps "a.xml" from matching an item whose longer name
        // merely starts that way.
        if (archive.compare(at, 4, "PK\x03\x04") == 0 && archive.compare(at + 30, name.size(), name) == 0 &&
            u16at(at + 26) == name.size()) {
            // The method is stored low byte first: 99 becomes the bytes 0x63 and 0x00.
            archive[at + 8] = static_cast<char>(method & 0xFF);
            archive[at + 9] = static_cast<char>(method >> 8);
            ++patched;
        } else if (archive.compare(at, 4, "PK\x01\x02") == 0 && archive.compare(at + 46, name.size(), name) == 0 &&
                   u16at(at + 28) == name.size()) {
            // The central header holds the same fields elsewhere: the method at offset 10, the
            // name length at 28 and the name at 46.
            archive[at + 10] = static_cast<char>(method & 0xFF);
            archive[at + 11] = static_cast<char>(method >> 8);
            ++patched;
        }
    }
    // One local and one central header make two. Any other count means that the headers disagree
    // or that something else was patched, and the test must not run on such an archive.
    if (patched != 2) {
        throw std::runtime_error("item " + name + " not found in both headers");
    }
    return archive;
}

// One item as Python's zipfile sees it.
struct PeerItem {
    std::string name;
    // Minus one is no ZIP method, so an entry left unfilled cannot pass for a stored item, whose
    // method is 0.
    int method = -1;
    unsigned long crc = 0;
    // The general purpose flags of the item. A raw copy has to keep them along with the compressed
    // bytes, since they describe how those bytes were made.
    unsigned long flags = 0;
    std::string rawDigest; // SHA-256 of the stored (compressed) bytes
    std::string data;
    std::uint64_t compressSize = 0;
};

struct PeerView {
    std::string testzip; // "None" when every item checks out
    // In directory order, as infolist gives them, so names() can be compared with an expected item
    // order.
    std::vector<PeerItem> items;

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const PeerItem& entry : items) {
            result.push_back(entry.name);
        }
        return result;
    }
    // Throws for an unknown name, so a missing item ends the test with that name in the message
    // instead of being compared as an empty one. The reference points into items and holds while
    // the view lives and is not changed.
    const PeerItem& at(const std::string& name) const {
        for (const PeerItem& entry : items) {
            if (entry.name == name) {
                return entry;
            }
        }
        throw std::runtime_error("no item " + name);
    }
};

// Prints one tab-separated line per item. The stored bytes are found through the local header: the
// last four of its 30 bytes give the lengths of the name and the extra field, which may differ
// from those in the central directory. Their digest shows whether an item was copied raw. The data
// itself is printed as hex, so that no tab or line break in it can upset the columns.
const char* const dumpScript = R"(
import hashlib, struct, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as z, open(path, 'rb') as f:
    print('TESTZIP\t%s' % z.testzip())
    for i in z.infolist():
        f.seek(i.header_offset)
        n, m = struct.unpack('<HH', f.read(30)[26:30])
        f.seek(i.header_offset + 30 + n + m)
        raw = f.read(i.compress_size)
        print('ITEM\t%s\t%d\t%d\t%d\t%s\t%s\t%d' % (i.filename, i.compress_type, i.CRC, i.flag_bits,
                                                 hashlib.sha256(raw).hexdigest(), z.read(i).hex(), i.compress_size))
)";

// Two digits make one byte: "3c61" becomes "<a". An item without data prints as an empty string,
// for which the condition fails at once and the result is empty.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

PeerView readWithPython(const std::string& path) {
    std::string output;
    const int status = opc::test::runPython(dumpScript, {path}, &output);
    // A script that fails, as on an archive zipfile cannot read, ends the test with the script's
    // own output rather than with an empty view that a comparison might accept.
    if (status != 0) {
        throw std::runtime_error("zipfile could not read " + path + ": " + output);
    }
    PeerView view;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream columns(line);
        std::string field;
        while (std::getline(columns, field, '\t')) {
            fields.push_back(field);
        }
        // getline delivers nothing after a trailing tab, so an empty last column has to be added
        // by hand. An empty column inside the line, such as the hex of an item without data, comes
        // through getline by itself.
        if (line.back() == '\t') {
            fields.emplace_back();
        }
        // The field counts guard the indexes used below: two columns for the result of testzip,
        // eight for an item. A line of any other shape throws, so a view is not built from output
        // that was misunderstood.
        if (fields.size() == 2 && fields[0] == "TESTZIP") {
            view.testzip = fields[1];
        } else if (fields.size() == 8 && fields[0] == "ITEM") {
            PeerItem entry;
            entry.name = fields[1];
            entry.method = std::stoi(fields[2]);
            // The CRC-32 is printed in decimal and can reach 4294967295, more than an int holds,
            // hence stoul where the method gets by with stoi.
            entry.crc = std::stoul(fields[3]);
            entry.flags = std::stoul(fields[4]);
            entry.rawDigest = fields[5];
            entry.data = fromHex(fields[6]);
            entry.compressSize = std::stoull(fields[7]);
            view.items.push_back(entry);
        } else {
            throw std::runtime_error("unexpected zipfile output: " + line);
        }
    }
    return view;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Fixture: a work folder, and $TMPDIR pointed at a folder of its own so that
// the package's temporary files can be counted.

class PackageTest : public ::testing::Test {
protected:
    std::vector<std::string> temporaryFiles() const { return folderEntries(tmp.path()); }

    // A directory iterator promises no order, so the names are sorted to be comparable with a
    // fixed list. Subfolders are named but not entered.
    static std::vector<std::string> folderEntries(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return sorted(names);
    }

    // A package file in the work folder with the given items, in that order.
    std::string archive(const std::string& name, const std::vector<ItemSpec>& items) const {
        const std::string path = work.file(name);
        opc::test::writeZip(path, items);
        return path;
    }

    // The state required alike after a close, after a failed commit and after a failed open:
    // closed, without changes, without parts. The object can then be opened again as if it were
    // new.
    static void expectClosedAndEmpty(ZipPhysicalPackage& package) {
        EXPECT_FALSE(package.isOpen());
        EXPECT_FALSE(package.isDirty());
        EXPECT_TRUE(package.getParts().empty());
    }

    // Made before tmpdirGuard redirects $TMPDIR, so the test's own files are kept apart from the
    // temporary files that are counted.
    opc::test::TempDir work;
    opc::test::TempDir tmp;
    // Declared after tmp because it needs that folder's path, and therefore destroyed first:
    // $TMPDIR is restored before the folder goes away.
    opc::test::TmpdirGuard tmpdirGuard{tmp.path()};
};

std::u16string u16(const std::string& text) {
    return opc::toString(text, true);
}

// ---------------------------------------------------------------------------
// Opening

// What a failing open may be given: files in the work folder and streams.
struct OpenSources {
    // A maker returns its package before the open reads from the streams, so the streams cannot be
    // locals of the maker. They live here, and this object has to outlive the package made from
    // it.
    opc::test::TempDir& work;
    StringOutput sink;
    std::unique_ptr<StringInput> input;
    // The first failing open may have read from the stream. Back at the start, the second open
    // meets the same bytes and has to fail for the same reason.
    void rewind() {
        if (input) {
            input->rewind();
        }
    }
    // A second call would destroy the stream that an earlier package may refer to, so a case makes
    // a single input stream.
    StringInput& in(const std::string& bytes) {
        input = std::make_unique<StringInput>(bytes);
        return *input;
    }
    std::string file(const std::string& name, const std::vector<ItemSpec>& items) {
        opc::test::writeZip(work.file(name), items);
        return work.file(name);
    }
};

using PackageMaker = std::unique_ptr<ZipPhysicalPackage> (*)(OpenSources&);

std::unique_ptr<ZipPhysicalPackage> atPath(const std::string& path) {
    return std::make_unique<ZipPhysicalPackage>(u16(path));
}

// Writes a regular archive and then changes the method fields alone. The data no longer fits the
// method given, which does not matter here: the open has to refuse the item from its headers,
// before the data is read.
std::unique_ptr<ZipPhysicalPackage> withMethodOf(OpenSources& sources, const ItemSpec& entry, unsigned method) {
    sources.file("m.zip", {contentTypes(), entry});
    opc::test::writeFile(sources.work.file("m.zip"),
                         withMethod(opc::test::readFile(sources.work.file("m.zip")), entry.name, method));
    return atPath(sources.work.file("m.zip"));
}

struct OpenFailureCase {
    // Becomes part of the test name, so it has to be unique in the table and keep to letters,
    // digits and underscores, as GoogleTest demands.
    const char* label;
    // A plain function pointer, to which only lambdas without captures convert. What a case needs
    // therefore comes in through OpenSources.
    PackageMaker make;
    OpenMode mode;
    const char* message;
    // Code 0 in category "system" is what a default-constructed error_code holds. The rows for a
    // missing source expect 2 in category "generic" instead, which is ENOENT.
    int code;
    const char* category;
};

// PackageTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class OpenFailure : public PackageTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, ThrowsAndLeavesThePackageClosedAndClean) {
    const OpenFailureCase& failure = GetParam();
    // Declared before the package, so that the streams are destroyed after it. The empty braces
    // stand for the sink, and the input stays null unless a maker calls in().
    OpenSources sources{work, {}, nullptr};
    std::unique_ptr<ZipPhysicalPackage> package = failure.make(sources);

    opc::test::expectOpcException([&] { package->open(failure.mode); }, failure.message, failure.code,
                                  failure.category);

    expectClosedAndEmpty(*package);
    EXPECT_TRUE(temporaryFiles().empty()) << "temporary copies must go with the failed open";
    // Nothing may reach the caller's output before a commit, and a failed open is none.
    EXPECT_TRUE(sources.sink.bytes.empty());
    // Still closed: close is a no-op and a second open tries again.
    EXPECT_NO_THROW(package->close(false));
    sources.rewind();
    opc::test::expectOpcException([&] { package->open(failure.mode); }, failure.message, failure.code,
                                  failure.category);
}

// Host 3 is Unix in the ZIP format. For that host the package takes an item for a folder by its
// trailing slash, so the name passed in has to end in one.
ItemSpec unixFolder(const std::string& name) {
    ItemSpec entry = item(name, "");
    entry.host = 3;
    return entry;
}

// The end record of an archive without entries: the 4 signature bytes and 18 zero bytes make the
// 22 bytes of a record whose counts, directory size, directory offset and comment length are all
// zero.
const std::string emptyEndRecord = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// The rows fail at different depths: no source, a source that is no archive, an archive without
// content types, an item that is refused, an output that is missing. The test thus checks the same
// cleanup from several half-opened states.
const OpenFailureCase openFailures[] = {
    {"missing_path_read", [](OpenSources& s) { return atPath(s.work.file("missing.zip")); }, OpenMode::Read,
     "Package does not exist", 2, "generic"},
    {"missing_path_read_write", [](OpenSources& s) { return atPath(s.work.file("missing.zip")); }, OpenMode::ReadWrite,
     "Package does not exist", 2, "generic"},
    {"folder_read", [](OpenSources& s) { return atPath(s.work.path()); }, OpenMode::Read, "Package does not exist", 2,
     "generic"},
    {"output_only_stream_read", [](OpenSources& s) { return std::make_unique<ZipPhysicalPackage>(s.sink, false); },
     OpenMode::Read, "Input stream was not provided", 0, "system"},
    {"output_only_stream_read_write", [](OpenSources& s) { return std::make_unique<ZipPhysicalPackage>(s.sink, true); },
     OpenMode::ReadWrite, "Input stream was not provided", 0, "system"},
    {"text_file",
     [](OpenSources& s) {
         // The file exists, so the failure comes from the archive reader and not from the check
         // for existence. Message and code therefore differ from those of the missing_path rows.
         opc::test::writeFile(s.work.file("text.zip"), "this is not an archive\n");
         return atPath(s.work.file("text.zip"));
     },
     OpenMode::Read, "Could not open source package", 0, "system"},
    {"text_stream", [](OpenSources& s) { return std::make_unique<ZipPhysicalPackage>(s.in("not a zip")); },
     OpenMode::Read, "Could not open source package", 0, "system"},
    {"empty_stream", [](OpenSources& s) { return std::make_unique<ZipPhysicalPackage>(s.in(""), s.sink, false); },
     OpenMode::ReadWrite, "Could not open source package", 0, "system"},
    {"no_content_types_read", [](OpenSources& s) { return atPath(s.file("a.zip", {item("a.xml", "<a/>")})); },
     OpenMode::Read, "Content types stream does not exist", 0, "system"},
    {"no_content_types_read_write",
     [](OpenSources& s) {
         // A name that differs in case only is not the content-types item.
         return atPath(s.file("a.zip", {item("[content_types].xml", "<Types/>"), item("a.xml", "<a/>")}));
     },
     OpenMode::ReadWrite, "Content types stream does not exist", 0, "system"},
    {"input_only_stream_read_write",
     [](OpenSources& s) {
         // The archive is complete, with content types and a part, which leaves the absent output
         // as the one reason for the open to fail.
         const std::string path = s.file("p.zip", {contentTypes(), item("a.xml", "<a/>")});
         return std::make_unique<ZipPhysicalPackage>(s.in(opc::test::readFile(path)));
     },
     OpenMode::ReadWrite, "Output stream was was not provided", 0, "system"},
    // The reader takes an end record at offset 0 for a missing one: the bare
    // 22 bytes of an empty archive do not open at all.
    {"bare_end_record",
     [](OpenSources& s) {
         opc::test::writeFile(s.work.file("empty.zip"), emptyEndRecord);
         return atPath(s.work.file("empty.zip"));
     },
     OpenMode::Read, "Could not open source package", 0, "system"},
    // Behind a preamble the same record opens, with no first item to go to.
    {"no_items_after_preamble",
     [](OpenSources& s) {
         // The eight letters put the record at offset 8, where the reader accepts it. Its entry
         // count is still zero, so the failure moves on to the search for the first item.
         opc::test::writeFile(s.work.file("empty.zip"), "preamble" + emptyEndRecord);
         return atPath(s.work.file("empty.zip"));
     },
     OpenMode::Read, "Could not seek to zip entry", 0, "system"},
    {"leading_slash",
     [](OpenSources& s) {
         // A part name is the item name with a slash in front. An item that already begins with
         // one would become "//a.xml", a name that createPart refuses as well.
         return atPath(s.file("s.zip", {contentTypes(), item("/a.xml", "x")}));
     },
     OpenMode::Read, "Zip entry names should not begin with a forward slash [M3.4]", 0, "system"},
    {"leading_slash_folder",
     [](OpenSources& s) {
         // The slash is refused even on an item that the listing would otherwise pass over as a
         // folder.
         return atPath(s.file("s.zip", {contentTypes(), unixFolder("/word/")}));
     },
     OpenMode::Read, "Zip entry names should not begin with a forward slash [M3.4]", 0, "system"},
    {"method_12_bzip2", [](OpenSources& s) { return withMethodOf(s, item("a.xml", "data", 0), 12); }, OpenMode::Read,
     "Unsupported compression method", 0, "system"},
    {"method_14_lzma", [](OpenSources& s) { return withMethodOf(s, item("a.xml", "data", 0), 14); },
     OpenMode::ReadWrite, "Unsupported compression method", 0, "system"},
    {"method_99_aes", [](OpenSources& s) { return withMethodOf(s, item("a.xml", "data", 0), 99); }, OpenMode::Read,
     "Unsupported compression method", 0, "system"},
    {"method_12_on_folder_item", [](OpenSources& s) { return withMethodOf(s, unixFolder("word/"), 12); },
     OpenMode::Read, "Unsupported compression method", 0, "system"},
};

INSTANTIATE_TEST_SUITE_P(Package, OpenFailure, ::testing::ValuesIn(openFailures),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& info) {
                             // The label as test name tells which row failed, where GoogleTest
                             // would otherwise show just an index.
                             return std::string(info.param.label);
                         });

TEST_F(PackageTest, FailedOpenCanBeFollowedByASuccessfulOne) {
    const std::string path = work.file("later.zip");
    ZipPhysicalPackage package(u16(path));
    opc::test::expectOpcException([&] { package.open(OpenMode::Read); }, "Package does not exist", 2, "generic");

    // Written after the package object was made and had failed once, so the second open has to
    // look at the path afresh. writePackage supplies the content-types item that the list leaves
    // out.
    opc::test::writePackage(path, {item("a.xml", "<a/>")});
    package.open(OpenMode::Read);
    EXPECT_TRUE(package.isOpen());
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/a.xml"});
    package.close(false);
}

TEST_F(PackageTest, OpenOnAnOpenPackageChangesNothing) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    const std::string before = opc::test::readFile(path);
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);

    // Had Write taken effect, the package would be dirty and close would
    // commit an archive holding only the content types.
    package.open(OpenMode::Write);
    EXPECT_TRUE(package.isOpen());
    EXPECT_FALSE(package.isDirty());
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/a.xml"});
    package.close(false);

    EXPECT_EQ(opc::test::readFile(path), before);
    // A commit that went through a temporary file beside the package could leave a second name
    // here. The folder is therefore compared as a whole, not just the file's bytes.
    EXPECT_EQ(folderEntries(work.path()), std::vector<std::string>{"p.zip"});
}

TEST_F(PackageTest, ReadModesOpenCleanAndLeaveAnUnchangedFileAlone) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    const std::string before = opc::test::readFile(path);
    // Both modes work on the same file, whose bytes are compared after the loop. A ReadWrite
    // session without changes must not write the archive anew, since even equal items could come
    // out in another order or with other header fields.
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        ZipPhysicalPackage package(u16(path));
        package.open(mode);
        EXPECT_TRUE(package.isOpen());
        EXPECT_FALSE(package.isDirty());
        EXPECT_EQ(opc::test::readStream(*package.getContentTypeInputStream()), opc::test::contentTypesXml());
        package.close(false);
        expectClosedAndEmpty(package);
    }
    EXPECT_EQ(opc::test::readFile(path), before);
    EXPECT_EQ(folderEntries(work.path()), std::vector<std::string>{"p.zip"});
    EXPECT_TRUE(temporaryFiles().empty());
}

// Makes the n-th file opening of the package's archive layer fail, until
// destroyed.
class FailNthOpen {
public:
    FailNthOpen(ZipPhysicalPackage& package, int n) : package(package) {
        // The lambda is mutable because it keeps its own count between calls. The && lets opening
        // calls alone advance it, and the n-th of them returns EIO while 0 lets a call through.
        // With n = 2 the first opening succeeds, the second fails and later ones succeed again.
        seam.fileHook = [n, count = 0](opc::test::FileCall call) mutable {
            return call == opc::test::FileCall::Open && ++count == n ? EIO : 0;
        };
        opc::zippackage::detail::PackageAccess::useSystemCalls(package, seam);
    }
    // The body runs before the member seam is destroyed, so the package has the real system calls
    // back by the time the faulty ones go.
    ~FailNthOpen() {
        opc::zippackage::detail::PackageAccess::useSystemCalls(package, opc::zippackage::detail::localSystemCalls());
    }
    // A copy would put the real calls back when it died, while the first object still counted on
    // its fault.
    FailNthOpen(const FailNthOpen&) = delete;
    FailNthOpen& operator=(const FailNthOpen&) = delete;

private:
    ZipPhysicalPackage& package;
    opc::test::SeamFaults seam;
};

// The writer is made last: a failure there must still release the reader,
// the parts read and the copy of the input.
TEST_F(PackageTest, WriterThatCannotBeMadeFailsTheOpenCleanly) {
    StringInput in(opc::test::readFile(archive("p.zip", {contentTypes(), item("a.xml", "<a/>")})));
    StringOutput out;
    for (OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
        SCOPED_TRACE(static_cast<int>(mode));
        in.rewind();
        ZipPhysicalPackage package(in, out, false);
        {
            // In Write mode the writer is the first file opened. In ReadWrite mode the source
            // archive is opened before it, so the writer comes second. Failing the other opening
            // would hit the reader and raise another message.
            const FailNthOpen fault(package, mode == OpenMode::Write ? 1 : 2);
            opc::test::expectOpcException([&] { package.open(mode); }, "Could not open destination package");
        }
        expectClosedAndEmpty(package);
        EXPECT_TRUE(temporaryFiles().empty());
        EXPECT_TRUE(out.bytes.empty());
    }
}

TEST_F(PackageTest, WriteModeStartsWithTheContentTypesPartOnly) {
    StringOutput sink;
    ZipPhysicalPackage package(sink, false);
    package.open(OpenMode::Write);

    EXPECT_TRUE(package.isDirty());
    EXPECT_TRUE(package.getParts().empty());
    // getParts leaves the content-types part out, so the test reaches it through a call of its
    // own.
    opc::zippackage::ZipPart* types = package.getContentTypesPart();
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->getName(), contentTypesPart);
    EXPECT_EQ(types->getContentType(), u"");
    EXPECT_EQ(package.getPartInfo(contentTypesPart).getCompressionType(), CompressionType::DefaultCompression);

    const std::string xml = opc::test::contentTypesXml();
    auto* out = package.getContentTypeOutputStream();
    ASSERT_NE(out, nullptr);
    // write returns the number of bytes it took. A smaller number would mean that part of the data
    // was not accepted.
    EXPECT_EQ(out->write(xml.data(), xml.size()), xml.size());
    package.close(false);

    // A stream-based package delivers its archive to the sink at the close. The bytes go to a file
    // because the Python script takes a path.
    opc::test::writeFile(work.file("out.zip"), sink.bytes);
    const PeerView view = readWithPython(work.file("out.zip"));
    EXPECT_EQ(view.testzip, "None");
    ASSERT_EQ(view.names(), std::vector<std::string>{contentTypesItem});
    EXPECT_EQ(view.items[0].data, xml);
}

TEST_F(PackageTest, WriteModeClosedUntouchedGivesOneEmptyContentTypesItem) {
    const std::string path = work.file("new.zip");
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Write);
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    ASSERT_EQ(view.names(), std::vector<std::string>{contentTypesItem});
    // Write mode makes the content-types part itself, so the commit writes its item although
    // nobody asked for the stream. The package adds no XML of its own: filling the part is up to
    // the caller.
    EXPECT_EQ(view.items[0].data, "");
    EXPECT_TRUE(temporaryFiles().empty());
}

// ---------------------------------------------------------------------------
// Reading the directory

struct DirectoryCase {
    const char* label;
    const char* name;
    // 0 stands for MS-DOS and 3 for Unix. The host decides how the name and the attributes are to
    // be read.
    unsigned host;
    // The low byte holds the MS-DOS bits: 0x01 read-only, 0x02 hidden, 0x08 volume label, 0x10
    // directory, 0x20 archive. A Unix host keeps the file mode in the upper 16 bits.
    unsigned long externalAttributes;
    bool isPart;
};

class DirectoryRule : public PackageTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryRule, DecidesWhetherAnItemIsAPart) {
    const DirectoryCase& rule = GetParam();
    ItemSpec entry = item(rule.name, "");
    entry.host = rule.host;
    entry.externalAttributes = rule.externalAttributes;
    // The item behind the one under test shows that the walk goes on after an item is passed over.
    // Its name sorts after the other names in the table, so the expected list can be built in
    // order.
    const std::string path = archive("d.zip", {contentTypes(), entry, item("z.xml", "<z/>")});

    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    std::vector<std::string> expected;
    if (rule.isPart) {
        expected.push_back(std::string("/") + rule.name);
    }
    expected.push_back("/z.xml");
    EXPECT_EQ(partNames(package), expected);
    if (rule.isPart) {
        EXPECT_EQ(opc::test::readPart(*findPart(package, u16(std::string("/") + rule.name))), "");
    }
    package.close(false);
}

// The hosts turn the rules round: "word/" without attributes is a folder from Unix and a part from
// MS-DOS, while the bit 0x10 without a slash leaves a Unix item a part and makes an MS-DOS item a
// folder. In the second row 040755 is an octal Unix directory mode, moved to the upper half.
const DirectoryCase directoryCases[] = {
    // Unix and other hosts: a trailing "/" alone decides.
    {"unix_trailing_slash", "word/", 3, 0, false},
    {"unix_trailing_slash_with_mode", "word/", 3, 040755ul << 16 | 0x10, false},
    {"unix_file_with_directory_bit", "a.xml", 3, 0x10, true},
    {"unix_file_with_hidden_bit", "a.xml", 3, 0x02, true},
    // MS-DOS: the attributes alone decide.
    {"dos_trailing_slash_no_attributes", "word/", 0, 0, true},
    {"dos_directory_attribute", "word", 0, 0x10, false},
    {"dos_volume_label_attribute", "label", 0, 0x08, false},
    {"dos_hidden_attribute", "a.xml", 0, 0x02, false},
    {"dos_read_only_attribute", "a.xml", 0, 0x01, true},
    {"dos_archive_attribute", "a.xml", 0, 0x20, true},
};

INSTANTIATE_TEST_SUITE_P(Package, DirectoryRule, ::testing::ValuesIn(directoryCases),
                         [](const ::testing::TestParamInfo<DirectoryCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(PackageTest, StoredAndDeflatedItemsBothReportDefaultCompression) {
    const std::string path =
        archive("m.zip", {contentTypes(), item("stored.xml", "<s/>", 0), item("deflated.xml", "<d/>", 8)});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    for (const auto& [name, method] :
         std::vector<std::pair<std::u16string, int>>{{u"/stored.xml", 0}, {u"/deflated.xml", 8}}) {
        const ZipPartInfo info = package.getPartInfo(name);
        // The compression type does not tell the two items apart. The method in the details does,
        // 0 for stored and 8 for deflated, so code that needs to know how an item is held has to
        // look there.
        EXPECT_EQ(info.getCompressionType(), CompressionType::DefaultCompression) << narrow(name);
        EXPECT_EQ(info.getDetails().method, method) << narrow(name);
        EXPECT_EQ(findPart(package, name)->getContentType(), u"") << narrow(name);
    }
    package.close(false);
}

// An empty item name from a Unix host has no last byte to call it a folder:
// the library keeps it as the part "/", readable like any other.
TEST_F(PackageTest, EmptyItemNameFromUnixHostIsThePartSlashAndIsNotWrittenAgain) {
    ItemSpec nameless = item("", "nameless data");
    nameless.host = 3;
    const std::string path = archive("e.zip", {contentTypes(), nameless});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    ASSERT_EQ(partNames(package), std::vector<std::string>{"/"});
    EXPECT_EQ(opc::test::readPart(*package.getParts()[0]), "nameless data");
    package.close(false);

    // The package never writes an item without a name (an extractor has no
    // file to make of it): a commit that would carry it over fails, saying
    // why, and leaves the file as it was; once the part is deleted the
    // commit goes through.
    const std::string before = opc::test::readFile(path);
    package.open(OpenMode::ReadWrite);
    opc::test::writePart(*package.createPart(u"/b.xml", u"", PlainInfo()), "<b/>");
    try {
        package.close(false);
        ADD_FAILURE() << "the commit went through";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not open zip entry for write");
        EXPECT_EQ(error.cause().text, "the item name is refused: it has an empty segment");
    }
    EXPECT_FALSE(package.isOpen());
    EXPECT_EQ(opc::test::readFile(path), before);
    package.open(OpenMode::ReadWrite);
    package.deletePart(u"/");
    opc::test::writePart(*package.createPart(u"/b.xml", u"", PlainInfo()), "<b/>");
    package.close(false);
    package.open(OpenMode::Read);
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/b.xml"});
    package.close(false);
}

// An item of the archive whose name leads out of an extractor's folder is
// read, but never written again: neither carried over raw nor rewritten.
TEST_F(PackageTest, AnItemNamedOutOfItsFolderIsReadButNotWrittenAgain) {
    const std::string path = archive("up.zip", {contentTypes(), item("../up.xml", "<up/>"), item("a.xml", "<a/>")});
    const std::string before = opc::test::readFile(path);
    const auto expectRefusal = [](const std::function<void()>& body) {
        try {
            body();
            ADD_FAILURE() << "no exception";
        } catch (const opc::Exception& error) {
            EXPECT_STREQ(error.what(), "Could not open zip entry for write");
            EXPECT_EQ(error.cause().text, "the item name is refused: it has a segment '..'");
        }
    };
    for (const bool cacheOnWrite : {false, true}) {
        SCOPED_TRACE(cacheOnWrite ? "cache-on-write" : "direct");
        ZipPhysicalPackage package(u16(path), cacheOnWrite, u"");
        package.open(OpenMode::ReadWrite);
        EXPECT_EQ(opc::test::readPart(*package.getPart(u"/../up.xml")), "<up/>");
        opc::test::writePart(*package.getPart(u"/a.xml"), "<changed/>");
        expectRefusal([&] { package.close(false); });
        EXPECT_EQ(opc::test::readFile(path), before);
    }
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    expectRefusal([&] { package.getPart(u"/../up.xml")->getOutputStream(); });
    package.close(true);
    package.open(OpenMode::ReadWrite);
    package.deletePart(u"/../up.xml");
    package.close(false);
    package.open(OpenMode::Read);
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/a.xml"});
    package.close(false);
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(PackageTest, ListsSourcePartsByNameThenNewParts) {
    // The items lie in the archive as b, a. A listing in directory order would therefore fail the
    // first comparison.
    const std::string path = archive("p.zip", {contentTypes(), item("b.xml", "<b/>"), item("a.xml", "<a/>")});
    {
        ZipPhysicalPackage package(u16(path));
        package.open(OpenMode::Read);
        EXPECT_EQ(partNames(package), (std::vector<std::string>{"/a.xml", "/b.xml"}));
        package.close(false);
    }
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    package.createPart(u"/c.xml", u"", PlainInfo());
    EXPECT_EQ(partNames(package), (std::vector<std::string>{"/a.xml", "/b.xml", "/c.xml"}));

    // A source part being rewritten moves behind the untouched ones.
    findPart(package, u"/a.xml")->getOutputStream();
    // Requesting the output stream is enough, without a byte written: the part joins the new ones,
    // which are listed after the untouched source parts and sorted among themselves, so /a.xml
    // comes before /c.xml.
    EXPECT_EQ(partNames(package), (std::vector<std::string>{"/b.xml", "/a.xml", "/c.xml"}));
    package.close(true);
}

// The part maps' order compares names in blocks of code units; it must be
// std::u16string's order wherever the first difference falls: inside or
// at the edge of a block, in the units past the last whole block, past the
// end of the shorter name, and in units above 0x7FFF.
TEST(PartNameOrder, IsTheOrderOfTheNamesCodeUnits) {
    std::vector<std::u16string> names;
    // The lengths lie on and around multiples of 4, 8 and 16, so for blocks of such sizes there
    // are names that end just before, at and just after a block. The lengths add up to 109, which
    // with five units for each position and the 11 unchanged names makes 556 names.
    for (std::size_t length : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 29}) {
        const std::u16string base(length, u'a');
        names.push_back(base);
        for (std::size_t at = 0; at < length; ++at) {
            // The zero unit sorts below 'a' and 'b' just above it. 0x7FFF and 0x8000 would change
            // places if units were compared as signed numbers, and 0xFFFF is the largest unit
            // there is.
            for (char16_t unit : {u'\0', u'b', u'\u7fff', u'\u8000', u'\uffff'}) {
                std::u16string changed = base;
                changed[at] = unit;
                names.push_back(changed);
            }
        }
    }
    const opc::zippackage::detail::PackageAccess::NameOrder less;
    // Runs through both orders of each pair and each name against itself, 309,136 comparisons in
    // all, so a relation that calls equal names less fails too. ASSERT stops at the first
    // mismatch, where EXPECT could print thousands.
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < names.size(); ++j) {
            ASSERT_EQ(less(names[i], names[j]), names[i] < names[j]) << "names " << i << " and " << j;
        }
    }
}
// Archives of more than 65,535 items written without ZIP64 records carry a
// wrapped 16-bit item count; the directory's size still tells where it ends.
TEST_F(PackageTest, ListsEveryItemWhateverTheEndRecordCounts) {
    const std::string path =
        archive("p.zip", {contentTypes(), item("a.xml", "<a/>"), item("b.xml", "<b/>"), item("c.xml", "<c/>")});
    // The archive holds four items. The counts 1 and 2 are too low, 0 is what a count wraps to at
    // 65,536, and 9 is too high.
    for (const unsigned count : {1u, 2u, 0u, 9u}) {
        std::string bytes = opc::test::readFile(path);
        // The end record is the last structure of the archive, so the search runs from the back.
        const std::size_t endRecord = bytes.rfind("PK\x05\x06");
        ASSERT_NE(endRecord, std::string::npos);
        // The record counts the entries twice, at offset 8 for this disk and at offset 10 for the
        // whole archive. Both fields get the same value, low byte first.
        for (const std::size_t field : {endRecord + 8, endRecord + 10}) {
            bytes[field] = static_cast<char>(count);
            bytes[field + 1] = 0;
        }
        const std::string wrapped = work.file("wrapped.zip");
        opc::test::writeFile(wrapped, bytes);
        SCOPED_TRACE(count);
        ZipPhysicalPackage package(u16(wrapped));
        package.open(OpenMode::ReadWrite);
        EXPECT_EQ(partNames(package), (std::vector<std::string>{"/a.xml", "/b.xml", "/c.xml"}));
        EXPECT_EQ(opc::test::readPart(*findPart(package, u"/c.xml")), "<c/>");
        package.deletePart(u"/a.xml");
        package.close(false);

        // Read again after a commit: the new archive must hold the parts that were listed, not
        // just as many as the end record had claimed.
        ZipPhysicalPackage saved(u16(wrapped));
        saved.open(OpenMode::Read);
        EXPECT_EQ(partNames(saved), (std::vector<std::string>{"/b.xml", "/c.xml"}));
        saved.close(false);
    }
}

TEST_F(PackageTest, NameDifferingFromContentTypesOnlyInCaseIsListed) {
    const std::string path =
        archive("p.zip", {contentTypes(), item("[content_types].xml", "other"), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    // '[' is 0x5B and 'a' is 0x61, so the bracketed name is listed first.
    EXPECT_EQ(partNames(package), (std::vector<std::string>{"/[content_types].xml", "/a.xml"}));
    EXPECT_EQ(opc::test::readStream(*package.getContentTypeInputStream()), opc::test::contentTypesXml());
    package.close(false);
}

TEST_F(PackageTest, CreatedPartWithASourceNameIsListedTwiceUntilItsStreamIsRequested) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "old")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    IPhysicalPart* created = package.createPart(u"/a.xml", u"", PlainInfo());
    EXPECT_EQ(partNames(package), (std::vector<std::string>{"/a.xml", "/a.xml"}));

    // This is the moment when the source part gives way. Until then the two live in separate
    // groups, the source parts and the new ones, and can bear the same name.
    created->getOutputStream();
    // Compares pointers, because the names could not tell which of the two parts is left.
    ASSERT_EQ(package.getParts(), std::vector<IPhysicalPart*>{created});
    package.close(true);
}

// ---------------------------------------------------------------------------
// Looking a part up by name

// Exact lookups only: a near miss is no part, whatever it differs in.
TEST_F(PackageTest, GetPartFindsExactlyTheNamedPart) {
    const std::string path = archive("p.zip", {contentTypes(), item("word/document.xml", "<doc/>"),
                                               item("[content_types].xml", "other"), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    EXPECT_EQ(package.getPart(u"/a.xml"), nullptr) << "a package that was never opened holds no parts";
    package.open(OpenMode::Read);
    const std::u16string hits[] = {u"/word/document.xml", u"/a.xml", u"/[content_types].xml"};
    for (const std::u16string& name : hits) {
        // Both sides are pointers: getPart must give the very object that getParts lists, not an
        // equal one.
        EXPECT_EQ(package.getPart(name), findPart(package, name)) << narrow(name);
    }
    // In turn: no leading slash, another case, a trailing space, a cut extension, a folder of a
    // part, the bare slash, the empty name and an unknown name. The result is null even for the
    // empty name, which createPart answers with an exception.
    const std::u16string misses[] = {u"word/document.xml",
                                     u"/Word/document.xml",
                                     u"/word/document.xml ",
                                     u"/word/document",
                                     u"/word",
                                     u"/",
                                     u"",
                                     u"/b.xml"};
    for (const std::u16string& name : misses) {
        EXPECT_EQ(package.getPart(name), nullptr) << "'" << narrow(name) << "'";
    }
    // getPart finds the content types although getParts, and so findPart, leave them out.
    IPhysicalPart* types = package.getPart(contentTypesPart);
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->getName(), contentTypesPart);
    EXPECT_EQ(opc::test::readPart(*types), opc::test::contentTypesXml());
    package.close(true);
    EXPECT_EQ(package.getPart(u"/a.xml"), nullptr) << "a closed package holds no parts";
}

TEST_F(PackageTest, GetPartFollowsPartsThroughChanges) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "old a"), item("b.xml", "old b")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    IPhysicalPart* a = package.getPart(u"/a.xml");
    ASSERT_NE(a, nullptr);
    opc::test::writePart(*a, "new a"); // moves the part to the parts written anew
    // The part changes its group but stays the same object, so a pointer taken before the rewrite
    // still names the part after it.
    EXPECT_EQ(package.getPart(u"/a.xml"), a);

    IPhysicalPart* created = package.createPart(u"/c.xml", u"text/plain", PlainInfo());
    EXPECT_EQ(package.getPart(u"/c.xml"), created);
    EXPECT_EQ(created->getContentType(), u"text/plain");

    package.deletePart(u"/b.xml");
    EXPECT_EQ(package.getPart(u"/b.xml"), nullptr);

    // A created part of a source part's name: the source part is found, as
    // the content-types part is, until the created part's data replaces it.
    IPhysicalPart* types = package.getPart(contentTypesPart);
    IPhysicalPart* newTypes = package.createPart(contentTypesPart, u"", PlainInfo());
    EXPECT_EQ(package.getPart(contentTypesPart), types);
    // Filled with proper content because the archive is committed and read again below.
    opc::test::writePart(*newTypes, opc::test::contentTypesXml());
    EXPECT_EQ(package.getPart(contentTypesPart), newTypes);
    package.close(false);

    package.open(OpenMode::Read);
    ASSERT_NE(package.getPart(u"/a.xml"), nullptr);
    EXPECT_EQ(opc::test::readPart(*package.getPart(u"/a.xml")), "new a");
    EXPECT_EQ(package.getPart(u"/b.xml"), nullptr);
    EXPECT_NE(package.getPart(u"/c.xml"), nullptr);
    package.close(true);
}

TEST_F(PackageTest, GetPartFindsTheContentTypesPartThatWriteModeMakes) {
    StringOutput sink;
    ZipPhysicalPackage package(sink);
    package.open(OpenMode::Write);
    IPhysicalPart* types = package.getPart(contentTypesPart);
    ASSERT_NE(types, nullptr);
    // The part found by name and the package's own call lead to one stream object, so bytes
    // written either way end up in the same item.
    EXPECT_EQ(types->getOutputStream(), package.getContentTypeOutputStream());
    package.close(true);
}

// ---------------------------------------------------------------------------
// Creating parts

TEST_F(PackageTest, CreatePartFromAnotherPackagesInfoCopiesItsRecord) {
    // Level and time are set to values that neither the defaults nor the clock would give, so a
    // copied record can be told from one made up at creation.
    ItemSpec source = item("a.xml", sampleText(5000, 1));
    source.level = 9;
    source.year = 2021;
    // The fixture counts months from zero, as minizip does: 2 is March, which the details report
    // as month 3 further down.
    source.month = 2;
    source.day = 4;
    source.hour = 5;
    source.minute = 6;
    // An even number, because the time in a ZIP header counts in steps of two seconds and an odd
    // second would not come back as it was set.
    source.second = 8;
    const std::string path = archive("src.zip", {contentTypes(), source});

    auto origin = std::make_unique<ZipPhysicalPackage>(u16(path));
    origin->open(OpenMode::Read);
    const ZipPartInfo sourceInfo = origin->getPartInfo(u"/a.xml");
    const opc::zippackage::ZipPartDetails expected = sourceInfo.getDetails();

    StringOutput sink;
    ZipPhysicalPackage target(sink, false);
    target.open(OpenMode::Write);
    target.createPart(u"/copy.xml", u"text/xml", sourceInfo);
    origin->close(false);
    // The source package is closed and destroyed before the copied record is read. A record that
    // still leaned on it would not survive this.
    origin.reset();

    const ZipPartInfo copied = target.getPartInfo(u"/copy.xml");
    EXPECT_NE(copied.getExtraInfo(u"zipinfo"), sourceInfo.getExtraInfo(u"zipinfo")) << "the record must be its own";
    const opc::zippackage::ZipPartDetails details = copied.getDetails();
    EXPECT_EQ(details.method, 8);
    EXPECT_EQ(details.level, 9);
    EXPECT_EQ(details.crc32, expected.crc32);
    EXPECT_EQ(details.uncompressedSize, 5000u);
    EXPECT_EQ(details.uncompressedSize, expected.uncompressedSize);
    EXPECT_EQ(
        std::vector<unsigned>({details.year, details.month, details.day, details.hour, details.minute, details.second}),
        std::vector<unsigned>({2021, 3, 4, 5, 6, 8}));
    EXPECT_EQ(details.dosDateTime, expected.dosDateTime);
    EXPECT_EQ(copied.getCompressionType(), CompressionType::DefaultCompression);
    target.close(true);
}

TEST_F(PackageTest, CreatePartWithoutRecordTakesTheClockAndTheCallersCompression) {
    for (CompressionType type : {CompressionType::NoCompression, CompressionType::DefaultCompression}) {
        StringOutput sink;
        ZipPhysicalPackage package(sink, false);
        package.open(OpenMode::Write);
        // The clock is read before and after the creation, in whole seconds like the record. The
        // stamp has to lie between the two readings, so the test also holds when a second passes
        // in the middle.
        const boost::posix_time::ptime before = boost::posix_time::second_clock::local_time();
        package.createPart(u"/new.xml", u"", PlainInfo(type));
        const boost::posix_time::ptime after = boost::posix_time::second_clock::local_time();

        const ZipPartInfo info = package.getPartInfo(u"/new.xml");
        EXPECT_EQ(info.getCompressionType(), type);
        const opc::zippackage::ZipPartDetails details = info.getDetails();
        // NoCompression changes the level and not the method: the part stays a deflated item (8)
        // at level 0, which packs the bytes uncompressed. Level -1 is zlib's name for its default.
        EXPECT_EQ(details.level, type == CompressionType::NoCompression ? 0 : -1);
        EXPECT_EQ(details.method, 8);
        const boost::posix_time::ptime stamped(
            boost::gregorian::date(static_cast<unsigned short>(details.year),
                                   static_cast<unsigned short>(details.month),
                                   static_cast<unsigned short>(details.day)),
            boost::posix_time::time_duration(details.hour, details.minute, details.second));
        EXPECT_LE(before, stamped);
        EXPECT_LE(stamped, after);
        EXPECT_EQ(details.externalAttributes, 0u);
        EXPECT_EQ(details.internalAttributes, 0u);
        package.close(true);
    }
}

TEST_F(PackageTest, CreatePartTwiceWithOneNameKeepsTheSecond) {
    const std::string path = work.file("twice.zip");
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Write);
    package.createPart(u"/x.xml", u"type/one", PlainInfo());
    // The second call replaces the part of the first, so the test keeps no pointer to the first
    // one.
    IPhysicalPart* second = package.createPart(u"/x.xml", u"type/two", PlainInfo());
    ASSERT_EQ(package.getParts(), std::vector<IPhysicalPart*>{second});
    EXPECT_EQ(second->getContentType(), u"type/two");
    opc::test::writePart(*second, "second");
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.names(), (std::vector<std::string>{"x.xml", contentTypesItem}));
    EXPECT_EQ(view.at("x.xml").data, "second");
}

// A part that a second createPart of its name displaces stays valid until the
// package closes: what it tells of itself still holds, its streams (held
// from before, or asked for after) fail with "Part was replaced", and the
// committed archive holds the second part's bytes alone, nothing of the
// first's, in direct mode (threads or not) and in cache-on-write mode.
enum class AfterDisplacement {
    AskInputStream,
    AskOutputStream,
    TellFacts,
    WriteHeldOutputStream,
    ReadHeldInputStream,
    LaterPartsFirst,
    OnlyClose,
};

TEST_F(PackageTest, DisplacedPartStaysValidAndItsStreamsFailCleanly) {
    const struct {
        const char* label;
        AfterDisplacement step;
    } steps[] = {
        {"input stream asked for", AfterDisplacement::AskInputStream},
        {"output stream asked for", AfterDisplacement::AskOutputStream},
        {"name, content type, information", AfterDisplacement::TellFacts},
        {"held output stream written", AfterDisplacement::WriteHeldOutputStream},
        {"held input stream read", AfterDisplacement::ReadHeldInputStream},
        {"another part written after the displaced one", AfterDisplacement::LaterPartsFirst},
        {"package closed with the streams held", AfterDisplacement::OnlyClose},
    };
    const std::string firstBytes = "FIRST-PART-BYTES:" + sampleText(300000, 7);
    const auto expectReplaced = [](const std::function<void()>& body) {
        try {
            body();
            ADD_FAILURE() << "no exception";
        } catch (const opc::Exception& error) {
            EXPECT_STREQ(error.what(), "Part was replaced");
            EXPECT_EQ(error.cause().detail, opc::FailureDetail::PartReplaced);
        }
    };
    for (const auto& step : steps) {
        for (const int mode : {0, 1, 2}) {
            const bool cacheOnWrite = mode == 2;
            const unsigned threads = mode == 1 ? 4 : 1;
            SCOPED_TRACE(std::string(step.label) + (mode == 0   ? ", direct"
                                                    : mode == 1 ? ", direct, threads"
                                                                : ", cached"));
            // Stored on one thread, so that its bytes would show in the
            // archive if any were left; deflated on the threads.
            const int method = threads == 1 ? 0 : 8;
            const std::string path =
                archive("d.zip", {contentTypes(), item("a.xml", "<original/>", method), item("b.xml", "<b/>")});
            {
                ZipPhysicalPackage package(u16(path), cacheOnWrite, u"");
                package.setCompressionThreads(threads);
                package.open(OpenMode::ReadWrite);
                IPhysicalPart* first = package.getPart(u"/a.xml");
                opc::interfaces::IPhysicalInputStream* input = first->getInputStream();
                char byte = 0;
                ASSERT_EQ(input->read(&byte, 1), 1);
                opc::interfaces::IPhysicalOutputStream* output = first->getOutputStream();
                output->write(firstBytes.data(), firstBytes.size());
                if (step.step == AfterDisplacement::LaterPartsFirst) {
                    opc::test::writePart(*package.createPart(u"/z.xml", u"", PlainInfo()), "<z/>");
                }
                const ZipPartDetails before = package.getPartDetails(*first);

                IPhysicalPart* second = package.createPart(u"/a.xml", u"type/two", PlainInfo());
                ASSERT_NE(second, first);
                switch (step.step) {
                case AfterDisplacement::AskInputStream:
                    expectReplaced([&] { first->getInputStream(); });
                    break;
                case AfterDisplacement::AskOutputStream:
                    expectReplaced([&] { first->getOutputStream(); });
                    break;
                case AfterDisplacement::TellFacts: {
                    EXPECT_EQ(first->getName(), u"/a.xml");
                    EXPECT_EQ(first->getContentType(), u"");
                    const ZipPartDetails details = package.getPartDetails(*first);
                    EXPECT_EQ(details.method, before.method);
                    EXPECT_EQ(details.crc32, before.crc32);
                    EXPECT_EQ(static_cast<opc::zippackage::ZipPart*>(first)->getPartInfo().getDetails().method,
                              before.method);
                    break;
                }
                case AfterDisplacement::WriteHeldOutputStream:
                    expectReplaced([&] { output->write("more", 4); });
                    EXPECT_TRUE(output->isClosed());
                    break;
                case AfterDisplacement::ReadHeldInputStream:
                    expectReplaced([&] { input->read(&byte, 1); });
                    break;
                case AfterDisplacement::LaterPartsFirst:
                    expectReplaced([&] { output->write("more", 4); });
                    break;
                case AfterDisplacement::OnlyClose:
                    break;
                }
                EXPECT_EQ(package.getPart(u"/a.xml"), second);
                opc::test::writePart(*second, "<second/>");
                ASSERT_NO_THROW(package.close(false));
            }
            const std::string committed = opc::test::readFile(path);
            EXPECT_EQ(committed.find("FIRST-PART-BYTES"), std::string::npos);
            // No room is left where the first part's item was: a reader that
            // walks the local headers in order meets every item.
            const opc::test::LocalHeaderWalk walk = opc::test::walkLocalHeaders(committed);
            EXPECT_EQ(walk.problem, "");
            EXPECT_EQ(walk.localNames, walk.centralNames);
            const PeerView view = readWithPython(path);
            EXPECT_EQ(view.testzip, "None");
            std::vector<std::string> names = view.names();
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected = {contentTypesItem, "a.xml", "b.xml"};
            if (step.step == AfterDisplacement::LaterPartsFirst) {
                expected.push_back("z.xml");
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
            EXPECT_EQ(view.at("a.xml").data, "<second/>");
            ZipPhysicalPackage reread(u16(path));
            reread.open(OpenMode::Read);
            EXPECT_EQ(opc::test::readPart(*reread.getPart(u"/a.xml")), "<second/>");
            EXPECT_EQ(reread.getDuplicateItemNames(), std::vector<std::u16string>{});
            reread.close(false);
        }
    }
}

// A displaced part's item in the middle of the new archive: the items after
// it (written directly, deflated on four threads, then the raw copies of many
// untouched parts) close up its room, so that a reader walking the local
// headers meets exactly the directory's items; a write that fails while they
// move fails the commit with its cause and leaves the package file as it was.
TEST_F(PackageTest, DisplacedPartInTheMiddleLeavesNoRoom) {
    std::vector<ItemSpec> items = {contentTypes()};
    for (int i = 0; i < 60; ++i) {
        items.push_back(
            item("u" + std::to_string(100 + i) + ".xml", "<untouched>" + sampleText(2000, i) + "</untouched>"));
    }
    const std::string displacedBytes = "DISPLACED-PART-BYTES:" + sampleText(200000, 3);
    const auto edit = [&](ZipPhysicalPackage& package) {
        package.setCompressionThreads(4);
        package.open(OpenMode::ReadWrite);
        IPhysicalPart* first = package.createPart(u"/m.xml", u"", PlainInfo());
        first->getOutputStream()->write(displacedBytes.data(), displacedBytes.size());
        for (int i = 0; i < 5; ++i) {
            opc::test::writePart(*package.createPart(u16("/w" + std::to_string(i) + ".xml"), u"", PlainInfo()),
                                 "<written>" + sampleText(100000, 20 + i) + "</written>");
        }
        opc::test::writePart(*package.createPart(u"/m.xml", u"", PlainInfo()), "<second/>");
    };
    {
        SCOPED_TRACE("a write fails while the items move");
        const std::string path = archive("fails.zip", items);
        const std::string before = opc::test::readFile(path);
        opc::test::SeamFaults seam;
        ZipPhysicalPackage package(u16(path));
        opc::zippackage::detail::PackageAccess::useSystemCalls(package, seam);
        edit(package);
        // In the commit, the first read is the move's, of the new archive,
        // and the write after it is the move's too.
        int reads = 0;
        seam.fileHook = [&](opc::test::FileCall call) {
            if (call == opc::test::FileCall::Read) {
                ++reads;
            }
            return call == opc::test::FileCall::Write && reads > 0 ? EIO : 0;
        };
        try {
            package.close(false);
            ADD_FAILURE() << "the commit succeeded";
        } catch (const opc::Exception& e) {
            EXPECT_STREQ(e.what(), "Could not write zip entry");
            EXPECT_EQ(e.cause().systemError, EIO) << e.cause().text;
        }
        EXPECT_EQ(opc::test::readFile(path), before);
    }
    const std::string path = archive("m.zip", items);
    {
        ZipPhysicalPackage package(u16(path));
        edit(package);
        package.close(false);
    }
    const std::string committed = opc::test::readFile(path);
    EXPECT_EQ(committed.find("DISPLACED-PART-BYTES"), std::string::npos);
    const opc::test::LocalHeaderWalk walk = opc::test::walkLocalHeaders(committed);
    EXPECT_EQ(walk.problem, "");
    EXPECT_EQ(walk.localNames, walk.centralNames);
    EXPECT_EQ(walk.centralNames.size(), items.size() + 6);
    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    EXPECT_EQ(view.at("m.xml").data, "<second/>");
    EXPECT_EQ(view.at("u159.xml").data, "<untouched>" + sampleText(2000, 59) + "</untouched>");
}

// The part under its old name stays valid after a rename, as a replaced
// part does.
TEST_F(PackageTest, RenamedPartStaysValidUnderItsOldName) {
    const std::string path = archive("r.zip", {contentTypes(), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    IPhysicalPart* old = package.getPart(u"/a.xml");
    opc::interfaces::IPhysicalInputStream* input = old->getInputStream();
    package.renamePart(u"/a.xml", u"/b.xml");
    EXPECT_EQ(old->getName(), u"/a.xml");
    char byte = 0;
    opc::test::expectOpcException([&] { input->read(&byte, 1); }, "Part was replaced");
    opc::test::expectOpcException([&] { old->getInputStream(); }, "Part was replaced");
    opc::test::expectOpcException([&] { old->getOutputStream(); }, "Part was replaced");
    EXPECT_EQ(opc::test::readPart(*package.getPart(u"/b.xml")), "<a/>");
    package.close(false);
}

TEST_F(PackageTest, CreatePartWithEmptyNameThrowsOutOfRangeAndChangesNothing) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    // The empty name raises std::out_of_range, whereas the malformed names of the next test raise
    // opc::Exception. A caller that wants to handle both has to catch both.
    EXPECT_THROW(package.createPart(u"", u"", PlainInfo()), std::out_of_range);
    EXPECT_FALSE(package.isDirty());
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/a.xml"});
    package.close(false);
}

// A name that would be written as a wrong or unsafe item is refused before
// anything is registered: a dropped first character, a traversal, an item
// this library's reader refuses, an empty item name.
class CreatePartNameRefusal : public PackageTest, public ::testing::WithParamInterface<std::u16string> {};

TEST_P(CreatePartNameRefusal, ThrowsInvalidPartNameAndChangesNothing) {
    // Both states are tried because a refused name must neither set the dirty flag nor clear it.
    for (const bool wasDirty : {false, true}) {
        SCOPED_TRACE(wasDirty ? "dirty package" : "clean package");
        const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
        ZipPhysicalPackage package(u16(path));
        package.open(OpenMode::ReadWrite);
        if (wasDirty) {
            package.deletePart(u"/a.xml");
        }
        const std::vector<std::string> before = partNames(package);
        try {
            package.createPart(GetParam(), u"", PlainInfo());
            ADD_FAILURE() << "no exception";
        } catch (const opc::Exception& error) {
            EXPECT_STREQ(error.what(), "Invalid part name");
        }
        EXPECT_EQ(package.isDirty(), wasDirty);
        EXPECT_EQ(partNames(package), before);
        EXPECT_EQ(package.getPart(GetParam()), nullptr);
        package.close(true);
    }
}

// The last name is built with its length, 8 units, because it contains a zero unit at which a
// constructor without the length would stop. No name generator is given, since these names hold
// characters that a test name may not.
INSTANTIATE_TEST_SUITE_P(Names, CreatePartNameRefusal,
                         ::testing::Values(u"word/document.xml", u"/", u"//x.xml", u"/a//b.xml", u"/a/", u"/../up.xml",
                                           u"/a/../../up.xml", u"/./a.xml", u"/a/.", std::u16string(u"/a\0b.xml", 8)));

TEST_F(PackageTest, CreatePartAcceptsNamesWithDotsInsideSegments) {
    ZipPhysicalPackage package(u16(work.file("dots.zip")));
    package.open(OpenMode::Write);
    // What the refused names above have in common is a segment that is exactly "." or "..". Three
    // dots, a leading dot and dots inside a longer segment are ordinary characters, and so are
    // spaces and brackets.
    for (const std::u16string name : {u"/a..b/c.xml", u"/.hidden/x", u"/x/...", u"/a b/[c].xml"}) {
        EXPECT_NE(package.createPart(name, u"", PlainInfo()), nullptr);
    }
    package.close(true);
}

// One rule for the names of the items the package writes, whichever way a
// name comes in: createPart, renamePart, and the package layer's addPart and
// movePart refuse each of these with "Invalid part name" (the physical
// package giving the reason as the cause), and nothing changes.
struct UnwritableName {
    const char* label;
    std::u16string name;
    const char* reason;
};

const UnwritableName unwritableNames[] = {
    {"parent segment", u"/../up.xml", "it has a segment '..'"},
    {"parent segment inside", u"/a/../../up.xml", "it has a segment '..'"},
    {"empty first segment", u"//x.xml", "it has an empty segment"},
    {"dot segment", u"/a/./b.xml", "it has a segment '.'"},
    {"trailing slash", u"/a/", "it has an empty segment"},
    {"slash alone", u"/", "it has an empty segment"},
    {"NUL", std::u16string(u"/a\0b", 4), "it has a NUL character"},
    {"NUL beyond ASCII", std::u16string(u"/\u00e9\0b.xml", 8), "it has a NUL character"},
    {"65536 bytes", u"/" + std::u16string(65536, u'a'), "its item name is longer than 65535 bytes"},
    {"65536 bytes in UTF-8", u"/" + std::u16string(32768, u'\u00e9'), "its item name is longer than 65535 bytes"},
    {"no leading slash", u"a.xml", "it does not begin with '/'"},
};

TEST_F(PackageTest, UnwritableNamesAreRefusedByEveryWayInAndNothingIsCommitted) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    const std::string before = opc::test::readFile(path);
    for (const UnwritableName& bad : unwritableNames) {
        SCOPED_TRACE(bad.label);
        ZipPhysicalPackage package(u16(path));
        package.open(OpenMode::ReadWrite);
        const auto expectRefusal = [&](const std::function<void()>& body) {
            try {
                body();
                ADD_FAILURE() << "no exception";
            } catch (const opc::Exception& error) {
                EXPECT_STREQ(error.what(), "Invalid part name");
                EXPECT_EQ(error.cause().text, bad.reason);
            }
        };
        expectRefusal([&] { package.createPart(bad.name, u"", PlainInfo()); });
        expectRefusal([&] { package.renamePart(u"/a.xml", bad.name); });
        const std::string narrowName = narrow(bad.name);
        {
            opc::package::Package layer(package);
            opc::test::expectOpcException([&] { layer.addPart(narrowName, "application/xml", "<x/>"); },
                                          "Invalid part name");
            opc::test::expectOpcException([&] { layer.movePart("/a.xml", narrowName); }, "Invalid part name");
            EXPECT_EQ(opc::package::writableNameProblem(narrowName), bad.reason);
        }
        EXPECT_FALSE(package.isDirty());
        EXPECT_EQ(partNames(package), std::vector<std::string>{"/a.xml"});
        EXPECT_EQ(package.getPart(bad.name), nullptr);
        package.close(false);
        EXPECT_EQ(opc::test::readFile(path), before);
    }
}

// The longest name the headers hold, and names beyond ASCII, are written and
// read back: created, renamed to, and added through the package layer.
TEST_F(PackageTest, LongestAndNonAsciiNamesAreWrittenAndReadBack) {
    const std::u16string longest = u"/" + std::u16string(65534, u'a') + u"z";
    const std::u16string longestInUtf8 = u"/" + std::u16string(32767, u'\u00e9') + u"z";
    const std::u16string beyondAscii = u"/w\u00f6rd/\u6587\u66f8-\U0001F600.xml";
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>"), item("b.xml", "<b/>")});
    {
        ZipPhysicalPackage package(u16(path));
        package.open(OpenMode::ReadWrite);
        opc::test::writePart(*package.createPart(longest, u"", PlainInfo()), "longest");
        opc::test::writePart(*package.createPart(beyondAscii, u"", PlainInfo()), "beyond ASCII");
        package.renamePart(u"/a.xml", longestInUtf8);
        {
            opc::package::Package layer(package);
            layer.addPart("/caf\xc3\xa9/\xe2\x82\xac.xml", "application/xml", "<euro/>");
            layer.commit();
        }
    }
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    EXPECT_EQ(partNames(package).size(), 5u);
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::u16string, std::string>>{{longest, "longest"},
                                                             {beyondAscii, "beyond ASCII"},
                                                             {longestInUtf8, "<a/>"},
                                                             {u"/b.xml", "<b/>"},
                                                             {u"/caf\u00e9/\u20ac.xml", "<euro/>"}}) {
        IPhysicalPart* part = package.getPart(name);
        ASSERT_NE(part, nullptr) << narrow(name).substr(0, 40);
        EXPECT_EQ(opc::test::readPart(*part), bytes);
    }
    EXPECT_EQ(package.getPart(longest)->getName().size(), 65536u);
    EXPECT_EQ(narrow(longestInUtf8).size(), 65536u);
    package.close(false);
}

TEST_F(PackageTest, CreatePartOnANeverOpenedPackageRegistersAndDirties) {
    ZipPhysicalPackage package(u16(work.file("never.zip")));
    IPhysicalPart* part = package.createPart(u"/a.xml", u"", PlainInfo());
    EXPECT_TRUE(package.isDirty());
    EXPECT_FALSE(package.isOpen());
    EXPECT_EQ(package.getParts(), std::vector<IPhysicalPart*>{part});
}

// ---------------------------------------------------------------------------
// Deleting parts

TEST_F(PackageTest, DeletePartRemovesASourcePartOnce) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>"), item("b.xml", "<b/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);

    package.deletePart(u"/a.xml");
    EXPECT_TRUE(package.isDirty());
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/b.xml"});
    // A second deletion, a name in another case and a name without its slash fail alike. The
    // listing that follows shows that the failed calls removed nothing.
    opc::test::expectOpcException([&] { package.deletePart(u"/a.xml"); }, "Part does not exist");
    opc::test::expectOpcException([&] { package.deletePart(u"/B.xml"); }, "Part does not exist");
    opc::test::expectOpcException([&] { package.deletePart(u"b.xml"); }, "Part does not exist");
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/b.xml"});
    package.close(false);

    // Untouched items are committed in the order of their names, and '[' (0x5B) sorts before the
    // small letters (from 0x61), so the content types lead the list.
    EXPECT_EQ(readWithPython(path).names(), (std::vector<std::string>{contentTypesItem, "b.xml"}));
}

TEST_F(PackageTest, DeletePartRefusesPartsThatAreNotUntouchedSourceParts) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    IPhysicalPart* created = package.createPart(u"/new.xml", u"", PlainInfo());
    opc::test::expectOpcException([&] { package.deletePart(u"/new.xml"); }, "Part does not exist");
    IPhysicalPart* rewritten = findPart(package, u"/a.xml");
    // No data is written: the request for the stream already turns the source part into a new one.
    // deletePart searches the untouched source parts, so from here on it no longer finds /a.xml,
    // just as it does not find the created part.
    rewritten->getOutputStream();
    opc::test::expectOpcException([&] { package.deletePart(u"/a.xml"); }, "Part does not exist");
    EXPECT_EQ(package.getParts(), (std::vector<IPhysicalPart*>{rewritten, created}));
    package.close(true);
}

TEST_F(PackageTest, DeletingThePartBeingReadLeavesNoCurrentStream) {
    const std::string bData = sampleText(20000, 7);
    const std::string path =
        archive("p.zip", {contentTypes(), item("a.xml", sampleText(20000, 3)), item("b.xml", bData)});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    char buffer[16];
    // Takes 16 of 20,000 bytes, so the item of a.xml is still open for reading when the part is
    // deleted.
    ASSERT_EQ(findPart(package, u"/a.xml")->getInputStream()->read(buffer, sizeof buffer), 16);

    package.deletePart(u"/a.xml");
    // Making b's stream would close a's item again if a were still current.
    EXPECT_EQ(opc::test::readPart(*findPart(package, u"/b.xml")), bData);
    EXPECT_NO_THROW(package.close(false));
}

TEST_F(PackageTest, DeletingTheContentTypesPartLosesItsStream) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    package.deletePart(contentTypesPart);
    // deletePart accepts the content-types name although the part is not listed. The loss shows
    // when the stream is requested, not at the deletion.
    opc::test::expectOpcException([&] { package.getContentTypeInputStream(); }, "Content types stream does not exist");
    EXPECT_EQ(partNames(package), std::vector<std::string>{"/a.xml"});
    package.close(false);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(PackageTest, CloseOnANeverOpenedPackageDoesNothing) {
    const std::string path = work.file("never.zip");
    ZipPhysicalPackage package(u16(path));
    EXPECT_NO_THROW(package.close(false));
    EXPECT_NO_THROW(package.close(true));
    // The file comes into being with a commit. Neither the constructor nor the two closes may have
    // made one.
    EXPECT_FALSE(opc::test::fileExists(path));
    expectClosedAndEmpty(package);
}

TEST_F(PackageTest, ReadModeIsNeverCommitted) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>"), item("b.xml", "<b/>")});
    const std::string before = opc::test::readFile(path);
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    package.deletePart(u"/a.xml");
    // A deletion marks the package as changed even in Read mode. It is the mode that keeps
    // close(false) from committing.
    EXPECT_TRUE(package.isDirty());
    package.close(false);

    expectClosedAndEmpty(package);
    EXPECT_EQ(opc::test::readFile(path), before);
    EXPECT_EQ(folderEntries(work.path()), std::vector<std::string>{"p.zip"});
    EXPECT_TRUE(temporaryFiles().empty());
}

struct DiscardedWriteCase {
    const char* label;
    bool streamBased;
    // Has a meaning for packages at a path only; the rows for streams leave it false.
    bool fileBefore;
    bool cacheOnWrite;
};

class DiscardedWrite : public PackageTest, public ::testing::WithParamInterface<DiscardedWriteCase> {};

TEST_P(DiscardedWrite, DeliversNothing) {
    const DiscardedWriteCase& discarded = GetParam();
    const std::string path = work.file("p.zip");
    if (discarded.fileBefore) {
        opc::test::writeFile(path, "the user's file");
    }
    StringOutput sink;
    std::unique_ptr<ZipPhysicalPackage> package =
        discarded.streamBased ? std::make_unique<ZipPhysicalPackage>(sink, discarded.cacheOnWrite)
                              : std::make_unique<ZipPhysicalPackage>(u16(path), discarded.cacheOnWrite);
    package->open(OpenMode::Write);
    // The part is written in full, so that there is something which could be delivered by mistake.
    opc::test::writePart(*package->createPart(u"/a.xml", u"", PlainInfo()), "<a/>");
    package->close(true);

    expectClosedAndEmpty(*package);
    EXPECT_TRUE(sink.bytes.empty());
    if (discarded.fileBefore) {
        EXPECT_EQ(opc::test::readFile(path), "the user's file");
        EXPECT_EQ(folderEntries(work.path()), std::vector<std::string>{"p.zip"});
    } else {
        // Where there was no file before, the discarded session must not leave one, not even an
        // empty one.
        EXPECT_TRUE(folderEntries(work.path()).empty());
    }
    EXPECT_TRUE(temporaryFiles().empty());
}

const DiscardedWriteCase discardedWrites[] = {
    {"stream_direct", true, false, false},       {"stream_cached", true, false, true},
    {"path_absent", false, false, false},        {"path_existing", false, true, false},
    {"path_existing_cached", false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Package, DiscardedWrite, ::testing::ValuesIn(discardedWrites),
                         [](const ::testing::TestParamInfo<DiscardedWriteCase>& info) {
                             return std::string(info.param.label);
                         });

struct PassThroughCase {
    const char* label;
    bool change;
    bool discardChanges;
};

class StreamPassThrough : public PackageTest, public ::testing::WithParamInterface<PassThroughCase> {};

// A stream-based package that commits nothing hands its input on unchanged.
TEST_P(StreamPassThrough, OutputIsTheInputByteForByte) {
    const PassThroughCase& pass = GetParam();
    // The items lie in descending order and one of them is stored. A commit would sort them by
    // name, so the byte comparison would notice an archive that was written anew.
    const std::string input = opc::test::readFile(
        archive("p.zip", {contentTypes(), item("b.xml", sampleText(3000, 5)), item("a.xml", "<a/>", 0)}));
    StringInput in(input);
    StringOutput out;
    ZipPhysicalPackage package(in, out, false);
    package.open(OpenMode::ReadWrite);
    // Reading a part consumes some of the input before the close. What is handed on must still be
    // the whole of it.
    EXPECT_EQ(opc::test::readPart(*findPart(package, u"/b.xml")), sampleText(3000, 5));
    if (pass.change) {
        package.deletePart(u"/a.xml");
        opc::test::writePart(*findPart(package, u"/b.xml"), "changed");
        package.createPart(u"/c.xml", u"", PlainInfo());
    }
    package.close(pass.discardChanges);

    // The output is filled at the close even when nothing changed or the changes were dropped: a
    // caller who gave an input and an output gets a complete package in the output in each of
    // these rows.
    EXPECT_EQ(out.bytes, input);
    expectClosedAndEmpty(package);
    EXPECT_TRUE(temporaryFiles().empty());
}

// The fourth combination, a change that is committed, writes a new archive and so has no place in
// this table.
const PassThroughCase passThroughs[] = {
    {"unchanged_commit", false, false},
    {"unchanged_discard", false, true},
    {"changed_discard", true, true},
};

INSTANTIATE_TEST_SUITE_P(Package, StreamPassThrough, ::testing::ValuesIn(passThroughs),
                         [](const ::testing::TestParamInfo<PassThroughCase>& info) {
                             return std::string(info.param.label);
                         });

// The caller's stream failure reaches the caller as it was raised: no prefix.
TEST_F(PackageTest, FailingStreamCommitPassesTheErrorOnAndCleansUp) {
    for (OpenMode mode : {OpenMode::ReadWrite, OpenMode::Write}) {
        StringInput in(opc::test::readFile(archive("p.zip", {contentTypes(), item("a.xml", "<a/>")})));
        RefusingOutput out;
        std::unique_ptr<ZipPhysicalPackage> package = mode == OpenMode::Write
                                                          ? std::make_unique<ZipPhysicalPackage>(out, false)
                                                          : std::make_unique<ZipPhysicalPackage>(in, out, false);
        package->open(mode);
        // The new part gives the ReadWrite session something to commit. Without a change the close
        // would take the pass-through way instead.
        opc::test::writePart(*package->createPart(u"/new.xml", u"", PlainInfo()), "<new/>");
        opc::test::expectOpcException([&] { package->close(false); }, "sink is full", ENOSPC, "generic");
        expectClosedAndEmpty(*package);
        EXPECT_TRUE(temporaryFiles().empty());
        // The failed commit has already closed the package, so this close finds nothing to do and
        // does not try the sink again.
        EXPECT_NO_THROW(package->close(false));
    }
}

TEST_F(PackageTest, ClosedPackageOpensAgainAsNew) {
    const std::string path = archive("p.zip", {contentTypes(), item("a.xml", "<a/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    opc::test::writePart(*package.createPart(u"/b.xml", u"", PlainInfo()), "<b/>");
    package.close(false);
    expectClosedAndEmpty(package);

    package.open(OpenMode::Read);
    // The same object was dirty before its commit. Each open starts clean, whatever the session
    // before it did.
    EXPECT_FALSE(package.isDirty());
    EXPECT_EQ(partNames(package), (std::vector<std::string>{"/a.xml", "/b.xml"}));
    EXPECT_EQ(opc::test::readPart(*findPart(package, u"/b.xml")), "<b/>");
    package.close(false);

    package.open(OpenMode::Read);
    // A third open shows that nothing of the second is kept: no part appears twice.
    EXPECT_EQ(partNames(package), (std::vector<std::string>{"/a.xml", "/b.xml"}));
    package.close(false);
    EXPECT_TRUE(temporaryFiles().empty());
}

// ---------------------------------------------------------------------------
// Item order of the committed archive

struct WriteOrderCase {
    const char* label;
    bool cacheOnWrite;
    std::vector<std::string> expected;
};

class WriteOrder : public PackageTest, public ::testing::WithParamInterface<WriteOrderCase> {};

// Direct items land as their streams are made; cached ones at commit, by name.
TEST_P(WriteOrder, FollowsTheWriteMode) {
    const std::string path = work.file("order.zip");
    ZipPhysicalPackage package(u16(path), GetParam().cacheOnWrite);
    package.open(OpenMode::Write);
    // Created as b, a so that the order of creation differs from the order of the names. The
    // content-types stream is not requested at all.
    IPhysicalPart* b = package.createPart(u"/b.xml", u"", PlainInfo());
    IPhysicalPart* a = package.createPart(u"/a.xml", u"", PlainInfo());
    opc::test::writePart(*b, "<b/>");
    opc::test::writePart(*a, "<a/>");
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    EXPECT_EQ(view.names(), GetParam().expected);
    EXPECT_EQ(view.at("a.xml").data, "<a/>");
    EXPECT_EQ(view.at("b.xml").data, "<b/>");
}

// In direct mode the content types come last, since their item is made at the close. In
// cache-on-write mode they take part in the sorting and come first, because '[' sorts before 'a'.
const WriteOrderCase writeOrders[] = {
    {"direct", false, {"b.xml", "a.xml", contentTypesItem}},
    {"cache_on_write", true, {contentTypesItem, "a.xml", "b.xml"}},
};

INSTANTIATE_TEST_SUITE_P(Package, WriteOrder, ::testing::ValuesIn(writeOrders),
                         [](const ::testing::TestParamInfo<WriteOrderCase>& info) {
                             return std::string(info.param.label);
                         });

class CommitOrder : public PackageTest {
protected:
    // Items in descending order, a stored one among them, the content types
    // in the middle: every untouched item must come out raw and by name.
    void SetUp() override {
        PackageTest::SetUp();
        ItemSpec z = item("z.xml", sampleText(8000, 11));
        z.level = 1; // recompressing at the default level would change the bytes
        path = archive("p.zip", {z, item("s.xml", sampleText(3000, 12), 0), contentTypes(),
                                 item("b.xml", sampleText(4000, 13)), item("a.xml", sampleText(5000, 14))});
        // Taken before a test touches the package. The commit replaces the file at this path, so
        // the raw comparison needs the old facts in memory.
        source = readWithPython(path);
    }

    // The digest of the stored bytes is the decisive check. Equal data and an equal CRC-32 would
    // also come from an item that was inflated and deflated anew.
    void expectRawCopy(const PeerView& committed, const std::string& name) const {
        const PeerItem& before = source.at(name);
        const PeerItem& after = committed.at(name);
        EXPECT_EQ(after.method, before.method) << name;
        EXPECT_EQ(after.crc, before.crc) << name;
        EXPECT_EQ(after.flags, before.flags) << name;
        EXPECT_EQ(after.rawDigest, before.rawDigest) << name;
        EXPECT_EQ(after.data, before.data) << name;
    }

    std::string path;
    PeerView source;
};

TEST_F(CommitOrder, AfterADeletionTheRestIsCopiedRawByName) {
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    package.deletePart(u"/b.xml");
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    ASSERT_EQ(view.names(), (std::vector<std::string>{contentTypesItem, "a.xml", "s.xml", "z.xml"}));
    for (const std::string& name : view.names()) {
        expectRawCopy(view, name);
    }
    EXPECT_EQ(view.at("s.xml").method, 0);
}

TEST_F(CommitOrder, ARewrittenPartComesFirstInDirectMode) {
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    opc::test::writePart(*findPart(package, u"/s.xml"), "<rewritten/>");
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    // s.xml was written during the session and lands in front. The untouched items follow, copied
    // at the commit in the order of their names.
    ASSERT_EQ(view.names(), (std::vector<std::string>{"s.xml", contentTypesItem, "a.xml", "b.xml", "z.xml"}));
    EXPECT_EQ(view.at("s.xml").data, "<rewritten/>");
    for (const std::string& name :
         {contentTypesItem, std::string("a.xml"), std::string("b.xml"), std::string("z.xml")}) {
        expectRawCopy(view, name);
    }
}

TEST_F(CommitOrder, ACreatedPartReplacesTheSourceItemOfItsName) {
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    package.createPart(u"/b.xml", u"", PlainInfo()); // never written
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    // Although never written, the created part displaces the source item: an empty b.xml comes
    // first, and the old b.xml must not be copied behind it, which would give the archive two
    // items of one name.
    ASSERT_EQ(view.names(), (std::vector<std::string>{"b.xml", contentTypesItem, "a.xml", "s.xml", "z.xml"}));
    EXPECT_EQ(view.at("b.xml").data, "");
    for (const std::string& name :
         {contentTypesItem, std::string("a.xml"), std::string("s.xml"), std::string("z.xml")}) {
        expectRawCopy(view, name);
    }
}

// A renamed part keeps its stored item: the same compressed bytes, CRC-32
// and flags under the new name, in the new name's place among the rest.
TEST_F(CommitOrder, ARenamedPartIsCopiedRawUnderItsNewName) {
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    // The size of the stored item as the package knows it before any commit. zipfile reads the
    // same number from the archive's directory.
    const std::uint64_t stored = package.getCompressedSize(u"/z.xml");
    EXPECT_EQ(stored, source.at("z.xml").compressSize);
    package.renamePart(u"/z.xml", u"/moved/z2.xml");
    EXPECT_TRUE(package.isDirty());
    EXPECT_EQ(package.getCompressedSize(u"/moved/z2.xml"), stored);
    // Between the renaming and the commit the data is still read from the old item, under the new
    // part name.
    EXPECT_EQ(opc::test::readPart(*findPart(package, u"/moved/z2.xml")), source.at("z.xml").data);
    package.close(false);

    const PeerView view = readWithPython(path);
    EXPECT_EQ(view.testzip, "None");
    ASSERT_EQ(view.names(), (std::vector<std::string>{contentTypesItem, "a.xml", "b.xml", "moved/z2.xml", "s.xml"}));
    // expectRawCopy looks one name up in both archives, so the renamed item has to be compared
    // field by field.
    EXPECT_EQ(view.at("moved/z2.xml").rawDigest, source.at("z.xml").rawDigest);
    EXPECT_EQ(view.at("moved/z2.xml").crc, source.at("z.xml").crc);
    EXPECT_EQ(view.at("moved/z2.xml").flags, source.at("z.xml").flags);
    for (const std::string& name :
         {contentTypesItem, std::string("a.xml"), std::string("b.xml"), std::string("s.xml")}) {
        expectRawCopy(view, name);
    }
}

// A listing asks each part's facts by the part: they must be the facts its
// name gives, for a part of the archive, a renamed one and a created one,
// and a part of another package is refused rather than read.
TEST_F(CommitOrder, APartsFactsByThePartAreTheFactsOfItsName) {
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    package.renamePart(u"/z.xml", u"/moved/z2.xml");
    package.createPart(u"/new.xml", u"", PlainInfo());
    std::size_t checked = 0;
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        const std::u16string name = part->getName();
        SCOPED_TRACE(opc::toASCIIString(name));
        // Two ways to one record: by the part object here and by its name in the next line. The
        // fields are compared one at a time, so that a failure says which one differs.
        const ZipPartDetails byPart = package.getPartDetails(*part);
        const ZipPartDetails byName = package.getPartInfo(name).getDetails();
        EXPECT_EQ(byPart.method, byName.method);
        EXPECT_EQ(byPart.level, byName.level);
        EXPECT_EQ(byPart.crc32, byName.crc32);
        EXPECT_EQ(byPart.uncompressedSize, byName.uncompressedSize);
        EXPECT_EQ(byPart.zip64, byName.zip64);
        EXPECT_EQ(byPart.dosDateTime, byName.dosDateTime);
        EXPECT_EQ(byPart.year, byName.year);
        EXPECT_EQ(byPart.second, byName.second);
        EXPECT_EQ(byPart.internalAttributes, byName.internalAttributes);
        EXPECT_EQ(byPart.externalAttributes, byName.externalAttributes);
        EXPECT_EQ(package.getCompressedSize(*part), package.getCompressedSize(name));
        ++checked;
    }
    // The count guards the loop itself: with an empty listing it would check nothing and still
    // pass.
    EXPECT_EQ(checked, 5u); // a, b, moved/z2, s and the created part
    EXPECT_EQ(package.getCompressedSize(*findPart(package, u"/moved/z2.xml")), source.at("z.xml").compressSize);
    // The created part has no stored bytes yet, so its compressed size is 0.
    EXPECT_EQ(package.getCompressedSize(*findPart(package, u"/new.xml")), 0u);

    ZipPhysicalPackage other(u16(path));
    other.open(OpenMode::Read);
    // The listing starts with /a.xml, a name that the first package holds as well. A check by name
    // alone would accept this part, so the refusal has to go by the object.
    opc::interfaces::IPhysicalPart* foreign = other.getParts().front();
    EXPECT_THROW(package.getPartDetails(*foreign), opc::Exception);
    EXPECT_THROW(package.getCompressedSize(*foreign), opc::Exception);
    other.close(true);
    package.close(true);
}

TEST_F(CommitOrder, RenameRefusesWhatItCannotDoAndChangesNothing) {
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    package.createPart(u"/new.xml", u"", PlainInfo());
    // A row holds the old name, the new name and the message expected. Besides malformed and
    // missing names, the rows cover both roles of a created part: it can be neither renamed nor
    // overwritten by a renaming.
    const std::pair<std::pair<std::u16string, std::u16string>, const char*> refusals[] = {
        {{u"/a.xml", contentTypesPart}, "The content types part cannot be renamed"},
        {{contentTypesPart, u"/types.xml"}, "The content types part cannot be renamed"},
        {{u"/a.xml", u"a2.xml"}, "Invalid part name"},
        {{u"/a.xml", u"/"}, "Invalid part name"},
        {{u"/none.xml", u"/x.xml"}, "Part does not exist"},
        {{u"/new.xml", u"/x.xml"}, "Part does not exist"}, // written since open: no stored item to keep
        {{u"/a.xml", u"/b.xml"}, "Part already exists"},
        {{u"/a.xml", u"/new.xml"}, "Part already exists"},
    };
    // The rows share one package, so a refused call that changed something would disturb the rows
    // after it or the checks below the loop.
    for (const auto& refusal : refusals) {
        opc::test::expectOpcException([&] { package.renamePart(refusal.first.first, refusal.first.second); },
                                      refusal.second);
    }
    EXPECT_EQ(opc::test::readPart(*findPart(package, u"/a.xml")), source.at("a.xml").data);
    EXPECT_EQ(package.getCompressedSize(u"/new.xml"), 0u);
    opc::test::expectOpcException([&] { package.getCompressedSize(u"/none.xml"); }, "Part does not exist");
}

TEST_F(PackageTest, DuplicateItemNamesAreReportedOnceEach) {
    const std::string path = archive("dup.zip", {contentTypes(), item("a.xml", "<first/>"), item("b.xml", "<b/>"),
                                                 item("a.xml", "<second/>"), item("a.xml", "<third/>")});
    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::Read);
    // Three items bear the name, which makes two repeats but one entry, given as a part name with
    // its slash.
    EXPECT_EQ(package.getDuplicateItemNames(), std::vector<std::u16string>{u"/a.xml"});
    // Of several items with one name, the last in the directory is the one the part reads.
    EXPECT_EQ(opc::test::readPart(*findPart(package, u"/a.xml")), "<third/>");
    package.close(true);
    package.open(OpenMode::Read); // a second opening starts afresh
    // If the list were not emptied by the second open, /a.xml would be in it twice by now.
    EXPECT_EQ(package.getDuplicateItemNames().size(), 1u);
    package.close(true);
    ZipPhysicalPackage single(u16(archive("single.zip", {contentTypes(), item("a.xml", "<a/>")})));
    single.open(OpenMode::Read);
    EXPECT_TRUE(single.getDuplicateItemNames().empty());
}

// Stored bytes of untouched items go from file to file: small ones through
// the read windows, large ones inside the kernel where the system can copy
// between the package's and the temporary file's file systems and through a
// buffer where it cannot (Linux refuses some pairs, tmpfs to ext4 among them).
enum class ShmHolds { Nothing, ThePackage, TheTemporaryFile };

class StoredCopy : public PackageTest, public ::testing::WithParamInterface<ShmHolds> {};

TEST_P(StoredCopy, KeepsEveryItemAsItWasStored) {
    // Declared before the guard that points into it, so $TMPDIR is put back before the folder in
    // /dev/shm is removed.
    std::unique_ptr<opc::test::TempDir> shm;
    std::unique_ptr<opc::test::TmpdirGuard> tmpdir;
    std::string folder = work.path();
    if (GetParam() != ShmHolds::Nothing) {
        struct stat shmInfo {};
        struct stat here {};
        // Equal device numbers would mean that both files lie on one file system. The row would
        // then repeat the one that holds nothing there, so it is skipped.
        if (::stat("/dev/shm", &shmInfo) != 0 || ::stat(work.path().c_str(), &here) != 0 ||
            shmInfo.st_dev == here.st_dev) {
            GTEST_SKIP() << "/dev/shm is missing or on the work folder's file system";
        }
        {
            // TempDir makes its folder under $TMPDIR, which points at /dev/shm for this block
            // alone. Outside it the fixture's own temporary folder applies again.
            opc::test::TmpdirGuard inShm("/dev/shm");
            shm = std::make_unique<opc::test::TempDir>();
        }
        if (GetParam() == ShmHolds::ThePackage) {
            // The package lies in shared memory while its temporary files stay in the fixture's
            // folder. The other branch turns this round, so the copy is tried in both directions.
            folder = shm->path();
        } else {
            // Held by a pointer because the redirection has to last until the end of the test,
            // past the block that decides on it.
            tmpdir = std::make_unique<opc::test::TmpdirGuard>(shm->path());
        }
    }
    ItemSpec deflated = item("text.xml", sampleText(400000, 41));
    deflated.level = 1;
    const std::string path = folder + "/p.zip";
    // The random items are stored, so their size in the archive is the size given here: 65,535 and
    // 65,536 bytes lie on the two sides of 64 KiB, 300,000 is well above it and empty.bin has no
    // bytes at all. Deleting gone.xml makes the close commit, which copies the rest.
    opc::test::writeZip(path, {contentTypes(), item("image.bin", randomBytes(300000, 42), 0),
                               item("edge.bin", randomBytes(65536, 43), 0), deflated,
                               item("small.bin", randomBytes(65535, 44), 0), item("gone.xml", "<gone/>"),
                               item("empty.bin", "", 0)});
    const PeerView before = readWithPython(path);

    ZipPhysicalPackage package(u16(path));
    package.open(OpenMode::ReadWrite);
    package.deletePart(u"/gone.xml");
    package.close(false);

    const PeerView after = readWithPython(path);
    EXPECT_EQ(after.testzip, "None");
    ASSERT_EQ(after.names(), (std::vector<std::string>{contentTypesItem, "edge.bin", "empty.bin", "image.bin",
                                                       "small.bin", "text.xml"}));
    for (const std::string& name : after.names()) {
        EXPECT_EQ(after.at(name).rawDigest, before.at(name).rawDigest) << name;
        EXPECT_EQ(after.at(name).crc, before.at(name).crc) << name;
        EXPECT_EQ(after.at(name).data, before.at(name).data) << name;
    }
    std::string output;
    // A further reader that unpacks the items and checks their CRC-32 without going through this
    // library or zipfile.
    EXPECT_EQ(opc::test::runCommand("unzip -t " + opc::test::shellQuote(path), &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(DevShm, StoredCopy,
                         ::testing::Values(ShmHolds::Nothing, ShmHolds::ThePackage, ShmHolds::TheTemporaryFile),
                         [](const ::testing::TestParamInfo<ShmHolds>& info) {
                             switch (info.param) {
                             case ShmHolds::ThePackage:
                                 return std::string("holds_the_package");
                             case ShmHolds::TheTemporaryFile:
                                 return std::string("holds_the_temporary_file");
                             default:
                                 return std::string("holds_nothing");
                             }
                         });

// ---------------------------------------------------------------------------
// Round trips, read back by this library and by other programs

struct RoundTripCase {
    const char* label;
    bool streamBased;
    bool cacheOnWrite;
};

class RoundTrip : public PackageTest, public ::testing::WithParamInterface<RoundTripCase> {
protected:
    using Contents = std::map<std::string, std::string>; // item name -> bytes

    // The package bytes after a Write or ReadWrite session run by edit.
    std::string commit(OpenMode mode, const std::string& previous,
                       const std::function<void(ZipPhysicalPackage&)>& edit) {
        // Both sessions of a test use this path. A package at a path finds the archive of the
        // first session there and has no use for previous, whereas a stream-based one gets it
        // through previous.
        const std::string path = work.file("round.zip");
        StringInput in(previous);
        StringOutput out;
        // Declared after the streams, so the package is destroyed before what it was made from.
        std::unique_ptr<ZipPhysicalPackage> package;
        if (!GetParam().streamBased) {
            package = std::make_unique<ZipPhysicalPackage>(u16(path), GetParam().cacheOnWrite);
        } else if (mode == OpenMode::Write) {
            package = std::make_unique<ZipPhysicalPackage>(out, GetParam().cacheOnWrite);
        } else {
            package = std::make_unique<ZipPhysicalPackage>(in, out, GetParam().cacheOnWrite);
        }
        package->open(mode);
        edit(*package);
        package->close(false);
        EXPECT_TRUE(temporaryFiles().empty());
        // A stream-based package leaves its bytes in out. Putting them at the path lets both kinds
        // return their result the same way.
        if (GetParam().streamBased) {
            opc::test::writeFile(path, out.bytes);
        }
        return opc::test::readFile(path);
    }

    void expectReadsBack(const std::string& bytes, const Contents& expected) {
        // The file stays behind after the checks: the test reads it again for the stored bytes of
        // the items, until the next call overwrites it.
        const std::string path = work.file("check.zip");
        opc::test::writeFile(path, bytes);

        // This library, in Read mode, the same way the package was written.
        StringInput in(bytes);
        std::unique_ptr<ZipPhysicalPackage> package = GetParam().streamBased
                                                          ? std::make_unique<ZipPhysicalPackage>(in)
                                                          : std::make_unique<ZipPhysicalPackage>(u16(path));
        package->open(OpenMode::Read);
        Contents seen;
        for (IPhysicalPart* part : package->getParts()) {
            // Dropping the leading slash turns the part name into the item name, so one map of
            // expected contents serves this library and zipfile.
            seen[narrow(part->getName()).substr(1)] = opc::test::readPart(*part);
        }
        // The listing leaves the content types out, so they are added here. Otherwise the map
        // would lack an entry that is expected.
        seen[contentTypesItem] = opc::test::readStream(*package->getContentTypeInputStream());
        package->close(false);
        EXPECT_EQ(seen, expected);

        const PeerView view = readWithPython(path);
        EXPECT_EQ(view.testzip, "None");
        Contents peer;
        for (const PeerItem& entry : view.items) {
            // emplace reports a name that is already in the map. A plain assignment would let a
            // second item replace the first unnoticed.
            EXPECT_TRUE(peer.emplace(entry.name, entry.data).second) << "duplicate item " << entry.name;
        }
        EXPECT_EQ(peer, expected);

        std::string output;
        EXPECT_EQ(opc::test::runCommand("unzip -t " + opc::test::shellQuote(path), &output), 0) << output;
        EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
        EXPECT_EQ(opc::test::runCommand("7zz t " + opc::test::shellQuote(path), &output), 0) << output;
        EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
    }
};

TEST_P(RoundTrip, WhatIsWrittenReadsBackEverywhere) {
    for (const char* peer : {"unzip", "7zz"}) {
        // A missing program fails the test instead of skipping it, because the checks by other
        // readers are the point of these round trips.
        ASSERT_TRUE(opc::test::haveProgram(peer)) << peer << " is missing: run scripts/setup.sh --tests";
    }
    // A large text that deflates, random bytes that do not, a text that is written in small pieces
    // and an empty part.
    Contents expected = {
        {contentTypesItem, opc::test::contentTypesXml()},
        {"word/document.xml", sampleText(300000, 21)},
        {"media/image.bin", randomBytes(100000, 22)},
        {"docProps/app.xml", sampleText(2000, 23)},
        {"empty.xml", ""},
    };
    const std::string written = commit(OpenMode::Write, "", [&](ZipPhysicalPackage& package) {
        const std::string& types = expected[contentTypesItem];
        package.getContentTypeOutputStream()->write(types.data(), types.size());
        opc::test::writePart(*package.createPart(u"/word/document.xml", u"", PlainInfo()),
                             expected["word/document.xml"]);
        opc::test::writePart(*package.createPart(u"/media/image.bin", u"", PlainInfo(CompressionType::NoCompression)),
                             expected["media/image.bin"]);
        // Many small writes make one item.
        auto* app = package.createPart(u"/docProps/app.xml", u"", PlainInfo())->getOutputStream();
        const std::string& appData = expected["docProps/app.xml"];
        // Pieces of 7 bytes: the 2000 bytes take 286 writes, the last of them with 5 bytes.
        for (std::size_t at = 0; at < appData.size(); at += 7) {
            // The type is spelled out because the literal 7 is an int and std::min wants both
            // arguments of one type.
            app->write(appData.data() + at, std::min<std::size_t>(7, appData.size() - at));
        }
        package.createPart(u"/empty.xml", u"", PlainInfo());
    });
    expectReadsBack(written, expected);
    // Has to be read now, since the second expectReadsBack overwrites check.zip.
    const PeerView first = readWithPython(work.file("check.zip"));

    // The model is changed first and the session below then does the same to the package: one part
    // rewritten, one deleted, one added.
    expected["word/document.xml"] = sampleText(250000, 31);
    expected.erase("docProps/app.xml");
    expected["added.xml"] = "<added/>";
    const std::string changed = commit(OpenMode::ReadWrite, written, [&](ZipPhysicalPackage& package) {
        // The old data is read and the part rewritten in one session. The read has to come first,
        // while the part still stands for the source item.
        EXPECT_EQ(opc::test::readPart(*findPart(package, u"/word/document.xml")), sampleText(300000, 21));
        opc::test::writePart(*findPart(package, u"/word/document.xml"), expected["word/document.xml"]);
        package.deletePart(u"/docProps/app.xml");
        opc::test::writePart(*package.createPart(u"/added.xml", u"", PlainInfo()), expected["added.xml"]);
    });
    expectReadsBack(changed, expected);

    // Untouched items were carried over as they were stored.
    const PeerView second = readWithPython(work.file("check.zip"));
    // The three items that the second session left alone. The document was rewritten, so its
    // stored bytes are expected to differ.
    for (const std::string& name : {std::string("media/image.bin"), std::string("empty.xml"), contentTypesItem}) {
        EXPECT_EQ(second.at(name).rawDigest, first.at(name).rawDigest) << name;
        EXPECT_EQ(second.at(name).crc, first.at(name).crc) << name;
    }
}

const RoundTripCase roundTrips[] = {
    {"path_direct", false, false},
    {"path_cache_on_write", false, true},
    {"stream_direct", true, false},
    {"stream_cache_on_write", true, true},
};

INSTANTIATE_TEST_SUITE_P(Package, RoundTrip, ::testing::ValuesIn(roundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.label);
                         });

// --- Items the listing passes over ----------------------------------------------

// Folders and MS-DOS items marked hidden or as the volume label are no parts,
// but the package holds them: every commit carries them over as they are
// stored (with their attributes), unless a part of the same name takes their
// place.
const char* const passedOverArchive = R"(import sys, zipfile
def item(name, data, system, attributes):
    info = zipfile.ZipInfo(name, (2024, 3, 4, 5, 6, 8))
    info.create_system = system
    info.external_attr = attributes
    info.compress_type = zipfile.ZIP_DEFLATED
    return info, data
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    for info, data in [item('[Content_Types].xml', sys.argv[2], 3, 0o644 << 16),
                       item('word/', '', 0, 0x10),
                       item('word/document.xml', '<w:document/>', 0, 0x20),
                       item('hidden.bin', 'hidden bytes ' * 50, 0, 0x02),
                       item('VOLUME', '', 0, 0x08),
                       item('media/', '', 3, (0o40755 << 16) | 0x10)]:
        archive.writestr(info, data)
)";

// Each item's name, attributes, CRC-32 and stored bytes, in directory order.
const char* const itemFactsScript = R"(import sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
if archive.testzip() is not None:
    sys.exit('testzip')
for info in archive.infolist():
    raw = open(sys.argv[1], 'rb')
    raw.seek(info.header_offset + 26)
    skip = int.from_bytes(raw.read(2), 'little') + int.from_bytes(raw.read(2), 'little')
    raw.seek(skip, 1)
    print(info.filename, info.create_system, hex(info.external_attr), '%08x' % info.CRC, raw.read(info.compress_size).hex())
)";

std::string passedOverFixture(const opc::test::TempDir& dir) {
    const std::string path = dir.file("p.zip");
    std::string log;
    // An EXPECT in a helper records the failure but does not stop the caller, so the script's
    // output is attached here, where the cause is known. The content types go in as an argument,
    // which spares quoting them inside the script.
    EXPECT_EQ(opc::test::runPython(passedOverArchive, {path, opc::test::contentTypesXml()}, &log), 0) << log;
    return path;
}

// Each line holds what a raw copy has to keep, from the name to the stored bytes in hex, so whole
// lines can be compared between two archives.
std::vector<std::string> itemFacts(const std::string& path) {
    std::string output;
    EXPECT_EQ(opc::test::runPython(itemFactsScript, {path}, &output), 0) << output;
    std::vector<std::string> facts;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        facts.push_back(line);
    }
    return facts;
}

std::vector<std::string> factsNamed(const std::vector<std::string>& facts, const std::set<std::string>& names) {
    std::vector<std::string> picked;
    for (const std::string& line : facts) {
        // The name is what stands before the first space of the line. This works because no item
        // name in this fixture contains one.
        if (names.count(line.substr(0, line.find(' '))) != 0) {
            picked.push_back(line);
        }
    }
    return picked;
}

// The fixed date keeps the record independent of the clock. The attributes are taken as given, so
// a test can ask for bits that the written item must not carry.
ZipPartInfo newInfo(unsigned long externalAttributes = 0) {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1)), 0, externalAttributes, false,
                       false, u"", u"");
}

// The items of the fixture that are no parts, each for its own reason: "word/" has the MS-DOS
// directory bit, hidden.bin the hidden bit, VOLUME the volume-label bit, and "media/" ends in a
// slash on a Unix host.
const std::set<std::string> passedOverNames = {"word/", "hidden.bin", "VOLUME", "media/"};

std::vector<std::u16string> partNamesOf(ZipPhysicalPackage& package) {
    std::vector<std::u16string> names;
    for (IPhysicalPart* part : package.getParts()) {
        names.push_back(part->getName());
    }
    // Sorted because a rewritten part is listed behind the untouched ones. The tests that use this
    // ask which parts there are, not in what order.
    std::sort(names.begin(), names.end());
    return names;
}

class PassedOverItems : public ::testing::TestWithParam<bool> {}; // cache on write

TEST_P(PassedOverItems, StayUnlistedAndACommitCarriesThemOverAsStored) {
    opc::test::TempDir dir;
    const std::string path = passedOverFixture(dir);
    const std::vector<std::string> before = factsNamed(itemFacts(path), passedOverNames);
    // Checks the fixture itself: if the names were not found, two empty lists would compare as
    // equal after the commit.
    ASSERT_EQ(before.size(), 4u);
    {
        ZipPhysicalPackage package(opc::toString(path, true), GetParam());
        package.open(OpenMode::ReadWrite);
        EXPECT_EQ(partNamesOf(package), std::vector<std::u16string>{u"/word/document.xml"});
        // The rewritten part and the created one give the close a new archive to write, in which
        // the passed-over items could get lost.
        opc::test::writePart(*package.getPart(u"/word/document.xml"), "<w:document>new</w:document>");
        package.createPart(u"/added.xml", u"application/xml", newInfo());
        package.close(false);
    }
    // Whole lines in directory order are compared, so the items must keep their order among
    // themselves as well as their attributes and stored bytes.
    EXPECT_EQ(factsNamed(itemFacts(path), passedOverNames), before);
    ZipPhysicalPackage reopened(opc::toString(path, true));
    reopened.open(OpenMode::Read);
    EXPECT_EQ(partNamesOf(reopened), (std::vector<std::u16string>{u"/added.xml", u"/word/document.xml"}));
    EXPECT_EQ(opc::test::readPart(*reopened.getPart(u"/word/document.xml")), "<w:document>new</w:document>");
    reopened.close(false);
}

TEST_P(PassedOverItems, APartOfTheSameNameTakesTheItemsPlace) {
    opc::test::TempDir dir;
    const std::string path = passedOverFixture(dir);
    {
        ZipPhysicalPackage package(opc::toString(path, true), GetParam());
        package.open(OpenMode::ReadWrite);
        // hidden.bin is in the archive but is no part, so there is nothing to get and rewrite. It
        // has to be created like a new part.
        opc::test::writePart(*package.createPart(u"/hidden.bin", u"application/octet-stream", newInfo()), "anew");
        package.close(false);
    }
    const std::vector<std::string> after = itemFacts(path);
    // Exactly one line: the old item must be dropped, not copied beside the new one under the same
    // name.
    EXPECT_EQ(factsNamed(after, {"hidden.bin"}).size(), 1u);
    EXPECT_EQ(factsNamed(after, {"word/", "VOLUME", "media/"}).size(), 3u);
    ZipPhysicalPackage reopened(opc::toString(path, true));
    reopened.open(OpenMode::Read);
    // The new item carries no hidden bit, so the name that was passed over before is now listed as
    // a part.
    ASSERT_NE(reopened.getPart(u"/hidden.bin"), nullptr);
    EXPECT_EQ(opc::test::readPart(*reopened.getPart(u"/hidden.bin")), "anew");
    reopened.close(false);
}

INSTANTIATE_TEST_SUITE_P(WriteModes, PassedOverItems, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "cache_on_write" : "direct");
                         });

// A part is written without the MS-DOS bits that would make readers pass it
// over, whatever the information it was created with says.
TEST(PassedOverAttributes, APartWrittenWithThemIsListedWhenReadAgain) {
    // The hidden, volume-label and directory bits one at a time, then 0x1A | 0x20 = 0x3A: all
    // three together with the archive bit, which does not keep an item out of the listing.
    for (const unsigned long attributes : {0x02ul, 0x08ul, 0x10ul, 0x1Aul | 0x20ul}) {
        SCOPED_TRACE(attributes);
        opc::test::TempDir dir;
        {
            ZipPhysicalPackage package(dir.file16("p.zip"));
            package.open(OpenMode::Write);
            const std::string types = opc::test::contentTypesXml();
            package.getContentTypeOutputStream()->write(types.data(), types.size());
            opc::test::writePart(*package.createPart(u"/secret.xml", u"application/xml", newInfo(attributes)),
                                 "<kept/>");
            package.close(false);
        }
        ZipPhysicalPackage reopened(dir.file16("p.zip"));
        reopened.open(OpenMode::Read);
        ASSERT_NE(reopened.getPart(u"/secret.xml"), nullptr);
        EXPECT_EQ(opc::test::readPart(*reopened.getPart(u"/secret.xml")), "<kept/>");
        reopened.close(false);
    }
}

} // namespace
