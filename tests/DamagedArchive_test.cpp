// A damaged package may fail to open or to read, but only with opc::Exception:
// never a crash, a sanitizer report or another exception type. A small valid
// package is cut at every byte offset, and each byte of its local headers, its
// central directory and its end record is changed in turn; every variant is
// opened and read in full, and also edited in ReadWrite mode, committed and
// read back, since the raw copy of the commit walks the same damaged headers.
#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::zippackage::ZipPhysicalPackage;

// Everything that opening and reading a package may raise.
const std::set<std::string> readMessages = {
    "Could not open source package",
    "Could not seek to zip entry",
    "Could not get zip entry information",
    "Unsupported compression method",
    "Zip entry names should not begin with a forward slash [M3.4]",
    "Could not get compression level",
    "Zip entries overlap",
    "Content types stream does not exist",
    "Could not locate zip entry",
    "Could not get open zip entry for read",
    "Could not read zip entry",
    "Could not close zip entry for read",
};

// How one variant came out.
enum class Outcome { Read, Refused, Broken };

struct Result {
    Outcome outcome = Outcome::Read;
    std::string detail; // the message of a refusal, or what went wrong
};

// Reads every part and the content-types part to its end; each part's CRC-32
// is checked as its stream closes.
std::string readEverything(ZipPhysicalPackage& package) {
    std::string all;
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        all += opc::test::readPart(*part);
        package.closeCurrentInputStream(false);
    }
    all += opc::test::readStream(*package.getContentTypeInputStream());
    package.closeCurrentInputStream(false);
    return all;
}

// Runs body and sorts its outcome: an opc::Exception is a refusal, and any
// other exception is a broken promise.
template <typename Body> Result classify(const Body& body) {
    Result result;
    try {
        body();
    } catch (const opc::Exception& error) {
        result.outcome = Outcome::Refused;
        result.detail = error.what();
        // A check of the archive names itself, and the item where one is
        // at fault; only a file that does not open or a package without
        // its content types is no such check.
        const opc::FailureCause& cause = error.cause();
        const bool noCheck =
            result.detail == "Could not open source package" || result.detail == "Content types stream does not exist";
        if (cause.detail == opc::FailureDetail::None && !noCheck) {
            result.outcome = Outcome::Broken;
            result.detail = error.describe() + " (names no check)";
        } else if (!cause.itemName.empty() && cause.item < 0) {
            result.outcome = Outcome::Broken;
            result.detail = error.describe() + " (names an item without its index)";
        }
    } catch (const std::exception& error) {
        result.outcome = Outcome::Broken;
        result.detail = std::string(typeid(error).name()) + ": " + error.what();
    } catch (...) {
        result.outcome = Outcome::Broken;
        result.detail = "an exception that is not a std::exception";
    }
    return result;
}

Result readInFull(const std::string& bytes, std::string* content = nullptr) {
    return classify([&] {
        std::istringstream source(bytes);
        opc::StdInputStream in(source);
        ZipPhysicalPackage package(in);
        package.open(OpenMode::Read);
        const std::string all = readEverything(package);
        package.close(false);
        if (content != nullptr) {
            *content = all;
        }
    });
}

// Adds a part in ReadWrite mode, commits (which copies every other item raw)
// and reads the result back.
Result editAndReadBack(const std::string& bytes) {
    opc::test::StringOutput out;
    Result edit = classify([&] {
        std::istringstream source(bytes);
        opc::StdInputStream in(source);
        ZipPhysicalPackage package(in, out, false);
        package.open(OpenMode::ReadWrite);
        const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                                boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)), 0, 0,
                                                false, false, u"", u"");
        opc::test::writePart(*package.createPart(u"/added.xml", u"application/xml", info), "<added/>");
        package.close(false);
    });
    if (edit.outcome != Outcome::Read) {
        return edit;
    }
    return readInFull(out.bytes);
}

// The package every variant starts from: a deflated part, a stored part
// and the content-types item.
const std::string& pristine() {
    static const std::string bytes = [] {
        opc::test::TempDir folder;
        opc::test::ItemSpec document;
        document.name = "word/document.xml";
        document.data = "<w:document><w:body><w:p>Hello, damaged world</w:p></w:body></w:document>";
        opc::test::ItemSpec image;
        image.name = "media/image1.bin";
        image.data = std::string("\x89PNG\r\n\x1a\n stored bytes", 21);
        image.method = 0;
        image.host = 3;
        opc::test::writePackage(folder.file("p.zip"), {document, image});
        return opc::test::readFile(folder.file("p.zip"));
    }();
    return bytes;
}

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

// The offsets of every byte of the local headers (with their names), the
// central directory and the end record, read from the pristine package.
std::vector<std::size_t> headerOffsets(const std::string& bytes) {
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(le(bytes, end, 4), 0x06054b50u) << "no end record where expected";
    const std::size_t directory = le(bytes, end + 16, 4);
    std::vector<std::size_t> offsets;
    for (std::size_t at = directory; at < end;) {
        EXPECT_EQ(le(bytes, at, 4), 0x02014b50u) << "no central header at " << at;
        const std::size_t local = le(bytes, at + 42, 4);
        const std::size_t localLength = 30 + le(bytes, local + 26, 2) + le(bytes, local + 28, 2);
        for (std::size_t i = local; i < local + localLength; ++i) {
            offsets.push_back(i);
        }
        at += 46 + le(bytes, at + 28, 2) + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    }
    for (std::size_t i = directory; i < bytes.size(); ++i) {
        offsets.push_back(i);
    }
    return offsets;
}

void expectNoBrokenPromise(const Result& result, const std::string& variant) {
    EXPECT_NE(result.outcome, Outcome::Broken) << variant << ": " << result.detail;
    if (result.outcome == Outcome::Refused) {
        EXPECT_EQ(readMessages.count(result.detail), 1u) << variant << ": unexpected message '" << result.detail << "'";
    }
}

TEST(DamagedArchive, PristinePackageReadsAndEdits) {
    std::string content;
    const Result read = readInFull(pristine(), &content);
    ASSERT_EQ(read.outcome, Outcome::Read) << read.detail;
    EXPECT_NE(content.find("Hello, damaged world"), std::string::npos);
    EXPECT_NE(content.find("stored bytes"), std::string::npos);
    const Result edited = editAndReadBack(pristine());
    EXPECT_EQ(edited.outcome, Outcome::Read) << edited.detail;
}

TEST(DamagedArchive, EveryTruncationIsRefusedOrLosesNothing) {
    const std::string& bytes = pristine();
    std::string whole;
    ASSERT_EQ(readInFull(bytes, &whole).outcome, Outcome::Read);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        std::string content;
        const Result result = readInFull(bytes.substr(0, length), &content);
        const std::string variant = "cut at " + std::to_string(length);
        expectNoBrokenPromise(result, variant);
        if (result.outcome == Outcome::Read) {
            // Only a cut that takes nothing but zero bytes from the end of
            // the archive may go unnoticed, and then nothing is lost.
            EXPECT_GE(length, bytes.size() - 6) << variant;
            EXPECT_EQ(bytes.find_first_not_of('\0', length), std::string::npos) << variant;
            EXPECT_EQ(content, whole) << variant;
        }
    }
}

struct ByteChange {
    const char* label;
    unsigned char (*apply)(unsigned char);
};

class DamagedHeaderByte : public ::testing::TestWithParam<ByteChange> {};

TEST_P(DamagedHeaderByte, ReadsAndCommitsOrRefuses) {
    const std::string& bytes = pristine();
    const std::vector<std::size_t> offsets = headerOffsets(bytes);
    ASSERT_GT(offsets.size(), 200u);
    std::size_t refused = 0;
    for (const std::size_t offset : offsets) {
        std::string damaged = bytes;
        const auto changed = GetParam().apply(static_cast<unsigned char>(damaged[offset]));
        if (changed == static_cast<unsigned char>(damaged[offset])) {
            continue;
        }
        damaged[offset] = static_cast<char>(changed);
        const std::string variant = std::string(GetParam().label) + " byte at " + std::to_string(offset);
        const Result read = readInFull(damaged);
        expectNoBrokenPromise(read, variant);
        refused += read.outcome == Outcome::Refused ? 1 : 0;
        expectNoBrokenPromise(editAndReadBack(damaged), variant + ", edited");
    }
    // Signatures, sizes and offsets are checked: much of the damage shows.
    EXPECT_GT(refused, offsets.size() / 10);
}

const ByteChange byteChanges[] = {
    {"inverted", [](unsigned char b) { return static_cast<unsigned char>(~b); }},
    {"zeroed", [](unsigned char) { return static_cast<unsigned char>(0); }},
    {"incremented", [](unsigned char b) { return static_cast<unsigned char>(b + 1); }},
};

INSTANTIATE_TEST_SUITE_P(Changes, DamagedHeaderByte, ::testing::ValuesIn(byteChanges),
                         [](const ::testing::TestParamInfo<ByteChange>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
