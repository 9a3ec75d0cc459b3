// Two processes change different parts of one package at once, 200 rounds.
// Both open the same version before either commits, so at most one change can
// be kept: in every round the package must open with every CRC-32 sound, hold
// the change of the commit that went through, and the other change must have
// failed, saying that the package file changed since it was opened.
#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int rounds = 200;

TEST(ConcurrentCommit, OfTwoProcessesChangingOnePackageOneWinsAndTheOtherIsToldWhy) {
    opc::test::TempDir dir;
    const std::string path = dir.file("doc.zip");
    opc::test::ItemSpec media;
    media.name = "media/image.bin";
    media.data = opc::test::randomBytes(2 << 20, 3);
    media.method = 0;
    std::map<std::string, int> outcomes;
    for (int round = 0; round < rounds; ++round) {
        opc::test::writePackage(path, {{"a.xml", "<a/>"}, {"b.xml", "<b/>"}, media});
        const std::string changeA = "<a>" + std::to_string(round) + "</a>";
        const std::string changeB = "<b>" + std::to_string(round) + "</b>";
        opc::test::ChildProcess first({OPC_CHANGE_CHILD, path, "a.xml", changeA});
        opc::test::ChildProcess second({OPC_CHANGE_CHILD, path, "b.xml", changeB});
        ASSERT_TRUE(first.says('o'));
        ASSERT_TRUE(second.says('o'));
        first.send('g');
        second.send('g');
        const bool firstWon = first.succeeded();
        const bool secondWon = second.succeeded();
        const std::string where = "round " + std::to_string(round);

        const auto items = opc::test::readZipItems(path);
        ASSERT_TRUE(items) << where << ": the package is damaged";
        EXPECT_EQ(items->size(), 4u) << where;
        EXPECT_EQ(items->at("media/image.bin"), media.data) << where;
        EXPECT_NE(firstWon, secondWon) << where << ": " << (firstWon ? "both" : "neither") << " went through";
        EXPECT_EQ(items->at("a.xml"), firstWon ? changeA : "<a/>") << where;
        EXPECT_EQ(items->at("b.xml"), secondWon ? changeB : "<b/>") << where;
        opc::test::ChildProcess& loser = firstWon ? second : first;
        // Refused at its commit, or, when the other commit had gone through
        // before this one asked for its part's output stream, by that stream
        // (a direct-mode stream is refused before any deflate); either way
        // it says that the file changed.
        const std::string told = loser.errors();
        const bool atCommit =
            told.find("Could not commit changes:  The package file changed since it was opened") != std::string::npos;
        const bool atStream = told.find("Could not open zip entry for write: the package file changed since it was "
                                        "opened") != std::string::npos;
        EXPECT_TRUE(atCommit || atStream) << where << ": the refused commit said " << told;
        ++outcomes[firstWon ? "first kept" : "second kept"];
    }
    std::printf("%d rounds: first kept %d, second kept %d\n", rounds, outcomes["first kept"], outcomes["second kept"]);
}

} // namespace
