// The adapters over the standard streams are where a caller's package bytes
// enter and leave: a source that fails must never look like a short package,
// and a sink that fails must never look like a saved one.
#include <opc/core/Exception.h>
#include <opc/core/Streams.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// The factor 131 is odd, so the product alone would repeat after 256 bytes; the slowly growing i /
// 251 shifts each repeat. Byte 0 is 0, byte 256 is 1 and byte 4096 is 16, so a lost, doubled or
// swapped buffer shows up in the comparison.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

using opc::test::BreakingInputBuffer;
using opc::test::FullOutputBuffer;

// 100003 is not a multiple of 4096, so at least one read must come back short. The loop stops on 0
// alone, because a short count does not mean the end.
TEST(StdInputStream, ReadsEveryByteThenReportsTheEndRepeatedly) {
    const std::string bytes = patternBytes(100003);
    std::istringstream source(bytes);
    opc::StdInputStream stream(source);
    std::string read;
    std::vector<char> buffer(4096);
    for (;;) {
        const std::size_t n = stream.read(buffer.data(), buffer.size());
        if (n == 0) {
            break;
        }
        read.append(buffer.data(), n);
    }
    EXPECT_EQ(read, bytes);
    // The source has already run into its end here, which leaves error bits set on a standard
    // stream. Later calls must go on answering 0 and not take those bits for a failure.
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 0u);
}

TEST(StdInputStream, EmptySourceAndZeroCountReturnZero) {
    std::istringstream empty;
    opc::StdInputStream emptyStream(empty);
    char buffer[8];
    EXPECT_EQ(emptyStream.read(buffer, sizeof buffer), 0u);

    std::istringstream source("abc");
    opc::StdInputStream stream(source);
    // Here 0 does not mean the end, though the return value looks the same. The read after it must
    // still get all three bytes, so the adapter may not remember this 0 as an end.
    EXPECT_EQ(stream.read(buffer, 0), 0u);
    // A zero-length request consumed nothing.
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 3u);
}

struct BrokenSourceCase {
    const char* label;
    // An istream does not own its streambuf, so a factory that needs one parks it in the caller's
    // pointer, where it outlives the call. The other factories leave that pointer null.
    std::function<std::unique_ptr<std::istream>(std::unique_ptr<std::streambuf>&)> make;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failure messages then show the label in place of a raw dump of the object.
void PrintTo(const BrokenSourceCase& c, std::ostream* os) {
    *os << c.label;
}

class StdInputStreamBrokenSource : public ::testing::TestWithParam<BrokenSourceCase> {};

TEST_P(StdInputStreamBrokenSource, ThrowsInsteadOfReportingTheEnd) {
    // Declared before the stream so that it is destroyed after it: the stream points into this
    // buffer.
    std::unique_ptr<std::streambuf> buffer;
    std::unique_ptr<std::istream> source = GetParam().make(buffer);
    opc::StdInputStream stream(*source);
    std::vector<char> out(64);
    // If the adapter answered 0 for a broken source, the loop would end quietly and the missing
    // exception would fail the test.
    EXPECT_THROW(
        {
            // Whatever a first read delivers, the failure must surface before
            // the stream claims its end.
            while (stream.read(out.data(), out.size()) != 0) {
            }
        },
        opc::Exception);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, StdInputStreamBrokenSource,
    ::testing::Values(BrokenSourceCase{"file_never_opened",
                                       [](std::unique_ptr<std::streambuf>&) -> std::unique_ptr<std::istream> {
                                           // A failed open sets failbit without throwing, since
                                           // the stream's exception mask is empty by default.
                                           return std::make_unique<std::ifstream>("/nonexistent/folder/package.zip",
                                                                                  std::ios::binary);
                                       }},
                      BrokenSourceCase{"device_fails_at_once",
                                       [](std::unique_ptr<std::streambuf>& buffer) -> std::unique_ptr<std::istream> {
                                           buffer = std::make_unique<BreakingInputBuffer>("");
                                           return std::make_unique<std::istream>(buffer.get());
                                       }},
                      BrokenSourceCase{"device_fails_after_some_bytes",
                                       [](std::unique_ptr<std::streambuf>& buffer) -> std::unique_ptr<std::istream> {
                                           buffer = std::make_unique<BreakingInputBuffer>("PK\x03\x04 partial");
                                           return std::make_unique<std::istream>(buffer.get());
                                       }},
                      BrokenSourceCase{"no_buffer_at_all",
                                       [](std::unique_ptr<std::streambuf>&) -> std::unique_ptr<std::istream> {
                                           // A stream built on a null buffer starts out with
                                           // badbit set, so it is broken before the first read.
                                           return std::make_unique<std::istream>(nullptr);
                                       }}),
    [](const ::testing::TestParamInfo<BrokenSourceCase>& info) { return std::string(info.param.label); });

// Callers often turn on exceptions of their streams. The adapter must still
// see the normal end of the source as the end, and report a broken stream as
// opc::Exception.
const std::ios_base::iostate exceptionMasks[] = {std::ios_base::badbit, std::ios_base::failbit | std::ios_base::badbit,
                                                 std::ios_base::eofbit | std::ios_base::failbit |
                                                     std::ios_base::badbit};

TEST(StdInputStream, CallersExceptionMaskChangesNothing) {
    for (const std::ios_base::iostate mask : exceptionMasks) {
        const std::string bytes = patternBytes(10000);
        std::istringstream source(bytes);
        // With failbit in the mask, the stream itself throws std::ios_base::failure on a short
        // read. Of 10000 bytes read by 3000, the fourth read finds just 1000: those bytes must
        // still be delivered, and the read after them must give 0.
        source.exceptions(mask);
        opc::StdInputStream stream(source);
        std::string read;
        std::vector<char> buffer(3000);
        ASSERT_NO_THROW({
            for (;;) {
                const std::size_t n = stream.read(buffer.data(), buffer.size());
                if (n == 0) {
                    break;
                }
                read.append(buffer.data(), n);
            }
        }) << "mask "
           << mask;
        EXPECT_EQ(read, bytes) << "mask " << mask;
        EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 0u);

        BreakingInputBuffer breaking("abc");
        std::istream broken(&breaking);
        broken.exceptions(mask);
        opc::StdInputStream brokenStream(broken);
        // EXPECT_THROW also fails on an exception of another type, so a std::ios_base::failure
        // that slips through the adapter is caught here.
        EXPECT_THROW(
            {
                while (brokenStream.read(buffer.data(), buffer.size()) != 0) {
                }
            },
            opc::Exception)
            << "mask " << mask;
    }
}

TEST(StdOutputStream, FullSinkWithCallersExceptionMaskThrowsOpcException) {
    for (const std::ios_base::iostate mask : exceptionMasks) {
        FullOutputBuffer buffer(4);
        std::ostream sink(&buffer);
        sink.exceptions(mask);
        opc::StdOutputStream stream(sink);
        // This fills the sink to exactly its capacity and must succeed; it is the fifth byte that
        // has no room.
        stream.write("1234", 4);
        EXPECT_THROW(stream.write("5", 1), opc::Exception) << "mask " << mask;
    }
}

TEST(StdOutputStream, WritesEveryByte) {
    std::ostringstream sink;
    opc::StdOutputStream stream(sink);
    const std::string bytes = patternBytes(70000);
    stream.write(bytes.data(), 3);
    // An empty write between two real ones must neither add a byte nor move the position: the next
    // write goes on from byte 3.
    stream.write(bytes.data() + 3, 0);
    stream.write(bytes.data() + 3, bytes.size() - 3);
    EXPECT_EQ(sink.str(), bytes);
}

TEST(StdOutputStream, FullSinkThrows) {
    FullOutputBuffer buffer(10);
    std::ostream sink(&buffer);
    opc::StdOutputStream stream(sink);
    stream.write("12345", 5);
    EXPECT_THROW(stream.write("67890abc", 8), opc::Exception);
    // Five bytes were in and five of the next eight still fit. The exception does not undo them,
    // so after a failed write the sink may hold part of the data.
    EXPECT_EQ(buffer.taken, "1234567890");
}

TEST(StdOutputStream, SinkThatAlreadyFailedThrows) {
    std::ofstream sink("/nonexistent/folder/out.zip", std::ios::binary);
    // Wrapping a failed stream is accepted; the error comes with the first write.
    opc::StdOutputStream stream(sink);
    EXPECT_THROW(stream.write("x", 1), opc::Exception);
}

// Random access counts from where the caller's stream stood when it was
// asked, and stops at its end; a buffer that cannot seek (a pipe, a
// device) is not taken for one that can.
TEST(StdInputStream, SeeksFromTheCallersPositionWithinTheStream) {
    const std::string bytes = patternBytes(1000);
    std::istringstream source(bytes);
    // Byte 100 of the source becomes offset 0, which leaves 1000 - 100 = 900 bytes as the size.
    // Offset 800 is then byte 900 of the source.
    source.seekg(100);
    opc::StdInputStream stream(source);
    std::uint64_t size = 0;
    ASSERT_TRUE(stream.seekable(size));
    EXPECT_EQ(size, 900u);
    char out[50];
    ASSERT_EQ(stream.readAt(800, out, sizeof out), sizeof out);
    EXPECT_EQ(std::string(out, sizeof out), bytes.substr(900, 50));
    // Backwards, and short at the end.
    ASSERT_EQ(stream.readAt(0, out, 10), 10u);
    EXPECT_EQ(std::string(out, 10), bytes.substr(100, 10));
    // Only 10 bytes lie between offset 890 and the end at 900, so the count is cut to 10. At
    // offset 900 itself the answer is 0, not an exception.
    EXPECT_EQ(stream.readAt(890, out, sizeof out), 10u);
    EXPECT_EQ(stream.readAt(900, out, sizeof out), 0u);
}

TEST(StdInputStream, BufferThatCannotSeekIsNotSeekable) {
    BreakingInputBuffer device("PK");
    std::istream source(&device);
    opc::StdInputStream stream(source);
    std::uint64_t size = 0;
    EXPECT_FALSE(stream.seekable(size));
    std::istringstream failed("bytes");
    // A string buffer can seek, but the stream's error state counts too: with badbit set, the
    // adapter must answer no.
    failed.setstate(std::ios::badbit);
    opc::StdInputStream broken(failed);
    EXPECT_FALSE(broken.seekable(size));
}

TEST(StdOutputStream, WritesAtEarlierOffsetsFromTheCallersPosition) {
    std::stringstream sink;
    sink << "head:";
    opc::StdOutputStream stream(sink);
    ASSERT_TRUE(stream.seekable());
    // Offset 0 lies just behind the five bytes of "head:". The writes give "abcdef", then
    // "abXYef", and the last one, at offset 6, starts exactly at the end and extends it to
    // "abXYefgh".
    stream.writeAt(0, "abcdef", 6);
    stream.writeAt(2, "XY", 2);
    stream.writeAt(6, "gh", 2);
    EXPECT_EQ(sink.str(), "head:abXYefgh");
}

TEST(StdOutputStream, BufferThatCannotSeekIsNotSeekableAndRefusesWritesAt) {
    FullOutputBuffer device(100);
    std::ostream sink(&device);
    opc::StdOutputStream stream(sink);
    EXPECT_FALSE(stream.seekable());
    // An OutputStream of the caller's that knows nothing of seeking.
    opc::test::StringOutput plain;
    // The defaults of the base class answer here: not seekable, and a positioned write is refused
    // with an exception, so data cannot land at a wrong place unnoticed.
    EXPECT_FALSE(plain.seekable());
    EXPECT_THROW(plain.writeAt(0, "x", 1), opc::Exception);
}

} // namespace
