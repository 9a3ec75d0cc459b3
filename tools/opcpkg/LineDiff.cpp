/*
 * Splits texts into lines and describes how one list of lines becomes another as unified diff
 * hunks, without file headers. unifiedDiff sets aside the lines common to both ends, has
 * shortestEdits search what is left, and joins the pieces into one edit script over the full
 * texts. It then gives each edit its position in both texts and groups nearby changes into hunks.
 * In that script Keep and Remove together spell the old text, Keep and Add the new one.
 */
#include "LineDiff.h"

#include <algorithm>
#include <cstdint>

namespace opcpkg {

namespace {

// Keep uses up a line of both texts, Remove one of the old, Add one of the new.
enum class Edit { Keep, Remove, Add };

// The shortest edit script (Myers): time and memory grow with the size of
// the texts times the number of differences, not with their product.
std::vector<Edit> shortestEdits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto n = static_cast<std::int64_t>(a.size());
    const auto m = static_cast<std::int64_t>(b.size());
    const std::int64_t max = n + m;
    // v holds, for each diagonal k = x - y, the furthest x reached. Rounds look at k - 1 and k +
    // 1, so indices run from -max - 1 to max + 1, which at shifts to 0 up to 2 * max + 2.
    std::vector<std::int64_t> v(static_cast<std::size_t>(2 * max + 3), 0);
    std::vector<std::vector<std::int64_t>> trace;
    const auto at = [max](std::int64_t k) { return static_cast<std::size_t>(k + max + 1); };
    std::int64_t found = -1;
    for (std::int64_t d = 0; d <= max && found < 0; ++d) {
        // Saved before the round changes v, so trace[d] holds the results of round d - 1, which is
        // what the walk back needs.
        trace.push_back(v);
        for (std::int64_t k = -d; k <= d; k += 2) {
            // Coming from k + 1 adds a line of b and keeps x; coming from k - 1 removes a line of
            // a and moves x on by one. The neighbour that got further wins, and a tie goes to the
            // removal.
            std::int64_t x = (k == -d || (k != d && v[at(k - 1)] < v[at(k + 1)])) ? v[at(k + 1)] : v[at(k - 1)] + 1;
            std::int64_t y = x - k;
            while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
                ++x;
                ++y;
            }
            v[at(k)] = x;
            if (x >= n && y >= m) {
                found = d;
                break;
            }
        }
    }
    // Walk back from the end through the saved rounds.
    std::vector<Edit> edits;
    std::int64_t x = n;
    std::int64_t y = m;
    // Repeats the choice of the search on the same saved values, so it retraces the same path. For
    // {A} against {B}, found is 2 and the walk yields Add, then Remove; reversed, the removal
    // comes first.
    for (std::int64_t d = found; d > 0; --d) {
        const std::vector<std::int64_t>& previous = trace[static_cast<std::size_t>(d)];
        const std::int64_t k = x - y;
        const bool down = k == -d || (k != d && previous[at(k - 1)] < previous[at(k + 1)]);
        const std::int64_t previousK = down ? k + 1 : k - 1;
        const std::int64_t previousX = previous[at(previousK)];
        const std::int64_t previousY = previousX - previousK;
        while (x > previousX && y > previousY) {
            edits.push_back(Edit::Keep);
            --x;
            --y;
        }
        edits.push_back(down ? Edit::Add : Edit::Remove);
        x = previousX;
        y = previousY;
    }
    // What remains is the run of equal lines that round 0 went through.
    while (x > 0 && y > 0) {
        edits.push_back(Edit::Keep);
        --x;
        --y;
    }
    std::reverse(edits.begin(), edits.end());
    return edits;
}

} // namespace

// A final newline starts no further line, so "a" and "a\n" both give one line, and an empty text
// gives none. One "\r" before the line end is dropped, so CRLF and LF texts compare equal.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string unifiedDiff(const std::vector<std::string>& before, const std::vector<std::string>& after,
                        std::size_t context) {
    // Common lines at both ends are kept out of the search.
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) {
        ++head;
    }
    std::size_t tail = 0;
    // The limit leaves out lines already counted in head. For {A} against {A, A} head is 1 and
    // tail stays 0, so the second A counts as added.
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
        ++tail;
    }
    if (head == before.size() && head == after.size()) {
        return std::string();
    }
    std::vector<Edit> edits(head, Edit::Keep);
    const std::vector<std::string> middleBefore(before.begin() + static_cast<std::ptrdiff_t>(head),
                                                before.end() - static_cast<std::ptrdiff_t>(tail));
    const std::vector<std::string> middleAfter(after.begin() + static_cast<std::ptrdiff_t>(head),
                                               after.end() - static_cast<std::ptrdiff_t>(tail));
    const std::vector<Edit> middle = shortestEdits(middleBefore, middleAfter);
    edits.insert(edits.end(), middle.begin(), middle.end());
    edits.insert(edits.end(), tail, Edit::Keep);

    // Position of every edit in both texts.
    struct Step {
        Edit edit;
        // Both positions count from 0; for an Add, a is the number of old lines before it, and
        // likewise b for a Remove.
        std::size_t a;
        std::size_t b;
    };
    std::vector<Step> steps;
    std::size_t a = 0;
    std::size_t b = 0;
    for (const Edit edit : edits) {
        steps.push_back({edit, a, b});
        a += edit != Edit::Add ? 1 : 0;
        b += edit != Edit::Remove ? 1 : 0;
    }

    std::string text;
    std::size_t i = 0;
    while (i < steps.size()) {
        if (steps[i].edit == Edit::Keep) {
            ++i;
            continue;
        }
        // A hunk: from context lines before this change to context lines
        // after the last change that is no more than 2 * context away.
        const std::size_t first = i > context ? i - context : 0;
        std::size_t last = i;
        for (std::size_t j = i; j < steps.size(); ++j) {
            if (steps[j].edit != Edit::Keep) {
                last = j;
            } else if (j - last > 2 * context) {
                break;
            }
        }
        const std::size_t end = std::min(steps.size(), last + context + 1);
        std::size_t countA = 0;
        std::size_t countB = 0;
        for (std::size_t j = first; j < end; ++j) {
            countA += steps[j].edit != Edit::Add ? 1 : 0;
            countB += steps[j].edit != Edit::Remove ? 1 : 0;
        }
        // Line numbers count from 1, but an empty side names the line before it: one line added to
        // an empty text gives "@@ -0,0 +1,1 @@".
        const auto startOf = [](std::size_t position, std::size_t count) {
            return std::to_string(count == 0 ? position : position + 1);
        };
        text += "@@ -" + startOf(steps[first].a, countA) + "," + std::to_string(countA) + " +" +
                startOf(steps[first].b, countB) + "," + std::to_string(countB) + " @@\n";
        for (std::size_t j = first; j < end; ++j) {
            const Step& step = steps[j];
            if (step.edit == Edit::Keep) {
                text += " " + before[step.a] + "\n";
            } else if (step.edit == Edit::Remove) {
                text += "-" + before[step.a] + "\n";
            } else {
                text += "+" + after[step.b] + "\n";
            }
        }
        // Every change before end is in this hunk, so the search goes on behind its trailing
        // context.
        i = end;
    }
    return text;
}

} // namespace opcpkg
