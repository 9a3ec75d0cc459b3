// The item output stream: the one-open-item rule of the writer in direct
// mode, the stream's states, the writer's failures, raw items, and the
// general-purpose flags that items keep or get.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "SeamFaults.h"
#include "TestSupport.h"
#include "package/ZipPart.h"
#include "package/ZipPartInfoImpl.h"
#include "package/ZipPhysicalPackageImpl.h"
#include "write/ArchiveWriter.h"
#include "write/CachedOutputStream.h"
#include "write/ZipOutputStream.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>

namespace {

using opc::test::findItem;

using opc::test::randomBytes;

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::expectOpcException;
using opc::test::ItemSpec;
using opc::test::PythonZipItem;
using opc::test::TempDir;
using opc::zippackage::ZipOutputStream;
using opc::zippackage::ZipPart;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPartInfoImpl;
using opc::zippackage::ZipPhysicalPackage;
namespace io = opc::zippackage::detail;

// Writing to a stream that was closed explicitly gives the same message as writing to one that
// lost its turn, so both tests use it.
const char* const interleavedMessage = "Could not write to a stream that has been closed. Interleaved use of part "
                                       "output streams is not allowed unless in cache-on-write mode.";

// Supplies the settings of a new part with a fixed date, so that the archives made here do not
// depend on the clock.
ZipPartInfo newInfo() {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2024, 2, 3)), 0, 0, false, false, u"", u"");
}

using opc::test::item;

// Computes the CRC-32 that ZIP headers carry, for comparison with the stored value. The length is
// cast to zlib's unsigned int, which suits the small inputs used here.
unsigned long crcOf(const std::string& data) {
    return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// --- Through a package ---------------------------------------------------------

TEST(OutputStreamInterleaving, DirectModeClosesTheFirstStreamForTheNext) {
    TempDir dir;
    {
        // The inner scope destroys the package before the archive is read back.
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Write);
        auto* a = package.createPart(u"/a.xml", u"application/xml", newInfo());
        auto* b = package.createPart(u"/b.xml", u"application/xml", newInfo());
        auto* aStream = a->getOutputStream();
        aStream->write("<a>", 3);
        // Making the second stream finishes the first item. In direct mode the items go into the
        // archive one after another, so two of them cannot be open together.
        auto* bStream = b->getOutputStream();
        EXPECT_TRUE(aStream->isClosed());
        EXPECT_FALSE(bStream->isClosed());
        expectOpcException([&] { aStream->write("more", 4); }, interleavedMessage);
        // The part hands out its closed stream again, so its item cannot be continued or
        // restarted.
        EXPECT_EQ(a->getOutputStream(), aStream);
        bStream->write("<b/>", 4);
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    // The first item holds exactly what was written before it was closed. Losing its turn ends the
    // item properly, with a right checksum, and drops nothing.
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"a.xml", "<a>"}, {"b.xml", "<b/>"}}) {
        const PythonZipItem* entry = findItem(items, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_TRUE(entry->crcOk) << name;
        EXPECT_EQ(entry->data, data) << name;
    }
}

// A deflated part written in direct mode onto a disk that fills up: the
// caller frees each buffer as soon as write returns, so whatever the stream
// does after the failed write (its close, either way, or the package's own
// close and destruction) must not read it, and the package file stays as it
// was.
enum class AfterFailedWrite { CloseIgnoringErrors, CloseReportingErrors, PackageClosed, PackageDestroyed };

// Combines an ending with a thread count and the state of the disk at that moment.
struct FailedWriteCase {
    const char* label;
    AfterFailedWrite after;
    // Passed to setCompressionThreads. With more than one thread, compressing may outlast the
    // write call, which makes the lifetime of the caller's buffer matter more.
    unsigned threads;
    // The disk has room again by the time the stream is closed.
    bool roomAgain;
};

class DeflatedWriteOntoFullDisk : public ::testing::TestWithParam<FailedWriteCase> {};

TEST_P(DeflatedWriteOntoFullDisk, LeavesNoPointerIntoTheCallersBufferAndNoArchive) {
    const FailedWriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writePackage(path, {item("word/document.xml", "<w:document/>")});
    const std::string old = opc::test::readFile(path);
    bool diskFull = false;
    // Declared outside the package's scope, because the package uses the hook until it is
    // destroyed.
    opc::test::SeamFaults seam;
    // The lambda refers to the flag, so the disk can be filled and emptied later by changing one
    // variable. Calls other than writes go through.
    seam.fileHook = [&diskFull](opc::test::FileCall call) {
        return diskFull && call == opc::test::FileCall::Write ? ENOSPC : 0;
    };
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        // The seam is installed before the package is opened, so that the files it opens are
        // reached by the hook.
        io::PackageAccess::useSystemCalls(package, seam);
        package.setCompressionThreads(c.threads);
        package.open(OpenMode::ReadWrite);
        auto* stream = dynamic_cast<ZipOutputStream*>(
            package.createPart(u"/media/big.bin", u"application/octet-stream", newInfo())->getOutputStream());
        ASSERT_NE(stream, nullptr);
        // The disk fills up after the stream has been made, so creating the part and opening its
        // item succeed and the failure has to come from writing.
        diskFull = true;
        bool failed = false;
        // Output is buffered, so the failure may appear some calls after the disk is full. Up to
        // 64 rounds of 256 KiB offer 16 MiB of random data, which hardly shrinks when deflated.
        for (unsigned round = 0; round < 64 && !failed; ++round) {
            // The buffer is a fresh allocation that is freed at the end of its round, including
            // the round whose write throws. A pointer kept by the stream would then refer to freed
            // memory, which a memory checker can detect.
            const auto buffer = std::make_unique<std::string>(randomBytes(256 * 1024, round));
            try {
                stream->write(buffer->data(), buffer->size());
            } catch (const opc::Exception&) {
                failed = true;
            }
        }
        ASSERT_TRUE(failed) << "no write failed on a full disk";
        // With room again, writes would succeed, yet the reporting close and the package's close
        // must still fail: part of the item is lost, so the archive must not be completed.
        diskFull = !c.roomAgain;
        switch (c.after) {
        case AfterFailedWrite::CloseIgnoringErrors:
            // Ignoring errors silences this call alone. The package still refuses to commit
            // afterwards, so the loss cannot pass unnoticed.
            EXPECT_NO_THROW(stream->close(true));
            EXPECT_THROW(package.close(false), opc::Exception);
            break;
        case AfterFailedWrite::CloseReportingErrors:
            EXPECT_THROW(stream->close(false), opc::Exception);
            // The close that throws still leaves the stream closed.
            EXPECT_TRUE(stream->isClosed());
            EXPECT_THROW(package.close(false), opc::Exception);
            break;
        case AfterFailedWrite::PackageClosed:
            EXPECT_THROW(package.close(false), opc::Exception);
            break;
        case AfterFailedWrite::PackageDestroyed:
            // Nothing is called here; the package is destroyed at the end of the scope with its
            // stream still open.
            break;
        }
    }
    EXPECT_EQ(opc::test::readFile(path), old);
    // Apart from the old archive being unchanged, no temporary file may be left beside it.
    EXPECT_EQ(opc::test::entriesOf(dir.path()), std::set<std::string>{"p.zip"});
}

// Every ending runs with one thread and with four. For the reporting close, one thread is tried
// both with the disk still full and with room again, to show that the earlier failure is
// remembered.
INSTANTIATE_TEST_SUITE_P(
    EveryEnding, DeflatedWriteOntoFullDisk,
    ::testing::Values(FailedWriteCase{"close_ignoring", AfterFailedWrite::CloseIgnoringErrors, 1, false},
                      FailedWriteCase{"close_reporting", AfterFailedWrite::CloseReportingErrors, 1, false},
                      FailedWriteCase{"close_reporting_room_again", AfterFailedWrite::CloseReportingErrors, 1, true},
                      FailedWriteCase{"package_closed_room_again", AfterFailedWrite::PackageClosed, 1, true},
                      FailedWriteCase{"package_destroyed", AfterFailedWrite::PackageDestroyed, 1, false},
                      FailedWriteCase{"threads_close_ignoring", AfterFailedWrite::CloseIgnoringErrors, 4, false},
                      FailedWriteCase{"threads_close_reporting", AfterFailedWrite::CloseReportingErrors, 4, true},
                      FailedWriteCase{"threads_package_closed", AfterFailedWrite::PackageClosed, 4, true},
                      FailedWriteCase{"threads_package_destroyed", AfterFailedWrite::PackageDestroyed, 4, false}),
    [](const ::testing::TestParamInfo<FailedWriteCase>& info) { return std::string(info.param.label); });

// After a write failed on a full disk, every later failure of the package's
// writing says so in its cause, whatever the file reports by then (room
// again, or another error): the first failure is why the package cannot be
// written. With and without compression threads.
enum class Then { WriteAgain, AnotherStream, CloseStream };

struct LaterFailureCase {
    const char* label;
    unsigned threads;
    Then then;
    int laterError; // what the file's writes fail with after the first failure, 0: they succeed
};

class FullDiskCause : public ::testing::TestWithParam<LaterFailureCase> {};

TEST_P(FullDiskCause, StaysWithEveryLaterFailure) {
    const LaterFailureCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writePackage(path, {item("word/document.xml", "<w:document/>")});
    const std::string old = opc::test::readFile(path);
    int failWith = 0;
    opc::test::SeamFaults seam;
    seam.fileHook = [&failWith](opc::test::FileCall call) { return call == opc::test::FileCall::Write ? failWith : 0; };
    const auto expectTheFullDisk = [](const char* step, const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << step << " did not fail";
        } catch (const opc::Exception& error) {
            EXPECT_EQ(error.cause().reason, opc::FailureReason::NoSpace) << step << ": " << error.describe();
            EXPECT_EQ(error.cause().systemError, ENOSPC) << step << ": " << error.describe();
            EXPECT_EQ(error.describe(), std::string(error.what()) + ": " + std::strerror(ENOSPC)) << step;
        }
    };
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        io::PackageAccess::useSystemCalls(package, seam);
        package.setCompressionThreads(c.threads);
        package.open(OpenMode::ReadWrite);
        auto* stream = dynamic_cast<ZipOutputStream*>(
            package.createPart(u"/media/big.bin", u"application/octet-stream", newInfo())->getOutputStream());
        ASSERT_NE(stream, nullptr);
        failWith = ENOSPC;
        bool failed = false;
        for (unsigned round = 0; round < 64 && !failed; ++round) {
            const std::string buffer = randomBytes(256 * 1024, round);
            try {
                stream->write(buffer.data(), buffer.size());
            } catch (const opc::Exception& error) {
                failed = true;
                EXPECT_EQ(error.cause().systemError, ENOSPC) << error.describe();
            }
        }
        ASSERT_TRUE(failed) << "no write failed on a full disk";
        failWith = c.laterError;
        switch (c.then) {
        case Then::WriteAgain:
            expectTheFullDisk("write", [&] { stream->write("abc", 3); });
            break;
        case Then::AnotherStream:
            expectTheFullDisk("another stream", [&] {
                package.createPart(u"/b.xml", u"application/xml", newInfo())->getOutputStream()->write("b", 1);
            });
            break;
        case Then::CloseStream:
            expectTheFullDisk("close", [&] { stream->close(false); });
            break;
        }
        expectTheFullDisk("close(false)", [&] { package.close(false); });
    }
    EXPECT_EQ(opc::test::readFile(path), old);
}

INSTANTIATE_TEST_SUITE_P(
    Later, FullDiskCause,
    ::testing::Values(LaterFailureCase{"write_room_again", 1, Then::WriteAgain, 0},
                      LaterFailureCase{"write_then_eio", 1, Then::WriteAgain, EIO},
                      LaterFailureCase{"another_stream_room_again", 1, Then::AnotherStream, 0},
                      LaterFailureCase{"another_stream_then_eio", 1, Then::AnotherStream, EIO},
                      LaterFailureCase{"close_room_again", 1, Then::CloseStream, 0},
                      LaterFailureCase{"close_then_eio", 1, Then::CloseStream, EIO},
                      LaterFailureCase{"threads_write_room_again", 4, Then::WriteAgain, 0},
                      LaterFailureCase{"threads_another_stream_then_eio", 4, Then::AnotherStream, EIO},
                      LaterFailureCase{"threads_close_room_again", 4, Then::CloseStream, 0},
                      LaterFailureCase{"threads_close_then_eio", 4, Then::CloseStream, EIO}),
    [](const ::testing::TestParamInfo<LaterFailureCase>& info) { return std::string(info.param.label); });

TEST(OutputStreamStates, OpenUntilClosedAndClosedForGood) {
    TempDir dir;
    {
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Write);
        auto* part = package.createPart(u"/a.xml", u"application/xml", newInfo());
        auto& stream = dynamic_cast<ZipOutputStream&>(*part->getOutputStream());
        EXPECT_FALSE(stream.isClosed());
        // Writing nothing is accepted, even before the first real byte, and neither closes the
        // stream nor counts as an error.
        EXPECT_EQ(stream.write("", 0), 0u);
        EXPECT_FALSE(stream.isClosed());
        EXPECT_EQ(stream.write("<a>hello</a>", 12), 12u);
        // Flushing does not end the item; that is left to close.
        stream.flush();
        EXPECT_FALSE(stream.isClosed());
        stream.close(false);
        EXPECT_TRUE(stream.isClosed());
        // A repeated close does nothing, even when errors are to be reported, so an owner may
        // close without asking first.
        EXPECT_NO_THROW(stream.close(false));
        expectOpcException([&] { stream.write("x", 1); }, interleavedMessage);
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    const PythonZipItem* entry = findItem(items, "a.xml");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->crcOk);
    EXPECT_EQ(entry->data, "<a>hello</a>");
}

// A raw copy keeps the source item's encryption and UTF-8 name flags, which
// the writer would otherwise drop.
TEST(OutputStreamFlags, RawCopiesKeepBitsZeroAndEleven) {
    TempDir dir;
    const std::string utf8Source = "source-\xC3\xA9t\xC3\xA9.xml";
    // Bit 11 (0x800) says that the name is UTF-8, and bit 0 (0x1) that the data is encrypted. The
    // third item has neither, to show that copying does not add them.
    opc::test::writePackage(dir.file("p.zip"),
                            {item(utf8Source, "<u/>", 8, 0x800),
                             item("secret.bin", "stands in for cipher text", 0, 0x1), item("plain.xml", "<p/>")});
    {
        // An unrelated change makes the commit copy the three items raw.
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::ReadWrite);
        opc::test::writePart(*package.createPart(u"/new.xml", u"application/xml", newInfo()), "<n/>");
        package.close(false);
    }
    const std::pair<std::string, unsigned> expected[] = {
        {utf8Source, 0x800}, {"secret.bin", 0x1}, {"plain.xml", 0}, {"new.xml", 0}, {"[Content_Types].xml", 0}};
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    // Three copied items, the new part and the content types make five; a lost or doubled item
    // would change the count.
    EXPECT_EQ(items.size(), std::size(expected));
    for (const auto& [name, bits] : expected) {
        const PythonZipItem* entry = findItem(items, name);
        ASSERT_NE(entry, nullptr) << name;
        // The mask 0x801 keeps bits 0 and 11 and leaves out others, such as the deflate level
        // hints, which this test does not settle.
        EXPECT_EQ(entry->flagBits & 0x801u, bits) << name;
        // The data of an item flagged as encrypted cannot be checked without a key, so its
        // checksum is excused.
        EXPECT_TRUE(entry->encrypted || entry->crcOk) << name;
    }
}

// A new part's item is flagged as having a UTF-8 name exactly when its name
// bytes are valid UTF-8 beyond ASCII: a reader that trusts the flag must be
// able to decode the name.
struct NewNameCase {
    const char* label;
    // The name as the package takes it, in UTF-16 and with a leading slash.
    std::u16string partName;
    // The expected bytes of the name in the archive, without the slash.
    std::string itemName;
    unsigned utf8Flag;
};

void PrintTo(const NewNameCase& c, std::ostream* os) {
    *os << c.label;
}

class NewPartNameFlag : public ::testing::TestWithParam<NewNameCase> {};

TEST_P(NewPartNameFlag, SetOnlyForValidUtf8BeyondAscii) {
    const NewNameCase& c = GetParam();
    TempDir dir;
    {
        ZipPhysicalPackage package(dir.file16("p.zip"));
        package.open(OpenMode::Write);
        opc::test::writePart(*package.createPart(c.partName, u"application/xml", newInfo()), "<n/>");
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    const PythonZipItem* entry = findItem(items, c.itemName);
    ASSERT_NE(entry, nullptr);
    // Other flag bits are masked out; the expected value is 0x800 or 0, so the comparison covers a
    // missing flag as well as a wrong one.
    EXPECT_EQ(entry->flagBits & 0x800u, c.utf8Flag);
    EXPECT_EQ(entry->data, "<n/>");
}

// Part names of bytes that are not UTF-8: escaped bytes (U+DC80..U+DCFF) and
// unpaired surrogates, which the name conversion writes as three bytes.
std::u16string escaped(const std::string& bytes) {
    std::u16string name = u"/n-";
    for (const char b : bytes) {
        // Maps byte 0x84 to U+DC84. Without the cast, a signed char would make 0x84 negative and
        // give 0xDB84, outside the range for escaped bytes. The bytes passed in must be 0x80 or
        // above to land in that range.
        name += char16_t(0xDC00 + static_cast<unsigned char>(b));
    }
    return name;
}

// The refused names cover the ways in which bytes can look like UTF-8 without being it: 84 is a
// continuation byte without a lead, ED A0 80 and ED B3 80 encode the surrogates U+D800 and U+DCC0,
// E0 80 AF spells U+002F in too many bytes, F4 90 80 80 gives 0x110000, one past the largest code
// point, and F5 would start beyond that. Plain ASCII needs no flag, since it reads the same either
// way.
INSTANTIATE_TEST_SUITE_P(
    Names, NewPartNameFlag,
    ::testing::Values(
        NewNameCase{"ascii", u"/n-ascii.xml", "n-ascii.xml", 0},
        NewNameCase{"two_byte_utf8", u"/n-\u00E9t\u00E9.xml", "n-\xC3\xA9t\xC3\xA9.xml", 0x800},
        NewNameCase{"four_byte_utf8", u"/n-\U0001F600.xml", "n-\xF0\x9F\x98\x80.xml", 0x800},
        NewNameCase{"cp437_byte", escaped("\x84") + u".xml", "n-\x84.xml", 0},
        NewNameCase{"unpaired_surrogate", std::u16string(u"/n-") + char16_t(0xD800) + u".xml", "n-\xED\xA0\x80.xml", 0},
        NewNameCase{"encoded_surrogate_bytes", escaped("\xED\xB3\x80") + u".xml", "n-\xED\xB3\x80.xml", 0},
        NewNameCase{"overlong_three_bytes", escaped("\xE0\x80\xAF") + u".xml", "n-\xE0\x80\xAF.xml", 0},
        NewNameCase{"above_largest_code_point", escaped("\xF4\x90\x80\x80") + u".xml", "n-\xF4\x90\x80\x80.xml", 0},
        NewNameCase{"lead_byte_f5", escaped("\xF5\x80\x80\x80") + u".xml", "n-\xF5\x80\x80\x80.xml", 0}),
    [](const ::testing::TestParamInfo<NewNameCase>& info) { return std::string(info.param.label); });

// --- Over a writer handle of the test's own ----------------------------------------

class OutputStreamOverWriter : public ::testing::Test {
protected:
    void SetUp() override {
        writer = io::ArchiveWriter::create(path(), seam);
        // A fatal failure here skips the test body but not TearDown, which is why finish checks
        // for null.
        ASSERT_NE(writer, nullptr);
    }
    void TearDown() override {
        // The hook has to go first, or finishing the archive would meet the fault that the test
        // injected.
        seam.fileHook = nullptr;
        finish();
    }
    // May be called by a test that wants to read the archive and then again by TearDown; the
    // second call finds no writer. Streams keep a plain pointer to the writer and must be closed
    // before this.
    void finish() {
        if (writer != nullptr) {
            writer->finish();
            writer.reset();
        }
    }
    std::string path() const { return dir.file("out.zip"); }
    TempDir dir;
    // The seam's fault wrapper, under the writer's file.
    opc::test::SeamFaults seam;
    std::unique_ptr<io::ArchiveWriter> writer;
};

// Makes file writes fail as on a full disk until the hook is cleared; other file calls still
// succeed.
void failWrites(opc::test::SeamFaults& seam) {
    seam.fileHook = [](opc::test::FileCall call) { return call == opc::test::FileCall::Write ? ENOSPC : 0; };
}

TEST_F(OutputStreamOverWriter, FailingWriteRaisesAndKeepsTheItemOpen) {
    ZipPart part(nullptr, u"/big.bin", u"", newInfo());
    ZipOutputStream stream(writer.get(), nullptr, part.itemToWrite(), false, true);
    failWrites(seam);
    const std::string bytes = randomBytes(300000, 12345); // more than the writer buffers
    expectOpcException([&] { stream.write(bytes.data(), bytes.size()); }, "Could not write zip entry");
    EXPECT_FALSE(stream.isClosed());
    stream.close(true);
}

// The message stays the same whatever failed; a full disk is its cause.
TEST_F(OutputStreamOverWriter, AFullDiskIsTheCauseOfAFailedWrite) {
    ZipPart part(nullptr, u"/big.bin", u"", newInfo());
    ZipOutputStream stream(writer.get(), nullptr, part.itemToWrite(), false, true);
    failWrites(seam);
    const std::string bytes = randomBytes(300000, 12345);
    try {
        stream.write(bytes.data(), bytes.size());
        ADD_FAILURE() << "the write did not fail";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not write zip entry");
        EXPECT_EQ(error.code().value(), 0);
        EXPECT_EQ(error.cause().reason, opc::FailureReason::NoSpace);
        EXPECT_EQ(error.cause().systemError, ENOSPC);
    }
    stream.close(true);
}

TEST_F(OutputStreamOverWriter, FailingCloseRaisesUnlessIgnoredAndClosesEitherWay) {
    for (const bool ignoreErrors : {false, true}) {
        ZipPart part(nullptr, ignoreErrors ? u"/ignored.xml" : u"/reported.xml", u"", newInfo());
        ZipOutputStream stream(writer.get(), nullptr, part.itemToWrite(), false, true);
        // Stays in the writer's buffer until the close, whose deflated
        // output then no longer fits there and reaches the file.
        const std::string bytes = randomBytes(80000, 7);
        stream.write(bytes.data(), bytes.size());
        failWrites(seam);
        if (ignoreErrors) {
            EXPECT_NO_THROW(stream.close(true));
        } else {
            expectOpcException([&] { stream.close(false); }, "Could not close zip entry for write");
        }
        seam.fileHook = nullptr;
        EXPECT_TRUE(stream.isClosed()) << "ignoreErrors " << ignoreErrors;
        EXPECT_NO_THROW(stream.close(false));
    }
}

TEST_F(OutputStreamOverWriter, RawItemKeepsTheRecordsCrcAndSize) {
    const std::string data = std::string(5000, 'r') + randomBytes(1000, 12345);
    std::string compressed(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream deflater{};
    ASSERT_EQ(deflateInit2(&deflater, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    deflater.avail_in = static_cast<uInt>(data.size());
    deflater.next_out = reinterpret_cast<Bytef*>(&compressed[0]);
    deflater.avail_out = static_cast<uInt>(compressed.size());
    ASSERT_EQ(deflate(&deflater, Z_FINISH), Z_STREAM_END);
    compressed.resize(deflater.total_out);
    deflateEnd(&deflater);

    opc::zippackage::detail::format::DosTime date;
    date.year = 2022;
    date.month = 1;
    date.day = 1;
    ZipPartInfoImpl record(8, 6, 0, 0, false, crcOf(data), date, data.size(), false, false, u"", u"");
    ZipPart part(nullptr, u"/raw.bin", u"", ZipPartInfo(record));
    ZipOutputStream stream(writer.get(), nullptr, part.itemToWrite(), true, true);
    // In pieces, as the commit copies.
    stream.write(compressed.data(), 100);
    stream.write(compressed.data() + 100, compressed.size() - 100);
    stream.close(false);
    finish();

    const auto items = opc::test::pythonZipItems(path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "raw.bin");
    EXPECT_EQ(items[0].compressType, 8);
    EXPECT_EQ(items[0].crc, crcOf(data));
    EXPECT_TRUE(items[0].crcOk);
    EXPECT_EQ(items[0].data, data);
}

} // namespace
