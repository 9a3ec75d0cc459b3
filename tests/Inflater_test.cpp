// The raw deflate decompressor the build selected (ISA-L or zlib), against
// streams that zlib's deflate makes: whole and piecewise, the end of a
// stream, damaged and cut streams, many blocks, tiny buffers, and reuse
// after reset.
#include "read/Inflater.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using opc::zippackage::detail::Inflater;
using Bytes = std::vector<unsigned char>;

// Compresses data with one deflate call. Negative window bits make a raw stream, without the zlib
// header and checksum.
Bytes rawDeflate(const std::string& data, int level = 6) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the level and window just set, so it must follow deflateInit2. Its
    // result is large enough for a single Z_FINISH call to end the stream.
    Bytes out(deflateBound(&stream, data.size()) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Anything but Z_STREAM_END would mean the stream was cut short, and every check built on it
    // would mislead.
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Gives the same text on each call. The numbers run 0, 919, 838 and so on, and since 7919 shares
// no factor with 1000 they repeat only after 1000 paragraphs.
std::string sampleText() {
    std::string text;
    // The size is tested before each append, so the text ends a little past 200000 bytes. That
    // takes some 6000 rounds, and i * 7919 stays far below the int limit.
    for (int i = 0; text.size() < 200000; ++i) {
        text += "<w:p><w:t>paragraph " + std::to_string(i * 7919 % 1000) + "</w:t></w:p>";
    }
    return text;
}

// Feeds the stream in pieces of inPiece bytes with room for outPiece bytes at
// a time, as a reader with small buffers does.
struct Outcome {
    std::string output;
    // Counts only what the inflater took, so bytes after the end of the stream show up as a
    // difference from the input size.
    std::size_t consumed = 0;
    bool finished = false;
    bool damaged = false;
};

// Moves on by what each step consumed, not by what was offered, so bytes the inflater left are
// offered again with the next piece.
Outcome inflateInPieces(Inflater& inflater, const Bytes& in, std::size_t inPiece, std::size_t outPiece) {
    Outcome outcome;
    std::vector<unsigned char> room(outPiece);
    std::size_t at = 0;
    // Three steps in a row that neither take nor give anything end the loop. Without this a cut
    // stream, which never finishes and is not damaged, would loop forever.
    for (int stalls = 0; stalls < 3;) {
        // With 10 bytes and pieces of 4, the offers are 4, 4, 2 and then 0 if each is taken whole.
        // An offer of 0 still lets the inflater hand out output it holds back.
        const std::size_t available = std::min(inPiece, in.size() - at);
        const Inflater::Step step = inflater.inflate(in.data() + at, available, room.data(), room.size());
        EXPECT_LE(step.consumed, available);
        EXPECT_LE(step.produced, room.size());
        at += step.consumed;
        outcome.output.append(reinterpret_cast<const char*>(room.data()), step.produced);
        outcome.finished = step.finished;
        outcome.damaged = step.damaged;
        // Tested after the append, because the step that ends the stream may also bring its last
        // bytes.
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
    // Each row pairs a kind of data with a level and buffer sizes, so both the block types and the
    // points where a step is interrupted vary.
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
        // Compared inside EXPECT_TRUE so that a failure names the row and does not print up to
        // 200000 bytes.
        EXPECT_TRUE(outcome.output == row.data) << row.name;
    }
}

TEST(Inflater, StopsAtTheEndOfTheStreamAndLeavesWhatFollows) {
    const std::string text = sampleText().substr(0, 3000);
    Bytes compressed = rawDeflate(text);
    // Taken before the extra bytes are added, so that consumed can be held against the stream
    // alone.
    const std::size_t streamSize = compressed.size();
    compressed.insert(compressed.end(), {'P', 'K', 7, 8, 1, 2, 3, 4});
    Inflater inflater;
    // The whole buffer is offered at once, so the inflater has the following bytes in hand when it
    // meets the end and must leave them uncounted.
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
        // The room is larger than the 20000 bytes of text, so only the missing input can stop the
        // stream.
        const Outcome outcome = inflateInPieces(inflater, cut, cut.size(), 1 << 20);
        EXPECT_FALSE(outcome.damaged);
        EXPECT_FALSE(outcome.finished);
        EXPECT_EQ(cut.size(), outcome.consumed);
    }
    {
        // Bytes changed in the middle: a stored length or code goes wrong.
        std::size_t damagedCount = 0;
        // Makes 38 streams, each with the one byte at positions 2 to 39 inverted, and reads each
        // with a new inflater so that no damage carries over.
        for (std::size_t at = 2; at < 40; ++at) {
            Bytes changed = compressed;
            changed[at] ^= 0xFF;
            Inflater inflater;
            const Outcome outcome = inflateInPieces(inflater, changed, changed.size(), 1 << 20);
            // Raw deflate has no checksum, so a changed byte may still decode to other text and
            // finish. Only both flags together are wrong for a single stream; the count below asks
            // that at least one change is noticed.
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
    // The low three bits of the first byte are all set: a last block of the type that does not
    // exist.
    const Bytes invalid = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(inflateInPieces(inflater, invalid, 4, 64).damaged);
    // Damage sticks until reset.
    EXPECT_TRUE(inflateInPieces(inflater, rawDeflate(first), 1 << 16, 1 << 16).damaged);
    inflater.reset();
    const Outcome one = inflateInPieces(inflater, rawDeflate(first), 1 << 16, 1 << 16);
    EXPECT_TRUE(one.finished);
    EXPECT_EQ(first, one.output);
    inflater.reset();
    // The 13 bytes need at least three steps of 5, 5 and 3, so the state after a reset must also
    // carry over between calls.
    const Outcome two = inflateInPieces(inflater, rawDeflate(second), 3, 5);
    EXPECT_TRUE(two.finished);
    EXPECT_EQ(second, two.output);
}

// Streams of many blocks of every kind, read through tiny and odd buffers.
namespace blocks {

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A raw deflate stream of data at level; with flushEvery, a sync flush after
// every so many bytes, so that the stream has many blocks of both kinds.
Bytes deflateRaw(const Bytes& data, int level, std::size_t flushEvery = 0) {
    // The loop below feeds one piece per deflate call. With flushEvery 4, ten bytes go in as 4, 4
    // and 2: two sync flushes, then the finish.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound allows for one finishing call, while each sync flush adds a small empty stored
    // block. Six bytes are set aside for each: 1000000 bytes flushed every 4096 get 244 * 6 = 1464
    // more.
    Bytes out(deflateBound(&stream, data.size()) + 64 + (flushEvery ? data.size() / flushEvery * 6 : 0));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const std::size_t piece = flushEvery ? flushEvery : data.size();
    std::size_t at = 0;
    // The body runs once even for empty data, where at equals the size at once and Z_FINISH still
    // writes a valid empty stream.
    do {
        const std::size_t n = std::min(piece, data.size() - at);
        stream.next_in = const_cast<Bytef*>(data.data() + at);
        stream.avail_in = static_cast<uInt>(n);
        at += n;
        // The last piece gets Z_FINISH in place of a flush, also when the data divides evenly.
        // Z_OK and Z_STREAM_END both pass here, as only the last call ends the stream.
        EXPECT_NE(deflate(&stream, at == data.size() ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
    } while (at < data.size());
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Hides the outer Outcome within this namespace; the output is kept as Bytes to compare directly
// with the input data.
struct Outcome {
    Bytes output;
    std::size_t consumed = 0;
    bool finished = false;
    bool damaged = false;
};

// Feeds in in pieces of inPiece bytes into an output buffer of outPiece
// bytes, until the stream ends, is damaged or stops moving.
Outcome inflateAll(Inflater& inflater, const Bytes& in, std::size_t inPiece, std::size_t outPiece) {
    Outcome outcome;
    Bytes buffer(outPiece);
    // A position in the input, not a length: the end of what the inflater may see so far.
    std::size_t offered = 0;
    for (int idle = 0; idle < 3 && !outcome.finished && !outcome.damaged;) {
        // With pieces of 1000 and 600 bytes consumed, the end moves from 1000 to 1600, so the 400
        // left over are offered again with 600 new ones.
        offered = std::min(in.size(), std::max(offered, outcome.consumed + inPiece));
        const Inflater::Step step =
            inflater.inflate(in.data() + outcome.consumed, offered - outcome.consumed, buffer.data(), buffer.size());
        outcome.consumed += step.consumed;
        // Only the first produced bytes belong to this step; the rest of the buffer may hold older
        // output.
        outcome.output.insert(outcome.output.end(), buffer.begin(), buffer.begin() + step.produced);
        outcome.finished = step.finished;
        outcome.damaged = step.damaged;
        // A step without movement counts only once all input has been offered. Three in a row then
        // end a cut stream.
        idle = step.consumed == 0 && step.produced == 0 && offered == in.size() ? idle + 1 : 0;
    }
    return outcome;
}

Bytes mixedData() {
    // Text, then noise, then long runs: stored, fixed and dynamic blocks.
    std::string text;
    // Equal lines lie 977 lines apart, more than 39000 bytes and so beyond deflate's 32 KB window,
    // but neighbours differ only in their number and still compress well.
    for (int i = 0; i < 20000; ++i) {
        text += "<w:p><w:r><w:t>line " + std::to_string(i % 977) + "</w:t></w:r></w:p>\n";
    }
    text += opc::test::randomBytes(300 * 1024, 7);
    text += std::string(200 * 1024, 'z');
    return toBytes(text);
}

struct RoundTrip {
    const char* name;
    std::size_t size; // 0: mixedData
    int level;
    std::size_t flushEvery;
    std::size_t inPiece;
    std::size_t outPiece;
};

class InflaterRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(InflaterRoundTrip, GivesBackExactlyWhatDeflateWasGiven) {
    const RoundTrip& c = GetParam();
    // Size 0 stands for the mixed data, so empty input cannot be a row here and has its own test
    // below.
    const Bytes data = c.size == 0 ? mixedData() : toBytes(opc::test::randomBytes(c.size, 3));
    const Bytes stream = deflateRaw(data, c.level, c.flushEvery);
    Inflater inflater;
    const Outcome outcome = inflateAll(inflater, stream, c.inPiece, c.outPiece);
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.damaged);
    EXPECT_EQ(outcome.consumed, stream.size());
    EXPECT_TRUE(outcome.output == data) << "sizes " << outcome.output.size() << " and " << data.size();
}

// The mixed data is about 1.35 million bytes: WholeBuffers holds it in one piece, and
// ManySyncFlushedBlocks cuts it into 11 pieces, ten ended by a flush and one by the finish.
const RoundTrip roundTrips[] = {
    {"OneByte", 1, 6, 0, 1 << 20, 1 << 20},  {"WholeBuffers", 0, 6, 0, 1 << 22, 1 << 22},
    {"OneByteOut", 0, 6, 0, 1 << 16, 1},     {"OneByteIn", 0, 6, 0, 1, 4096},
    {"OddPieces", 0, 9, 0, 777, 1013},       {"ManySyncFlushedBlocks", 0, 6, 128 * 1024, 65536, 65536},
    {"StoredLevel0", 0, 0, 0, 65536, 30000}, {"FastestLevel1", 0, 1, 4096, 5000, 70000},
};

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InflaterRoundTrip, ::testing::ValuesIn(roundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Inflater, EmptyStreamFinishesWithNothing) {
    // Even with no data the stream has a last block with its end code, so consumed must reach a
    // size above zero.
    const Bytes stream = deflateRaw({}, 6);
    Inflater inflater;
    const Outcome outcome = inflateAll(inflater, stream, 64, 64);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.output.empty());
    EXPECT_EQ(outcome.consumed, stream.size());
}

TEST(Inflater, DamagedDataIsReportedNotFinished) {
    const Bytes data = mixedData();
    Bytes stream = deflateRaw(data, 6);
    struct Damage {
        const char* name;
        // May change the copy in place or replace it with a stream of its own.
        std::function<void(Bytes&)> apply;
    };
    const Damage damages[] = {
        // Block type 3 does not exist.
        {"ReservedBlockType", [](Bytes& s) { s[0] = 0x07; }},
        // A stored block whose length and its complement disagree.
        {"StoredLengthMismatch", [](Bytes& s) { s = {0x00, 0x05, 0x00, 0x05, 0x00, 'a', 'b', 'c', 'd', 'e'}; }},
        // A fixed block whose first match (length 3, distance 1) reaches
        // back before the stream.
        {"DistanceTooFar",
         [](Bytes& s) {
             // Read from the low bit up, 0x03 opens a last block with fixed codes. The next seven
             // bits, 0000001, are symbol 257 for length 3, and five zero bits mean distance 1,
             // with no output yet to copy from.
             s = {0x03, 0x02, 0x00, 0x00};
         }},
        // Good blocks ended by a sync flush, then a block of type 3.
        {"ReservedTypeAfterGoodBlocks",
         [](Bytes& s) {
             z_stream stream{};
             deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
             Bytes out(4096);
             stream.next_in = s.data();
             stream.avail_in = 1000;
             stream.next_out = out.data();
             stream.avail_out = static_cast<uInt>(out.size());
             // A sync flush ends on a byte boundary and leaves the stream open, so the 0x07 added
             // below is read as the header of the next block.
             deflate(&stream, Z_SYNC_FLUSH);
             out.resize(stream.total_out);
             deflateEnd(&stream);
             out.push_back(0x07);
             out.push_back(0x00);
             // Replaced only now, because s was also the input of the deflate call above.
             s = out;
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Bytes damaged = stream;
        damage.apply(damaged);
        Inflater inflater;
        const Outcome outcome = inflateAll(inflater, damaged, 4096, 4096);
        EXPECT_TRUE(outcome.damaged);
        EXPECT_FALSE(outcome.finished);
        // Damage is final: more calls bring nothing.
        unsigned char out[16];
        // Offers the bytes from the start again with room to spare, so only the remembered damage
        // can hold the output back.
        const Inflater::Step again = inflater.inflate(damaged.data(), damaged.size(), out, sizeof out);
        EXPECT_TRUE(again.damaged);
        EXPECT_EQ(again.produced, 0u);
    }
}

TEST(Inflater, ShortDataStopsWithoutFinishing) {
    const Bytes data = mixedData();
    const Bytes stream = deflateRaw(data, 6);
    // Covers no input at all, less than a block header can use, a cut amid the data, and a stream
    // that lacks only its last byte.
    for (const std::size_t kept : {std::size_t(0), std::size_t(1), stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(kept);
        const Bytes cut(stream.begin(), stream.begin() + kept);
        Inflater inflater;
        const Outcome outcome = inflateAll(inflater, cut, 1000, 1 << 20);
        EXPECT_FALSE(outcome.finished);
        EXPECT_FALSE(outcome.damaged);
        EXPECT_LT(outcome.output.size(), data.size());
        // What came out is a true beginning of the data.
        EXPECT_TRUE(std::equal(outcome.output.begin(), outcome.output.end(), data.begin()));
    }
}

TEST(Inflater, StopsAtTheEndOfTheStreamBeforeTrailingBytes) {
    // The tail differs from the long run, so losing the last few bytes before the end of the
    // stream would show.
    const Bytes data = toBytes(std::string(100000, 'q') + "end");
    Bytes stream = deflateRaw(data, 6);
    const std::size_t length = stream.size();
    stream.insert(stream.end(), 1000, 0xAB);
    Inflater inflater;
    const Outcome outcome = inflateAll(inflater, stream, stream.size(), 1 << 20);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.output == data);
    EXPECT_LE(outcome.consumed, stream.size());
    // The count must cover the whole stream, while the check above keeps it within the buffer.
    EXPECT_GE(outcome.consumed, length);
}

TEST(Inflater, ResetReadsASecondStreamWithTheSameState) {
    const Bytes first = toBytes(opc::test::randomBytes(70000, 1) + std::string(50000, 'a'));
    const Bytes second = toBytes(std::string(90000, 'b') + opc::test::randomBytes(1000, 2));
    Inflater inflater;
    Outcome outcome = inflateAll(inflater, deflateRaw(first, 6), 65536, 65536);
    // Stops here on failure, since the next check relies on a finished state.
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.output == first);
    // Without reset the finished state stays.
    unsigned char out[16];
    const Bytes secondStream = deflateRaw(second, 6);
    EXPECT_EQ(inflater.inflate(secondStream.data(), secondStream.size(), out, sizeof out).produced, 0u);
    inflater.reset();
    outcome = inflateAll(inflater, secondStream, 65536, 65536);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.output == second);
    // A reset in the middle of a damaged stream clears the damage too.
    const Bytes garbage = {0x07, 0x00};
    // The stream before this one finished, and a finished inflater would not look at the garbage.
    inflater.reset();
    EXPECT_TRUE(inflateAll(inflater, garbage, 2, 16).damaged);
    inflater.reset();
    // Pieces of 3000 bytes split the stream differently from the first reading, and the output
    // must still be the same.
    outcome = inflateAll(inflater, secondStream, 3000, 3000);
    EXPECT_TRUE(outcome.output == second);
}

} // namespace blocks

} // namespace
