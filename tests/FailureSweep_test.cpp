// Every public operation, with each system call and each zlib or ISA-L call
// it makes failing in turn.
//
// An operation runs once clean through the seam's fault wrapper, which logs
// the calls it makes, and with the compression fault hook counting the
// compression calls; then once more for each logged system call, with that
// call failing (ENOSPC for the calls that write, EIO for the others), and
// once more for each counted compression call with it failing, as zlib
// fails: Z_MEM_ERROR, Z_STREAM_ERROR, and Z_DATA_ERROR for each inflate
// step. The table of faults is the clean run's own log and count, so a call
// the library adds later is covered without anyone listing it. The caller's buffers are freed as soon
// as each call returns. Every case must end in an opc::Exception or a clean
// success: never another exception, a crash or a leaked descriptor (ASan and
// UBSan watch the rest in the sanitizer build); afterwards the package file
// is byte for byte the old one or a complete new one, and no temporary file
// is left.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "base/ZipError.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::entriesOf;
using opc::test::TempDir;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;
using opc::zippackage::detail::CompressionCall;
using opc::zippackage::detail::FaultySystemCalls;
using opc::zippackage::detail::PackageAccess;
using opc::zippackage::detail::SeamCall;
using opc::zippackage::detail::SystemCall;
using Contents = std::map<std::string, std::string>;

// The public operations, in the order a session makes them.
enum class Operation { Open, Read, Create, Write, Delete, Rename, Commit, Revert, Destroy };

struct SweepCase {
    const char* name;
    OpenMode mode;
    bool streamBased;
    bool cacheOnWrite;
    unsigned threads;
    Operation swept;
    // The sweep covers the operations from swept to this one (with threads,
    // a write's items reach the file later, in the commit).
    Operation sweptUntil = Operation::Open;
    // A part written directly before n.bin is displaced by a second one of
    // its name after it: the commit closes up the room its item left.
    bool displaced = false;

    Operation last() const { return sweptUntil == Operation::Open ? swept : sweptUntil; }
};

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.name;
}

int errorFor(SystemCall kind) {
    switch (kind) {
    case SystemCall::WriteAt:
    case SystemCall::CopyRange:
    case SystemCall::Sync:
    case SystemCall::Truncate:
    case SystemCall::StartWriteback:
    case SystemCall::Close:
        return ENOSPC;
    default:
        return EIO;
    }
}

ZipPartInfo newInfo(CompressionType type) {
    return ZipPartInfo(type, boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1)), 0, 0, false, false, u"",
                       u"");
}

// The one failing call of a run: the seamCall-th system call of the swept
// operation, or its compressionCall-th compression call (counting only the
// inflate steps when onlyInflate) failing with compressionStatus. All zero:
// the clean run.
struct Fault {
    long seamCall = 0;
    long compressionCall = 0;
    int compressionStatus = Z_OK;
    bool onlyInflate = false;
};

std::string describe(const Fault& fault) {
    if (fault.compressionCall == 0) {
        return "fault at call " + std::to_string(fault.seamCall);
    }
    return "compression " + std::string(fault.onlyInflate ? "inflate " : "") + "call " +
           std::to_string(fault.compressionCall) + " failing with zlib status " +
           std::to_string(fault.compressionStatus);
}

// Gives the compression fault hook for its lifetime: it counts the calls of
// zlib and ISA-L made while armed (on any thread) and fails the one the
// fault names. The packages it covers are made and gone within it.
class CompressionFaults {
public:
    explicit CompressionFaults(const Fault& fault) : fault_(fault) {
        opc::zippackage::detail::setCompressionFaultHook([this](CompressionCall call) { return decide(call); });
    }
    ~CompressionFaults() { opc::zippackage::detail::setCompressionFaultHook(nullptr); }
    CompressionFaults(const CompressionFaults&) = delete;
    CompressionFaults& operator=(const CompressionFaults&) = delete;

    void arm(bool on) {
        if (on) {
            calls_ = 0;
            inflates_ = 0;
        }
        armed_ = on;
    }
    long calls() const { return calls_; }
    long inflates() const { return inflates_; }

private:
    int decide(CompressionCall call) {
        if (!armed_) {
            return Z_OK;
        }
        const long all = ++calls_;
        const long inflate = call == CompressionCall::Inflate ? ++inflates_ : 0;
        const long counted = fault_.onlyInflate ? inflate : all;
        return counted != 0 && counted == fault_.compressionCall ? fault_.compressionStatus : Z_OK;
    }

    const Fault fault_;
    std::atomic<bool> armed_{false};
    std::atomic<long> calls_{0};
    std::atomic<long> inflates_{0};
};

// The package every case starts from, and what it holds after the session.
struct Material {
    std::string contentTypes = opc::test::contentTypesXml();
    std::string a = "<a>first</a>";
    std::string big = opc::test::randomBytes(300000, 11); // stored: its reads reach the disk
    std::string c = "<c>to be deleted</c>";
    std::string d = "<d>to be renamed</d>";
    // Deflated in the session: more than the writer gathers, so it reaches
    // the file in several writes.
    std::string written = opc::test::randomBytes(400000, 12);
    std::string displacedFirst = opc::test::randomBytes(150000, 13);
    std::string displacedSecond = "<x>second</x>";
    std::string oldPackage;

    Material() {
        TempDir folder;
        opc::test::ItemSpec stored;
        stored.name = "big.bin";
        stored.data = big;
        stored.method = 0;
        opc::test::writePackage(folder.file("old.zip"), {{"a.xml", a}, stored, {"c.xml", c}, {"d.xml", d}});
        oldPackage = opc::test::readFile(folder.file("old.zip"));
    }

    Contents before() const {
        return {{"[Content_Types].xml", contentTypes}, {"a.xml", a}, {"big.bin", big}, {"c.xml", c}, {"d.xml", d}};
    }
    Contents after(OpenMode mode, bool displaced) const {
        Contents contents = after(mode);
        if (displaced) {
            contents["x.bin"] = displacedSecond;
        }
        return contents;
    }
    Contents after(OpenMode mode) const {
        if (mode == OpenMode::ReadWrite) {
            return {{"[Content_Types].xml", contentTypes},
                    {"a.xml", a},
                    {"big.bin", big},
                    {"r.xml", d},
                    {"n.bin", written}};
        }
        return {{"[Content_Types].xml", contentTypes}, {"n.bin", written}, {"m.xml", ""}};
    }
};

const Material& material() {
    static const Material value;
    return value;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder) != nullptr) {
            ++count;
        }
        ::closedir(folder);
    }
    return count;
}

// Writes bytes from a heap buffer that is freed as soon as the call returns
// (or throws): a stream that keeps pointing into it is caught by ASan.
void writeFromHeap(opc::interfaces::IPhysicalPart& part, const std::string& bytes) {
    auto* stream = part.getOutputStream();
    for (std::size_t at = 0; at < bytes.size(); at += 100000) {
        const std::size_t size = std::min<std::size_t>(100000, bytes.size() - at);
        std::unique_ptr<char[]> buffer(new char[size]);
        std::memcpy(buffer.get(), bytes.data() + at, size);
        stream->write(buffer.get(), size);
    }
}

std::string readFromHeap(opc::interfaces::IPhysicalPart& part) {
    auto* stream = part.getInputStream();
    std::string bytes;
    for (;;) {
        char* buffer = new char[16384];
        std::int64_t n = 0;
        try {
            n = stream->read(buffer, 16384);
        } catch (...) {
            delete[] buffer;
            throw;
        }
        bytes.append(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
        delete[] buffer;
        if (n <= 0) {
            return bytes;
        }
    }
}

// What a run left.
struct Outcome {
    bool threw = false;
    std::string message;
    opc::FailureReason reason = opc::FailureReason::Unknown;
    opc::FailureDetail detail = opc::FailureDetail::None;
    std::string itemName;
    long calls = 0;            // logged while the swept operation ran
    long compressionCalls = 0; // counted while the swept operation ran
    long inflateCalls = 0;     // of them, the inflate steps
};

class Sweep : public ::testing::TestWithParam<SweepCase> {
protected:
    // One session, with the swept operation's call that fault names failing.
    // Checks what must hold after any fault.
    Outcome run(const Fault& fault) {
        const SweepCase& c = GetParam();
        const Material& m = material();
        TempDir home;
        TempDir temporaries;
        opc::test::TmpdirGuard tmpdir(temporaries.path());
        const std::string path = home.file("doc.zip");
        const bool oldFile = c.mode != OpenMode::Write || !c.streamBased;
        if (!c.streamBased && oldFile) {
            opc::test::writeFile(path, m.oldPackage);
        }
        const std::size_t descriptorsBefore = openDescriptors();
        FaultySystemCalls calls;
        calls.arm(false);
        const long failAt = fault.seamCall;
        calls.rule = [failAt](const SeamCall& call) { return call.ordinal == failAt ? errorFor(call.kind) : 0; };
        CompressionFaults compression(fault);
        Outcome outcome;
        opc::test::StringInput input(m.oldPackage);
        opc::test::StringOutput output;
        {
            std::unique_ptr<ZipPhysicalPackage> package;
            if (c.streamBased && c.mode == OpenMode::Read) {
                package = std::make_unique<ZipPhysicalPackage>(input);
            } else if (c.streamBased && c.mode == OpenMode::ReadWrite) {
                package = std::make_unique<ZipPhysicalPackage>(input, output, c.cacheOnWrite);
            } else if (c.streamBased) {
                package = std::make_unique<ZipPhysicalPackage>(output, c.cacheOnWrite);
            } else {
                package = std::make_unique<ZipPhysicalPackage>(opc::toString(path, true), c.cacheOnWrite);
            }
            PackageAccess::useSystemCalls(*package, calls);
            package->setCompressionThreads(c.threads);
            auto step = [&](Operation operation, const std::function<void()>& work) {
                if (operation == c.swept) {
                    calls.clearLog();
                    calls.arm(true);
                    compression.arm(true);
                }
                try {
                    if (!outcome.threw) {
                        work();
                    }
                } catch (const opc::Exception& error) {
                    outcome.threw = true;
                    outcome.message = error.describe();
                    outcome.reason = error.cause().reason;
                    outcome.detail = error.cause().detail;
                    outcome.itemName = error.cause().itemName;
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "not an opc::Exception: " << error.what();
                    outcome.threw = true;
                }
                if (operation == c.last()) {
                    calls.arm(false);
                    compression.arm(false);
                    outcome.calls = static_cast<long>(calls.log().size());
                    outcome.compressionCalls = compression.calls();
                    outcome.inflateCalls = compression.inflates();
                }
            };
            session(*package, step);
            // Whatever failed, the caller ends the session; the end makes no
            // call that the sweep fails unless it is the swept operation.
            if (package->isOpen() && c.swept != Operation::Destroy) {
                step(c.last() == Operation::Commit ? Operation::Commit : Operation::Revert,
                     [&] { package->close(c.swept == Operation::Revert); });
            }
            step(Operation::Destroy, [&] { package.reset(); });
            try {
                package.reset();
            } catch (...) {
                ADD_FAILURE() << "the destructor threw";
            }
        }
        const std::string where = std::string(GetParam().name) + ", " + describe(fault) + ": " + outcome.message;
        if (fault.compressionCall != 0 && outcome.threw) {
            // The failure says that zlib or ISA-L failed, and how.
            if (fault.compressionStatus == Z_MEM_ERROR) {
                EXPECT_EQ(outcome.reason, opc::FailureReason::OutOfMemory) << where;
            } else {
                EXPECT_TRUE(outcome.reason == opc::FailureReason::CompressionError ||
                            outcome.reason == opc::FailureReason::DamagedData)
                    << where;
            }
            // It names the check: the inflater or the deflater failed, or
            // refused the data as damaged (what a Z_DATA_ERROR says).
            const bool inflating = c.swept == Operation::Read;
            if (outcome.reason == opc::FailureReason::DamagedData) {
                EXPECT_TRUE(outcome.detail == opc::FailureDetail::DataDamaged ||
                            outcome.detail == opc::FailureDetail::DataEndEarly)
                    << where;
            } else {
                EXPECT_EQ(outcome.detail,
                          inflating ? opc::FailureDetail::InflaterFailed : opc::FailureDetail::DeflaterFailed)
                    << where;
            }
        }
        if (c.swept == Operation::Read && outcome.threw) {
            // Whatever failed in a read, the failure names the item read.
            EXPECT_FALSE(outcome.itemName.empty()) << where;
            if (fault.compressionCall == 0) {
                EXPECT_EQ(outcome.detail, opc::FailureDetail::DataUnreadable) << where;
            }
        }
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << where << ": a descriptor leaked";
        EXPECT_TRUE(entriesOf(temporaries.path()).empty()) << where << ": temporary files left in $TMPDIR";
        const bool changes = c.mode != OpenMode::Read && c.swept != Operation::Revert && c.swept != Operation::Destroy;
        if (c.streamBased) {
            if (!outcome.threw && changes) {
                const std::string copy = home.file("out.zip");
                opc::test::writeFile(copy, output.bytes);
                EXPECT_EQ(opc::test::zipMismatch(copy, m.after(c.mode, c.displaced)), "") << where;
            }
            return outcome;
        }
        std::set<std::string> others = entriesOf(home.path());
        others.erase("doc.zip");
        EXPECT_TRUE(others.empty()) << where << ": files left beside the package";
        const bool atPath = opc::test::fileExists(path);
        const bool isOld = atPath && oldFile && opc::test::readFile(path) == m.oldPackage;
        const bool isNew = atPath && changes && opc::test::zipMismatch(path, m.after(c.mode, c.displaced)).empty() &&
                           readsWhole(path, m.after(c.mode, c.displaced)) &&
                           opc::test::walkLocalHeaders(opc::test::readFile(path)).problem.empty();
        if (!outcome.threw && changes) {
            EXPECT_TRUE(isNew) << where << ": the session succeeded without the new package in place:"
                               << (atPath ? opc::test::zipMismatch(path, m.after(c.mode, c.displaced)) : "no file");
        } else if (!outcome.threw || c.mode == OpenMode::Read) {
            EXPECT_TRUE(isOld) << where << ": the old package changed";
        } else {
            EXPECT_TRUE(isOld || isNew || (!oldFile && !atPath)) << where << ": the package file is damaged";
        }
        return outcome;
    }

    // The session: every operation of the mode, in order.
    void session(ZipPhysicalPackage& package,
                 const std::function<void(Operation, const std::function<void()>&)>& step) {
        const SweepCase& c = GetParam();
        const Material& m = material();
        step(Operation::Open, [&] { package.open(c.mode); });
        if (!package.isOpen()) {
            return;
        }
        if (c.mode != OpenMode::Write) {
            step(Operation::Read, [&] {
                for (auto* part : package.getParts()) {
                    const std::string bytes = readFromHeap(*part);
                    const std::string name = opc::toASCIIString(part->getName()).substr(1);
                    EXPECT_EQ(bytes, m.before().at(name)) << name;
                }
            });
        }
        if (c.mode == OpenMode::Read) {
            return;
        }
        opc::interfaces::IPhysicalPart* created = nullptr;
        step(Operation::Create, [&] {
            if (c.mode == OpenMode::Write) {
                auto* types = package.getContentTypeOutputStream();
                types->write(m.contentTypes.data(), m.contentTypes.size());
                package.createPart(u"/m.xml", u"application/xml", newInfo(CompressionType::DefaultCompression));
            }
            if (c.displaced) {
                writeFromHeap(*package.createPart(u"/x.bin", u"", newInfo(CompressionType::NoCompression)),
                              m.displacedFirst);
            }
            created = package.createPart(u"/n.bin", u"application/octet-stream",
                                         newInfo(CompressionType::DefaultCompression));
        });
        step(Operation::Write, [&] {
            writeFromHeap(*created, m.written);
            if (c.displaced) {
                writeFromHeap(*package.createPart(u"/x.bin", u"", newInfo(CompressionType::NoCompression)),
                              m.displacedSecond);
            }
        });
        step(Operation::Delete, [&] {
            if (c.mode == OpenMode::ReadWrite) {
                package.deletePart(u"/c.xml");
            }
        });
        step(Operation::Rename, [&] {
            if (c.mode == OpenMode::ReadWrite) {
                package.renamePart(u"/d.xml", u"/r.xml");
            }
        });
        if (c.last() == Operation::Commit || c.swept == Operation::Revert) {
            step(c.last(), [&] { package.close(c.swept == Operation::Revert); });
        }
    }

    // Whether the library reads every part of the package at path back.
    static bool readsWhole(const std::string& path, const Contents& expected) {
        try {
            ZipPhysicalPackage package(opc::toString(path, true));
            package.open(OpenMode::Read);
            std::set<std::string> listed;
            for (auto* part : package.getParts()) {
                const std::string name = opc::toASCIIString(part->getName()).substr(1);
                const auto want = expected.find(name);
                if (want == expected.end() || opc::test::readPart(*part) != want->second) {
                    return false;
                }
                listed.insert(name);
            }
            // The content types are no part of their own.
            for (const auto& item : expected) {
                if (item.first != "[Content_Types].xml" && listed.count(item.first) == 0) {
                    return false;
                }
            }
            return true;
        } catch (const opc::Exception&) {
            return false;
        }
    }
};

TEST_P(Sweep, EveryFailingCallEndsInAnExceptionOrSuccessAndLosesNothing) {
    const Outcome clean = run(Fault{});
    ASSERT_FALSE(clean.threw) << clean.message;
    const bool callsExpected = GetParam().swept != Operation::Delete && GetParam().swept != Operation::Rename &&
                               GetParam().swept != Operation::Create &&
                               !(GetParam().cacheOnWrite && GetParam().swept == Operation::Write);
    if (callsExpected) {
        EXPECT_GT(clean.calls, 0) << "the operation made no system call: the sweep would prove nothing";
    }
    RecordProperty("systemCalls", static_cast<int>(clean.calls));
    RecordProperty("compressionCalls", static_cast<int>(clean.compressionCalls));
    RecordProperty("inflateCalls", static_cast<int>(clean.inflateCalls));
    for (long n = 1; n <= clean.calls; ++n) {
        run(Fault{n});
        if (HasFatalFailure()) {
            return;
        }
    }
    for (const int status : {Z_MEM_ERROR, Z_STREAM_ERROR}) {
        for (long n = 1; n <= clean.compressionCalls; ++n) {
            run(Fault{0, n, status, false});
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    for (long n = 1; n <= clean.inflateCalls; ++n) {
        run(Fault{0, n, Z_DATA_ERROR, true});
        if (HasFatalFailure()) {
            return;
        }
    }
}

const SweepCase sweepCases[] = {
    {"OpenReadPath", OpenMode::Read, false, false, 1, Operation::Open},
    {"OpenReadStream", OpenMode::Read, true, false, 1, Operation::Open},
    {"OpenReadWritePath", OpenMode::ReadWrite, false, false, 1, Operation::Open},
    {"OpenReadWriteStream", OpenMode::ReadWrite, true, false, 1, Operation::Open},
    {"OpenWritePath", OpenMode::Write, false, false, 1, Operation::Open},
    {"OpenWriteStream", OpenMode::Write, true, false, 1, Operation::Open},
    {"ReadPartsPath", OpenMode::Read, false, false, 1, Operation::Read},
    {"ReadPartsStream", OpenMode::Read, true, false, 1, Operation::Read},
    {"ReadPartsReadWrite", OpenMode::ReadWrite, false, false, 1, Operation::Read},
    {"CreatePart", OpenMode::ReadWrite, false, false, 1, Operation::Create},
    {"WriteDirect", OpenMode::ReadWrite, false, false, 1, Operation::Write},
    {"WriteDirectThreads", OpenMode::ReadWrite, false, false, 2, Operation::Write, Operation::Commit},
    {"WriteDirectNewPackage", OpenMode::Write, false, false, 1, Operation::Write},
    {"WriteDirectStream", OpenMode::Write, true, false, 1, Operation::Write},
    {"WriteCached", OpenMode::ReadWrite, false, true, 1, Operation::Write},
    {"WriteCachedThreads", OpenMode::ReadWrite, false, true, 2, Operation::Write, Operation::Commit},
    {"DeletePart", OpenMode::ReadWrite, false, false, 1, Operation::Delete},
    {"RenamePart", OpenMode::ReadWrite, false, false, 1, Operation::Rename},
    {"CommitDirect", OpenMode::ReadWrite, false, false, 1, Operation::Commit},
    {"CommitDirectThreads", OpenMode::ReadWrite, false, false, 2, Operation::Commit},
    {"CommitDisplacedDirect", OpenMode::ReadWrite, false, false, 1, Operation::Commit, Operation::Open, true},
    {"CommitDisplacedNewPackage", OpenMode::Write, false, false, 2, Operation::Commit, Operation::Open, true},
    {"CommitCached", OpenMode::ReadWrite, false, true, 1, Operation::Commit},
    {"CommitCachedThreads", OpenMode::ReadWrite, false, true, 2, Operation::Commit},
    {"CommitNewPackage", OpenMode::Write, false, false, 1, Operation::Commit},
    {"CommitReadWriteStream", OpenMode::ReadWrite, true, true, 1, Operation::Commit},
    {"CommitWriteStream", OpenMode::Write, true, false, 1, Operation::Commit},
    {"RevertPath", OpenMode::ReadWrite, false, false, 1, Operation::Revert},
    {"RevertStream", OpenMode::ReadWrite, true, false, 1, Operation::Revert},
    {"DestroyOpenPackage", OpenMode::ReadWrite, false, false, 1, Operation::Destroy},
    {"DestroyOpenReadPackage", OpenMode::Read, false, false, 1, Operation::Destroy},
};

INSTANTIATE_TEST_SUITE_P(Operations, Sweep, ::testing::ValuesIn(sweepCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
