// The caller's streams. Asked for in place (StreamUse::InPlace,
// io/StreamBytes), a package read from a seekable input stream and written
// into a seekable output stream gives the very bytes that the path-based
// package gives, with no temporary file; streams that cannot seek keep
// theirs, and a failing stream gives an opc::Exception. By default
// (StreamUse::Copy) the input is taken whole at open and the output written
// only once the commit has succeeded.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::zippackage::StreamUse;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

// A stream that hides its ability to seek: read once, as a pipe is.
class PipeInput : public opc::InputStream {
public:
    explicit PipeInput(std::istream& stream) : inner(stream) {}
    std::size_t read(char* buffer, std::size_t count) override { return inner.read(buffer, count); }

private:
    opc::StdInputStream inner;
};

class PipeOutput : public opc::OutputStream {
public:
    explicit PipeOutput(std::ostream& stream) : inner(stream) {}
    void write(const char* buffer, std::size_t count) override { inner.write(buffer, count); }

private:
    opc::StdOutputStream inner;
};

const ZipPartInfo& fixedInfo() {
    static const ZipPartInfo info(CompressionType::DefaultCompression,
                                  boost::posix_time::time_from_string("2024-03-01 12:00:00"), 0, 0, false, false, u"",
                                  u"");
    return info;
}

std::vector<opc::test::ItemSpec> sourceItems() {
    return {opc::test::item("a.xml", std::string(3000, 'a')),
            opc::test::item("b.bin", opc::test::randomBytes(70000, 7), 0), opc::test::item("c.xml", "<c/>"),
            opc::test::item("dir/d.bin", opc::test::randomBytes(200000, 9))};
}

// The same edits on any package: one part replaced, one deleted, one added
// (Write mode: two made from nothing).
void edit(ZipPhysicalPackage& package, OpenMode mode) {
    if (mode == OpenMode::Write) {
        opc::test::writePart(*package.createPart(u"/x.xml", u"", fixedInfo()), std::string(5000, 'x'));
        opc::test::writePart(*package.createPart(u"/y.bin", u"", fixedInfo()), opc::test::randomBytes(300000, 3));
        return;
    }
    opc::test::writePart(*package.getPart(u"/a.xml"), "<a>new</a>");
    package.deletePart(u"/c.xml");
    opc::test::writePart(*package.createPart(u"/e.xml", u"", fixedInfo()), "<e/>");
}

// Every part's bytes, in listing order.
std::string everyPart(ZipPhysicalPackage& package) {
    std::string all;
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        all += opc::test::readPart(*part) + "|";
    }
    return all;
}

enum class Kind { Seekable, Pipe };

struct StreamCase {
    const char* name;
    Kind input;
    Kind output;
    OpenMode mode;
};

class StreamsInPlace : public ::testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override {
        opc::test::writePackage(dir.file("source.zip"), sourceItems());
        source = opc::test::readFile(dir.file("source.zip"));
    }

    // What the path-based package writes (Write, ReadWrite) or reads (Read).
    std::string throughPath(OpenMode mode, bool commit, unsigned threads) {
        const std::string name = "path-" + std::to_string(++runs) + ".zip";
        const std::string path = dir.file(name);
        if (mode != OpenMode::Write) {
            opc::test::writeFile(path, source);
        }
        ZipPhysicalPackage package(dir.file16(name));
        package.setCompressionThreads(threads);
        package.open(mode);
        if (mode == OpenMode::Read) {
            return everyPart(package);
        }
        edit(package, mode);
        package.close(!commit);
        return opc::test::readFile(path);
    }

    // The same through the case's streams; the output holds a prefix that
    // the package must leave in front of what it writes.
    std::string throughStreams(const StreamCase& c, bool commit, unsigned threads) {
        std::stringstream inBytes(source);
        std::stringstream outBytes;
        outBytes << prefix;
        opc::StdInputStream seekableIn(inBytes);
        PipeInput pipeIn(inBytes);
        opc::StdOutputStream seekableOut(outBytes);
        PipeOutput pipeOut(outBytes);
        opc::InputStream& in = c.input == Kind::Seekable ? static_cast<opc::InputStream&>(seekableIn) : pipeIn;
        opc::OutputStream& out = c.output == Kind::Seekable ? static_cast<opc::OutputStream&>(seekableOut) : pipeOut;
        std::unique_ptr<ZipPhysicalPackage> package;
        if (c.mode == OpenMode::Read) {
            package = std::make_unique<ZipPhysicalPackage>(in, StreamUse::InPlace);
        } else if (c.mode == OpenMode::Write) {
            package = std::make_unique<ZipPhysicalPackage>(out, false, StreamUse::InPlace);
        } else {
            package = std::make_unique<ZipPhysicalPackage>(in, out, false, StreamUse::InPlace);
        }
        package->setCompressionThreads(threads);
        package->open(c.mode);
        if (c.mode == OpenMode::Read) {
            return everyPart(*package);
        }
        edit(*package, c.mode);
        package->close(!commit);
        const std::string written = outBytes.str();
        EXPECT_EQ(written.substr(0, prefix.size()), prefix);
        return written.substr(prefix.size());
    }

    opc::test::TempDir dir;
    std::string source;
    const std::string prefix = "caller's bytes before the package";
    int runs = 0;
};

TEST_P(StreamsInPlace, GiveWhatThePathBasedPackageGives) {
    const StreamCase& c = GetParam();
    // Where both streams seek, the package needs no temporary file: with
    // none to be had, it still works.
    const bool inPlace = (c.mode == OpenMode::Write || c.input == Kind::Seekable) &&
                         (c.mode == OpenMode::Read || c.output == Kind::Seekable);
    // With threads, the items reach the stream from the package's threads,
    // in the same order and bytes.
    for (const unsigned threads : {1u, 4u}) {
        for (const bool commit : {true, false}) {
            if (c.mode != OpenMode::ReadWrite && !commit) {
                continue;
            }
            SCOPED_TRACE(std::string(commit ? "commit" : "discard") + ", threads " + std::to_string(threads));
            // Write mode stamps its content-types part with the clock: a
            // second that turns between the two runs changes it, so a pair
            // is run again once.
            std::string expected;
            std::string actual;
            for (int attempt = 0; attempt < 2 && (attempt == 0 || expected != actual); ++attempt) {
                expected = throughPath(c.mode, commit, threads);
                if (inPlace) {
                    opc::test::TmpdirGuard noTemporaryFiles(dir.file("missing-folder"));
                    actual = throughStreams(c, commit, threads);
                } else {
                    actual = throughStreams(c, commit, threads);
                }
            }
            EXPECT_TRUE(expected == actual) << "sizes " << expected.size() << " and " << actual.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, StreamsInPlace,
    ::testing::Values(StreamCase{"seekable_read", Kind::Seekable, Kind::Seekable, OpenMode::Read},
                      StreamCase{"pipe_read", Kind::Pipe, Kind::Pipe, OpenMode::Read},
                      StreamCase{"seekable_in_seekable_out", Kind::Seekable, Kind::Seekable, OpenMode::ReadWrite},
                      StreamCase{"seekable_in_pipe_out", Kind::Seekable, Kind::Pipe, OpenMode::ReadWrite},
                      StreamCase{"pipe_in_seekable_out", Kind::Pipe, Kind::Seekable, OpenMode::ReadWrite},
                      StreamCase{"pipe_in_pipe_out", Kind::Pipe, Kind::Pipe, OpenMode::ReadWrite},
                      StreamCase{"seekable_write", Kind::Seekable, Kind::Seekable, OpenMode::Write},
                      StreamCase{"pipe_write", Kind::Pipe, Kind::Pipe, OpenMode::Write}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A seekable input whose reads of the bytes from failFrom to failTo fail, as
// a network source does midway.
class FailingSeekableInput : public opc::InputStream {
public:
    FailingSeekableInput(std::string bytes, std::uint64_t failFrom, std::uint64_t failTo)
        : bytes(std::move(bytes)), failFrom(failFrom), failTo(failTo) {}
    std::size_t read(char*, std::size_t) override { throw std::runtime_error("not read in order"); }
    bool seekable(std::uint64_t& size) override {
        size = bytes.size();
        return true;
    }
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t count) override {
        if (offset < failTo && offset + count > failFrom) {
            throw opc::Exception("Could not read from input stream",
                                 boost::system::error_code(EIO, boost::system::generic_category()));
        }
        return bytes.copy(buffer, count, static_cast<std::size_t>(offset));
    }

private:
    std::string bytes;
    std::uint64_t failFrom;
    std::uint64_t failTo;
};

// A seekable output that takes capacity bytes, then refuses (a full disk).
class FullSeekableOutput : public opc::OutputStream {
public:
    explicit FullSeekableOutput(std::size_t capacity) : capacity(capacity) {}
    void write(const char*, std::size_t) override { throw std::runtime_error("not written in order"); }
    bool seekable() override { return true; }
    void writeAt(std::uint64_t offset, const char* buffer, std::size_t count) override {
        if (offset > taken.size()) {
            throw std::runtime_error("a gap the package promised never to leave");
        }
        if (offset + count > capacity) {
            throw opc::Exception("Could not write to output stream",
                                 boost::system::error_code(EIO, boost::system::generic_category()));
        }
        taken.replace(static_cast<std::size_t>(offset), count, buffer, count);
    }
    std::string taken;

private:
    std::size_t capacity;
};

TEST(StreamFailures, SeekableInputFailingMidwayGivesAnException) {
    opc::test::TempDir dir;
    opc::test::writePackage(dir.file("source.zip"), sourceItems());
    const std::string source = opc::test::readFile(dir.file("source.zip"));
    // The directory at the end cannot be read: the open fails, closed.
    {
        FailingSeekableInput in(source, source.size() - 10, source.size());
        ZipPhysicalPackage package(in, StreamUse::ReadInPlace);
        EXPECT_THROW(package.open(OpenMode::Read), opc::Exception);
        EXPECT_FALSE(package.isOpen());
    }
    // The directory reads, the middle of the large last part does not.
    const std::uint64_t middle = source.size() / 2;
    {
        FailingSeekableInput in(source, middle, middle + 1000);
        ZipPhysicalPackage package(in, StreamUse::ReadInPlace);
        package.open(OpenMode::Read);
        EXPECT_THROW(opc::test::readPart(*package.getPart(u"/dir/d.bin")), opc::Exception);
    }
    // A raw copy that cannot read its item fails the commit.
    {
        FailingSeekableInput in(source, middle, middle + 1000);
        opc::test::StringOutput out;
        ZipPhysicalPackage package(in, out, false, StreamUse::InPlace);
        package.open(OpenMode::ReadWrite);
        edit(package, OpenMode::ReadWrite);
        EXPECT_THROW(package.close(false), opc::Exception);
        EXPECT_FALSE(package.isOpen());
        // The output stream cannot seek: it is left as it was.
        EXPECT_TRUE(out.bytes.empty());
    }
}

TEST(StreamFailures, FailedCommitIntoASeekableStreamLeavesAnIncompleteArchive) {
    opc::test::TempDir dir;
    opc::test::writePackage(dir.file("source.zip"), sourceItems());
    const std::string source = opc::test::readFile(dir.file("source.zip"));
    for (const std::size_t capacity : {std::size_t(0), std::size_t(100), std::size_t(80000), std::size_t(200000)}) {
        SCOPED_TRACE(capacity);
        opc::test::StringInput in(source);
        FullSeekableOutput out(capacity);
        ZipPhysicalPackage package(in, out, false, StreamUse::InPlace);
        bool failed = false;
        try {
            package.open(OpenMode::ReadWrite);
            edit(package, OpenMode::ReadWrite);
            package.close(false);
        } catch (const opc::Exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << out.taken.size();
        EXPECT_FALSE(package.isOpen());
        // What the stream holds is never a whole archive: no end record.
        EXPECT_EQ(out.taken.find("PK\x05\x06"), std::string::npos)
            << out.taken.size() << " " << out.taken.find("PK\x01\x02");
    }
}

// An output stream written in place is never read back: room that a part
// written directly leaves when another of its name replaces it (before later
// items, or last and much longer than the part that follows) cannot be
// closed up there, so the commit fails with the reason and writes no end
// record. Cached, the same session commits, with no room between the items.
TEST(StreamFailures, RoomThatAReplacedPartLeavesInAStreamWrittenInPlaceFailsTheCommit) {
    const std::string displaced = opc::test::randomBytes(300000, 5);
    for (const bool later : {true, false}) {
        for (const bool cacheOnWrite : {false, true}) {
            SCOPED_TRACE(std::string(later ? "later items" : "last item") + (cacheOnWrite ? ", cached" : ", direct"));
            std::stringstream bytes;
            opc::StdOutputStream out(bytes);
            ZipPhysicalPackage package(out, cacheOnWrite, StreamUse::WriteInPlace);
            package.open(OpenMode::Write);
            const ZipPartInfo info(opc::interfaces::CompressionType::NoCompression,
                                   boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1)), 0, 0, false, false,
                                   u"", u"");
            opc::test::writePart(*package.createPart(u"/a.bin", u"", info), displaced);
            if (later) {
                opc::test::writePart(*package.createPart(u"/b.xml", u"", info), "<b/>");
            }
            opc::test::writePart(*package.createPart(u"/a.bin", u"", info), "second");
            if (cacheOnWrite) {
                package.close(false);
                const opc::test::LocalHeaderWalk walk = opc::test::walkLocalHeaders(bytes.str());
                EXPECT_EQ(walk.problem, "");
                EXPECT_EQ(walk.localNames, walk.centralNames);
                continue;
            }
            try {
                package.close(false);
                ADD_FAILURE() << "the commit succeeded";
            } catch (const opc::Exception& e) {
                EXPECT_STREQ(e.what(), "Could not close destination package");
                EXPECT_NE(e.cause().text.find("output stream"), std::string::npos) << e.cause().text;
            }
            EXPECT_EQ(bytes.str().find("PK\x05\x06"), std::string::npos);
        }
    }
}

// --- By default: the input taken whole at open, the output written only
// once the commit has succeeded.

// What a caller does with its input stream once open has returned.
struct Reuse {
    const char* name;
    std::function<void(std::stringstream&)> act;
};

const std::vector<Reuse>& reuses() {
    static const std::vector<Reuse> all = {
        {"read again",
         [](std::stringstream& stream) {
             stream.clear();
             stream.seekg(0);
             const std::string again{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
             EXPECT_EQ(again.size(), stream.str().size());
         }},
        {"overwritten", [](std::stringstream& stream) { stream.str(std::string(stream.str().size(), 'x')); }},
        {"cleared",
         [](std::stringstream& stream) {
             stream.str(std::string());
             stream.clear();
         }},
        {"failed", [](std::stringstream& stream) { stream.setstate(std::ios::badbit); }},
    };
    return all;
}

class StreamsByDefault : public ::testing::Test {
protected:
    void SetUp() override {
        opc::test::writePackage(dir.file("source.zip"), sourceItems());
        source = opc::test::readFile(dir.file("source.zip"));
        // What a package makes of the source through streams that cannot
        // seek, which were always copied.
        opc::test::StringInput in(source);
        opc::test::StringOutput out;
        ZipPhysicalPackage package(in, out);
        package.open(OpenMode::ReadWrite);
        parts = everyPart(package);
        edit(package, OpenMode::ReadWrite);
        package.close(false);
        edited = out.bytes;
    }

    opc::test::TempDir dir;
    std::string source;
    std::string parts;
    std::string edited;
    const std::string prefix = "caller's bytes before the package";
};

// A caller may read, overwrite, clear or break its input stream as soon as
// open has returned: the package reads, commits and discards what the stream
// held at open, and writes nothing to the output stream before close.
TEST_F(StreamsByDefault, TheInputStreamIsFreeOnceOpenReturns) {
    for (const Reuse& reuse : reuses()) {
        for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
            for (const bool commit : {true, false}) {
                if (mode == OpenMode::Read && !commit) {
                    continue;
                }
                SCOPED_TRACE(std::string(reuse.name) + (mode == OpenMode::Read ? ", Read" : ", ReadWrite") +
                             (commit ? ", commit" : ", discard"));
                std::stringstream inBytes(source);
                std::stringstream outBytes;
                outBytes << prefix;
                opc::StdInputStream in(inBytes);
                opc::StdOutputStream out(outBytes);
                std::unique_ptr<ZipPhysicalPackage> package = mode == OpenMode::Read
                                                                  ? std::make_unique<ZipPhysicalPackage>(in)
                                                                  : std::make_unique<ZipPhysicalPackage>(in, out);
                package->open(mode);
                reuse.act(inBytes);
                EXPECT_EQ(everyPart(*package), parts);
                if (mode == OpenMode::Read) {
                    continue;
                }
                edit(*package, mode);
                EXPECT_EQ(outBytes.str(), prefix) << "written before the close";
                package->close(!commit);
                const std::string written = outBytes.str();
                ASSERT_EQ(written.substr(0, prefix.size()), prefix);
                // A discard gives the unchanged input, a commit the new
                // package: the very bytes that unseekable streams give.
                EXPECT_TRUE(written.substr(prefix.size()) == (commit ? edited : source))
                    << "sizes " << written.size() - prefix.size() << ", " << (commit ? edited : source).size();
            }
        }
    }
}

// A failed commit leaves the caller's output stream byte for byte as it was,
// empty or not, whether it can seek or not, in Write and ReadWrite mode.
TEST_F(StreamsByDefault, AFailedCommitLeavesTheOutputStreamAsItWas) {
    for (const std::string& before : {std::string(), prefix}) {
        for (const bool seekable : {true, false}) {
            for (const OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
                SCOPED_TRACE(std::string(before.empty() ? "empty" : "holding bytes") +
                             (seekable ? ", seekable" : ", pipe") +
                             (mode == OpenMode::Write ? ", Write" : ", ReadWrite"));
                std::stringstream inBytes(source);
                std::stringstream outBytes;
                outBytes << before;
                opc::StdInputStream in(inBytes);
                opc::StdOutputStream seekableOut(outBytes);
                PipeOutput pipeOut(outBytes);
                opc::OutputStream& out = seekable ? static_cast<opc::OutputStream&>(seekableOut) : pipeOut;
                std::unique_ptr<ZipPhysicalPackage> package = mode == OpenMode::Write
                                                                  ? std::make_unique<ZipPhysicalPackage>(out)
                                                                  : std::make_unique<ZipPhysicalPackage>(in, out);
                opc::test::FaultySystemCalls seam;
                opc::zippackage::detail::PackageAccess::useSystemCalls(*package, seam);
                package->open(mode);
                edit(*package, mode);
                // The disk fills up under the commit.
                seam.rule = [](const opc::test::SeamCall& call) {
                    return call.kind == opc::test::SystemCall::WriteAt || call.kind == opc::test::SystemCall::CopyRange
                               ? ENOSPC
                               : 0;
                };
                seam.arm(true);
                EXPECT_THROW(package->close(false), opc::Exception);
                seam.arm(false);
                EXPECT_FALSE(package->isOpen());
                EXPECT_TRUE(outBytes.str() == before) << outBytes.str().size() << " bytes";
            }
        }
    }
}

// The caller's choice of the stream used in place is kept: a seekable input
// read in place is read while the package is open (so clearing it breaks
// the reads), while the output, copied, still stays untouched until the
// commit; and the other way round.
TEST_F(StreamsByDefault, EachStreamIsUsedInPlaceOnlyWhenAskedFor) {
    struct Case {
        StreamUse use;
        bool readInPlace;
        bool writeInPlace;
    };
    for (const Case& c : {Case{StreamUse::Copy, false, false}, Case{StreamUse::ReadInPlace, true, false},
                          Case{StreamUse::WriteInPlace, false, true}, Case{StreamUse::InPlace, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.use));
        std::stringstream inBytes(source);
        std::stringstream outBytes;
        opc::StdInputStream in(inBytes);
        opc::StdOutputStream out(outBytes);
        ZipPhysicalPackage package(in, out, false, c.use);
        // On the calling thread, so that a finished item is written at once.
        package.setCompressionThreads(1);
        package.open(OpenMode::ReadWrite);
        opc::test::writePart(*package.createPart(u"/new.bin", u"", fixedInfo()), opc::test::randomBytes(100000, 5));
        // A part written in direct mode is in the archive once the next
        // part's stream is made.
        opc::test::writePart(*package.createPart(u"/next.xml", u"", fixedInfo()), "<next/>");
        EXPECT_EQ(outBytes.str().empty(), !c.writeInPlace);
        inBytes.str(std::string());
        if (c.readInPlace) {
            EXPECT_THROW(opc::test::readPart(*package.getPart(u"/dir/d.bin")), opc::Exception);
            // Even the discard reads the input, to copy it.
            EXPECT_THROW(package.close(true), opc::Exception);
            continue;
        }
        EXPECT_EQ(opc::test::readPart(*package.getPart(u"/dir/d.bin")), opc::test::randomBytes(200000, 9));
        package.close(false);
        opc::test::StringInput written(outBytes.str());
        ZipPhysicalPackage reread(written);
        reread.open(OpenMode::Read);
        EXPECT_EQ(opc::test::readPart(*reread.getPart(u"/new.bin")), opc::test::randomBytes(100000, 5));
        EXPECT_EQ(opc::test::readPart(*reread.getPart(u"/dir/d.bin")), opc::test::randomBytes(200000, 9));
    }
}

} // namespace
