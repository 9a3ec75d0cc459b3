// The package keeps a caller's source package and the archive it builds in
// temporary files: each must exist at once (so that no other process can
// take its name), be readable by its owner only, and go with its guard.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using opc::test::fileExists;
using opc::test::TempDir;
using opc::util::TempfileGuard;

std::string nativeName(const TempfileGuard& guard) {
    return opc::detail::makeNativePath(guard.getFileName());
}

// The result has no trailing slash: "/tmp/abc" gives "/tmp". A path without a slash comes back
// whole, as rfind then gives npos.
std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Without a slash, npos + 1 wraps to 0, so the whole path is the base name.
std::string baseNameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Restores $TMPDIR as it was, whatever a test did to it.
class TempfileGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied at once, as the pointer from getenv may not outlive a later setenv
        // or unsetenv.
        if (const char* value = std::getenv("TMPDIR")) {
            savedTmpdir = value;
        }
    }
    void TearDown() override {
        if (savedTmpdir) {
            ::setenv("TMPDIR", savedTmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Empty when the variable was not set, which differs from set to an empty string: the first is
    // restored with unsetenv, the second with setenv.
    std::optional<std::string> savedTmpdir;
};

TEST_F(TempfileGuardTest, MakesAPrivateEmptyFileAtOnceAndRemovesItOnDestruction) {
    std::string name;
    {
        const TempfileGuard guard(u"", u"", u"");
        // Copied out of the block, so that the name can still be checked once the guard is gone.
        name = nativeName(guard);
        struct stat info {};
        // lstat does not follow symbolic links, so a link standing at the name would fail the
        // regular file check below.
        ASSERT_EQ(::lstat(name.c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask keeps the set-id and sticky bits along with the permissions, so 0600 also rules
        // those out.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_size, 0);
        // Comparing addresses shows that both calls return a reference to the same string, not a
        // fresh copy.
        EXPECT_EQ(&guard.getFileName(), &guard.getFileName());
        EXPECT_EQ(guard.getFileName(), guard.getFileName());
        EXPECT_EQ(nativeName(guard), name);
    }
    EXPECT_FALSE(fileExists(name));
}

TEST_F(TempfileGuardTest, TwoGuardsNeverShareAFile) {
    const TempfileGuard first(u"", u"", u"");
    const TempfileGuard second(u"", u"", u"");
    EXPECT_NE(first.getFileName(), second.getFileName());
}

TEST_F(TempfileGuardTest, DefaultFolderFollowsTmpdir) {
    TempDir folder;
    ::setenv("TMPDIR", folder.path().c_str(), 1);
    {
        const TempfileGuard guard(u"", u"", u"");
        EXPECT_EQ(folderOf(nativeName(guard)), folder.path());
    }
    // An empty variable must count as an unset one; taken literally it would name no folder.
    for (const bool setEmpty : {false, true}) {
        if (setEmpty) {
            ::setenv("TMPDIR", "", 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        const TempfileGuard guard(u"", u"", u"");
        EXPECT_EQ(folderOf(nativeName(guard)), "/tmp") << (setEmpty ? "empty TMPDIR" : "no TMPDIR");
        EXPECT_TRUE(fileExists(nativeName(guard)));
    }
}

TEST_F(TempfileGuardTest, PrefixSuffixAndFolderShapeTheName) {
    TempDir folder;
    const TempfileGuard guard(u"pkg-", u".zip", opc::toString(folder.path(), true));
    const std::string name = nativeName(guard);
    EXPECT_EQ(folderOf(name), folder.path());
    const std::string base = baseNameOf(name);
    // The name must be longer than the 8 characters of prefix and suffix together, so something
    // stands between them. This also keeps the subtraction below from wrapping.
    ASSERT_GT(base.size(), std::string("pkg-.zip").size());
    EXPECT_EQ(base.substr(0, 4), "pkg-");
    EXPECT_EQ(base.substr(base.size() - 4), ".zip");
    EXPECT_TRUE(fileExists(name));
}

TEST_F(TempfileGuardTest, DestructorToleratesAFileAlreadyGone) {
    std::string name;
    {
        const TempfileGuard guard(u"", u"", u"");
        name = nativeName(guard);
        // The file goes while the guard lives, so the destructor at the end of this block finds
        // nothing to remove and must not throw.
        ASSERT_EQ(::unlink(name.c_str()), 0);
    }
    EXPECT_FALSE(fileExists(name));
}

TEST_F(TempfileGuardTest, MissingFolderThrowsWithTheSystemError) {
    try {
        const TempfileGuard guard(u"", u"", u"/nonexistent/folder/for/temporary/files");
        ADD_FAILURE() << "made " << nativeName(guard);
    } catch (const opc::Exception& error) {
        // The number is compared with an errno value, which holds only in the generic category
        // checked next.
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_STREQ(error.code().category().name(), "generic");
        EXPECT_NE(std::string(error.what()).find("/nonexistent/folder/for/temporary/files"), std::string::npos)
            << error.what();
    }
}

// What a signal handler calls: the files of living guards go, and only those;
// a guard destroyed before leaves no note behind.
TEST_F(TempfileGuardTest, RemoveTemporaryFilesNowTakesTheFilesOfLivingGuards) {
    TempDir folder;
    const std::string bystander = folder.file("not-a-temporary-file");
    opc::test::writeFile(bystander, "stays");
    std::string earlier;
    {
        const TempfileGuard gone(u"", u"", opc::toString(folder.path(), true));
        earlier = nativeName(gone);
    }
    // Puts a file back under the name of the destroyed guard: if that name were still noted, the
    // call below would delete this file too.
    opc::test::writeFile(earlier, "a file that took the name of a guard that is gone");
    std::vector<std::string> names;
    {
        const TempfileGuard first(u"", u"", opc::toString(folder.path(), true));
        const TempfileGuard second(u"", u"", opc::toString(folder.path(), true));
        names = {nativeName(first), nativeName(second)};
        opc::util::removeTemporaryFilesNow();
        // Checked while both guards live, so their destructors cannot be what removed the files.
        // Those destructors then meet files that are already gone.
        for (const std::string& name : names) {
            EXPECT_FALSE(fileExists(name)) << name;
        }
    }
    EXPECT_TRUE(fileExists(bystander));
    EXPECT_TRUE(fileExists(earlier));
}

// A handler on one thread while other threads make and drop guards: it reads
// each name whole (a slot is not given back and written again under it), and
// the guards' destructors do not wait forever for it. Run under
// ThreadSanitizer, a name read while another is written into its slot is a
// reported race.
TEST_F(TempfileGuardTest, RemoveTemporaryFilesNowWhileOtherThreadsMakeAndDropGuards) {
    TempDir folder;
    const std::string bystander = folder.file("not-a-temporary-file");
    opc::test::writeFile(bystander, "stays");
    std::atomic<bool> stop{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < 3; ++t) {
        makers.emplace_back([&folder, &stop] {
            while (!stop.load()) {
                const TempfileGuard guard(u"", u"", opc::toString(folder.path(), true));
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        opc::util::removeTemporaryFilesNow();
    }
    stop.store(true);
    for (std::thread& maker : makers) {
        maker.join();
    }
    EXPECT_TRUE(fileExists(bystander));
}

} // namespace
