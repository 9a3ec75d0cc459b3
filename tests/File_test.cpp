// io/File: its two read windows, gathered writes, end-of-file cache and
// stored copies, watched through the seam's fault wrapper, which counts the
// system calls that reach it.
#include "TestSupport.h"
#include "io/FaultySystemCalls.h"
#include "io/File.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <sys/vfs.h>

namespace {

using opc::test::TempDir;
using opc::zippackage::detail::FaultySystemCalls;
using opc::zippackage::detail::File;
using opc::zippackage::detail::StoredCopy;
using opc::zippackage::detail::SystemCall;
using opc::zippackage::detail::SystemCalls;
using opc::zippackage::detail::SystemCallsWrapper;

// Says every file is on NFS, where File copies in the kernel
// (copy_file_range); the copy itself runs on the local file system.
class NetworkFileSystem : public SystemCallsWrapper {
public:
    using SystemCallsWrapper::SystemCallsWrapper;
    int examineFileSystem(int fd, struct statfs* info) override {
        const int result = target.examineFileSystem(fd, info);
        if (result == 0) {
            info->f_type = 0x6969;
        }
        return result;
    }
};

class FileTest : public ::testing::Test {
protected:
    std::unique_ptr<File> openFile(const std::string& name, File::Access access) {
        auto file = File::open(dir.file(name), access, calls);
        EXPECT_NE(file, nullptr);
        return file;
    }
    // The bytes at offset, read through file.
    static std::string readAt(File& file, std::uint64_t offset, std::size_t size) {
        std::string bytes(size, '\0');
        const bool whole = file.readAt(offset, &bytes[0], size);
        EXPECT_TRUE(whole) << "at " << offset;
        return bytes;
    }
    long readCalls() const { return calls.count(SystemCall::ReadAt); }
    long writeCalls() const { return calls.count(SystemCall::WriteAt); }

    TempDir dir;
    FaultySystemCalls calls;
};

TEST_F(FileTest, ReadsByTurnsInTwoFarRegionsAreServedFromTheirWindows) {
    // A directory at the end, local headers at the front: listing reads them
    // by turns, a field at a time.
    const std::string bytes = opc::test::randomBytes(1 << 20, 3);
    opc::test::writeFile(dir.file("a"), bytes);
    auto file = openFile("a", File::Access::Read);
    calls.clearLog();
    const std::uint64_t far = 900000;
    for (std::uint64_t step = 0; step < 200; ++step) {
        EXPECT_EQ(readAt(*file, step * 30, 4), bytes.substr(step * 30, 4));
        EXPECT_EQ(readAt(*file, far + step * 46, 46), bytes.substr(far + step * 46, 46));
    }
    EXPECT_EQ(readCalls(), 2);
}

TEST_F(FileTest, AThirdRegionTakesTheWindowUsedLeastRecently) {
    const std::string bytes = opc::test::randomBytes(1 << 20, 4);
    opc::test::writeFile(dir.file("a"), bytes);
    auto file = openFile("a", File::Access::Read);
    const std::uint64_t a = 0;
    const std::uint64_t b = 400000;
    const std::uint64_t c = 800000;
    readAt(*file, a, 8);
    readAt(*file, b, 8);
    readAt(*file, a, 8);
    calls.clearLog();
    EXPECT_EQ(readAt(*file, c, 8), bytes.substr(c, 8));
    EXPECT_EQ(readAt(*file, a + 100, 8), bytes.substr(a + 100, 8));
    EXPECT_EQ(readCalls(), 1) << "a keeps its window, b's goes to c";
    EXPECT_EQ(readAt(*file, b, 8), bytes.substr(b, 8));
    EXPECT_EQ(readCalls(), 2);
}

struct EdgeCase {
    const char* label;
    std::uint64_t first;  // the read that fills the window
    std::uint64_t offset; // the read across its edge
    std::size_t size;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.label;
}

class FileWindowEdge : public FileTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(FileWindowEdge, AReadAcrossTheEdgeOfAWindowGetsEveryByte) {
    const EdgeCase& c = GetParam();
    const std::string bytes = opc::test::randomBytes(300000, 5);
    opc::test::writeFile(dir.file("a"), bytes);
    auto file = openFile("a", File::Access::Read);
    readAt(*file, c.first, 4);
    EXPECT_EQ(readAt(*file, c.offset, c.size), bytes.substr(c.offset, c.size));
    // The position follows the read.
    EXPECT_EQ(file->position(), c.offset + c.size);
    std::string next(4, '\0');
    ASSERT_EQ(file->read(&next[0], 4), 4u);
    EXPECT_EQ(next, bytes.substr(c.offset + c.size, 4));
}

// A window holds 64 KiB from the read that filled it.
INSTANTIATE_TEST_SUITE_P(Cases, FileWindowEdge,
                         ::testing::Values(EdgeCase{"past_its_end", 1000, 1000 + 65536 - 10, 40},
                                           EdgeCase{"into_the_other_window", 70000, 70000 - 20, 60},
                                           EdgeCase{"longer_than_a_window", 10, 20, 100000}));

// Bytes moved down over ranges that overlap (by less than a piece, by more
// than several), some of them still gathered, arrive whole; the file is then
// cut where the moved bytes end.
TEST_F(FileTest, BytesMovedDownOverTheirOwnRangeArriveWhole) {
    for (const std::uint64_t distance : {std::uint64_t(1000), std::uint64_t(3) << 20}) {
        SCOPED_TRACE(distance);
        auto file = openFile("moved", File::Access::Create);
        const std::string head = opc::test::randomBytes(500, 1);
        const std::string moved = opc::test::randomBytes((std::size_t(5) << 20) + 123, 2);
        ASSERT_TRUE(file->write(head.data(), head.size()));
        ASSERT_TRUE(file->write(std::string(distance, 'x').data(), distance));
        ASSERT_TRUE(file->write(moved.data(), moved.size()));
        ASSERT_TRUE(file->moveDown(head.size() + distance, head.size(), moved.size()));
        EXPECT_EQ(file->position(), head.size() + moved.size());
        ASSERT_TRUE(file->truncate(file->position()));
        ASSERT_TRUE(file->close());
        EXPECT_TRUE(opc::test::readFile(dir.file("moved")) == head + moved);
    }
}

TEST_F(FileTest, ManySmallWritesReachTheSystemAsOneAndReadBackBeforeThat) {
    auto file = openFile("out", File::Access::Create);
    calls.clearLog();
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string record = "record " + std::to_string(i) + ";";
        ASSERT_TRUE(file->write(record.data(), record.size()));
        expected += record;
    }
    EXPECT_EQ(writeCalls(), 0);
    // A local header patched while still gathered.
    ASSERT_TRUE(file->seek(7, File::Origin::Start));
    ASSERT_TRUE(file->write("X", 1));
    expected[7] = 'X';
    EXPECT_EQ(writeCalls(), 0);
    // A read sees every byte written before it.
    EXPECT_EQ(readAt(*file, 0, 40), expected.substr(0, 40));
    EXPECT_EQ(writeCalls(), 1);
    ASSERT_TRUE(file->close());
    EXPECT_EQ(writeCalls(), 1);
    EXPECT_EQ(opc::test::readFile(dir.file("out")), expected);
}

TEST_F(FileTest, GatheredWritesGoOutWhenTheyStopFollowingEachOther) {
    auto file = openFile("out", File::Access::Create);
    calls.clearLog();
    ASSERT_TRUE(file->write("head", 4));
    ASSERT_TRUE(file->seek(100, File::Origin::Start));
    ASSERT_TRUE(file->write("tail", 4));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(writeCalls(), 2);
    const std::string written = opc::test::readFile(dir.file("out"));
    ASSERT_EQ(written.size(), 104u);
    EXPECT_EQ(written.substr(0, 4), "head");
    EXPECT_EQ(written.substr(4, 96), std::string(96, '\0'));
    EXPECT_EQ(written.substr(100), "tail");
}

TEST_F(FileTest, ReadsPastTheEndAreAnsweredWithoutTheSystemUntilAWrite) {
    auto file = openFile("out", File::Access::Create);
    ASSERT_TRUE(file->write("0123456789", 10));
    char buffer[4];
    EXPECT_EQ(readAt(*file, 6, 4), "6789");
    calls.clearLog();
    // A damaged extra field walked in 4-byte steps past the end.
    for (int step = 0; step < 50; ++step) {
        ASSERT_TRUE(file->seek(10 + 4 * step, File::Origin::Start));
        EXPECT_EQ(file->read(buffer, 4), 0u);
    }
    EXPECT_EQ(readCalls(), 0);
    // Bytes written there are read, not the remembered end.
    ASSERT_TRUE(file->seek(10, File::Origin::Start));
    ASSERT_TRUE(file->write("abcd", 4));
    EXPECT_EQ(readAt(*file, 10, 4), "abcd");
}

struct CopyCase {
    const char* label;
    bool kernelCopies;  // the files are on a file system where File copies in the kernel
    int copyRangeError; // copy_file_range fails with this (0: it runs)
    std::uint64_t size;
    long kernelCalls; // copy_file_range calls expected over two copies
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.label;
}

class FileCopyRange : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FileCopyRange, BytesArriveTheSameByEveryWay) {
    const CopyCase& c = GetParam();
    TempDir dir;
    NetworkFileSystem network(opc::zippackage::detail::localSystemCalls());
    FaultySystemCalls calls(c.kernelCopies ? static_cast<SystemCalls&>(network)
                                           : opc::zippackage::detail::localSystemCalls());
    calls.rule = [&c](const opc::zippackage::detail::SeamCall& call) {
        return call.kind == SystemCall::CopyRange ? c.copyRangeError : 0;
    };
    const std::string source = opc::test::randomBytes(static_cast<std::size_t>(2 * c.size + 100), 6);
    opc::test::writeFile(dir.file("source"), source);
    auto from = File::open(dir.file("source"), File::Access::Read, calls);
    auto to = File::open(dir.file("target"), File::Access::Create, calls);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);

    // A local header before each copy, still gathered when it starts.
    ASSERT_TRUE(to->write("header", 6));
    EXPECT_EQ(to->copyRange(*from, 7, c.size), StoredCopy::Done);
    ASSERT_TRUE(to->write("between", 7));
    EXPECT_EQ(to->copyRange(*from, 7 + c.size, c.size), StoredCopy::Done);
    EXPECT_EQ(to->position(), 13 + 2 * c.size);
    // A copy in the kernel may take more than one call; a refused one is
    // not tried again.
    const long kernelCalls = calls.count(SystemCall::CopyRange);
    if (c.kernelCalls > 1) {
        EXPECT_GE(kernelCalls, c.kernelCalls);
    } else {
        EXPECT_EQ(kernelCalls, c.kernelCalls);
    }
    // A copy past the end of the source is refused, and leaves the position.
    EXPECT_EQ(to->copyRange(*from, source.size() - 10, c.size), StoredCopy::ReadFailed);
    EXPECT_EQ(to->position(), 13 + 2 * c.size);
    ASSERT_TRUE(to->close());

    const std::string expected = "header" + source.substr(7, c.size) + "between" + source.substr(7 + c.size, c.size);
    const std::string target = opc::test::readFile(dir.file("target"));
    ASSERT_GE(target.size(), expected.size());
    EXPECT_TRUE(target.compare(0, expected.size(), expected) == 0);
}

constexpr std::uint64_t largeCopy = 3 << 20;
constexpr std::uint64_t smallCopy = 5000;

INSTANTIATE_TEST_SUITE_P(Cases, FileCopyRange,
                         ::testing::Values(CopyCase{"small_through_the_gathered_writes", true, 0, smallCopy, 0},
                                           CopyCase{"large_through_a_buffer_on_a_local_file_system", false, 0,
                                                    largeCopy, 0},
                                           CopyCase{"large_in_the_kernel", true, 0, largeCopy, 2},
                                           // Refused once, the kernel is not asked again.
                                           CopyCase{"kernel_refuses_across_file_systems", true, EXDEV, largeCopy, 1},
                                           CopyCase{"kernel_without_copy_file_range", true, ENOSYS, largeCopy, 1}));

} // namespace
