// A commit that fails at any step must lose nothing. Every call a commit makes
// to the outside world (the package's file system, the archive files under the
// ZIP reader and writer, the folder flush, the caller's output stream) is
// counted on a clean run; then each of them in turn is made to fail. After
// every fault the package must be closed and empty, no temporary file may be
// left, and the user's file must be the old one or the complete new one.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using opc::test::randomBytes;

using opc::test::StringInput;

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::TempDir;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;
namespace detail = opc::zippackage::detail;

using Contents = std::map<std::string, std::string>;

// Counts the calls made while armed and picks one of them to fail.
struct FaultPlan {
    bool armed = false;
    long calls = 0;
    long failAt = 0; // 1-based; 0: never
    std::string failedCall;
    std::vector<std::string> callNames;

    bool fire(const std::string& what) {
        if (!armed) {
            return false;
        }
        ++calls;
        callNames.push_back(what);
        if (calls == failAt) {
            failedCall = what;
            return true;
        }
        return false;
    }
};

// Stream buffers over the streams of the real file system, with each transfer
// of a block counted as one call; a failed one behaves as a failing disk does.
class FaultyInBuf : public std::streambuf {
public:
    FaultyInBuf(std::shared_ptr<std::istream> inner, FaultPlan& plan) : inner(std::move(inner)), plan(plan) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (plan.fire("stream read")) {
            throw std::ios_base::failure("injected read error");
        }
        const std::streamsize n = inner->rdbuf()->sgetn(buffer, sizeof buffer);
        if (n <= 0) {
            return traits_type::eof();
        }
        setg(buffer, buffer, buffer + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::shared_ptr<std::istream> inner;
    FaultPlan& plan;
    char buffer[1 << 16];
};

class FaultyOutBuf : public std::streambuf {
public:
    FaultyOutBuf(std::shared_ptr<std::ostream> inner, FaultPlan& plan) : inner(std::move(inner)), plan(plan) {
        setp(buffer, buffer + sizeof buffer);
    }
    ~FaultyOutBuf() override { drain(); }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() && inner->flush() ? 0 : -1; }

private:
    bool drain() {
        const std::streamsize n = pptr() - pbase();
        if (n == 0) {
            return true;
        }
        setp(buffer, buffer + sizeof buffer);
        if (plan.fire("stream write")) {
            return false;
        }
        return inner->rdbuf()->sputn(buffer, n) == n;
    }

    std::shared_ptr<std::ostream> inner;
    FaultPlan& plan;
    char buffer[1 << 16];
};

class FaultyIStream : public std::istream {
public:
    FaultyIStream(std::shared_ptr<std::istream> inner, FaultPlan& plan)
        : std::istream(nullptr), buf(std::move(inner), plan) {
        rdbuf(&buf);
    }

private:
    FaultyInBuf buf;
};

class FaultyOStream : public std::ostream {
public:
    FaultyOStream(std::shared_ptr<std::ostream> inner, FaultPlan& plan)
        : std::ostream(nullptr), buf(std::move(inner), plan) {
        rdbuf(&buf);
    }

private:
    FaultyOutBuf buf;
};

// The local file system with every operation counted. A failing copy leaves
// half of the file behind, as a copy that runs out of space does.
class FaultyFileSystem : public opc::FileSystemOps {
public:
    explicit FaultyFileSystem(FaultPlan& plan) : plan(plan) {}

    std::u16string normalizePath(const std::u16string& path) override { return local.normalizePath(path); }
    bool exists(const std::u16string& path) override {
        check("exists", path, EIO);
        return local.exists(path);
    }
    bool isFolder(const std::u16string& path) override {
        check("isFolder", path, EIO);
        return local.isFolder(path);
    }
    std::shared_ptr<std::istream> createInputStream(const std::u16string& path, std::ios_base::openmode mode) override {
        check("createInputStream", path, EIO);
        return std::make_shared<FaultyIStream>(local.createInputStream(path, mode), plan);
    }
    std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                     std::ios_base::openmode mode) override {
        check("createOutputStream", path, ENOSPC);
        return std::make_shared<FaultyOStream>(local.createOutputStream(path, mode), plan);
    }
    void copy(const std::u16string& from, const std::u16string& to) override {
        if (plan.fire("copy")) {
            const std::string bytes = opc::test::readFile(native(from));
            opc::test::writeFile(native(to), bytes.substr(0, bytes.size() / 2));
            throw opc::systemError("Could not copy to", native(to), ENOSPC);
        }
        local.copy(from, to);
    }
    void remove(const std::u16string& path) override {
        check("remove", path, EIO);
        local.remove(path);
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        check("rename", from, EIO);
        local.rename(from, to);
    }

private:
    static std::string native(const std::u16string& path) { return opc::detail::makeNativePath(path); }
    void check(const char* what, const std::u16string& path, int error) {
        if (plan.fire(what)) {
            throw opc::systemError(std::string("Injected failure of ") + what, native(path), error);
        }
    }

    FaultPlan& plan;
    opc::LocalFileSystemOps local;
};

// The caller's output stream of a stream-based package.
class FaultyOutput : public opc::OutputStream {
public:
    explicit FaultyOutput(FaultPlan& plan) : plan(plan) {}
    void write(const char* buffer, std::size_t count) override {
        if (plan.fire("caller stream write")) {
            throw opc::Exception("Injected failure of the caller's stream",
                                 boost::system::error_code(ENOSPC, boost::system::generic_category()));
        }
        bytes.append(buffer, count);
    }
    std::string bytes;

private:
    FaultPlan& plan;
};

class SeamPackage : public ZipPhysicalPackage {
public:
    using ZipPhysicalPackage::useFileSystem;
    using ZipPhysicalPackage::ZipPhysicalPackage;
};

using opc::test::FileCall;
using opc::test::ReplacementCall;

// Routes the calls of the package's archive files to the plan.
void routeFileCallsTo(opc::test::SeamFaults& seam, FaultPlan& plan) {
    seam.fileHook = [&plan](FileCall call) {
        static const char* const names[] = {"file open", "file read",  "file write",
                                            "file seek", "file close", "folder sync"};
        const bool write = call == FileCall::Write || call == FileCall::Close || call == FileCall::SyncFolder;
        return plan.fire(names[static_cast<int>(call)]) ? (write ? ENOSPC : EIO) : 0;
    };
}

// Routes the calls of the replacement of the package file to the plan.
void routeReplacementCallsTo(opc::test::SeamFaults& seam, FaultPlan& plan) {
    seam.replacementHook = [&plan](ReplacementCall call) {
        static const char* const names[] = {
            "open folder",       "examine",  "read link",       "open package",    "create unnamed", "create named",
            "set owner",         "set mode", "read attributes", "write attribute", "sync file",      "lock",
            "remove old backup", "backup",   "link in",         "rename",          "sync folder"};
        return plan.fire(std::string("replace: ") + names[static_cast<int>(call)]) ? EIO : 0;
    };
}

using opc::test::entriesOf;
using opc::test::threadsOfThisProcess;
using opc::test::threadsOfThisProcessOnceSettled;
using opc::test::TmpdirGuard;

constexpr unsigned otherUser = 65534;

ZipPartInfo newInfo(CompressionType type) {
    return ZipPartInfo(type, boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1)), 0, 0, false, false, u"",
                       u"");
}

// The package every case starts from and the changes made to it. The sizes
// make the writer flush several buffers and the raw copy read several blocks.
struct Material {
    std::string contentTypes = opc::test::contentTypesXml();
    std::string a = "<a>first</a>";
    std::string b = randomBytes(100000, 1); // stored
    std::string c = "<c>to be deleted</c>";
    std::string d = "<d>old</d>";
    std::string newD = "<d>rewritten</d>";
    // Large enough that the writer takes it in several pieces: the writer
    // gathers writes of less than 64 KiB, so the file sees one system call
    // for each 64 KiB, and the changes in direct mode make more than ten.
    std::string e = randomBytes(1000000, 2);
    std::string newA = "<a>written anew</a>";
    std::string oldPackage;
    std::string staleBackup = "an older backup";

    Material() {
        TempDir folder;
        opc::test::ItemSpec stored;
        stored.name = "b.bin";
        stored.data = b;
        stored.method = 0;
        opc::test::writePackage(folder.file("old.zip"), {{"a.xml", a}, stored, {"c.xml", c}, {"d.xml", d}});
        oldPackage = opc::test::readFile(folder.file("old.zip"));
    }

    Contents expected(OpenMode mode) const {
        if (mode == OpenMode::ReadWrite) {
            return {{"[Content_Types].xml", contentTypes}, {"a.xml", a}, {"b.bin", b}, {"d.xml", newD}, {"e.bin", e}};
        }
        return {{"[Content_Types].xml", contentTypes}, {"a.xml", newA}, {"e.bin", e}, {"f.xml", ""}};
    }
};

const Material& material() {
    static const Material value;
    return value;
}

// Reads a part, so that the reader has an item open when the commit starts.
void readBeforeChanges(ZipPhysicalPackage& package, OpenMode mode) {
    for (auto* part : package.getParts()) {
        if (mode == OpenMode::ReadWrite && part->getName() == u"/a.xml") {
            EXPECT_EQ(opc::test::readPart(*part), material().a);
        }
    }
}

void makeChanges(ZipPhysicalPackage& package, OpenMode mode) {
    const Material& m = material();
    if (mode == OpenMode::ReadWrite) {
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/d.xml") {
                opc::test::writePart(*part, m.newD);
            }
        }
        package.deletePart(u"/c.xml");
    } else {
        auto* types = package.getContentTypeOutputStream();
        types->write(m.contentTypes.data(), m.contentTypes.size());
        opc::test::writePart(
            *package.createPart(u"/a.xml", u"application/xml", newInfo(CompressionType::DefaultCompression)), m.newA);
        package.createPart(u"/f.xml", u"application/xml", newInfo(CompressionType::DefaultCompression));
    }
    // Written in pieces, so that the writer hands the file several of them
    // (writes of less than 64 KiB are gathered before they reach the system).
    auto* stream = package.createPart(u"/e.bin", u"application/octet-stream", newInfo(CompressionType::NoCompression))
                       ->getOutputStream();
    for (std::size_t at = 0; at < m.e.size(); at += 40000) {
        stream->write(m.e.data() + at, std::min<std::size_t>(40000, m.e.size() - at));
    }
}

struct CommitCase {
    const char* name;
    OpenMode mode;
    bool streamBased;
    bool cacheOnWrite;
    bool oldFileExists; // path-based: a file is at the path before
    const char* suffix; // path-based: the backup suffix ("" removes it)
    bool staleBackup;   // a backup of an earlier save is at path+suffix
};

const CommitCase commitCases[] = {
    {"WritePathDirect", OpenMode::Write, false, false, true, "", false},
    {"WritePathCached", OpenMode::Write, false, true, true, "", false},
    {"WriteNewFile", OpenMode::Write, false, false, false, "", false},
    {"ReadWritePathDirect", OpenMode::ReadWrite, false, false, true, "", false},
    {"ReadWritePathCached", OpenMode::ReadWrite, false, true, true, "", false},
    {"ReadWriteKeptBackup", OpenMode::ReadWrite, false, false, true, "~", true},
    {"ReadWriteKeptBackupCached", OpenMode::ReadWrite, false, true, true, "~", false},
    {"WriteStreamDirect", OpenMode::Write, true, false, false, "", false},
    {"WriteStreamCached", OpenMode::Write, true, true, false, "", false},
    {"ReadWriteStreamDirect", OpenMode::ReadWrite, true, false, false, "", false},
    {"ReadWriteStreamCached", OpenMode::ReadWrite, true, true, false, "", false},
};

// Which stretch of the work the plan counts and fails: the changes (in direct
// mode they already write the new archive) and the commit, or the commit.
enum class Armed { Changes, Commit };

struct Outcome {
    bool threw = false;      // the changes or close threw
    bool closeThrew = false; // close threw
    long callsOfChanges = 0;
    std::string message;
    boost::system::error_code code;
};

class CommitFaults : public ::testing::TestWithParam<CommitCase> {
protected:
    // One run of the case: open, change, close(false), with the plan armed for
    // the given stretch. Checks everything that must hold after any fault.
    Outcome run(FaultPlan& plan, Armed armed) {
        const CommitCase& c = GetParam();
        const Material& m = material();
        // A fresh folder for each run, removed at its end.
        const std::string runFolder = scratch.file("run");
        struct Remover {
            std::string folder;
            ~Remover() { std::filesystem::remove_all(folder); }
        } remover{runFolder};
        const std::string tmp = runFolder + "/tmp";
        const std::string home = runFolder + "/home";
        EXPECT_EQ(::mkdir(runFolder.c_str(), 0700), 0);
        EXPECT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        EXPECT_EQ(::mkdir(home.c_str(), 0700), 0);
        const std::string path = home + "/doc.zip";
        const std::string suffix = c.suffix;
        if (!c.streamBased && c.oldFileExists) {
            opc::test::writeFile(path, m.oldPackage);
            EXPECT_EQ(::chmod(path.c_str(), 0604), 0);
            // As root the file belongs to another user, whom the new file
            // must keep.
            if (::geteuid() == 0) {
                EXPECT_EQ(::chown(path.c_str(), otherUser, otherUser), 0);
            }
        }
        if (c.staleBackup) {
            opc::test::writeFile(path + suffix, m.staleBackup);
        }

        Outcome outcome;
        TmpdirGuard tmpdir(tmp);
        FaultyFileSystem fileSystem(plan);
        opc::test::SeamFaults seam;
        FaultyOutput output(plan);
        StringInput input(m.oldPackage);
        std::unique_ptr<SeamPackage> package;
        if (c.streamBased && c.mode == OpenMode::ReadWrite) {
            package = std::make_unique<SeamPackage>(input, output, c.cacheOnWrite);
        } else if (c.streamBased) {
            package = std::make_unique<SeamPackage>(output, c.cacheOnWrite);
        } else {
            package =
                std::make_unique<SeamPackage>(opc::toString(path, true), c.cacheOnWrite, opc::toString(suffix, true));
        }
        package->useFileSystem(fileSystem);
        routeFileCallsTo(seam, plan);
        routeReplacementCallsTo(seam, plan);
        detail::PackageAccess::useSystemCalls(*package, seam);
        package->setCompressionThreads(threads);

        try {
            package->open(c.mode);
            readBeforeChanges(*package, c.mode);
            plan.armed = armed == Armed::Changes;
            makeChanges(*package, c.mode);
        } catch (const opc::Exception& error) {
            // The caller carries on and asks for the commit all the same.
            outcome.threw = true;
            outcome.message = error.what();
            outcome.code = error.code();
        }
        outcome.callsOfChanges = plan.calls;
        plan.armed = true;
        try {
            package->close(false);
        } catch (const opc::Exception& error) {
            if (!outcome.threw) {
                outcome.message = error.what();
                outcome.code = error.code();
            }
            outcome.threw = true;
            outcome.closeThrew = true;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not an opc::Exception: " << error.what();
            outcome.threw = true;
            outcome.closeThrew = true;
        }
        plan.armed = false;

        const std::string where = "fault at call " + std::to_string(plan.failAt) + " (" + plan.failedCall + ")";
        EXPECT_FALSE(package->isOpen()) << where;
        EXPECT_FALSE(package->isDirty()) << where;
        EXPECT_TRUE(package->getParts().empty()) << where;
        EXPECT_TRUE(entriesOf(tmp).empty()) << where << ": temporary files left";

        const Contents expected = m.expected(c.mode);
        if (c.streamBased) {
            if (!outcome.threw) {
                const std::string copy = runFolder + "/out.zip";
                opc::test::writeFile(copy, output.bytes);
                EXPECT_EQ(opc::test::zipMismatch(copy, expected), "")
                    << where << ": the stream got no complete package";
            }
            EXPECT_NE(outcome.message.rfind("Could not commit changes:  ", 0), 0u)
                << where << ": a stream-based commit has no file to replace";
            return outcome;
        }

        std::set<std::string> others = entriesOf(home);
        others.erase("doc.zip");
        const bool atPath = opc::test::fileExists(path);
        const std::string bytes = atPath ? opc::test::readFile(path) : std::string();
        const bool isOld = atPath && c.oldFileExists && bytes == m.oldPackage;
        const std::string differences = atPath ? opc::test::zipMismatch(path, expected) : "no file";
        const bool isNew = differences.empty();
        // Only the flush of the folder comes after the rename, which the
        // system has made by then: the new package stays.
        const bool afterTheRename = plan.failedCall == "replace: sync folder";
        if (outcome.threw && !afterTheRename) {
            EXPECT_TRUE(c.oldFileExists ? isOld : !atPath)
                << where << ": the path does not hold the old file as it was: " << differences;
        } else if (outcome.threw) {
            EXPECT_TRUE(isNew) << where << ": " << differences;
        } else {
            EXPECT_TRUE(isNew) << where << ": the commit succeeded without the new package in place: " << differences;
        }
        if (atPath && (isOld || isNew) && c.oldFileExists) {
            struct stat info {};
            EXPECT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0604u) << where << ": the mode changed";
            EXPECT_EQ(info.st_uid, ::geteuid() == 0 ? otherUser : ::geteuid()) << where << ": the owner changed";
            EXPECT_EQ(info.st_gid, ::geteuid() == 0 ? otherUser : ::getegid()) << where << ": the group changed";
        }
        const std::string kept = opc::detail::makeNativePath(package->getNameUsedForBackup());
        for (const std::string& name : others) {
            const std::string content = opc::test::readFile(home + "/" + name);
            const bool isStale = c.staleBackup && name == "doc.zip" + suffix && content == m.staleBackup;
            // A failed commit leaves no backup of its own.
            const bool isKeptBackup = !suffix.empty() && content == m.oldPackage && (!outcome.threw || afterTheRename);
            EXPECT_TRUE(isStale || isKeptBackup) << where << ": unexpected file " << name;
        }
        if (!outcome.threw && !suffix.empty() && c.oldFileExists) {
            EXPECT_FALSE(kept.empty()) << where;
            if (!kept.empty()) {
                EXPECT_EQ(opc::test::readFile(kept), m.oldPackage) << where << ": the kept backup is not the old file";
            }
        }
        return outcome;
    }

    // The package's compression threads (1: none).
    unsigned threads = 1;

    // Thousands of commits each flush their files to disk: on a memory file
    // system, where one is mounted, that costs nothing.
    struct Scratch {
        std::string folder;
        Scratch() {
            struct stat info {};
            const bool shm = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && ::access("/dev/shm", W_OK) == 0;
            const char* base = std::getenv("TMPDIR");
            std::string pattern = shm ? "/dev/shm" : (base != nullptr && *base != '\0' ? base : "/tmp");
            pattern += "/opc-commit-faults-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            if (::mkdtemp(name.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            folder = name.data();
        }
        ~Scratch() { std::filesystem::remove_all(folder); }
        std::string file(const std::string& name) const { return folder + "/" + name; }
    } scratch;
};

TEST_P(CommitFaults, EveryFailingCallOfACommitLosesNothing) {
    FaultPlan clean;
    const Outcome cleanRun = run(clean, Armed::Commit);
    ASSERT_FALSE(cleanRun.threw) << cleanRun.message;
    const long total = clean.calls;
    ASSERT_GT(total, 10);

    const CommitCase& c = GetParam();
    for (long n = 1; n <= total; ++n) {
        FaultPlan plan;
        plan.failAt = n;
        const Outcome outcome = run(plan, Armed::Commit);
        ASSERT_EQ(plan.failedCall, clean.callNames[static_cast<std::size_t>(n - 1)])
            << "the calls of a commit differ from run to run";
        const std::string where = "fault at call " + std::to_string(n) + " (" + plan.failedCall + ")";
        // A backup name that fails is followed by the next one, and the
        // commit goes through; so it does when the backup kept by an
        // earlier save cannot go.
        if (!c.streamBased &&
            (plan.failedCall == "replace: backup" || plan.failedCall == "replace: remove old backup")) {
            EXPECT_FALSE(outcome.threw) << where << ": " << outcome.message;
        }
        // Failures of the replacement of the package file carry the prefix
        // and the system's reason.
        if (!c.streamBased && outcome.threw) {
            const bool replacing = plan.failedCall.rfind("replace: ", 0) == 0;
            if (replacing) {
                EXPECT_EQ(outcome.message.rfind("Could not commit changes:  ", 0), 0u) << where << outcome.message;
                EXPECT_NE(outcome.code.value(), 0) << where;
            }
        }
    }
}

// In direct mode the changes write the new archive as they are made. A call
// that fails there, even one the ZIP writer itself does not report, must keep
// the package from being committed: the caller who asks for the commit anyway
// gets an error and keeps the old file.
TEST_P(CommitFaults, AFailedWriteBeforeTheCommitKeepsTheOldPackage) {
    const CommitCase& c = GetParam();
    FaultPlan clean;
    const Outcome cleanRun = run(clean, Armed::Changes);
    ASSERT_FALSE(cleanRun.threw) << cleanRun.message;
    const long total = cleanRun.callsOfChanges;
    if (c.cacheOnWrite) {
        EXPECT_EQ(total, 0) << "cache-on-write touched a file before the commit";
        return;
    }
    ASSERT_GT(total, 10);

    for (long n = 1; n <= total; ++n) {
        FaultPlan plan;
        plan.failAt = n;
        const Outcome outcome = run(plan, Armed::Changes);
        const std::string where = "fault at call " + std::to_string(n) + " (" + plan.failedCall + ")";
        EXPECT_TRUE(outcome.closeThrew) << where << ": a package with a failed write was committed";
    }
}

// With compression threads the new items reach the archive when their
// blocks are done, during the changes or during the commit: which stretch a
// call falls in varies from run to run, not the order of the calls. So the
// plan counts both stretches. The calls that write the new items differ
// from those without threads (the compressed bytes come in other pieces);
// a fault in any of them must fail the close, wherever it is reported. The
// calls after them (raw copies, the delivery) are those without threads,
// and a fault there must end as it ends without threads. Either way the
// file is the old or the new package, and the threads are gone with the
// package.
TEST_P(CommitFaults, WithThreadsEveryFailingCallEndsAsWithout) {
    const std::size_t threadsBefore = threadsOfThisProcess();
    FaultPlan cleanWithout;
    ASSERT_FALSE(run(cleanWithout, Armed::Changes).threw);
    threads = 4;
    FaultPlan clean;
    const Outcome cleanRun = run(clean, Armed::Changes);
    ASSERT_FALSE(cleanRun.threw) << cleanRun.message;
    EXPECT_EQ(threadsOfThisProcessOnceSettled(threadsBefore), threadsBefore);
    // The calls both runs end with.
    const std::vector<std::string>& with = clean.callNames;
    const std::vector<std::string>& without = cleanWithout.callNames;
    std::size_t common = 0;
    while (common < with.size() && common < without.size() &&
           with[with.size() - 1 - common] == without[without.size() - 1 - common]) {
        ++common;
    }
    const long firstCommon = static_cast<long>(with.size() - common) + 1;
    const long offset = static_cast<long>(without.size()) - static_cast<long>(with.size());

    for (long n = 1; n <= clean.calls; ++n) {
        FaultPlan plan;
        plan.failAt = n;
        threads = 4;
        const Outcome outcome = run(plan, Armed::Changes);
        ASSERT_EQ(plan.failedCall, with[static_cast<std::size_t>(n - 1)]) << "the calls differ from run to run";
        const std::string where = "fault at call " + std::to_string(n) + " (" + plan.failedCall + ")";
        if (n < firstCommon) {
            EXPECT_TRUE(outcome.closeThrew) << where << ": a failed write of a new item was committed";
        } else {
            FaultPlan planWithout;
            planWithout.failAt = n + offset;
            threads = 1;
            const Outcome unthreaded = run(planWithout, Armed::Changes);
            EXPECT_EQ(planWithout.failedCall, plan.failedCall) << where;
            EXPECT_EQ(outcome.closeThrew, unthreaded.closeThrew) << where << ": " << outcome.message;
        }
        EXPECT_EQ(threadsOfThisProcessOnceSettled(threadsBefore), threadsBefore)
            << where << ": a thread outlived its package";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitFaults, ::testing::ValuesIn(commitCases),
                         [](const ::testing::TestParamInfo<CommitCase>& info) { return std::string(info.param.name); });

} // namespace
