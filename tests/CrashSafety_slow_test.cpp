// A commit killed at any moment must leave a complete package at the user's
// path: a child process commits a change to a package of about 210 MB and is
// killed with SIGKILL at 100 moments spread over its commit, and opcpkg making
// a change is stopped with SIGINT or SIGTERM at a few moments. After each the
// path holds the old package byte for byte or the complete new one (every
// item's CRC-32 checked), and nothing is left beside it but, after a SIGKILL
// in the instant between linking the new file in and renaming it, one hidden
// temporary file.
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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Contents = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kills = 100;
constexpr int interruptions = 6;
constexpr int mediaItems = 10;
constexpr std::size_t mediaSize = 21 * 1024 * 1024;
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

Child startProgram(std::vector<std::string> arguments, const std::string& tmpdir) {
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
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string program = arguments.front();

    Child child;
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    child.output = pipeEnds[0];
    return child;
}

Child startChild(const std::string& package, bool cached, const std::string& tmpdir) {
    return startProgram({OPC_COMMIT_CHILD, package, cached ? "cached" : "direct"}, tmpdir);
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

    // What the folder holds besides the package.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home)) {
            const std::string name = entry.path().filename().string();
            if (name != "report.docx" && name != "document.xml") {
                names.push_back(name);
            }
        }
        return names;
    }

    opc::test::TempDir root;
    std::string home;
    std::string tmp;
    std::string path;
    std::string oldPackage;
    Contents expectedNew;
};

TEST_F(CrashSafety, AKilledCommitLeavesTheOldOrTheNewPackage) {
    ASSERT_GT(oldPackage.size(), 200u * 1000 * 1000);

    // Clean commits first: each must deliver the new package, and their
    // median gives the length of the stretch in which the kills fall.
    std::vector<Clock::duration> cleanTimes;
    for (int run = 0; run < 3; ++run) {
        reset();
        Child clean = startChild(path, run == 1, tmp);
        ASSERT_TRUE(commitStarted(clean));
        const Clock::time_point started = Clock::now();
        const int cleanStatus = reap(clean, started + childDeadline);
        cleanTimes.push_back(Clock::now() - started);
        ASSERT_TRUE(WIFEXITED(cleanStatus) && WEXITSTATUS(cleanStatus) == 0) << "the clean commit failed";
        ASSERT_EQ(opc::test::zipMismatch(path, expectedNew), "");
        EXPECT_TRUE(leftovers().empty());
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a path-based commit used $TMPDIR";
    }

    std::sort(cleanTimes.begin(), cleanTimes.end());
    const Clock::duration commitTime = cleanTimes[1];

    // One moment at random in each hundredth of the commit (and a little
    // past its end), in direct and cache-on-write mode in turn.
    std::mt19937 generator(std::random_device{}());
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::map<std::string, int> seen;
    for (int i = 0; i < kills; ++i) {
        reset();
        const bool cached = i % 2 == 1;
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(commitTime * 1.05 *
                                                                                 ((i + within(generator)) / kills));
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
        EXPECT_TRUE(oldAtPath || newAtPath) << where << ": neither the old package nor the complete new one";
        const std::vector<std::string> left = leftovers();
        EXPECT_LE(left.size(), 1u) << where;
        for (const std::string& name : left) {
            EXPECT_EQ(name.rfind(".report.docx.", 0), 0u) << where << ": " << name << " is not a hidden temporary file";
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << where << ": a path-based commit used $TMPDIR";
        const std::string state = !killed ? "finished" : oldAtPath ? "old at path" : "new at path";
        ++seen[state];
        seen["hidden temporary file left"] += static_cast<int>(left.size());
    }

    // opcpkg making the same change, stopped by SIGINT or SIGTERM: its
    // handler removes what the change left, and the signal ends it.
    const std::string document = home + "/document.xml";
    const std::string tool = opc::test::binaryDir() + "/tools/opcpkg/opcpkg";
    ASSERT_TRUE(opc::test::fileExists(tool)) << tool;
    Clock::duration toolTime{};
    {
        reset();
        opc::test::writeFile(document, "<w:document>rewritten</w:document>");
        const Clock::time_point started = Clock::now();
        Child clean = startProgram({tool, "put", path, "word/document.xml", document}, tmp);
        const int status = reap(clean, started + childDeadline);
        toolTime = Clock::now() - started;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "opcpkg put failed";
        EXPECT_EQ(opc::test::readZipItems(path)->at("word/document.xml"), "<w:document>rewritten</w:document>");
    }
    for (int i = 0; i < interruptions; ++i) {
        reset();
        opc::test::writeFile(document, "<w:document>rewritten</w:document>");
        const int signalNumber = i % 2 == 0 ? SIGINT : SIGTERM;
        const auto delay =
            std::chrono::duration_cast<std::chrono::microseconds>(toolTime * ((i + within(generator)) / interruptions));
        Child child = startProgram({tool, "put", path, "word/document.xml", document}, tmp);
        std::this_thread::sleep_for(delay);
        ::kill(child.pid, signalNumber);
        const int status = reap(child, Clock::now() + childDeadline);
        const std::string where = std::string(signalNumber == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                                  std::to_string(delay.count()) + " us";
        EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == signalNumber : WEXITSTATUS(status) == 0) << where;
        const bool oldAtPath = holdsOld(path);
        const auto items = oldAtPath ? std::nullopt : opc::test::readZipItems(path);
        EXPECT_TRUE(oldAtPath || (items && items->at("word/document.xml") == "<w:document>rewritten</w:document>"))
            << where << ": neither the old package nor the complete new one";
        EXPECT_TRUE(leftovers().empty()) << where << ": the interrupted change left a file";
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << where;
        ++seen[std::string(WIFSIGNALED(status) ? "opcpkg stopped, " : "opcpkg finished, ") +
               (oldAtPath ? "old at path" : "new at path")];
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
