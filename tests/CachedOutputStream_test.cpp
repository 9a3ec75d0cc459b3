// Cache-on-write streams keep a part's bytes in memory and write its whole
// item when closed, so parts may be written in any interleaving; a closed
// stream must neither take more bytes silently nor write its item twice.
#include <opc/core/Exception.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include "TestSupport.h"
#include "package/ZipPart.h"
#include "write/ArchiveWriter.h"
#include "write/CachedOutputStream.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <zip.h>

namespace {

using opc::test::findItem;

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::expectOpcException;
using opc::test::PythonZipItem;
using opc::test::TempDir;
using opc::zippackage::CachedOutputStream;
using opc::zippackage::ZipPart;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

// Checks cached streams in two settings: handed out by a ZipPhysicalPackage, and made directly
// over an ArchiveWriter by the CachedOverWriter fixture, with no package behind them. Bytes go in
// through write, and the archive is read back only after the package is closed or the writer
// finished, since the directory is not complete before that. newInfo gives the parts the same
// fixed time and empty names, so they differ only in compression.
ZipPartInfo newInfo(CompressionType type = CompressionType::DefaultCompression) {
    return ZipPartInfo(type, boost::posix_time::ptime(boost::gregorian::date(2024, 2, 3)), 0, 0, false, false, u"",
                       u"");
}

TEST(CachedOutputStream, AlternateWritesToTwoPartsBothArriveWhole) {
    TempDir dir;
    std::string expectedA, expectedB;
    {
        ZipPhysicalPackage package(dir.file16("p.zip"), true);
        package.open(OpenMode::Write);
        auto* a = package.createPart(u"/a.xml", u"application/xml", newInfo());
        // One part is compressed and the other stored, so the interleaving covers both ways of
        // writing an item.
        auto* b = package.createPart(u"/b.xml", u"application/xml", newInfo(CompressionType::NoCompression));
        // Asked for a stream, never written: an empty item.
        package.createPart(u"/c.xml", u"application/xml", newInfo())->getOutputStream();
        auto* aStream = a->getOutputStream();
        auto* bStream = b->getOutputStream();
        for (int round = 0; round < 200; ++round) {
            const std::string pieceA = "<a n=\"" + std::to_string(round) + "\"/>";
            // Pieces run from 1 to 7 letters: round 27 gives 27 % 7 + 1 = 7 times 'b'.
            const std::string pieceB = std::string(static_cast<std::size_t>(round % 7 + 1), char('a' + round % 26));
            EXPECT_EQ(aStream->write(pieceA.data(), pieceA.size()), pieceA.size());
            // An empty write takes nothing, and it must neither close the stream nor disturb the
            // bytes around it.
            EXPECT_EQ(bStream->write("", 0), 0u);
            EXPECT_EQ(bStream->write(pieceB.data(), pieceB.size()), pieceB.size());
            expectedA += pieceA;
            expectedB += pieceB;
        }
        EXPECT_FALSE(aStream->isClosed());
        EXPECT_FALSE(bStream->isClosed());
        // A flush in mid-stream must not change the item that the close writes later.
        aStream->flush();
        package.close(false);
    }
    const auto items = opc::test::pythonZipItems(dir.file("p.zip"));
    // Item names lack the leading slash of the part names.
    const std::pair<std::string, std::string> expected[] = {{"a.xml", expectedA}, {"b.xml", expectedB}, {"c.xml", ""}};
    for (const auto& [name, data] : expected) {
        const PythonZipItem* entry = findItem(items, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_TRUE(entry->crcOk) << name;
        EXPECT_EQ(entry->data, data) << name;
    }
}

TEST(CachedOutputStream, ClosingWithoutAWriterFailsAndStillCloses) {
    TempDir dir;
    opc::test::writePackage(dir.file("p.zip"), {});
    // Kept to show at the end that the failed close left the file as it was.
    const std::string before = opc::test::readFile(dir.file("p.zip"));
    ZipPhysicalPackage package(dir.file16("p.zip"), true);
    package.open(OpenMode::Read);
    // A cast to a reference throws if the package hands out another kind of stream, so the test
    // cannot go on with the wrong one.
    auto& stream = dynamic_cast<CachedOutputStream&>(*package.getContentTypeOutputStream());
    // Accepted although the package is open for reading: the bytes only go to memory, and the
    // missing writer is noticed at the close.
    stream.write("<Types/>", 8);
    EXPECT_FALSE(stream.isClosed());
    expectOpcException([&] { stream.close(false); }, "Could not open zip entry for write");
    // The stream counts as closed even though its close threw, so the package's own close below
    // does not run into the same error.
    EXPECT_TRUE(stream.isClosed());
    package.close(false);
    EXPECT_EQ(opc::test::readFile(dir.file("p.zip")), before);
}

class CachedOverWriter : public ::testing::Test {
protected:
    void SetUp() override {
        writer = opc::zippackage::detail::ArchiveWriter::create(path(), opc::zippackage::detail::localSystemCalls());
        ASSERT_NE(writer, nullptr);
    }
    void TearDown() override { finish(); }
    // The reset makes a second call do nothing. Tests call this before they read the archive, and
    // TearDown calls it again for a test that stopped early.
    void finish() {
        if (writer != nullptr) {
            writer->finish();
            writer.reset();
        }
    }
    std::string path() const { return dir.file("out.zip"); }
    // Declared before the writer, so the directory is removed only after the writer is gone.
    TempDir dir;
    std::unique_ptr<opc::zippackage::detail::ArchiveWriter> writer;
};

TEST_F(CachedOverWriter, ClosedStreamRefusesBytesAndWritesItsItemOnce) {
    ZipPart part(nullptr, u"/a.xml", u"", newInfo());
    CachedOutputStream stream(writer.get(), nullptr, part.itemToWrite());
    stream.write("<a>", 3);
    stream.write("</a>", 4);
    stream.close(false);
    EXPECT_TRUE(stream.isClosed());
    EXPECT_THROW(stream.write("late", 4), opc::Exception);
    EXPECT_NO_THROW(stream.close(false));
    finish();

    const auto items = opc::test::pythonZipItems(path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "a.xml");
    EXPECT_TRUE(items[0].crcOk);
    EXPECT_EQ(items[0].data, "<a></a>");
}

TEST_F(CachedOverWriter, NothingReachesTheWriterBeforeTheClose) {
    ZipPart first(nullptr, u"/first.xml", u"", newInfo());
    ZipPart second(nullptr, u"/second.xml", u"", newInfo());
    {
        CachedOutputStream dropped(writer.get(), nullptr, first.itemToWrite());
        dropped.write("never written", 13);
    }
    CachedOutputStream kept(writer.get(), nullptr, second.itemToWrite());
    kept.write("<s/>", 4);
    kept.close(false);
    finish();

    const auto items = opc::test::pythonZipItems(path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "second.xml");
    EXPECT_EQ(items[0].data, "<s/>");
}

} // namespace
