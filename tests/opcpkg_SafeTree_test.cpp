// The folders that opcpkg extract writes (SafeTree, NewFile) and pack reads
// (SourceTree), changed under them between their steps, as another program
// could.
#include "SafeTree.h"
#include "Support.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace opc::test;

namespace {

std::string readFd(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void writeFd(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// --- SourceTree: what pack reads -------------------------------------------

class SourceTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(dir.file("tree").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.file("tree/sub").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
        writeFile(dir.file("tree/a.xml"), "<a/>");
        writeFile(dir.file("tree/sub/b.xml"), "<b/>");
        writeFile(dir.file("secret"), "the secret");
        ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0600), 0);
        writeFile(dir.file("elsewhere/b.xml"), "the secret");
    }

    // Opens itemName; its bytes, or "(skipped)" when it is no regular file.
    std::string opened(const opcpkg::SourceTree& tree, const std::string& itemName) {
        struct stat info {};
        const int fd = tree.openFile(itemName, info);
        if (fd < 0) {
            return "(skipped)";
        }
        const std::string bytes = readFd(fd);
        ::close(fd);
        return bytes;
    }

    TempDir dir;
};

TEST_F(SourceTreeTest, ListsEntriesByKindInByteOrder) {
    ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("tree/link.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("tree/fifo.xml").c_str(), 0600), 0);
    const opcpkg::SourceTree tree(dir.file("tree"));
    std::vector<std::pair<std::string, opcpkg::SourceTree::Entry::Kind>> seen;
    for (const opcpkg::SourceTree::Entry& entry : tree.list("")) {
        seen.emplace_back(entry.name, entry.kind);
    }
    using Kind = opcpkg::SourceTree::Entry::Kind;
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, Kind>>{
                  {"a.xml", Kind::File}, {"fifo.xml", Kind::Other}, {"link.xml", Kind::Other}, {"sub", Kind::Folder}}));
    ASSERT_EQ(tree.list("sub").size(), 1u);
    EXPECT_EQ(tree.list("sub")[0].size, 4u);
    EXPECT_EQ(opened(tree, "a.xml"), "<a/>");
    EXPECT_EQ(opened(tree, "sub/b.xml"), "<b/>");
}

// Listed as regular files, then swapped before they are opened: for a link
// to a secret, for a FIFO (which must not block the open), and a folder on
// the way for a link to another folder. Each is skipped; the secret is
// never read.
TEST_F(SourceTreeTest, AFileSwappedAfterTheListingIsSkipped) {
    const opcpkg::SourceTree tree(dir.file("tree"));
    ASSERT_EQ(tree.list("").size(), 2u);
    ASSERT_EQ(tree.list("sub").size(), 1u);

    ASSERT_EQ(::unlink(dir.file("tree/a.xml").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("tree/a.xml").c_str()), 0);
    EXPECT_EQ(opened(tree, "a.xml"), "(skipped)");

    ASSERT_EQ(::unlink(dir.file("tree/a.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("tree/a.xml").c_str(), 0600), 0);
    auto fifo = std::async(std::launch::async, [&] { return opened(tree, "a.xml"); });
    if (fifo.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A writer ends the blocked open, so that the test fails rather than hangs.
        const int writer = ::open(dir.file("tree/a.xml").c_str(), O_WRONLY | O_NONBLOCK);
        fifo.wait();
        ::close(writer);
        FAIL() << "opening a FIFO blocked";
    }
    EXPECT_EQ(fifo.get(), "(skipped)");

    ASSERT_EQ(::rename(dir.file("tree/sub").c_str(), dir.file("sub-moved").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("tree/sub").c_str()), 0);
    EXPECT_EQ(opened(tree, "sub/b.xml"), "(skipped)");
}

TEST_F(SourceTreeTest, AFileThatIsGoneOrAFolderThatCannotBeOpenedFails) {
    EXPECT_THROW(opcpkg::SourceTree(dir.file("missing")), opcpkg::Failure);
    const opcpkg::SourceTree tree(dir.file("tree"));
    struct stat info {};
    EXPECT_THROW(tree.openFile("gone.xml", info), opcpkg::Failure);
    EXPECT_THROW(tree.openFile("nowhere/b.xml", info), opcpkg::Failure);
    EXPECT_THROW(tree.list("a.xml"), opcpkg::Failure);
}

// --- SafeTree: what extract writes -------------------------------------------

struct WriteMode {
    const char* label;
    bool unnamedFiles; // false: hidden temporary files, as where O_TMPFILE is missing
};

class SafeTreeTest : public ::testing::TestWithParam<WriteMode> {
protected:
    std::string out() const { return dir.file("out"); }
    TempDir dir;
};

TEST_P(SafeTreeTest, AKeptFileTakesItsNameAndNothingElseIsLeft) {
    opcpkg::SafeTree tree(out(), GetParam().unnamedFiles);
    {
        const auto file = tree.createFile("word/document.xml");
        if (GetParam().unnamedFiles && !file->unnamed()) {
            GTEST_SKIP() << "the file system of " << out() << " has no unnamed files (O_TMPFILE)";
        }
        EXPECT_EQ(file->unnamed(), GetParam().unnamedFiles);
        writeFd(file->fd(), "<document/>");
        // Until it is kept, an unnamed file is nowhere in the folder.
        EXPECT_EQ(entriesOf(out() + "/word").size(), file->unnamed() ? 0u : 1u);
        file->keep(false);
    }
    EXPECT_EQ(entriesOf(out() + "/word"), (std::set<std::string>{"document.xml"}));
    EXPECT_EQ(readFile(out() + "/word/document.xml"), "<document/>");
}

TEST_P(SafeTreeTest, AFileNotKeptLeavesNothing) {
    {
        opcpkg::SafeTree tree(out(), GetParam().unnamedFiles);
        const auto file = tree.createFile("word/document.xml");
        writeFd(file->fd(), "<document/>");
    }
    EXPECT_EQ(entriesOf(out() + "/word"), std::set<std::string>());
}

// A file that appears under the name meanwhile is left alone without
// replace, and replaced as a name (never written through: it is a hard
// link to a file outside) with it; no hidden name stays either way.
TEST_P(SafeTreeTest, AFileThatAppearedMeanwhileIsReplacedOnlyWhenAskedTo) {
    writeFile(dir.file("outside"), "outside");
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "keep");
        opcpkg::SafeTree tree(out(), GetParam().unnamedFiles);
        const auto file = tree.createFile("a.xml");
        writeFd(file->fd(), "<new/>");
        ::unlink((out() + "/a.xml").c_str());
        ASSERT_EQ(::link(dir.file("outside").c_str(), (out() + "/a.xml").c_str()), 0);
        if (replace) {
            file->keep(true);
            EXPECT_EQ(readFile(out() + "/a.xml"), "<new/>");
        } else {
            try {
                file->keep(false);
                ADD_FAILURE() << "kept over a file that appeared";
            } catch (const opcpkg::Failure& failure) {
                EXPECT_STREQ(failure.what(), "the file exists; --overwrite replaces it, -n leaves it");
            }
            EXPECT_EQ(readFile(out() + "/a.xml"), "outside");
        }
        EXPECT_EQ(readFile(dir.file("outside")), "outside");
    }
    EXPECT_EQ(entriesOf(out()), (std::set<std::string>{"a.xml"}));
}

TEST_P(SafeTreeTest, ALinkOrAFolderUnderTheNameIsNotReplaced) {
    opcpkg::SafeTree tree(out(), GetParam().unnamedFiles);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (out() + "/link.xml").c_str()), 0);
    ASSERT_EQ(::mkdir((out() + "/folder.xml").c_str(), 0700), 0);
    auto link = tree.createFile("link.xml");
    EXPECT_THROW(link->keep(true), opcpkg::Refusal);
    link.reset();
    auto folder = tree.createFile("folder.xml");
    EXPECT_THROW(folder->keep(true), opcpkg::Failure);
    folder.reset();
    EXPECT_EQ(entriesOf(out()), (std::set<std::string>{"link.xml", "folder.xml"}));
    EXPECT_FALSE(fileExists(dir.file("outside")));
}

const WriteMode writeModes[] = {{"unnamed", true}, {"hidden_temporary", false}};

INSTANTIATE_TEST_SUITE_P(Modes, SafeTreeTest, ::testing::ValuesIn(writeModes),
                         [](const ::testing::TestParamInfo<WriteMode>& info) { return std::string(info.param.label); });

} // namespace
