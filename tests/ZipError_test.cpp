// The causes that the package's failures carry beside their fixed messages:
// what is wrong with a file that does not open, with an item that does not
// read; and every failing call of zlib or ISA-L, while reading and while
// writing, ends in an opc::Exception that says so, with the package file
// intact.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "base/ZipError.h"
#include "package/ZipPhysicalPackageImpl.h"
#include "write/ZipOutputStream.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using opc::FailureDetail;
using opc::FailureReason;
using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::TempDir;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;
namespace detail = opc::zippackage::detail;

const std::string documentXml = "<w:document>the text of the document</w:document>";

// The CRC-32 as eight lower-case hex digits with leading zeros, so a value of 0x1a2b comes out as
// "00001a2b". The expected cause texts are built with it, which ties them to the data instead of
// to constants.
std::string crcText(const std::string& data) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

// A package of one stored part whose bytes follow their local header, so that
// a test can change them.
std::string storedPackage(const TempDir& dir) {
    // Method 0 stores the part uncompressed, so its text appears in the archive unchanged and can
    // be found by a plain search.
    const std::string path = dir.file("stored.zip");
    opc::test::writePackage(path, {opc::test::item("word/document.xml", documentXml, 0)});
    return opc::test::readFile(path);
}

// Changes only the first match. The text must occur, since replace throws std::out_of_range when
// find returns npos. Keep both strings equally long, as the callers do ("word/document.xml" and
// "word/evilness.xml" have 17 characters each), or the offsets and sizes recorded in the archive
// no longer fit.
std::string withBytesReplaced(std::string archive, const std::string& from, const std::string& to) {
    archive.replace(archive.find(from), from.size(), to);
    return archive;
}

struct CauseCase {
    const char* label;
    std::function<std::string(const TempDir&)> archive;
    // Read the one part; otherwise only open.
    bool readPart;
    const char* message;
    FailureReason reason;
    // The cause's text, or its beginning when it ends in "...".
    std::function<std::string()> text;
    // The check that failed, and the item's index in the directory and its
    // stored name (the content types' item is the first).
    FailureDetail detail;
    long long item;
    const char* itemName;
};

const CauseCase causeCases[] = {
    {"empty_file", [](const TempDir&) { return std::string(); }, false, "Could not open source package",
     FailureReason::EmptyFile, [] { return std::string("the file is empty"); }, FailureDetail::NoEndRecord, -1, ""},
    {"text_file", [](const TempDir&) { return std::string("just a line of text, no archive\n"); }, false,
     "Could not open source package", FailureReason::NotZipArchive, [] { return std::string("not a ZIP archive"); },
     FailureDetail::NoEndRecord, -1, ""},
    {"truncated", [](const TempDir& dir) { return storedPackage(dir).substr(0, 60); }, false,
     "Could not open source package", FailureReason::TruncatedArchive,
     [] { return std::string("the archive is truncated: its directory is missing"); }, FailureDetail::NoEndRecord, -1,
     ""},
    {"directory_outside_the_file",
     [](const TempDir& dir) {
         std::string bytes = storedPackage(dir);
         bytes[bytes.size() - 6] = '\x7f'; // the directory's offset
         return bytes;
     },
     false, "Could not open source package", FailureReason::DamagedArchive,
     [] { return std::string("the directory lies outside the file"); }, FailureDetail::DirectoryOutsideFile, -1, ""},
    {"local_name_differs",
     [](const TempDir& dir) {
         std::string bytes = storedPackage(dir);
         return withBytesReplaced(bytes, "word/document.xml", "word/evilness.xml"); // the local header's name
     },
     false, "Could not get compression level", FailureReason::DamagedArchive,
     [] {
         return std::string("the local header's name differs from its directory entry's: \"word/evilness.xml\" in "
                            "the local header, \"word/document.xml\" in the directory");
     },
     FailureDetail::NameDiffers, 1, "word/document.xml"},
    {"unsupported_method",
     [](const TempDir& dir) {
         std::string bytes = storedPackage(dir);
         const std::size_t entry = bytes.find("word/document.xml", bytes.find("PK\x01\x02")) - 46;
         bytes[entry + 10] = 12; // the entry's method: bzip2
         return bytes;
     },
     false, "Unsupported compression method", FailureReason::UnsupportedMethod,
     [] { return std::string("compression method 12"); }, FailureDetail::MethodNotAccepted, 1, "word/document.xml"},
    {"encrypted_part",
     [](const TempDir& dir) {
         const std::string path = dir.file("encrypted.zip");
         opc::test::writePackage(path, {opc::test::item("word/document.xml", documentXml, 8, 1)});
         return opc::test::readFile(path);
     },
     true, "Could not get open zip entry for read", FailureReason::EncryptedPart,
     [] { return std::string("encrypted parts are not supported"); }, FailureDetail::ItemEncrypted, 1,
     "word/document.xml"},
    {"crc_mismatch", [](const TempDir& dir) { return withBytesReplaced(storedPackage(dir), "the text", "THE TEXT"); },
     true, "Could not close zip entry for read", FailureReason::CrcMismatch,
     [] {
         return "CRC-32 is " + crcText(withBytesReplaced(documentXml, "the text", "THE TEXT")) + ", should be " +
                crcText(documentXml);
     },
     FailureDetail::ItemCrcMismatch, 1, "word/document.xml"},
    {"invalid_deflate_data",
     [](const TempDir& dir) {
         const std::string path = dir.file("deflated.zip");
         opc::test::writePackage(path, {opc::test::item("word/document.xml", std::string(4000, 'x'), 8)});
         std::string bytes = opc::test::readFile(path);
         // The first byte of the item's data: a block of the reserved type.
         const std::size_t at = bytes.find("word/document.xml") + 17;
         bytes[at] = '\xff';
         return bytes;
     },
     true, "Could not read zip entry", FailureReason::DamagedData, [] { return std::string("invalid deflate data"); },
     FailureDetail::DataDamaged, 1, "word/document.xml"},
};

class FailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailureCause, SaysWhyBesideTheFixedMessage) {
    const CauseCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writeFile(path, c.archive(dir));
    ZipPhysicalPackage package(opc::toString(path, true));
    try {
        package.open(OpenMode::Read);
        ASSERT_TRUE(c.readPart) << "opened";
        auto* part = package.getPart(u"/word/document.xml");
        ASSERT_NE(part, nullptr);
        opc::test::readPart(*part);
        package.closeCurrentInputStream(false);
        FAIL() << "read";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.code().value(), 0);
        EXPECT_EQ(error.cause().reason, c.reason) << error.describe();
        EXPECT_EQ(error.cause().text, c.text());
        EXPECT_EQ(error.describe(), std::string(c.message) + ": " + c.text());
        EXPECT_EQ(error.cause().detail, c.detail);
        EXPECT_EQ(error.cause().item, c.item);
        EXPECT_EQ(error.cause().itemName, c.itemName);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FailureCause, ::testing::ValuesIn(causeCases),
                         [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.label); });

// --- local headers ------------------------------------------------------------

// Each local header defect that opening checks is named by its field, after
// the fixed message: the local header of the stored part, or its directory
// entry's offset of it.
void setLittleEndian(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

constexpr std::uint32_t tenBeforeTheEnd = 0xffffffff;

struct LocalHeaderCase {
    const char* label;
    std::size_t at; // in the local header; the directory entry's offset field when atEntry
    std::uint32_t value;
    int width;
    bool atEntry;
    FailureReason reason;
    FailureDetail detail;
    const char* text;
};

const LocalHeaderCase localHeaderCases[] = {
    {"signature", 2, 0x0000, 2, false, FailureReason::DamagedArchive, FailureDetail::LocalSignatureWrong,
     "the local header's signature is wrong"},
    {"method", 8, 8, 2, false, FailureReason::DamagedArchive, FailureDetail::MethodDiffers,
     "the local header's compression method differs from its directory entry's: 8 in the local header, 0 in the "
     "directory"},
    {"crc", 14, 0x12345678, 4, false, FailureReason::DamagedArchive, FailureDetail::CrcDiffers,
     "the local header's CRC-32 differs from its directory entry's: 12345678 in the local header, DOCCRC in the "
     "directory"},
    {"compressed_size", 18, 1, 4, false, FailureReason::DamagedArchive, FailureDetail::CompressedSizeDiffers,
     "the local header's compressed size differs from its directory entry's: 1 in the local header, 49 in the "
     "directory"},
    {"uncompressed_size", 22, 1, 4, false, FailureReason::DamagedArchive, FailureDetail::UncompressedSizeDiffers,
     "the local header's uncompressed size differs from its directory entry's: 1 in the local header, 49 in the "
     "directory"},
    {"name_length", 26, 16, 2, false, FailureReason::DamagedArchive, FailureDetail::NameDiffers,
     "the local header's name differs from its directory entry's: \"word/document.xm\" in the local header, "
     "\"word/document.xml\" in the directory"},
    {"name_past_the_end", 26, 0xffff, 2, false, FailureReason::TruncatedArchive, FailureDetail::LocalNamePastEnd,
     "the local header's name runs past the end of the file"},
    {"extra_past_the_end", 28, 0xffff, 2, false, FailureReason::TruncatedArchive, FailureDetail::LocalExtraPastEnd,
     "the local header's extra field runs past the end of the file"},
    {"offset_past_the_end", 42, 0x7fffffff, 4, true, FailureReason::TruncatedArchive,
     FailureDetail::LocalHeaderOffsetPastEnd,
     "the directory entry's local header offset lies past the end of the file"},
    // 10 bytes before the end of the file: no room for the fixed fields.
    {"header_past_the_end", 42, tenBeforeTheEnd, 4, true, FailureReason::TruncatedArchive,
     FailureDetail::LocalHeaderPastEnd, "the local header runs past the end of the file"},
};

class DamagedLocalHeader : public ::testing::TestWithParam<LocalHeaderCase> {};

TEST_P(DamagedLocalHeader, NamesTheFieldAfterTheFixedMessage) {
    const LocalHeaderCase& c = GetParam();
    TempDir dir;
    std::string bytes = storedPackage(dir);
    const std::size_t header = bytes.find("word/document.xml") - 30;
    ASSERT_EQ(bytes.compare(header, 4, "PK\x03\x04"), 0);
    const std::size_t entry = bytes.find("word/document.xml", bytes.find("PK\x01\x02")) - 46;
    ASSERT_EQ(bytes.compare(entry, 4, "PK\x01\x02"), 0);
    setLittleEndian(bytes, (c.atEntry ? entry : header) + c.at,
                    c.value == tenBeforeTheEnd ? static_cast<std::uint32_t>(bytes.size() - 10) : c.value, c.width);
    const std::string path = dir.file("p.zip");
    opc::test::writeFile(path, bytes);
    ZipPhysicalPackage package(opc::toString(path, true));
    try {
        package.open(OpenMode::Read);
        ADD_FAILURE() << "opened";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not get compression level");
        EXPECT_EQ(error.code().value(), 0);
        EXPECT_EQ(error.cause().reason, c.reason) << error.describe();
        std::string text = c.text;
        const std::size_t crcAt = text.find("DOCCRC");
        if (crcAt != std::string::npos) {
            text.replace(crcAt, 6, crcText(documentXml));
        }
        EXPECT_EQ(error.describe(), "Could not get compression level: " + text);
        EXPECT_EQ(error.cause().detail, c.detail);
        EXPECT_EQ(error.cause().item, 1);
        EXPECT_EQ(error.cause().itemName, "word/document.xml");
    }
    EXPECT_FALSE(package.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedLocalHeader, ::testing::ValuesIn(localHeaderCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A local header that cannot be read says so, with the system's reason: each
// read of the opening in turn fails, and those that fail the local headers'
// check name them.
TEST(UnreadableLocalHeader, SaysWhyAfterTheFixedMessage) {
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writeFile(path, storedPackage(dir));
    int headerFailures = 0;
    for (int failing = 1; failing <= 20; ++failing) {
        int reads = 0;
        opc::test::SeamFaults seam;
        seam.fileHook = [&](opc::test::FileCall call) {
            return call == opc::test::FileCall::Read && ++reads == failing ? EIO : 0;
        };
        ZipPhysicalPackage package(opc::toString(path, true));
        opc::zippackage::detail::PackageAccess::useSystemCalls(package, seam);
        try {
            package.open(OpenMode::Read);
            package.close(true);
        } catch (const opc::Exception& error) {
            if (std::string(error.what()) != "Could not get compression level") {
                continue;
            }
            ++headerFailures;
            EXPECT_EQ(error.cause().reason, FailureReason::SystemCall) << error.describe();
            EXPECT_EQ(error.cause().systemError, EIO);
            EXPECT_EQ(error.cause().detail, opc::FailureDetail::LocalHeaderUnreadable);
            EXPECT_GE(error.cause().item, 0);
            EXPECT_EQ(error.describe(),
                      std::string("Could not get compression level: the local header could not be read: ") +
                          std::strerror(EIO));
        }
    }
    EXPECT_GT(headerFailures, 0) << "no failed read reached the local headers";
}

// Somewhat more than 400 KiB of varied but repeatable text. The numbers run 0, 7919, 15838 and so
// on, wrapping at 100003: i = 13 gives 102947 - 100003 = 2944.
const std::string bigXml = [] {
    std::string xml = "<w:document>";
    for (int i = 0; xml.size() < 400 * 1024; ++i) {
        xml += "<w:p>paragraph " + std::to_string(i * 7919 % 100003) + " of the document</w:p>";
    }
    return xml + "</w:document>";
}();

ZipPartInfo deflatedInfo() {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1)), 0, 0, false, false, u"", u"");
}

// --- the writer's checks --------------------------------------------------------

// Each refusal of the writer names its check and the item it concerns.
struct WriterCase {
    const char* label;
    OpenMode mode;
    bool cacheOnWrite;
    // Does what fails, on a package of "word/document.xml" and
    // "../up.xml" opened in mode.
    std::function<void(ZipPhysicalPackage&)> work;
    const char* message;
    FailureDetail detail;
    const char* itemName;
};

const WriterCase writerCases[] = {
    {"no_writer_in_read_mode", OpenMode::Read, false,
     [](ZipPhysicalPackage& package) { package.getPart(u"/word/document.xml")->getOutputStream(); },
     "Could not open zip entry for write", FailureDetail::NoWriter, "word/document.xml"},
    {"name_refused", OpenMode::ReadWrite, false,
     [](ZipPhysicalPackage& package) { package.getPart(u"/../up.xml")->getOutputStream(); },
     "Could not open zip entry for write", FailureDetail::NameRefused, "../up.xml"},
    {"interleaved_direct_write", OpenMode::ReadWrite, false,
     [](ZipPhysicalPackage& package) {
         auto* first = package.createPart(u"/a.xml", u"application/xml", deflatedInfo())->getOutputStream();
         package.createPart(u"/b.xml", u"application/xml", deflatedInfo())->getOutputStream();
         first->write("<a/>", 4);
     },
     "Could not write to a stream that has been closed. Interleaved use of part output streams is not allowed "
     "unless in cache-on-write mode.",
     FailureDetail::StreamClosed, ""},
    {"cached_write_after_close", OpenMode::ReadWrite, true,
     [](ZipPhysicalPackage& package) {
         auto* stream = package.createPart(u"/a.xml", u"application/xml", deflatedInfo())->getOutputStream();
         dynamic_cast<opc::zippackage::ZipOutputStream&>(*stream).close(false);
         stream->write("<a/>", 4);
     },
     "Could not write to a cached part stream that has been closed: its item is already written.",
     FailureDetail::StreamClosed, ""},
    {"displaced_part", OpenMode::ReadWrite, false,
     [](ZipPhysicalPackage& package) {
         auto* stream = package.createPart(u"/a.xml", u"application/xml", deflatedInfo())->getOutputStream();
         package.createPart(u"/a.xml", u"application/xml", deflatedInfo());
         stream->write("<a/>", 4);
     },
     "Part was replaced", FailureDetail::PartReplaced, ""},
};

class WriterFailure : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterFailure, NamesItsCheckAndTheItem) {
    const WriterCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writePackage(
        path, {opc::test::item("word/document.xml", documentXml, 8), opc::test::item("../up.xml", "<up/>", 8)});
    ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
    package.open(c.mode);
    try {
        c.work(package);
        ADD_FAILURE() << "it went through";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.cause().detail, c.detail) << error.describe();
        EXPECT_EQ(error.cause().itemName, c.itemName);
        // Where the item goes in the new archive is not known yet.
        EXPECT_EQ(error.cause().item, -1);
    }
    package.close(true);
}

INSTANTIATE_TEST_SUITE_P(Refusals, WriterFailure, ::testing::ValuesIn(writerCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A full disk under a direct write: the failure, whether the write or the
// close of the item meets it, says the archive's file failed, for the item.
TEST(WriterFailure, OfTheFileNamesTheItem) {
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writePackage(path, {opc::test::item("word/document.xml", documentXml, 8)});
    opc::test::SeamFaults seam;
    ZipPhysicalPackage package(opc::toString(path, true));
    opc::zippackage::detail::PackageAccess::useSystemCalls(package, seam);
    package.open(OpenMode::ReadWrite);
    auto* stream = package.createPart(u"/big.xml", u"application/xml", deflatedInfo())->getOutputStream();
    seam.fileHook = [](opc::test::FileCall call) { return call == opc::test::FileCall::Write ? ENOSPC : 0; };
    try {
        for (int i = 0; i < 64; ++i) {
            stream->write(bigXml.data(), bigXml.size());
        }
        dynamic_cast<opc::zippackage::ZipOutputStream&>(*stream).close(false);
        ADD_FAILURE() << "the full disk went unnoticed";
    } catch (const opc::Exception& error) {
        EXPECT_TRUE(std::string(error.what()) == "Could not write zip entry" ||
                    std::string(error.what()) == "Could not close zip entry for write")
            << error.what();
        EXPECT_EQ(error.cause().reason, FailureReason::NoSpace) << error.describe();
        EXPECT_EQ(error.cause().detail, FailureDetail::WriteFailed);
        EXPECT_EQ(error.cause().itemName, "big.xml");
    }
    seam.fileHook = nullptr;
    package.close(true);
}

// --- zlib and ISA-L failing --------------------------------------------------------

// Sets the compression fault hook for its lifetime; the packages it covers
// are made and gone within it.
class CompressionFaults {
public:
    // The hook is one shared setting, and the destructor clears it instead of restoring an earlier
    // one, so two of these objects must not overlap. Copying is disabled because the first copy
    // destroyed would clear the hook for the other.
    explicit CompressionFaults(detail::CompressionFaultHook hook) { detail::setCompressionFaultHook(std::move(hook)); }
    ~CompressionFaults() { detail::setCompressionFaultHook(nullptr); }
    CompressionFaults(const CompressionFaults&) = delete;
    CompressionFaults& operator=(const CompressionFaults&) = delete;
};

enum class Work { Read, Change };

struct CompressionCase {
    const char* label;
    Work work;
    bool cacheOnWrite;
    unsigned threads;
};

// What the work does: reads the deflated part; a change also writes it anew
// in pieces, adds a part and commits.
void doWork(const CompressionCase& c, const std::string& path) {
    // The package is local, so an exception from any step below destroys it before the caller
    // looks at the file.
    ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
    package.setCompressionThreads(c.threads);
    package.open(c.work == Work::Read ? OpenMode::Read : OpenMode::ReadWrite);
    auto* part = package.getPart(u"/word/document.xml");
    // This is deliberately not an opc::Exception: if a fault led to wrong bytes without an error,
    // the test's second catch reports it.
    if (opc::test::readPart(*part) != bigXml) {
        throw std::runtime_error("the part read other bytes");
    }
    package.closeCurrentInputStream(false);
    if (c.work == Work::Change) {
        const std::string changed = bigXml + "<!-- changed -->";
        auto* stream = part->getOutputStream();
        // The text is a little over 409,600 bytes, so it goes out in nine writes, the last one
        // short.
        for (std::size_t at = 0; at < changed.size(); at += 50000) {
            // The piece dies with each pass, so a stream that kept only the pointer for later
            // compression would read freed memory.
            const std::string piece = changed.substr(at, 50000); // gone when write returns
            stream->write(piece.data(), piece.size());
        }
        opc::test::writePart(*package.createPart(u"/added.xml", u"application/xml", deflatedInfo()), documentXml);
    }
    package.close(false);
}

class CompressionCallFailure : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(CompressionCallFailure, EachFailingCallEndsInAnExceptionAndLeavesThePackage) {
    const CompressionCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writePackage(path, {opc::test::item("word/document.xml", bigXml, 8)});
    const std::string old = opc::test::readFile(path);

    // The calls of a clean run, counted.
    std::atomic<int> calls{0};
    {
        const CompressionFaults count([&calls](detail::CompressionCall) {
            ++calls;
            return Z_OK;
        });
        doWork(c, path);
    }
    ASSERT_GT(calls.load(), 1);
    const std::string changed = opc::test::readFile(path);
    for (const int status : {Z_MEM_ERROR, Z_STREAM_ERROR}) {
        for (int failing = 1; failing <= calls.load(); ++failing) {
            SCOPED_TRACE("call " + std::to_string(failing) + " fails with " + std::to_string(status));
            opc::test::writeFile(path, old);
            std::atomic<int> seen{0};
            std::atomic<bool> inflating{false};
            const CompressionFaults fault([&seen, &inflating, failing, status](detail::CompressionCall call) {
                if (++seen != failing) {
                    return Z_OK;
                }
                inflating = call == detail::CompressionCall::Inflate || call == detail::CompressionCall::InflateInit;
                return status;
            });
            try {
                doWork(c, path);
                ADD_FAILURE() << "a failing call went unnoticed";
            } catch (const opc::Exception& error) {
                const FailureReason expected =
                    status == Z_MEM_ERROR ? FailureReason::OutOfMemory : FailureReason::CompressionError;
                EXPECT_EQ(error.cause().reason, expected) << error.describe();
                EXPECT_EQ(error.cause().detail,
                          inflating ? FailureDetail::InflaterFailed : FailureDetail::DeflaterFailed);
                // A read names its item; a block deflated on another thread
                // may fail for any item.
                if (inflating) {
                    EXPECT_EQ(error.cause().itemName, "word/document.xml");
                    EXPECT_EQ(error.cause().item, 1);
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << typeid(error).name() << ": " << error.what();
            }
            EXPECT_EQ(opc::test::readFile(path), old);
            EXPECT_EQ(opc::test::entriesOf(dir.path()), std::set<std::string>{"p.zip"});
        }
    }
    if (c.work == Work::Change) {
        EXPECT_NE(changed, old);
    }
}

// A write whose deflate failed leaves its item short: even when the caller
// closes the stream ignoring errors, the package refuses to commit an archive
// that would hold it, and the file stays as it was.
TEST(FailedDeflate, LeavesAnItemThatIsNeverCommitted) {
    TempDir dir;
    const std::string path = dir.file("p.zip");
    opc::test::writePackage(path, {opc::test::item("word/document.xml", documentXml, 8)});
    const std::string old = opc::test::readFile(path);
    bool failing = false;
    const CompressionFaults fault([&failing](detail::CompressionCall call) {
        return failing && call == detail::CompressionCall::Deflate ? Z_STREAM_ERROR : Z_OK;
    });
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.setCompressionThreads(1);
        package.open(OpenMode::ReadWrite);
        auto* part = package.createPart(u"/added.xml", u"application/xml", deflatedInfo());
        auto* stream = dynamic_cast<opc::zippackage::ZipOutputStream*>(part->getOutputStream());
        ASSERT_NE(stream, nullptr);
        failing = true;
        try {
            stream->write(bigXml.data(), bigXml.size());
            ADD_FAILURE() << "the failing deflate went unnoticed";
        } catch (const opc::Exception& error) {
            EXPECT_STREQ(error.what(), "Could not write zip entry");
            EXPECT_EQ(error.cause().reason, FailureReason::CompressionError) << error.describe();
            EXPECT_EQ(error.cause().detail, FailureDetail::DeflaterFailed);
            EXPECT_EQ(error.cause().itemName, "added.xml");
        }
        failing = false;
        stream->close(true);
        EXPECT_THROW(package.close(false), opc::Exception);
    }
    EXPECT_EQ(opc::test::readFile(path), old);
    EXPECT_EQ(opc::test::entriesOf(dir.path()), std::set<std::string>{"p.zip"});
}

// The change runs in direct and cache-on-write mode, each with one thread and with four. The
// labels become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryCall, CompressionCallFailure,
                         ::testing::Values(CompressionCase{"read", Work::Read, false, 1},
                                           CompressionCase{"change_direct", Work::Change, false, 1},
                                           CompressionCase{"change_cached", Work::Change, true, 1},
                                           CompressionCase{"change_direct_threads", Work::Change, false, 4},
                                           CompressionCase{"change_cached_threads", Work::Change, true, 4}),
                         [](const ::testing::TestParamInfo<CompressionCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
