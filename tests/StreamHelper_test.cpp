// Stream copying moves a caller's whole package into a temporary file when it
// opens and the new package into the caller's stream when it commits: every
// byte must arrive, and a failing side must throw rather than leave a
// truncated copy behind.
#include <opc/core/Exception.h>
#include <opc/core/StreamHelper.h>
#include <opc/core/Streams.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using opc::test::BreakingInputBuffer;
using opc::test::FailingFlushBuffer;
using opc::test::FullOutputBuffer;

std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 37 + i / 4093) & 0xFF);
    }
    return bytes;
}

// Serves its bytes in pieces of an odd size, as a pipe or socket would.
class PiecewiseInput : public opc::InputStream {
public:
    PiecewiseInput(std::string bytes, std::size_t piece) : bytes(std::move(bytes)), piece(piece) {}
    std::size_t read(char* buffer, std::size_t count) override {
        const std::size_t n = std::min({count, piece, bytes.size() - offset});
        std::copy_n(bytes.data() + offset, n, buffer);
        offset += n;
        return n;
    }

private:
    std::string bytes;
    std::size_t piece;
    std::size_t offset = 0;
};

class RecordingOutput : public opc::OutputStream {
public:
    void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
    std::string bytes;
};

// Larger than the copy buffer, so the copy takes several rounds.
const std::size_t bigSize = 600 * 1024 + 17;

TEST(CopyInputStreamToStdStream, CopiesEveryByte) {
    for (const std::size_t size : {std::size_t(0), bigSize}) {
        const std::string bytes = patternBytes(size);
        PiecewiseInput in(bytes, 7777);
        std::ostringstream out;
        opc::StreamHelper::copyStreamToStream(in, out);
        EXPECT_EQ(out.str(), bytes) << "size " << size;
    }
}

TEST(CopyInputStreamToStdStream, FailingTargetThrows) {
    {
        PiecewiseInput in(patternBytes(bigSize), 7777);
        FullOutputBuffer full(100000);
        std::ostream out(&full);
        EXPECT_THROW(opc::StreamHelper::copyStreamToStream(in, out), opc::Exception) << "full target";
    }
    {
        // Every write lands in the buffer; only the final flush fails.
        PiecewiseInput in(patternBytes(1000), 1000);
        FailingFlushBuffer failing(4096);
        std::ostream out(&failing);
        EXPECT_THROW(opc::StreamHelper::copyStreamToStream(in, out), opc::Exception) << "failing flush";
    }
}

TEST(CopyStdStreamToOutputStream, CopiesEveryByte) {
    for (const std::size_t size : {std::size_t(0), bigSize}) {
        const std::string bytes = patternBytes(size);
        std::istringstream in(bytes);
        RecordingOutput out;
        opc::StreamHelper::copyStreamToStream(in, out);
        EXPECT_EQ(out.bytes, bytes) << "size " << size;
    }
}

TEST(CopyStdStreamToOutputStream, FailingTargetThrows) {
    std::istringstream in(patternBytes(bigSize));
    FullOutputBuffer full(1000);
    std::ostream sink(&full);
    opc::StdOutputStream out(sink);
    EXPECT_THROW(opc::StreamHelper::copyStreamToStream(in, out), opc::Exception);
}

// Callers often turn on exceptions of their streams: the normal end of a
// source is still the end, and a failing side still throws opc::Exception.
const std::ios_base::iostate exceptionMasks[] = {std::ios_base::badbit, std::ios_base::failbit | std::ios_base::badbit,
                                                 std::ios_base::eofbit | std::ios_base::failbit |
                                                     std::ios_base::badbit};

TEST(CopyStdStreamToOutputStream, CallersExceptionMaskChangesNothing) {
    for (const std::ios_base::iostate mask : exceptionMasks) {
        const std::string bytes = patternBytes(bigSize);
        std::istringstream in(bytes);
        in.exceptions(mask);
        RecordingOutput out;
        EXPECT_NO_THROW(opc::StreamHelper::copyStreamToStream(in, out)) << "mask " << mask;
        EXPECT_EQ(out.bytes, bytes) << "mask " << mask;

        BreakingInputBuffer breaking("abc");
        std::istream broken(&breaking);
        broken.exceptions(mask);
        EXPECT_THROW(opc::StreamHelper::copyStreamToStream(broken, out), opc::Exception) << "mask " << mask;
    }
}

TEST(CopyInputStreamToStdStream, FailingTargetWithCallersExceptionMaskThrowsOpcException) {
    for (const std::ios_base::iostate mask : exceptionMasks) {
        PiecewiseInput in(patternBytes(1000), 1000);
        FullOutputBuffer full(10);
        std::ostream out(&full);
        out.exceptions(mask);
        EXPECT_THROW(opc::StreamHelper::copyStreamToStream(in, out), opc::Exception) << "mask " << mask;
    }
}

TEST(CopyStdStreamToOutputStream, FailingSourceThrows) {
    {
        BreakingInputBuffer breaking("some bytes first");
        std::istream in(&breaking);
        RecordingOutput out;
        EXPECT_THROW(opc::StreamHelper::copyStreamToStream(in, out), opc::Exception) << "source breaks";
    }
    {
        std::ifstream in("/nonexistent/folder/new.zip", std::ios::binary);
        RecordingOutput out;
        EXPECT_THROW(opc::StreamHelper::copyStreamToStream(in, out), opc::Exception) << "source never opened";
    }
}

} // namespace
