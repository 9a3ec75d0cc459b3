// A commit killed at any moment must leave the user's document recoverable: a
// child process commits a change to a package of about 50 MB and is killed
// with SIGKILL at 30 moments spread over its commit. After each kill the old
// package is intact at its path or under the backup name, or the new one is
// complete at the path.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Contents = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kills = 30;
constexpr int mediaItems = 10;
constexpr std::size_t mediaSize = 5 * 1024 * 1024;
constexpr auto childDeadline = std::chrono::seconds(120);

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = generator();
        std::memcpy(&bytes[i], &value, 8);
    }
    return bytes;
}

// A running child commit; its standard output says when the commit starts.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child startChild(const std::string& package, bool cached, const std::string& tmpdir) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("TMPDIR=" + tmpdir);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = OPC_COMMIT_CHILD;
    std::string path = package;
    std::string mode = cached ? "cached" : "direct";
    char* argv[] = {program.data(), path.data(), mode.data(), nullptr};

    Child child;
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    child.output = pipeEnds[0];
    return child;
}

// Waits for the child to say that its commit starts; false when it ended
// before that.
bool commitStarted(const Child& child) {
    char signal = 0;
    ssize_t n;
    while ((n = ::read(child.output, &signal, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 && signal == 'c';
}

// Waits for the child to end, killing it at the deadline; its wait status.
int reap(const Child& child, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            break;
        }
        if (Clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            ADD_FAILURE() << "the child commit did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(child.output);
    return status;
}

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override {
        home = root.file("home");
        tmp = root.file("tmp");
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        path = home + "/report.docx";

        std::vector<opc::test::ItemSpec> items = {{"word/document.xml", "<w:document>first</w:document>"}};
        for (int i = 0; i < mediaItems; ++i) {
            opc::test::ItemSpec media;
            media.name = "word/media/image" + std::to_string(i) + ".bin";
            media.data = randomBytes(mediaSize, static_cast<unsigned>(i + 1));
            media.method = 0;
            items.push_back(media);
        }
        opc::test::writePackage(path, items);
        oldPackage = opc::test::readFile(path);
        for (const auto& item : items) {
            expectedNew[item.name] = item.data;
        }
        expectedNew["[Content_Types].xml"] = opc::test::contentTypesXml();
        expectedNew["word/document.xml"] = "<w:document>rewritten</w:document>";
        expectedNew["docProps/app.xml"] = "<Properties>added</Properties>";
    }

    // Puts the old package back at its path and clears everything else.
    void reset() {
        for (const std::string& folder : {home, tmp}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                std::filesystem::remove_all(entry.path());
            }
        }
        opc::test::writeFile(path, oldPackage);
    }

    bool holdsOld(const std::string& file) const {
        return opc::test::fileExists(file) && opc::test::readFile(file) == oldPackage;
    }

    opc::test::TempDir root;
    std::string home;
    std::string tmp;
    std::string path;
    std::string oldPackage;
    Contents expectedNew;
};

TEST_F(CrashSafety, AKilledCommitLeavesTheOldOrTheNewPackage) {
    ASSERT_GT(oldPackage.size(), 50u * 1000 * 1000);

    // Clean commits first: each must deliver the new package, and the
    // shortest gives the length of the stretch in which the kills fall (the
    // first one runs with cold caches).
    Clock::duration commitTime = Clock::duration::max();
    for (int run = 0; run < 3; ++run) {
        reset();
        Child clean = startChild(path, run == 1, tmp);
        ASSERT_TRUE(commitStarted(clean));
        const Clock::time_point started = Clock::now();
        const int cleanStatus = reap(clean, started + childDeadline);
        commitTime = std::min(commitTime, Clock::now() - started);
        ASSERT_TRUE(WIFEXITED(cleanStatus) && WEXITSTATUS(cleanStatus) == 0) << "the clean commit failed";
        ASSERT_EQ(opc::test::zipMismatch(path, expectedNew), "");
        EXPECT_FALSE(opc::test::fileExists(path + ".bak"));
    }

    // One moment at random in each thirtieth of the commit (and a little
    // past its end), in direct and cache-on-write mode in turn.
    std::mt19937 generator(std::random_device{}());
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::map<std::string, int> seen;
    for (int i = 0; i < kills; ++i) {
        reset();
        const bool cached = i % 2 == 1;
        const auto delay =
            std::chrono::duration_cast<std::chrono::microseconds>(commitTime * 1.1 * ((i + within(generator)) / kills));
        Child child = startChild(path, cached, tmp);
        ASSERT_TRUE(commitStarted(child)) << "the child ended before its commit";
        std::this_thread::sleep_for(delay);
        ::kill(child.pid, SIGKILL);
        const int status = reap(child, Clock::now() + childDeadline);
        const bool killed = WIFSIGNALED(status);
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's commit failed";
        }

        const std::string where = "kill " + std::to_string(i) + " after " + std::to_string(delay.count()) + " us";
        const bool oldAtPath = holdsOld(path);
        const bool newAtPath =
            !oldAtPath && opc::test::fileExists(path) && opc::test::zipMismatch(path, expectedNew).empty();
        const bool oldAtBackup = holdsOld(path + ".bak");
        EXPECT_TRUE(oldAtPath || newAtPath || oldAtBackup)
            << where << ": neither the old package (at its path or as " << path << ".bak) nor the complete new one";
        const std::string state = !killed     ? "finished"
                                  : oldAtPath ? "old at path"
                                  : newAtPath ? "new at path"
                                              : "old as backup";
        ++seen[state];
    }

    std::string summary;
    for (const auto& entry : seen) {
        summary += " " + entry.first + ": " + std::to_string(entry.second) + ";";
    }
    std::printf("clean commit took %lld ms; after the kills:%s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(commitTime).count()),
                summary.c_str());
}

} // namespace
