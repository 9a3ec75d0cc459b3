// A package that deflates its parts on threads (setCompressionThreads):
// every part reads back as written whatever the thread count, the mode and
// the block boundaries; items keep their order; one thread writes the very
// bytes of a package without the call; the direct-mode rule of one open
// item still holds; and the threads end with the package.
#include "TestSupport.h"

#include "package/PackageCompression.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <unzip.h>

#include <sched.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::TempDir;
using opc::test::threadsOfThisProcess;
using opc::test::threadsOfThisProcessOnceSettled;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

constexpr std::size_t block = 128 * 1024;

ZipPartInfo deflated(bool zip64 = false) {
    return ZipPartInfo(CompressionType::DefaultCompression,
                       boost::posix_time::ptime(boost::gregorian::date(2025, 2, 3), boost::posix_time::hours(9)), 0, 0,
                       zip64, false, u"", u"");
}

std::string text(std::size_t size, unsigned seed) {
    std::string out;
    for (unsigned i = 0; out.size() < size; ++i) {
        out += "<w:r><w:t>run " + std::to_string((i * 31 + seed) % 5000) + "</w:t></w:r>";
    }
    out.resize(size);
    return out;
}

// The parts of the round trips: sizes around the block boundaries, data
// that does not compress and data that compresses to almost nothing.
std::vector<std::pair<std::string, std::string>> boundaryParts() {
    return {
        {"empty.xml", ""},
        {"one.xml", "x"},
        {"below.xml", text(block - 1, 1)},
        {"exact.xml", text(block, 2)},
        {"above.xml", text(block + 1, 3)},
        {"many.xml", text(11 * block + 777, 4)},
        {"noise.bin", opc::test::randomBytes(3 * block + 9, 5)},
        {"same.bin", std::string(25 * block, 'a')},
    };
}

void writeContentTypes(ZipPhysicalPackage& package) {
    const std::string types = opc::test::contentTypesXml();
    package.getContentTypeOutputStream()->write(types.data(), types.size());
}

// The item names of an archive in directory order, through minizip.
std::vector<std::string> itemOrder(const std::string& path) {
    std::vector<std::string> names;
    unzFile file = unzOpen64(path.c_str());
    EXPECT_NE(file, nullptr);
    for (int status = unzGoToFirstFile(file); status == UNZ_OK; status = unzGoToNextFile(file)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(file, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        names.push_back(name);
    }
    unzClose(file);
    return names;
}

std::map<std::string, std::string> readBack(const std::string& path) {
    std::map<std::string, std::string> parts;
    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::Read);
    for (auto* part : package.getParts()) {
        parts[opc::toASCIIString(part->getName()).substr(1)] = opc::test::readPart(*part);
    }
    parts["[Content_Types].xml"] = opc::test::readStream(*package.getContentTypeInputStream());
    package.close(true);
    return parts;
}

// The names of the parts that differ, and of those only on one side.
std::string differences(const std::map<std::string, std::string>& read,
                        const std::map<std::string, std::string>& expected) {
    std::string result;
    for (const auto& part : expected) {
        const auto found = read.find(part.first);
        if (found == read.end()) {
            result += " missing:" + part.first;
        } else if (found->second != part.second) {
            result += " differs:" + part.first + "(" + std::to_string(found->second.size()) + " bytes, not " +
                      std::to_string(part.second.size()) + ")";
        }
    }
    for (const auto& part : read) {
        result += expected.count(part.first) ? "" : " extra:" + part.first;
    }
    return result;
}

struct Setting {
    const char* name;
    unsigned threads;
    bool cacheOnWrite;
};

const Setting settings[] = {
    {"OneThreadDirect", 1, false}, {"TwoThreadsDirect", 2, false}, {"AllCoresDirect", 0, false},
    {"OneThreadCached", 1, true},  {"TwoThreadsCached", 2, true},  {"AllCoresCached", 0, true},
};

class PackageThreads : public ::testing::TestWithParam<Setting> {};

TEST_P(PackageThreads, EveryPartReadsBackInCreationOrder) {
    const Setting& s = GetParam();
    TempDir folder;
    const std::string path = folder.file("threads.zip");
    const std::size_t threadsBefore = threadsOfThisProcess();
    std::map<std::string, std::string> expected{{"[Content_Types].xml", opc::test::contentTypesXml()}};
    std::vector<std::string> order{"[Content_Types].xml"};
    {
        ZipPhysicalPackage package(opc::toString(path, true), s.cacheOnWrite);
        package.setCompressionThreads(s.threads);
        package.open(OpenMode::Write);
        writeContentTypes(package);
        // Written in odd pieces, so that writes straddle the block ends.
        for (const auto& part : boundaryParts()) {
            auto* stream =
                package.createPart(u"/" + opc::toString(part.first, true), u"", deflated())->getOutputStream();
            for (std::size_t at = 0; at < part.second.size(); at += 50000) {
                const std::size_t n = std::min<std::size_t>(50000, part.second.size() - at);
                EXPECT_EQ(stream->write(part.second.data() + at, n), n);
            }
            expected[part.first] = part.second;
            order.push_back(part.first);
        }
        // Many small parts, which go across the pool one block each.
        for (int i = 0; i < 300; ++i) {
            const std::string name = "small/" + std::to_string(1000 + i) + ".xml";
            expected[name] = text(200 + 53 * i, i);
            opc::test::writePart(*package.createPart(u"/" + opc::toString(name, true), u"", deflated()),
                                 expected[name]);
            order.push_back(name);
        }
        package.close(false);
        EXPECT_EQ(threadsOfThisProcessOnceSettled(threadsBefore), threadsBefore) << "a thread outlived the close";
    }
    EXPECT_EQ(differences(readBack(path), expected), "");
    EXPECT_EQ(opc::test::zipMismatch(path, expected), "");
    std::vector<std::string> names = itemOrder(path);
    if (s.cacheOnWrite) {
        // Written at the commit, in the order of the part names.
        std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
            return opc::toString(a, true) < opc::toString(b, true);
        });
    }
    EXPECT_EQ(names, order);
}

INSTANTIATE_TEST_SUITE_P(Settings, PackageThreads, ::testing::ValuesIn(settings),
                         [](const auto& info) { return std::string(info.param.name); });

// With one thread (and with the default) the package writes exactly what it
// wrote before threads existed; with more, a different but equally good
// archive.
TEST(PackageThreadsBytes, OneThreadWritesTheBytesOfTheDefault) {
    if (opc::zippackage::detail::startingCompressionThreads() != 1) {
        GTEST_SKIP() << "OPC_TEST_THREADS is set: packages do not start with one thread";
    }
    auto write = [](int threads) {
        opc::test::StringOutput out;
        ZipPhysicalPackage package(out, false);
        if (threads >= 0) {
            package.setCompressionThreads(static_cast<unsigned>(threads));
        }
        package.open(OpenMode::Write);
        writeContentTypes(package);
        for (const auto& part : boundaryParts()) {
            opc::test::writePart(
                *package.createPart(u"/" + opc::toString(part.first, true), u"",
                                    ZipPartInfo(CompressionType::DefaultCompression,
                                                boost::posix_time::ptime(boost::gregorian::date(2025, 2, 3)), 0, 0,
                                                false, false, u"", u"")),
                part.second);
        }
        package.close(false);
        return out.bytes;
    };
    // The content-types part carries the time of the open: the runs must
    // fall in the same second to compare.
    std::string byDefault;
    std::string oneThread;
    for (int attempt = 0; attempt < 3 && (byDefault.empty() || byDefault != oneThread); ++attempt) {
        byDefault = write(-1);
        oneThread = write(1);
    }
    EXPECT_TRUE(byDefault == oneThread);
    const std::string fourThreads = write(4);
    EXPECT_NE(fourThreads, byDefault);
    // Within half a percent of one zlib stream per part.
    EXPECT_LE(fourThreads.size(), byDefault.size() + byDefault.size() / 200);
}

TEST(PackageThreadsRules, DirectModeStillForbidsWritingAClosedStream) {
    TempDir folder;
    ZipPhysicalPackage package(opc::toString(folder.file("rule.zip"), true));
    package.setCompressionThreads(3);
    package.open(OpenMode::Write);
    writeContentTypes(package);
    auto* a = package.createPart(u"/a.xml", u"", deflated())->getOutputStream();
    const std::string first = text(3 * block, 9);
    a->write(first.data(), first.size());
    package.createPart(u"/b.xml", u"", deflated())->getOutputStream()->write("b", 1);
    try {
        a->write("more", 4);
        FAIL() << "a closed stream took bytes";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not write to a stream that has been closed. Interleaved use of part "
                                   "output streams is not allowed unless in cache-on-write mode.");
    }
    EXPECT_TRUE(a->isClosed());
    package.close(false);
    const auto parts = readBack(folder.file("rule.zip"));
    EXPECT_EQ(parts.at("a.xml"), first);
    EXPECT_EQ(parts.at("b.xml"), "b");
}

TEST(PackageThreadsRules, ReadWriteCarriesUntouchedItemsAfterTheNewOnes) {
    TempDir folder;
    const std::string path = folder.file("edit.zip");
    const std::string old = text(5 * block, 1);
    opc::test::writePackage(path, {{"old.xml", old}, {"gone.xml", "x"}, {"changed.xml", "before"}});
    const std::string changed = text(4 * block + 3, 2);
    {
        ZipPhysicalPackage package(opc::toString(path, true));
        package.setCompressionThreads(0);
        package.open(OpenMode::ReadWrite);
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/changed.xml") {
                opc::test::writePart(*part, changed);
            }
        }
        package.deletePart(u"/gone.xml");
        opc::test::writePart(*package.createPart(u"/new.xml", u"", deflated()), text(2 * block, 3));
        package.close(false);
    }
    const auto parts = readBack(path);
    EXPECT_EQ(parts.at("changed.xml"), changed);
    EXPECT_EQ(parts.at("old.xml"), old);
    EXPECT_EQ(parts.at("new.xml"), text(2 * block, 3));
    EXPECT_EQ(parts.count("gone.xml"), 0u);
    EXPECT_EQ(itemOrder(path), (std::vector<std::string>{"changed.xml", "new.xml", "[Content_Types].xml", "old.xml"}));
}

TEST(PackageThreadsRules, ClosingWithoutCommitDropsTheQueuedWorkAndTheThreads) {
    TempDir folder;
    const std::string path = folder.file("kept.zip");
    opc::test::writePackage(path, {{"a.xml", "old"}});
    const std::string before = opc::test::readFile(path);
    const std::size_t threadsBefore = threadsOfThisProcess();
    for (const bool cacheOnWrite : {false, true}) {
        ZipPhysicalPackage package(opc::toString(path, true), cacheOnWrite);
        package.setCompressionThreads(4);
        package.open(OpenMode::ReadWrite);
        const std::string big = opc::test::randomBytes(40 * block, 4);
        for (int i = 0; i < 3; ++i) {
            opc::test::writePart(*package.createPart(u"/p" + opc::toString(std::to_string(i), true), u"", deflated()),
                                 big);
        }
        package.close(true);
        EXPECT_EQ(threadsOfThisProcessOnceSettled(threadsBefore), threadsBefore);
        EXPECT_EQ(opc::test::readFile(path), before);
        // A closed package opens again, with its threads.
        package.open(OpenMode::ReadWrite);
        opc::test::writePart(*package.createPart(u"/again.xml", u"", deflated()), text(3 * block, 5));
        package.close(false);
        EXPECT_EQ(readBack(path).at("again.xml"), text(3 * block, 5));
        opc::test::writeFile(path, before);
    }
}

// "One thread per core" counts the CPUs the process may run on, and the
// threads start only as work comes: one small part starts none, and under
// a narrowed affinity (a taskset, a container's CPU set) a write of many
// parts starts no more threads than CPUs. The threads live until the
// commit ends: the count taken while the commit copies the untouched item
// (the progress handler) sees every thread the write started.
struct ThreadBudget {
    const char* name;
    int parts;
    std::size_t partSize;
    int cpus; // the affinity to narrow to; 0 leaves it
    bool cacheOnWrite;
    std::size_t mostThreads;
};

const ThreadBudget budgets[] = {
    {"OneSmallPartDirect", 1, 4096, 0, false, 0},
    {"OneSmallPartCached", 1, 4096, 0, true, 0},
    {"ManyPartsOnTwoCpusDirect", 400, 20000, 2, false, 2},
    {"ManyPartsOnTwoCpusCached", 400, 20000, 2, true, 2},
};

class PackageThreadBudget : public ::testing::TestWithParam<ThreadBudget> {};

// Narrows the calling thread's affinity (which the threads it starts
// inherit) to its first cpus CPUs, and restores it.
class NarrowedAffinity {
public:
    explicit NarrowedAffinity(int cpus) {
        CPU_ZERO(&original);
        narrowed = cpus > 0 && sched_getaffinity(0, sizeof original, &original) == 0 && CPU_COUNT(&original) > cpus;
        if (!narrowed) {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        narrowed = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~NarrowedAffinity() {
        if (narrowed) {
            sched_setaffinity(0, sizeof original, &original);
        }
    }
    NarrowedAffinity(const NarrowedAffinity&) = delete;
    NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;
    bool applies() const { return narrowed; }

private:
    cpu_set_t original;
    bool narrowed = false;
};

TEST_P(PackageThreadBudget, AllThreadsStartNoMoreThreadsThanWorkAndCpus) {
    const ThreadBudget& b = GetParam();
    TempDir folder;
    const std::string path = folder.file("budget.zip");
    opc::test::writePackage(path, {{"kept.xml", text(50000, 9)}});
    const std::size_t before = threadsOfThisProcess();
    std::size_t most = before;
    auto count = [&most] { most = std::max(most, threadsOfThisProcess()); };
    std::map<std::string, std::string> expected = readBack(path);
    {
        NarrowedAffinity affinity(b.cpus);
        if (b.cpus > 0 && !affinity.applies()) {
            GTEST_SKIP() << "needs more than " << b.cpus << " CPUs in the affinity mask";
        }
        ZipPhysicalPackage package(opc::toString(path, true), b.cacheOnWrite);
        package.setCompressionThreads(0);
        package.setProgressHandler([&count](std::uint64_t, std::uint64_t) { count(); });
        package.open(OpenMode::ReadWrite);
        for (int i = 0; i < b.parts; ++i) {
            const std::string name = "p" + std::to_string(i) + ".xml";
            expected[name] = text(b.partSize, static_cast<unsigned>(i));
            opc::test::writePart(*package.createPart(opc::toString("/" + name, true), u"", deflated()), expected[name]);
            if (i % 50 == 49) {
                count();
            }
        }
        package.close(false);
    }
    EXPECT_LE(most - before, b.mostThreads);
    EXPECT_EQ(differences(readBack(path), expected), "");
}

INSTANTIATE_TEST_SUITE_P(Budgets, PackageThreadBudget, ::testing::ValuesIn(budgets),
                         [](const ::testing::TestParamInfo<ThreadBudget>& info) { return info.param.name; });

// Cache-on-write parts start deflating on the threads as soon as their
// writer goes on to another part, not at the commit; a part written again
// after that is deflated anew, so the archive is the very one written
// without the turns.
TEST(PackageThreadsCached, APartLeftByItsWriterDeflatesBeforeTheCommit) {
    TempDir folder;
    const std::string first = text(3 * block + 100, 1);
    const std::string second = text(block / 3, 2);
    auto write = [&](const std::string& path, bool inTurns, std::size_t* threadsWhenLeft) {
        ZipPhysicalPackage package(opc::toString(path, true), true);
        package.setCompressionThreads(4);
        package.open(OpenMode::Write);
        writeContentTypes(package);
        const std::size_t before = threadsOfThisProcess();
        auto* a = package.createPart(u"/a.xml", u"", deflated())->getOutputStream();
        auto* b = package.createPart(u"/b.xml", u"", deflated())->getOutputStream();
        const std::size_t half = first.size() / 2;
        a->write(first.data(), inTurns ? half : first.size());
        b->write(second.data(), second.size());
        if (threadsWhenLeft != nullptr) {
            *threadsWhenLeft = threadsOfThisProcess() - before;
        }
        if (inTurns) {
            a->write(first.data() + half, first.size() - half);
        }
        package.close(false);
    };
    const std::string plain = folder.file("plain.zip");
    const std::string turns = folder.file("turns.zip");
    std::size_t threadsWhenLeft = 0;
    write(plain, false, &threadsWhenLeft);
    write(turns, true, nullptr);
    EXPECT_GE(threadsWhenLeft, 1u) << "a part left by its writer waited for the commit";
    EXPECT_EQ(differences(readBack(turns),
                          {{"a.xml", first}, {"b.xml", second}, {"[Content_Types].xml", opc::test::contentTypesXml()}}),
              "");
    EXPECT_TRUE(opc::test::readFile(turns) == opc::test::readFile(plain));
}

// Small cache-on-write parts that their writer has left deflate a few
// together on the threads, before the commit; a part written again while
// it waits drops out of them. The archive is the very one that one thread
// writes; a package dropped while parts wait leaves nothing behind.
TEST(PackageThreadsCached, SmallPartsLeftByTheirWriterDeflateTogetherBeforeTheCommit) {
    TempDir folder;
    const int count = 300;
    auto name = [](int i) { return "p" + std::to_string(1000 + i) + ".xml"; };
    std::map<std::string, std::string> expected{{"[Content_Types].xml", opc::test::contentTypesXml()}};
    auto write = [&](const std::string& path, unsigned threads, std::size_t* threadsBeforeCommit) {
        ZipPhysicalPackage package(opc::toString(path, true), true);
        package.setCompressionThreads(threads);
        package.open(OpenMode::Write);
        writeContentTypes(package);
        const std::size_t before = threadsOfThisProcess();
        std::vector<opc::interfaces::IPhysicalOutputStream*> streams;
        for (int i = 0; i < count; ++i) {
            const std::string bytes = text(700 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            streams.push_back(
                package.createPart(opc::toString("/" + name(i), true), u"", deflated())->getOutputStream());
            streams.back()->write(bytes.data(), bytes.size());
            expected[name(i)] = bytes;
            if (i % 10 == 5) {
                // Left a moment ago: it waits, or deflates already.
                const std::string more = text(300, 77);
                streams[i - 1]->write(more.data(), more.size());
                expected[name(i - 1)] += more;
            }
        }
        if (threadsBeforeCommit != nullptr) {
            *threadsBeforeCommit = threadsOfThisProcess() - before;
        }
        package.close(false);
    };
    const std::string threaded = folder.file("threaded.zip");
    const std::string single = folder.file("single.zip");
    std::size_t threadsBeforeCommit = 0;
    // The content-types part carries the time of the open: the two runs
    // must fall in the same second to compare.
    for (int attempt = 0; attempt < 3; ++attempt) {
        write(threaded, 4, &threadsBeforeCommit);
        write(single, 1, nullptr);
        if (opc::test::readFile(threaded) == opc::test::readFile(single)) {
            break;
        }
    }
    EXPECT_GE(threadsBeforeCommit, 1u) << "small parts left by their writer waited for the commit";
    EXPECT_EQ(differences(readBack(threaded), expected), "");
    EXPECT_TRUE(opc::test::readFile(threaded) == opc::test::readFile(single));

    const std::string dropped = folder.file("dropped.zip");
    {
        ZipPhysicalPackage package(opc::toString(dropped, true), true);
        package.setCompressionThreads(4);
        package.open(OpenMode::Write);
        for (int i = 0; i < 3; ++i) {
            opc::test::writePart(*package.createPart(opc::toString("/" + name(i), true), u"", deflated()), "small");
        }
    }
    EXPECT_FALSE(opc::test::fileExists(dropped));
}

} // namespace
