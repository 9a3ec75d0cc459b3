// A real full disk: a small memory file system is mounted, and a package that
// does not fit is committed, once with the package's own folder on it (where
// the new archive is built) and once with $TMPDIR on it, which a path-based
// package does not need. The old file must come through intact, and the caller
// must get one of the writer's messages.
#include "TestSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace {

using opc::test::randomBytes;

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::test::TempDir;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

constexpr const char* mountSize = "size=1m";
constexpr std::size_t bigPartSize = 1600 * 1024; // more than the whole file system

int entriesIn(const std::string& folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
        }
        ::closedir(dir);
    }
    return count;
}

using opc::test::TmpdirGuard;

enum class Full { TemporaryFiles, PackageFolder };

struct FullDiskCase {
    const char* name;
    Full full;
    OpenMode mode;
    bool cacheOnWrite;
    bool oldFileExists;
};

// Where the disk fills up under the writer depends on the file system's block
// size: any of the writer's own messages may come out, with code 0.
const std::set<std::string> writerMessages = {"Could not write zip entry", "Could not open zip entry for write",
                                              "Could not close zip entry for write",
                                              "Could not close destination package"};

const FullDiskCase fullDiskCases[] = {
    // A full $TMPDIR does not matter: the new archive grows beside the package.
    {"TemporaryFilesDirect", Full::TemporaryFiles, OpenMode::ReadWrite, false, true},
    {"TemporaryFilesCached", Full::TemporaryFiles, OpenMode::ReadWrite, true, true},
    // The new archive cannot be built beside the package.
    {"PackageFolderDirect", Full::PackageFolder, OpenMode::ReadWrite, false, true},
    {"PackageFolderCached", Full::PackageFolder, OpenMode::ReadWrite, true, true},
    {"PackageFolderNewFile", Full::PackageFolder, OpenMode::Write, false, false},
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {
protected:
    void SetUp() override {
        mountPoint = root.file("small");
        normal = root.file("normal");
        ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(normal.c_str(), 0700), 0);
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, mountSize) != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                         << "); the full-disk tests need root or a mount namespace";
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted && ::umount(mountPoint.c_str()) != 0) {
            ::umount2(mountPoint.c_str(), MNT_DETACH);
        }
    }

    TempDir root;
    std::string mountPoint;
    std::string normal;
    bool mounted = false;
};

TEST_P(FullDisk, ThePackageThatDoesNotFitLeavesTheOldFileIntact) {
    const FullDiskCase& c = GetParam();
    const std::string packageFolder = c.full == Full::PackageFolder ? mountPoint : normal;
    const std::string tmp = (c.full == Full::TemporaryFiles ? mountPoint : normal) + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const std::string path = packageFolder + "/doc.zip";
    if (c.oldFileExists) {
        opc::test::ItemSpec stored;
        stored.name = "photo.bin";
        stored.data = randomBytes(300 * 1024, 1);
        stored.method = 0;
        opc::test::writePackage(path, {{"word/document.xml", "<w:document/>"}, stored});
    }
    const std::string old = c.oldFileExists ? opc::test::readFile(path) : std::string();

    TmpdirGuard tmpdir(tmp);
    ZipPhysicalPackage package(opc::toString(path, true), c.cacheOnWrite);
    package.open(c.mode);
    if (c.mode == OpenMode::Write) {
        const std::string types = opc::test::contentTypesXml();
        package.getContentTypeOutputStream()->write(types.data(), types.size());
    }
    const ZipPartInfo info(CompressionType::NoCompression, boost::posix_time::second_clock::local_time(), 0, 0, false,
                           false, u"", u"");
    const std::string big = randomBytes(bigPartSize, 2);
    auto* stream = package.createPart(u"/media/video.bin", u"application/octet-stream", info)->getOutputStream();
    try {
        for (std::size_t done = 0; done < big.size(); done += 64 * 1024) {
            stream->write(big.data() + done, std::min<std::size_t>(64 * 1024, big.size() - done));
        }
    } catch (const opc::Exception& error) {
        // In direct mode the archive grows as the part is written, and the
        // disk fills up under the write.
        EXPECT_FALSE(c.cacheOnWrite) << error.what();
        EXPECT_EQ(c.full, Full::PackageFolder) << error.what();
        EXPECT_STREQ(error.what(), "Could not write zip entry");
    }

    if (c.full == Full::TemporaryFiles) {
        package.close(false);
        EXPECT_EQ(entriesIn(tmp), 0) << "a path-based package used $TMPDIR";
        EXPECT_EQ(opc::test::zipMismatch(path, {{"[Content_Types].xml", opc::test::contentTypesXml()},
                                                {"word/document.xml", "<w:document/>"},
                                                {"photo.bin", randomBytes(300 * 1024, 1)},
                                                {"media/video.bin", big}}),
                  "");
        EXPECT_EQ(entriesIn(packageFolder), 1) << "a temporary file or backup was left";
        return;
    }
    try {
        package.close(false);
        ADD_FAILURE() << "a package larger than the disk was committed";
    } catch (const opc::Exception& error) {
        const std::string message = error.what();
        EXPECT_EQ(writerMessages.count(message), 1u) << message;
        EXPECT_EQ(error.code().value(), 0) << message;
        EXPECT_STREQ(error.code().category().name(), "system");
    }

    EXPECT_FALSE(package.isOpen());
    EXPECT_EQ(entriesIn(tmp), 0) << "temporary files left";
    if (c.oldFileExists) {
        EXPECT_EQ(opc::test::readFile(path), old) << "the old package is damaged";
        EXPECT_EQ(entriesIn(packageFolder), 1) << "a temporary file or backup was left";
    } else {
        EXPECT_FALSE(opc::test::fileExists(path)) << "a half-written package was left at the path";
        EXPECT_EQ(entriesIn(packageFolder), 0) << "a temporary file was left";
    }
}

INSTANTIATE_TEST_SUITE_P(Where, FullDisk, ::testing::ValuesIn(fullDiskCases),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                             return std::string(info.param.name);
                         });

// The same through opcpkg put, whose part is deflated as it is written: the
// write that fills the disk must leave the tool nothing to read but its own
// memory, and it exits 1 with the old package in place, one thread or many.
TEST_F(FullDisk, OpcpkgPutOfADeflatedPartFailsAndKeepsThePackage) {
    const std::string tool = opc::test::binaryDir() + "/tools/opcpkg/opcpkg";
    if (!opc::test::fileExists(tool)) {
        GTEST_SKIP() << "opcpkg is not built";
    }
    const std::string path = mountPoint + "/doc.zip";
    opc::test::writePackage(path, {{"word/document.xml", "<w:document/>"}});
    const std::string old = opc::test::readFile(path);
    const std::string big = normal + "/big.bin";
    opc::test::writeFile(big, randomBytes(bigPartSize, 3));
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        std::string output;
        const int status =
            opc::test::runCommand(opc::test::shellQuote(tool) + " put --threads " + threads + " " +
                                      opc::test::shellQuote(path) + " media/big.bin " + opc::test::shellQuote(big),
                                  &output);
        EXPECT_EQ(status, 1) << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(opc::test::readFile(path), old);
        EXPECT_EQ(entriesIn(mountPoint), 1) << "a temporary file was left";
    }
}

} // namespace
