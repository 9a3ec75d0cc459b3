// The raw deflate decompressor: whole and piecewise, the end of a stream,
// damaged and cut streams, and reuse after reset.
#include "Inflater.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using opc::zippackage::detail::Inflater;
using Bytes = std::vector<unsigned char>;

Bytes rawDeflate(const std::string& data, int level = 6) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, data.size()) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string sampleText() {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) {
        text += "<w:p><w:t>paragraph " + std::to_string(i * 7919 % 1000) + "</w:t></w:p>";
    }
    return text;
}

// Feeds the stream in pieces of inPiece bytes with room for outPiece bytes at
// a time, as a reader with small buffers does.
struct Outcome {
    std::string output;
    std::size_t consumed = 0;
    bool finished = false;
    bool damaged = false;
};

Outcome inflateInPieces(Inflater& inflater, const Bytes& in, std::size_t inPiece, std::size_t outPiece) {
    Outcome outcome;
    std::vector<unsigned char> room(outPiece);
    std::size_t at = 0;
    for (int stalls = 0; stalls < 3;) {
        const std::size_t available = std::min(inPiece, in.size() - at);
        const Inflater::Step step = inflater.inflate(in.data() + at, available, room.data(), room.size());
        EXPECT_LE(step.consumed, available);
        EXPECT_LE(step.produced, room.size());
        at += step.consumed;
        outcome.output.append(reinterpret_cast<const char*>(room.data()), step.produced);
        outcome.finished = step.finished;
        outcome.damaged = step.damaged;
        if (step.finished || step.damaged) {
            break;
        }
        stalls = step.consumed == 0 && step.produced == 0 ? stalls + 1 : 0;
    }
    outcome.consumed = at;
    return outcome;
}

TEST(Inflater, DecompressesWholeOrInAnyPieces) {
    const std::string text = sampleText();
    const std::string noise = opc::test::randomBytes(70000, 3);
    struct Row {
        const char* name;
        std::string data;
        int level;
        std::size_t inPiece, outPiece;
    } rows[] = {
        {"text at once", text, 6, 1 << 20, 1 << 20},
        {"text, one byte in and out", text.substr(0, 5000), 9, 1, 1},
        {"text, small input, large output", text, 1, 7, 1 << 18},
        {"noise (stored blocks), odd pieces", noise, 6, 4093, 333},
        {"level 0 (stored blocks)", text, 0, 65536, 65536},
        {"empty stream", "", 6, 16, 16},
    };
    for (const Row& row : rows) {
        const Bytes compressed = rawDeflate(row.data, row.level);
        Inflater inflater;
        const Outcome outcome = inflateInPieces(inflater, compressed, row.inPiece, row.outPiece);
        EXPECT_TRUE(outcome.finished) << row.name;
        EXPECT_FALSE(outcome.damaged) << row.name;
        EXPECT_EQ(compressed.size(), outcome.consumed) << row.name;
        EXPECT_TRUE(outcome.output == row.data) << row.name;
    }
}

TEST(Inflater, StopsAtTheEndOfTheStreamAndLeavesWhatFollows) {
    const std::string text = sampleText().substr(0, 3000);
    Bytes compressed = rawDeflate(text);
    const std::size_t streamSize = compressed.size();
    compressed.insert(compressed.end(), {'P', 'K', 7, 8, 1, 2, 3, 4});
    Inflater inflater;
    const Outcome outcome = inflateInPieces(inflater, compressed, compressed.size(), 1 << 16);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(streamSize, outcome.consumed);
    EXPECT_EQ(text, outcome.output);
    // A finished stream takes nothing more.
    unsigned char room[16];
    const Inflater::Step after = inflater.inflate(compressed.data() + streamSize, 8, room, sizeof room);
    EXPECT_EQ(0u, after.consumed);
    EXPECT_EQ(0u, after.produced);
    EXPECT_TRUE(after.finished);
}

TEST(Inflater, DamagedAndCutStreamsAreToldApart) {
    const Bytes compressed = rawDeflate(sampleText().substr(0, 20000));
    {
        // Block type 3 does not exist: damage from the first byte.
        const Bytes invalid = {0x07, 0x00, 0x00, 0x00};
        Inflater inflater;
        const Outcome outcome = inflateInPieces(inflater, invalid, invalid.size(), 1024);
        EXPECT_TRUE(outcome.damaged);
        EXPECT_FALSE(outcome.finished);
    }
    {
        // Cut in the middle: not damaged, but it never finishes.
        const Bytes cut(compressed.begin(), compressed.begin() + compressed.size() / 2);
        Inflater inflater;
        const Outcome outcome = inflateInPieces(inflater, cut, cut.size(), 1 << 20);
        EXPECT_FALSE(outcome.damaged);
        EXPECT_FALSE(outcome.finished);
        EXPECT_EQ(cut.size(), outcome.consumed);
    }
    {
        // Bytes changed in the middle: a stored length or code goes wrong.
        std::size_t damagedCount = 0;
        for (std::size_t at = 2; at < 40; ++at) {
            Bytes changed = compressed;
            changed[at] ^= 0xFF;
            Inflater inflater;
            const Outcome outcome = inflateInPieces(inflater, changed, changed.size(), 1 << 20);
            EXPECT_FALSE(outcome.finished && outcome.damaged);
            damagedCount += outcome.damaged ? 1 : 0;
        }
        EXPECT_GT(damagedCount, 0u);
    }
}

TEST(Inflater, ResetStartsANewStreamAfterDamageOrEnd) {
    const std::string first = sampleText().substr(0, 1000);
    const std::string second = "second stream";
    Inflater inflater;
    const Bytes invalid = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(inflateInPieces(inflater, invalid, 4, 64).damaged);
    // Damage sticks until reset.
    EXPECT_TRUE(inflateInPieces(inflater, rawDeflate(first), 1 << 16, 1 << 16).damaged);
    inflater.reset();
    const Outcome one = inflateInPieces(inflater, rawDeflate(first), 1 << 16, 1 << 16);
    EXPECT_TRUE(one.finished);
    EXPECT_EQ(first, one.output);
    inflater.reset();
    const Outcome two = inflateInPieces(inflater, rawDeflate(second), 3, 5);
    EXPECT_TRUE(two.finished);
    EXPECT_EQ(second, two.output);
}

} // namespace
