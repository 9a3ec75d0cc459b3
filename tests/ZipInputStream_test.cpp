// The item input stream: the one-current-item rule of the reader, the end of
// an item, damaged and encrypted items, and the raw bytes that the commit
// copies.
#include <opc/core/Exception.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "SeamFaults.h"
#include "TestSupport.h"
#include "package/ZipPart.h"
#include "read/SourceCatalogue.h"
#include "read/ZipInputStream.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <unistd.h>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::expectOpcException;
using opc::test::ItemSpec;
using opc::test::TempDir;
using opc::zippackage::ZipInputStream;
using opc::zippackage::ZipPart;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

// A reader gets this message both when another stream has taken its place and when it has been
// closed by its own close, so the tests below compare against it in both situations.
const char* const interleavedMessage =
    "Could not read from a stream that has been closed. Interleaved use of part input streams is not allowed.";

using opc::test::item;

// Builds markup that compresses well but is not one repeated run: the number in each element steps
// by 7919 modulo 1000, giving 0, 919, 838 and so on. The same size gives the same text on every
// run, so expected data needs no storing.
std::string someText(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += "<w:t>word " + std::to_string(i * 7919 % 1000) + "</w:t>";
    }
    // The last element usually overshoots the size, so the text is cut there, possibly in the
    // middle of a tag. The result is exact in length but need not be well-formed XML.
    text.resize(size);
    return text;
}

// Compares the full part name, leading slash included, and throws when there is no match. The cast
// works on a pointer, so a part of another class would come back as null rather than as an
// exception.
ZipPart* partNamed(ZipPhysicalPackage& package, const std::u16string& name) {
    for (auto* part : package.getParts()) {
        if (part->getName() == name) {
            return dynamic_cast<ZipPart*>(part);
        }
    }
    throw std::runtime_error("no such part");
}

// Casting to a reference makes a stream of another class raise std::bad_cast. Asking the part for
// its stream is not a plain lookup: if the part has none yet, one is made, and that closes the
// stream of another part.
ZipInputStream& streamOf(ZipPart& part) {
    return dynamic_cast<ZipInputStream&>(*part.getInputStream());
}

// Starts at the highest byte and shifts down to the lowest, so the bytes 78 56 34 12 give
// 0x12345678. No bounds are checked; the offset must leave four bytes.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to unsigned char matters where char is signed: a byte such as 0xFF would
        // otherwise widen to all one bits and overwrite the higher bytes already collected.
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Overwrites four bytes in place, lowest first, the inverse of le32. The length does not change,
// so offsets computed earlier stay valid.
void putLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Offsets of an item's central directory entry and local header.
struct ItemOffsets {
    std::size_t central;
    std::size_t local;
    // Where the item's bytes begin, just after the local header with its name and extra field.
    std::size_t data;
};

// Finds an item by walking the central directory, not by searching for its name, which could also
// occur inside data. Offsets are read as 32-bit and the entry count as 16-bit values, so this
// suits small archives without ZIP64 records.
ItemOffsets offsetsOf(const std::string& archive, const std::string& name) {
    // The end record is searched from the back, since it closes the archive. The length 4 is given
    // explicitly, and the signature must not recur in a trailing archive comment.
    const std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
    std::size_t at = le32(archive, end + 16);
    for (unsigned n = le16(archive, end + 10); n > 0; --n) {
        const std::size_t nameLength = le16(archive, at + 28);
        // A central entry has 46 fixed bytes, followed by name, extra field and comment. With the
        // name "a.xml" and the other two empty, the next entry starts 46 + 5 = 51 bytes further
        // on.
        const std::size_t next = at + 46 + nameLength + le16(archive, at + 30) + le16(archive, at + 32);
        if (archive.compare(at + 46, nameLength, name) == 0) {
            const std::size_t local = le32(archive, at + 42);
            // The lengths are taken from the local header again because its extra field may differ
            // from the central one. For "a.xml" without an extra field, the data starts at local +
            // 30 + 5 = local + 35.
            return {at, local, local + 30 + le16(archive, local + 26) + le16(archive, local + 28)};
        }
        at = next;
    }
    throw std::runtime_error("no item " + name);
}

// Gives an item a wrong CRC-32 in both of its headers, as a damaged archive
// would carry it; the data stays intact.
void breakStoredCrc(const std::string& path, const std::string& name) {
    std::string archive = opc::test::readFile(path);
    const ItemOffsets offsets = offsetsOf(archive, name);
    // XOR with a non-zero constant changes any value, so the result differs from the right CRC
    // whatever that was. Both headers receive the same wrong value and therefore still agree with
    // each other.
    const std::uint32_t wrong = le32(archive, offsets.central + 16) ^ 0x5A5A5A5Au;
    putLe32(archive, offsets.central + 16, wrong);
    putLe32(archive, offsets.local + 14, wrong);
    opc::test::writeFile(path, archive);
}

// --- Through a package ---------------------------------------------------------

TEST(InputStreamInterleaving, MakingAnotherPartsStreamClosesTheFirst) {
    TempDir dir;
    opc::test::writePackage(dir.file("p.zip"), {item("a.xml", "<a>alpha</a>"), item("b.xml", "<b>beta</b>")});
    ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(OpenMode::Read);
    ZipPart* a = partNamed(package, u"/a.xml");
    ZipPart* b = partNamed(package, u"/b.xml");

    char buffer[64];
    auto* aStream = a->getInputStream();
    // Stopping after three bytes leaves the first stream in the middle of its item, so the failure
    // below comes from the second stream being made and not from the end of the data.
    ASSERT_EQ(aStream->read(buffer, 3), 3);
    auto* bStream = b->getInputStream();
    expectOpcException([&] { aStream->read(buffer, sizeof buffer); }, interleavedMessage);
    // The part keeps its closed stream and hands it out again. Asking a second time is therefore
    // no way to reopen the item, as the next check shows.
    EXPECT_EQ(a->getInputStream(), aStream);
    expectOpcException([&] { a->getInputStream()->read(buffer, sizeof buffer); }, interleavedMessage);
    EXPECT_EQ(opc::test::readStream(*bStream), "<b>beta</b>");

    // A stream read to its end is closed the same way.
    auto* ctStream = package.getContentTypeInputStream();
    EXPECT_EQ(opc::test::readStream(*ctStream), opc::test::contentTypesXml());
    EXPECT_TRUE(ctStream->isEOF());
    expectOpcException([&] { bStream->read(buffer, sizeof buffer); }, interleavedMessage);
    package.close(true);
}

struct MethodCase {
    const char* label;
    int method;
};

void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.label;
}

// The parameterised tests run once per row, with ZIP method 0 (the bytes as they are) and 8
// (deflate), so that both read paths have to follow the same rules for end and close.
const MethodCase methods[] = {{"stored", 0}, {"deflated", 8}};

std::string methodName(const ::testing::TestParamInfo<MethodCase>& info) {
    return info.param.label;
}

class InputStreamEnd : public ::testing::TestWithParam<MethodCase> {};

// The end is a state set by a non-empty request that delivers nothing. A read that happens to take
// the last byte does not set it, so callers must loop until they get zero.
TEST_P(InputStreamEnd, EndIsSeenOnlyByAReadThatReturnsZero) {
    const std::string data = someText(5000);
    TempDir dir;
    opc::test::writePackage(dir.file("p.zip"),
                            {item("full.xml", data, GetParam().method), item("empty.xml", "", GetParam().method)});
    ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(OpenMode::Read);

    // Ten spare bytes keep the later requests larger than the item: reading 5000 bytes takes it
    // all, and a further request for 5010 must then return 0.
    std::string buffer(data.size() + 10, '\0');
    auto* full = partNamed(package, u"/full.xml")->getInputStream();
    // A zero-length read is no end.
    EXPECT_EQ(full->read(&buffer[0], 0), 0);
    EXPECT_FALSE(full->isEOF());
    EXPECT_EQ(full->read(&buffer[0], data.size()), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(buffer.substr(0, data.size()), data);
    EXPECT_FALSE(full->isEOF());
    EXPECT_EQ(full->read(&buffer[0], buffer.size()), 0);
    EXPECT_TRUE(full->isEOF());
    // Reading on after the end is allowed and returns zero again; the stream was not closed by
    // reaching it.
    EXPECT_EQ(full->read(&buffer[0], buffer.size()), 0);
    EXPECT_TRUE(full->isEOF());

    auto* empty = partNamed(package, u"/empty.xml")->getInputStream();
    // Even an empty item starts with its end unseen; the first read has to discover it.
    EXPECT_FALSE(empty->isEOF());
    EXPECT_EQ(empty->read(&buffer[0], buffer.size()), 0);
    EXPECT_TRUE(empty->isEOF());
    package.close(true);
}

// The item has 70000 bytes and the request is for 140000. One call must fill the buffer with the
// whole item instead of returning a first portion, and the short count alone must not count as the
// end.
TEST_P(InputStreamEnd, OversizedRequestDeliversTheWholeItemAtOnce) {
    const std::string data = someText(70000);
    TempDir dir;
    opc::test::writePackage(dir.file("p.zip"), {item("big.xml", data, GetParam().method)});
    ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(OpenMode::Read);
    std::string buffer(data.size() * 2, '\0');
    auto* stream = partNamed(package, u"/big.xml")->getInputStream();
    ASSERT_EQ(stream->read(&buffer[0], buffer.size()), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(buffer.substr(0, data.size()), data);
    EXPECT_FALSE(stream->isEOF());
    package.close(true);
}

INSTANTIATE_TEST_SUITE_P(Methods, InputStreamEnd, ::testing::ValuesIn(methods), methodName);

class InputStreamCrcMismatch : public ::testing::TestWithParam<MethodCase> {};

// The checksum can be judged once the data has been read, so the bytes are delivered first and a
// mismatch surfaces at close(false). A caller that closes with close(true) never hears of it.
TEST_P(InputStreamCrcMismatch, DataArrivesAndOnlyAReportingCloseFails) {
    const std::string data = someText(3000);
    TempDir dir;
    opc::test::writePackage(dir.file("p.zip"),
                            {item("bad.xml", data, GetParam().method), item("good.xml", "<g/>", GetParam().method)});
    breakStoredCrc(dir.file("p.zip"), "bad.xml");

    ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(OpenMode::Read);
    ZipPart* bad = partNamed(package, u"/bad.xml");
    ZipInputStream& stream = streamOf(*bad);
    EXPECT_EQ(opc::test::readStream(stream), data);
    expectOpcException([&] { stream.close(false); }, "Could not close zip entry for read");
    // Closed even though the close failed: a second one does nothing.
    EXPECT_NO_THROW(stream.close(false));
    char buffer[4];
    expectOpcException([&] { stream.read(buffer, sizeof buffer); }, interleavedMessage);
    // The failed close released the reader, so another item of the same archive can still be
    // opened and read.
    EXPECT_EQ(opc::test::readPart(*partNamed(package, u"/good.xml")), "<g/>");
    package.close(true);

    // A second package is opened because the part in the first one keeps its closed stream, which
    // can no longer be read.
    ZipPhysicalPackage again(dir.file16("p.zip"));
    again.open(OpenMode::Read);
    ZipInputStream& ignoring = streamOf(*partNamed(again, u"/bad.xml"));
    EXPECT_EQ(opc::test::readStream(ignoring), data);
    EXPECT_NO_THROW(ignoring.close(true));
    // The mismatch ignored by the first close is not saved up for a later reporting one.
    EXPECT_NO_THROW(ignoring.close(false));
    again.close(true);
}

INSTANTIATE_TEST_SUITE_P(Methods, InputStreamCrcMismatch, ::testing::ValuesIn(methods), methodName);

TEST(InputStreamEncryptedItem, ReadingFailsWithAnOpcException) {
    TempDir dir;
    ItemSpec secret = item("secret.bin", "these bytes stand in for cipher text", 0);
    // Bit 0 of the general-purpose flags marks an item as encrypted. The flag alone makes the item
    // unreadable here; its bytes are ordinary text.
    secret.flagBase = 0x1;
    opc::test::writePackage(dir.file("p.zip"), {secret, item("plain.xml", "<p/>")});
    ZipPhysicalPackage package(dir.file16("p.zip"));
    package.open(OpenMode::Read);
    ZipPart* part = partNamed(package, u"/secret.bin");
    // The refusal comes when the stream is made, before any read, so no stream exists that could
    // deliver undecoded bytes. The next check shows that the reader stays usable.
    EXPECT_THROW(part->getInputStream(), opc::Exception);
    EXPECT_EQ(opc::test::readPart(*partNamed(package, u"/plain.xml")), "<p/>");
    package.close(true);
}

// --- Over a reader handle of the test's own ----------------------------------------

class InputStreamOverReader : public ::testing::Test {
protected:
    // Runs after the test body, whose local streams hold a plain pointer to the reader and are
    // gone by then. The hook is cleared first so that closing the file meets no injected fault.
    void TearDown() override {
        seam.fileHook = nullptr;
        reader.reset();
    }
    std::string path() const { return dir.file("items.zip"); }
    // Opens the archive through the package's own file layer, so that the
    // fault hook reaches it.
    void openReader() { reader = std::make_unique<opc::zippackage::detail::SourceArchive>(path(), seam); }
    // Makes a part that belongs to no package, enough to name an item to a stream. Each byte of
    // the name becomes one UTF-16 unit, so names must be ASCII.
    static ZipPart record(const std::string& name) {
        return ZipPart(nullptr, u"/" + std::u16string(name.begin(), name.end()), u"",
                       ZipPartInfo(CompressionType::DefaultCompression,
                                   boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1)), 0, 0, false, false,
                                   u"", u""));
    }
    TempDir dir;
    // The seam's fault wrapper, under the reader's file.
    opc::test::SeamFaults seam;
    std::unique_ptr<opc::zippackage::detail::SourceArchive> reader;
};

TEST_F(InputStreamOverReader, RawStreamDeliversTheStoredBytesAndNeverChecksTheCrc) {
    const std::string data = someText(20000);
    opc::test::writeZip(path(), {item("deflated.xml", data, 8), item("stored.xml", data, 0)});
    // The checksum is damaged before the reader opens the archive. If a raw stream compared it
    // with anything, the reporting close below would fail.
    breakStoredCrc(path(), "deflated.xml");
    const std::string archive = opc::test::readFile(path());
    openReader();

    ZipPart deflated = record("deflated.xml");
    // The last argument asks for the raw bytes: the stream returns the item as it lies in the
    // archive, without inflating it.
    ZipInputStream raw(reader.get(), deflated.getSourceItem(), deflated.nameView(), true);
    const std::string compressed = opc::test::readStream(raw);
    EXPECT_TRUE(raw.isEOF());
    EXPECT_NO_THROW(raw.close(false));
    const ItemOffsets offsets = offsetsOf(archive, "deflated.xml");
    // The expected bytes are cut directly from the file, with the compressed size read at offset
    // 20 of the central entry.
    EXPECT_EQ(compressed, archive.substr(offsets.data, le32(archive, offsets.central + 20)));
    // Guards the test itself: had the item not shrunk, compressed and plain bytes could not be
    // told apart by size.
    ASSERT_LT(compressed.size(), data.size());

    // The bytes are the deflate stream of the data.
    z_stream inflater{};
    // Negative window bits select a bare deflate stream without zlib header and trailer, which is
    // the form that ZIP items use.
    ASSERT_EQ(inflateInit2(&inflater, -MAX_WBITS), Z_OK);
    // One spare byte lets an output longer than the data show up in the comparison instead of
    // being cut off at the expected size.
    std::string inflated(data.size() + 1, '\0');
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    inflater.avail_in = static_cast<uInt>(compressed.size());
    inflater.next_out = reinterpret_cast<Bytef*>(&inflated[0]);
    inflater.avail_out = static_cast<uInt>(inflated.size());
    EXPECT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END);
    inflated.resize(inflater.total_out);
    inflateEnd(&inflater);
    EXPECT_EQ(inflated, data);

    ZipPart stored = record("stored.xml");
    ZipInputStream storedRaw(reader.get(), stored.getSourceItem(), stored.nameView(), true);
    // For a stored item, raw and plain bytes are the same.
    EXPECT_EQ(opc::test::readStream(storedRaw), data);
    storedRaw.close(false);
}

struct OpenFailureCase {
    const char* label;
    std::string item;
    std::function<void(std::string&)> damage;
    const char* message;
    // The check that fails, and the item's index in the directory (-1 for
    // one not in it); the cause names the item as well.
    opc::FailureDetail detail;
    long long index;
    unsigned long flagBase = 0; // general-purpose bits of the item opened
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.label;
}

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would add a second Test base.
class InputStreamOpenFailure : public InputStreamOverReader, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(InputStreamOpenFailure, NoStreamIsMade) {
    const OpenFailureCase& c = GetParam();
    opc::test::writeZip(path(), {item("a.xml", someText(500), 8, c.flagBase), item("b.xml", "<b/>")});
    std::string archive = opc::test::readFile(path());
    c.damage(archive);
    opc::test::writeFile(path(), archive);
    openReader();
    ZipPart part = record(c.item);
    try {
        ZipInputStream stream(reader.get(), part.getSourceItem(), part.nameView(), false);
        ADD_FAILURE() << "a stream was made";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.cause().detail, c.detail) << error.describe();
        EXPECT_EQ(error.cause().item, c.index);
        EXPECT_EQ(error.cause().itemName, c.item);
    }
    // The reader still serves the other item.
    ZipPart b = record("b.xml");
    ZipInputStream other(reader.get(), b.getSourceItem(), b.nameView(), false);
    EXPECT_EQ(opc::test::readStream(other), "<b/>");
    other.close(false);
}

INSTANTIATE_TEST_SUITE_P(
    Items, InputStreamOpenFailure,
    ::testing::Values(OpenFailureCase{"item_not_in_archive", "c.xml", [](std::string&) {}, "Could not locate zip entry",
                                      opc::FailureDetail::ItemNotFound, -1},
                      OpenFailureCase{"name_differs_in_case", "A.xml", [](std::string&) {},
                                      "Could not locate zip entry", opc::FailureDetail::ItemNotFound, -1},
                      // A damaged local header is refused with the archive, by its catalogue
                      // (SourceCatalogue_test); the stream refuses an item it cannot read.
                      OpenFailureCase{"encrypted_item", "a.xml", [](std::string&) {},
                                      "Could not get open zip entry for read", opc::FailureDetail::ItemEncrypted, 0,
                                      0x1}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.label); });

TEST_F(InputStreamOverReader, DamagedDataFailsTheReadAndLeavesTheEndUnseen) {
    opc::test::writeZip(path(), {item("a.xml", someText(5000))});
    // The first data byte starts the first deflate block: its lowest bit marks the last block and
    // the next two bits give the type. 0xFF sets both type bits, which is type 3, so inflating
    // fails at once.
    std::string archive = opc::test::readFile(path());
    // Block type 3 does not exist in deflate.
    archive[offsetsOf(archive, "a.xml").data] = static_cast<char>(0xFF);
    opc::test::writeFile(path(), archive);
    openReader();
    ZipPart part = record("a.xml");
    ZipInputStream stream(reader.get(), part.getSourceItem(), part.nameView(), false);
    char buffer[256];
    expectOpcException([&] { stream.read(buffer, sizeof buffer); }, "Could not read zip entry");
    // A failed read must not look like the end, or a caller that checks isEOF would take a damaged
    // item for a complete one.
    EXPECT_FALSE(stream.isEOF());
    stream.close(true);
}

// The item is larger than the reader's read-ahead, so that reading it on
// reaches the device (reads inside the read-ahead make no system call). A
// read that fails says why: the errno of the failed call, or a file cut
// short since it was opened.
class InputStreamReadFailure;

struct ReadFailureCase {
    const char* label;
    // Makes the reads of the rest of the item fail.
    std::function<void(InputStreamReadFailure&)> fault;
    opc::FailureReason reason;
    int systemError;
    opc::FailureDetail detail;
};

class InputStreamReadFailure : public InputStreamOverReader, public ::testing::WithParamInterface<ReadFailureCase> {
public:
    // These two open up protected members of the base fixture to the fault lambdas, which are
    // written outside the class.
    opc::test::SeamFaults& faults() { return seam; }
    std::string file() const { return path(); }
};

TEST_P(InputStreamReadFailure, FailsTheReadAndSaysWhy) {
    const ReadFailureCase& c = GetParam();
    opc::test::writeZip(path(), {item("a.xml", opc::test::randomBytes(300000, 5), 0)});
    openReader();
    ZipPart part = record("a.xml");
    ZipInputStream stream(reader.get(), part.getSourceItem(), part.nameView(), false);
    c.fault(*this);
    char buffer[256];
    try {
        while (stream.read(buffer, sizeof buffer) > 0) {
        }
        ADD_FAILURE() << "the whole item read";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not read zip entry");
        EXPECT_EQ(error.cause().reason, c.reason) << error.describe();
        EXPECT_EQ(error.cause().systemError, c.systemError) << error.describe();
        EXPECT_EQ(error.cause().detail, c.detail) << error.describe();
        EXPECT_EQ(error.cause().item, 0);
        EXPECT_EQ(error.cause().itemName, "a.xml");
    }
    EXPECT_FALSE(stream.isEOF());
    seam.fileHook = nullptr;
    stream.close(true);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, InputStreamReadFailure,
    ::testing::Values(ReadFailureCase{"failing_device",
                                      [](InputStreamReadFailure& test) {
                                          test.faults().fileHook = [](opc::test::FileCall call) {
                                              return call == opc::test::FileCall::Read ? EIO : 0;
                                          };
                                      },
                                      opc::FailureReason::SystemCall, EIO, opc::FailureDetail::DataUnreadable},
                      ReadFailureCase{
                          "file_cut_short_since_opened",
                          [](InputStreamReadFailure& test) { ASSERT_EQ(::truncate(test.file().c_str(), 1000), 0); },
                          opc::FailureReason::TruncatedArchive, 0, opc::FailureDetail::DataCutShort}),
    [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return std::string(info.param.label); });

} // namespace
