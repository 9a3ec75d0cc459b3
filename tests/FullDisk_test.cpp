// A real full disk: a small memory file system is mounted, and a package that
// does not fit is committed, once with the temporary files on it and once with
// the package's own folder on it. The old file must come through intact, and
// the caller must get one of the library's messages, with the system's reason
// where the library composes one.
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
    // The new archive cannot be built.
    {"TemporaryFilesDirect", Full::TemporaryFiles, OpenMode::ReadWrite, false, true},
    {"TemporaryFilesCached", Full::TemporaryFiles, OpenMode::ReadWrite, true, true},
    // The new archive is built but cannot be copied into place.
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
        EXPECT_STREQ(error.what(), "Could not write zip entry");
    }

    try {
        package.close(false);
        ADD_FAILURE() << "a package larger than the disk was committed";
    } catch (const opc::Exception& error) {
        const std::string message = error.what();
        if (c.full == Full::TemporaryFiles) {
            EXPECT_EQ(writerMessages.count(message), 1u) << message;
            EXPECT_EQ(error.code().value(), 0) << message;
            EXPECT_STREQ(error.code().category().name(), "system");
        } else {
            // The replacement of the file failed: the prefix, the core
            // library's message naming the path, and the system's reason.
            const std::string reason = std::strerror(ENOSPC);
            EXPECT_EQ(message.rfind("Could not commit changes:  Could not ", 0), 0u) << message;
            EXPECT_NE(message.find("'" + path + "': "), std::string::npos) << message;
            EXPECT_EQ(message.substr(message.size() - std::min(message.size(), 2 * reason.size() + 1)),
                      reason + " " + reason)
                << message;
            EXPECT_EQ(error.code().value(), ENOSPC) << message;
            EXPECT_STREQ(error.code().category().name(), "generic");
        }
    }

    EXPECT_FALSE(package.isOpen());
    EXPECT_EQ(entriesIn(tmp), 0) << "temporary files left";
    if (c.oldFileExists) {
        EXPECT_EQ(opc::test::readFile(path), old) << "the old package is damaged";
        EXPECT_EQ(entriesIn(packageFolder), 1) << "a backup was left";
    } else {
        EXPECT_FALSE(opc::test::fileExists(path)) << "a half-copied package was left at the path";
    }
}

INSTANTIATE_TEST_SUITE_P(Where, FullDisk, ::testing::ValuesIn(fullDiskCases),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
