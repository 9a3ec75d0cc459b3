// opcpkg raced and killed: extract killed at random moments leaves no
// file of its own behind, and pack never reads what a file was swapped for
// between its listing and its read. Loops of real runs, hence slow.
#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <thread>

using namespace opc::test;

namespace {

std::string toolPath() {
    return binaryDir() + "/tools/opcpkg/opcpkg";
}

// Every entry under folder whose name starts with '.', with its path.
std::vector<std::string> hiddenEntries(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const std::string& name : entriesOf(folder)) {
        const std::string path = folder + "/" + name;
        if (name[0] == '.') {
            hidden.push_back(path);
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            for (const std::string& deeper : hiddenEntries(path)) {
                hidden.push_back(deeper);
            }
        }
    }
    return hidden;
}

class OpcpkgRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fileExists(toolPath())) {
            GTEST_SKIP() << "opcpkg was not built: " << toolPath();
        }
    }
    TempDir dir;
};

TEST_F(OpcpkgRaceTest, ExtractKilledAtAnyMomentLeavesNoTemporaryFile) {
    // A big stored part takes a while to write; the small ones around it
    // are the moments between files.
    ItemSpec big{"word/media/big.bin", randomBytes(48u << 20, 7)};
    big.method = 0;
    writePackage(dir.file("p.zip"), {item("a.xml", "<a/>"), big, item("word/z.xml", "<z/>")});

    const auto extract = [&](const std::string& out) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{toolPath(), "extract", dir.file("p.zip"), out});
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(extract(dir.file("whole"))->succeeded());
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 random(20270105);
    std::uniform_int_distribution<long> moment(0, whole.count());
    int killedMidway = 0;
    for (int run = 0; run < 30; ++run) {
        const std::string out = dir.file("out" + std::to_string(run));
        const auto child = extract(out);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(child->id(), SIGKILL);
        const int status = child->wait();
        killedMidway += WIFSIGNALED(status) ? 1 : 0;
        EXPECT_EQ(hiddenEntries(out), std::vector<std::string>()) << "run " << run;
    }
    // Most kills came while the work was under way.
    EXPECT_GE(killedMidway, 15);
}

// A thread swaps a file between a regular file and a link to a secret
// outside the folder while pack runs again and again: the package holds
// the file's own bytes or nothing, never the secret.
TEST_F(OpcpkgRaceTest, PackNeverReadsWhatAFileWasSwappedFor) {
    ASSERT_EQ(::mkdir(dir.file("tree").c_str(), 0700), 0);
    writeFile(dir.file("tree/[Content_Types].xml"), contentTypesXml());
    writeFile(dir.file("secret"), "THE SECRET");
    ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0600), 0);
    const std::string own = "<own/>";
    writeFile(dir.file("tree/a.xml"), own);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string file = dir.file("tree/a.xml");
        const std::string spare = dir.file("spare");
        for (unsigned i = 0; !stop; ++i) {
            if (i % 2 == 0) {
                ::unlink(spare.c_str());
                ::symlink(dir.file("secret").c_str(), spare.c_str());
            } else {
                writeFile(spare, own);
            }
            ::rename(spare.c_str(), file.c_str());
        }
    });
    int withSecret = 0;
    int withFile = 0;
    for (int run = 0; run < 300; ++run) {
        const std::string package = dir.file("p" + std::to_string(run % 4) + ".zip");
        ChildProcess pack({toolPath(), "pack", dir.file("tree"), package});
        pack.wait();
        const auto items = readZipItems(package);
        if (!items) {
            continue;
        }
        const auto found = items->find("a.xml");
        if (found != items->end()) {
            withSecret += found->second == own ? 0 : 1;
            withFile += found->second == own ? 1 : 0;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(withSecret, 0);
    EXPECT_GT(withFile, 0);
}

// The content-types file swapped the same way: pack makes a package with
// its bytes or fails, saying that there is none or that it is no regular
// file, and never packs the secret in its place.
TEST_F(OpcpkgRaceTest, PackFailsRatherThanReadWhatTheContentTypesFileWasSwappedFor) {
    ASSERT_EQ(::mkdir(dir.file("tree").c_str(), 0700), 0);
    const std::string types = contentTypesXml();
    writeFile(dir.file("tree/[Content_Types].xml"), types);
    writeFile(dir.file("tree/a.xml"), "<a/>");
    writeFile(dir.file("secret"), "THE SECRET");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string file = dir.file("tree/[Content_Types].xml");
        const std::string spare = dir.file("spare");
        for (unsigned i = 0; !stop; ++i) {
            if (i % 2 == 0) {
                ::unlink(spare.c_str());
                ::symlink(dir.file("secret").c_str(), spare.c_str());
            } else {
                writeFile(spare, types);
            }
            ::rename(spare.c_str(), file.c_str());
        }
    });
    const std::string folder = dir.file("tree");
    const std::set<std::string> refusals = {
        "opcpkg: " + folder + ": there is no [Content_Types].xml in it, and every package needs one\n",
        "opcpkg: " + folder +
            "/[Content_Types].xml: not a regular file, and every package needs a regular [Content_Types].xml\n"};
    for (int run = 0; run < 200; ++run) {
        const std::string package = dir.file("p" + std::to_string(run % 4) + ".zip");
        ::unlink(package.c_str());
        ChildProcess pack({toolPath(), "pack", folder, package});
        const bool packed = pack.succeeded();
        std::string errors = pack.errors();
        // The warning of a file skipped at the listing comes first.
        const std::string warning = "opcpkg: " + folder +
                                    "/[Content_Types].xml: warning: skipped, not a regular "
                                    "file or folder\n";
        if (errors.rfind(warning, 0) == 0) {
            errors = errors.substr(warning.size());
        }
        if (packed) {
            const auto items = readZipItems(package);
            ASSERT_TRUE(items) << "run " << run;
            EXPECT_EQ(items->at("[Content_Types].xml"), types) << "run " << run;
        } else {
            EXPECT_EQ(refusals.count(errors), 1u) << "run " << run << ": " << errors;
            EXPECT_FALSE(fileExists(package)) << "run " << run;
        }
    }
    stop = true;
    swapper.join();
}

} // namespace
