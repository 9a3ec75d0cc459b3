// The package's file system on the local disk: lexical path normalisation,
// existence tests that do not follow links, streams and file operations that
// report the errno and the path, a copy that is whole and private, and a move
// that never replaces a file.
#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/StringConversion.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using opc::test::randomBytes;

using opc::LocalFileSystemOps;
using opc::test::fileExists;
using opc::test::readFile;
using opc::test::TempDir;
using opc::test::writeFile;

std::u16string u16(const std::string& text) {
    return opc::toString(text, true);
}

// Runs body, expects an opc::Exception with this errno (generic category)
// and with path somewhere in its message.
void expectSystemError(const std::function<void()>& body, int errorNumber, const std::string& path) {
    try {
        body();
        ADD_FAILURE() << "expected opc::Exception with errno " << errorNumber;
    } catch (const opc::Exception& error) {
        EXPECT_EQ(error.code().value(), errorNumber) << error.what();
        EXPECT_STREQ(error.code().category().name(), "generic") << error.what();
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

// Compares large byte strings without gtest's line diff, which needs memory
// in the square of their length.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", first difference at " << at;
}

// Sets the file-creation mask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous;
};

// ---------------------------------------------------------------------------
// normalizePath

struct NormalizeCase {
    const char* name;
    const char* input;
    const char* expected;
};

class NormalizePath : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePath, IsLexical) {
    LocalFileSystemOps fs;
    EXPECT_EQ(opc::toASCIIString(fs.normalizePath(u16(GetParam().input))), GetParam().expected);
}

const NormalizeCase normalizeCases[] = {
    {"RepeatedSeparatorsDotsAndTrailingSlash", "a//b/./c/", "a/b/c"},
    {"AbsoluteKeepsItsRoot", "//x///y/", "/x/y"},
    {"RootAlone", "///", "/"},
    {"LeadingDot", "./a", "a"},
    {"OnlyDots", "././", "."},
    {"ParentKeptInTheMiddle", "/x/../y", "/x/../y"},
    {"ParentKeptAtTheStart", "../a/..", "../a/.."},
    {"DotsInsideNamesAreNames", "a/.hidden/..b/b..", "a/.hidden/..b/b.."},
    {"AlreadyNormal", "/data/doc.zip", "/data/doc.zip"},
};

INSTANTIATE_TEST_SUITE_P(Table, NormalizePath, ::testing::ValuesIn(normalizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Resolving "link/.." would lead to the link's target's parent, folding it
// lexically to the folder that holds the link; both differ from the input, so
// the path must come back as given.
TEST(LocalFileSystemOps, NormalizePathNeverFollowsALink) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("deep").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("deep/inner").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("deep/inner").c_str(), dir.file("link").c_str()), 0);
    LocalFileSystemOps fs;
    const std::string path = dir.file("link/../doc.zip");
    EXPECT_EQ(opc::toASCIIString(fs.normalizePath(u16(path))), path);
    EXPECT_EQ(opc::toASCIIString(fs.normalizePath(u16(dir.file("link/./doc.zip")))), dir.file("link/doc.zip"));
}

// ---------------------------------------------------------------------------
// exists and isFolder

TEST(LocalFileSystemOps, ExistsAndIsFolderForEveryKindOfEntry) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("folderLink").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("fileLink").c_str()), 0);

    struct Row {
        const char* name;
        bool exists;
        bool isFolder;
    };
    const Row rows[] =
        {
            {"file", true, false},        {"folder", true, true},    {"dangling", true, false},
            {"folderLink", true, true},   {"fileLink", true, false}, {"missing", false, false},
            {"file/below", false, false}, // ENOTDIR, not a crash or a throw
        };
    LocalFileSystemOps fs;
    for (const Row& row : rows) {
        const std::u16string path = dir.file16(row.name);
        EXPECT_EQ(fs.exists(path), row.exists) << row.name;
        EXPECT_EQ(fs.isFolder(path), row.isFolder) << row.name;
    }
}

// ---------------------------------------------------------------------------
// Streams

TEST(LocalFileSystemOps, StreamsWriteAnEmptiedFileAndReadItBack) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    writeFile(path, std::string(100, 'z'));
    LocalFileSystemOps fs;
    const std::string bytes = std::string("a\0b\r\nc", 6) + randomBytes(1000, 7);
    {
        auto out = fs.createOutputStream(u16(path), std::ios_base::out | std::ios_base::binary);
        out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out->good());
    } // releasing the pointer flushes and closes
    EXPECT_TRUE(sameBytes(readFile(path), bytes));

    auto in = fs.createInputStream(u16(path), std::ios_base::in | std::ios_base::binary);
    std::string back((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(sameBytes(back, bytes));
}

TEST(LocalFileSystemOps, StreamsThatCannotOpenThrowWithErrnoAndPath) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    LocalFileSystemOps fs;
    const auto in = std::ios_base::in | std::ios_base::binary;
    const auto out = std::ios_base::out | std::ios_base::binary;

    const std::string missing = dir.file("missing.zip");
    expectSystemError([&] { fs.createInputStream(u16(missing), in); }, ENOENT, missing);
    const std::string noFolder = dir.file("no/such/folder.zip");
    expectSystemError([&] { fs.createOutputStream(u16(noFolder), out); }, ENOENT, noFolder);
    const std::string folder = dir.file("folder");
    expectSystemError([&] { fs.createOutputStream(u16(folder), out); }, EISDIR, folder);
    EXPECT_FALSE(fileExists(noFolder));
}

// ---------------------------------------------------------------------------
// copy

TEST(LocalFileSystemOps, CopyIsWholeAndPrivate) {
    TempDir dir;
    // Larger than one step of the copy loop, with every byte value.
    const std::string bytes = randomBytes((1 << 24) + 12345, 7);
    const std::string source = dir.file("source.zip");
    writeFile(source, bytes);
    ::chmod(source.c_str(), 0644);
    LocalFileSystemOps fs;
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;
    fs.setCopyProgress([&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GT(done, lastDone);
        lastDone = done;
        lastTotal = total;
    });
    const ScopedUmask mask(0);

    const std::string fresh = dir.file("fresh.zip");
    fs.copy(u16(source), u16(fresh));
    EXPECT_TRUE(sameBytes(readFile(fresh), bytes));
    // Not the source's bits, not 0666 minus the mask: nobody else may read
    // the new file before its owner gives it its final bits.
    EXPECT_EQ(opc::test::fileMode(fresh), 0600u);
    EXPECT_EQ(lastDone, bytes.size());
    EXPECT_EQ(lastTotal, bytes.size());
    fs.setCopyProgress(nullptr);

    // An existing, longer target is emptied first.
    const std::string longer = dir.file("longer.zip");
    writeFile(longer, bytes + bytes);
    fs.copy(u16(source), u16(longer));
    EXPECT_TRUE(sameBytes(readFile(longer), bytes));

    // An empty source makes an empty file.
    writeFile(dir.file("empty"), "");
    fs.copy(dir.file16("empty"), dir.file16("empty.copy"));
    EXPECT_TRUE(fileExists(dir.file("empty.copy")));
    EXPECT_EQ(readFile(dir.file("empty.copy")), "");
}

TEST(LocalFileSystemOps, CopyFailuresNameTheFileAndLeaveNoTarget) {
    TempDir dir;
    writeFile(dir.file("source"), "bytes");
    LocalFileSystemOps fs;
    const std::string missing = dir.file("missing");
    expectSystemError([&] { fs.copy(u16(missing), dir.file16("target")); }, ENOENT, missing);
    EXPECT_FALSE(fileExists(dir.file("target")));
    const std::string noFolder = dir.file("no/target");
    expectSystemError([&] { fs.copy(dir.file16("source"), u16(noFolder)); }, ENOENT, noFolder);
}

// Only a small file system can run out of room on demand; mounting one needs
// the right to mount.
TEST(LocalFileSystemOps, CopyOntoAFullDiskThrows) {
    TempDir dir;
    const std::string mountPoint = dir.file("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    std::string output;
    if (opc::test::runCommand("mount -t tmpfs -o size=64k tmpfs " + opc::test::shellQuote(mountPoint) + " 2>&1",
                              &output) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << output << ")";
    }
    struct Unmount {
        std::string point;
        ~Unmount() { opc::test::runCommand("umount " + opc::test::shellQuote(point)); }
    } unmount{mountPoint};

    const std::string source = dir.file("big.zip");
    writeFile(source, randomBytes(512 * 1024, 7));
    LocalFileSystemOps fs;
    const std::string target = mountPoint + "/big.zip";
    expectSystemError([&] { fs.copy(u16(source), u16(target)); }, ENOSPC, target);
}

// ---------------------------------------------------------------------------
// remove and rename

TEST(LocalFileSystemOps, RemoveDeletesTheEntryItself) {
    TempDir dir;
    writeFile(dir.file("target"), "kept");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    LocalFileSystemOps fs;
    fs.remove(dir.file16("link"));
    EXPECT_FALSE(fs.exists(dir.file16("link")));
    EXPECT_EQ(readFile(dir.file("target")), "kept");
    fs.remove(dir.file16("target"));
    EXPECT_FALSE(fs.exists(dir.file16("target")));
    const std::string missing = dir.file("target");
    expectSystemError([&] { fs.remove(u16(missing)); }, ENOENT, missing);
}

TEST(LocalFileSystemOps, RenameMovesButNeverReplaces) {
    TempDir dir;
    LocalFileSystemOps fs;
    writeFile(dir.file("doc.zip"), "new");
    writeFile(dir.file("doc.zip.bak"), "the user's own");

    const std::string from = dir.file("doc.zip");
    expectSystemError([&] { fs.rename(u16(from), dir.file16("doc.zip.bak")); }, EEXIST, from);
    EXPECT_EQ(readFile(dir.file("doc.zip")), "new");
    EXPECT_EQ(readFile(dir.file("doc.zip.bak")), "the user's own");

    fs.rename(dir.file16("doc.zip"), dir.file16("doc.zip.bak2"));
    EXPECT_FALSE(fileExists(dir.file("doc.zip")));
    EXPECT_EQ(readFile(dir.file("doc.zip.bak2")), "new");

    // A dangling link is taken as an entry of its own: it moves, and it
    // blocks a move onto its name as a file does.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    const std::string bak2 = dir.file("doc.zip.bak2");
    expectSystemError([&] { fs.rename(u16(bak2), dir.file16("dangling")); }, EEXIST, bak2);
    fs.rename(dir.file16("dangling"), dir.file16("moved"));
    EXPECT_TRUE(fs.exists(dir.file16("moved")));
    EXPECT_FALSE(fs.exists(dir.file16("dangling")));

    const std::string missing = dir.file("missing");
    expectSystemError([&] { fs.rename(u16(missing), dir.file16("elsewhere")); }, ENOENT, missing);
}

} // namespace
