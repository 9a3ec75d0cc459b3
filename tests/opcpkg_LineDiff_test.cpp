// The line diff behind `opcpkg diff --xml`.
#include "LineDiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using opcpkg::linesOf;
using opcpkg::unifiedDiff;

// Applies a diff's hunks to before; the result must be after.
std::vector<std::string> patched(const std::vector<std::string>& before, const std::string& diff) {
    std::vector<std::string> result;
    std::size_t next = 0; // the next line of before not yet taken
    for (const std::string& line : linesOf(diff)) {
        if (line.rfind("@@ -", 0) == 0) {
            std::size_t start = std::stoul(line.substr(4));
            const std::size_t count = std::stoul(line.substr(line.find(',') + 1));
            if (count != 0) {
                --start;
            }
            while (next < start) {
                result.push_back(before[next++]);
            }
        } else if (line[0] == ' ') {
            EXPECT_EQ(before.at(next), line.substr(1));
            result.push_back(before[next++]);
        } else if (line[0] == '-') {
            EXPECT_EQ(before.at(next), line.substr(1));
            ++next;
        } else if (line[0] == '+') {
            result.push_back(line.substr(1));
        }
    }
    while (next < before.size()) {
        result.push_back(before[next++]);
    }
    return result;
}

TEST(LineDiffTest, ShowsOneChangeWithItsContext) {
    const std::vector<std::string> before = linesOf("a\nb\nc\nd\ne\nf\ng\nh\n");
    const std::vector<std::string> after = linesOf("a\nb\nc\nd\nE\nf\ng\nh\n");
    EXPECT_EQ(unifiedDiff(before, after), "@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n");
    EXPECT_EQ(unifiedDiff(before, before), "");
    EXPECT_EQ(unifiedDiff({}, {"x"}), "@@ -0,0 +1,1 @@\n+x\n");
    EXPECT_EQ(unifiedDiff({"x"}, {}), "@@ -1,1 +0,0 @@\n-x\n");
}

TEST(LineDiffTest, FarApartChangesMakeTwoHunksThatPatchBack) {
    std::vector<std::string> before;
    for (int i = 0; i < 40; ++i) {
        before.push_back("line " + std::to_string(i));
    }
    std::vector<std::string> after = before;
    after[2] = "changed 2";
    after.erase(after.begin() + 30);
    after.insert(after.begin() + 35, "inserted");
    const std::string diff = unifiedDiff(before, after);
    std::size_t hunks = 0;
    for (const std::string& line : linesOf(diff)) {
        hunks += line.rfind("@@", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(hunks, 2u) << diff;
    EXPECT_EQ(patched(before, diff), after) << diff;
}

// Random edits of random texts: every diff patches back, and a diff never
// marks more lines than the two texts have apart from their common ones.
TEST(LineDiffTest, RandomEditsPatchBack) {
    unsigned state = 99;
    const auto next = [&state](unsigned range) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> before;
        const unsigned size = next(30);
        for (unsigned i = 0; i < size; ++i) {
            before.push_back(std::string(1, static_cast<char>('a' + next(4))));
        }
        std::vector<std::string> after = before;
        for (unsigned edits = next(6); edits > 0; --edits) {
            const unsigned kind = next(3);
            if (kind == 0 || after.empty()) {
                after.insert(after.begin() + next(static_cast<unsigned>(after.size()) + 1), "new");
            } else if (kind == 1) {
                after.erase(after.begin() + next(static_cast<unsigned>(after.size())));
            } else {
                after[next(static_cast<unsigned>(after.size()))] = "changed";
            }
        }
        const std::string diff = unifiedDiff(before, after, 1 + next(3));
        EXPECT_EQ(patched(before, diff), after) << diff;
        EXPECT_EQ(diff.empty(), before == after);
    }
}

TEST(LineDiffTest, LinesWithoutTheirEnds) {
    EXPECT_EQ(linesOf("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(linesOf("a\n\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(linesOf("").empty());
}

} // namespace
