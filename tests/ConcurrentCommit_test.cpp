// Commits while others are at the same file: readers that open the path
// during commits never fail, links that another user plants around a commit
// are never written through, a change that another process makes between
// open and commit is refused (through opcpkg too, which says why and exits
// 1), and opcpkg stopped by a signal in a commit leaves nothing behind.
#include "ChildProcess.h"
#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::test::readFile;
using opc::test::TempDir;
using opc::test::writeFile;
using opc::zippackage::ZipPhysicalPackage;
using Entries = std::set<std::string>;

Entries entriesOf(const std::string& folder) {
    Entries names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Rewrites a.xml of the package at path with text and commits.
void commitText(const std::string& path, const std::string& text, const std::u16string& suffix = u"") {
    ZipPhysicalPackage package(opc::toString(path, true), false, suffix);
    package.open(OpenMode::ReadWrite);
    for (auto* part : package.getParts()) {
        if (part->getName() == u"/a.xml") {
            opc::test::writePart(*part, text);
        }
    }
    package.close(false);
}

std::string toolPath() {
    return opc::test::binaryDir() + "/tools/opcpkg/opcpkg";
}

// Waits until process pid holds a descriptor of the file at path.
bool waitUntilItHolds(pid_t pid, const std::string& path) {
    struct stat wanted {};
    if (::stat(path.c_str(), &wanted) != 0) {
        return false;
    }
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (int attempt = 0; attempt < 20000; ++attempt) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            struct stat held {};
            if (::stat(entry.path().c_str(), &held) == 0 && held.st_dev == wanted.st_dev &&
                held.st_ino == wanted.st_ino) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class ConcurrentCommit : public ::testing::Test {
protected:
    void SetUp() override {
        // Large enough that a commit takes a while: a stored item of 4 MB.
        opc::test::ItemSpec media;
        media.name = "media/image.bin";
        media.data = opc::test::randomBytes(4 << 20, 7);
        media.method = 0;
        opc::test::writePackage(path, {{"a.xml", "<a>0</a>"}, media});
    }

    TempDir dir;
    const std::string path = dir.file("doc.zip");
};

TEST_F(ConcurrentCommit, AReaderOpeningThePathDuringCommitsNeverFails) {
    std::atomic<bool> done{false};
    std::atomic<int> opens{0};
    std::vector<std::string> failures;
    std::thread reader([&] {
        while (!done) {
            try {
                ZipPhysicalPackage package(opc::toString(path, true));
                package.open(OpenMode::Read);
                const auto parts = package.getParts();
                for (auto* part : parts) {
                    if (part->getName() == u"/a.xml") {
                        opc::test::readPart(*part);
                    }
                }
                package.close(true);
                if (parts.size() != 2) {
                    failures.push_back("listed " + std::to_string(parts.size()) + " parts");
                }
                ++opens;
            } catch (const std::exception& error) {
                failures.push_back(error.what());
            }
        }
    });
    for (int commit = 1; commit <= 20; ++commit) {
        commitText(path, "<a>" + std::to_string(commit) + "</a>", commit % 2 == 0 ? u"~" : u"");
    }
    done = true;
    reader.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failed opens, the first: " << failures.front();
    EXPECT_GT(opens.load(), 0);
    EXPECT_EQ(opc::test::readZipItems(path)->at("a.xml"), "<a>20</a>");
}

// The attack on a folder that another user can write (sticky, as /tmp): that
// user plants links at the package path, at its backup name and over every
// hidden file that appears, in a loop, while the owner commits. Nothing the
// links lead to is written, and every commit puts a complete package at the
// path.
TEST_F(ConcurrentCommit, LinksPlantedByAnotherUserAroundCommitsAreNeverWrittenThrough) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the planting loop as another user";
    }
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string package = shared + "/doc.zip";
    ASSERT_EQ(::rename(path.c_str(), package.c_str()), 0);
    const std::string victim = dir.file("victim.txt");
    const std::string victimBytes = "the file the attacker wants overwritten";
    writeFile(victim, victimBytes);
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const std::string fixedNames[] = {package, package + "~", package + ".bak", package + ".tmp"};
        const std::string spare = shared + "/.planted";
        for (;;) {
            for (const std::string& name : fixedNames) {
                ::symlink(victim.c_str(), name.c_str());
            }
            if (DIR* folder = ::opendir(shared.c_str())) {
                while (const dirent* entry = ::readdir(folder)) {
                    if (entry->d_name[0] == '.' && std::strcmp(entry->d_name, ".") != 0 &&
                        std::strcmp(entry->d_name, "..") != 0 && std::strcmp(entry->d_name, ".planted") != 0) {
                        ::symlink(victim.c_str(), spare.c_str());
                        ::rename(spare.c_str(), (shared + "/" + entry->d_name).c_str());
                        ::unlink(spare.c_str());
                    }
                }
                ::closedir(folder);
            }
        }
    }

    // Every other commit keeps a backup, whose names the attacker takes
    // too: such a commit may fail (and say so), never write through a link.
    std::vector<std::string> failures;
    std::string committed = "<a>0</a>";
    for (int commit = 1; commit <= 20; ++commit) {
        const std::string text = "<a>" + std::to_string(commit) + "</a>";
        const bool keepBackup = commit % 2 == 0;
        try {
            commitText(package, text, keepBackup ? u"~" : u"");
            committed = text;
        } catch (const opc::Exception& error) {
            EXPECT_TRUE(keepBackup) << "commit " << commit << ": " << error.what();
            EXPECT_EQ(std::string(error.what()).rfind("Could not commit changes:  Could not make backup", 0), 0u)
                << error.what();
            failures.push_back(error.what());
        }
        struct stat info {};
        EXPECT_EQ(::lstat(package.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "commit " << commit << ": the path is no longer a regular file";
        EXPECT_EQ(opc::test::readZipItems(package)->at("a.xml"), committed) << "commit " << commit;
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);

    std::printf("%zu of 10 commits with a backup refused for want of a backup name\n", failures.size());
    EXPECT_EQ(readFile(victim), victimBytes) << "a planted link was written through";
    EXPECT_EQ(opc::test::fileMode(victim), 0666u);
}

// opcpkg's commit waits for the lock that the test holds; meanwhile another
// program writes the file (here only its time changes, so that opcpkg's
// reads of it go on undisturbed).
TEST_F(ConcurrentCommit, OpcpkgSaysWhyItsCommitIsRefusedAndExits1) {
    if (!opc::test::fileExists(toolPath())) {
        GTEST_SKIP() << "opcpkg was not built: " << toolPath();
    }
    writeFile(dir.file("new.xml"), "<a>from opcpkg</a>");
    const int lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    opc::test::ChildProcess tool({toolPath(), "put", path, "a.xml", dir.file("new.xml")});
    ASSERT_TRUE(waitUntilItHolds(tool.id(), path));
    const std::string before = readFile(path);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::futimens(lock, times), 0);
    ::flock(lock, LOCK_UN);
    ::close(lock);

    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(tool.errors(), "opcpkg: " + path +
                                 ": Could not commit changes:  The package file changed since it was opened: " +
                                 std::strerror(ECANCELED) + "\n");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "new.xml"}));
}

// Stopped while its commit waits, opcpkg leaves the old file and nothing else.
TEST_F(ConcurrentCommit, OpcpkgStoppedInACommitLeavesNothingBehind) {
    if (!opc::test::fileExists(toolPath())) {
        GTEST_SKIP() << "opcpkg was not built: " << toolPath();
    }
    writeFile(dir.file("new.xml"), "<a>from opcpkg</a>");
    const std::string before = readFile(path);
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        const int lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        opc::test::ChildProcess tool({toolPath(), "put", "--backup", "~", path, "a.xml", dir.file("new.xml")});
        ASSERT_TRUE(waitUntilItHolds(tool.id(), path));
        // Time to reach the lock; a signal before it is as good a test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(tool.id(), signalNumber);
        const int status = tool.wait();
        ::close(lock);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_EQ(readFile(path), before);
        EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "new.xml"}));
    }
}

} // namespace
