// A package file opened for reading must be a regular file (or a link to
// one): a FIFO, a device or a socket at the path is refused at once with
// "Package is not a regular file", never opened so that open() would wait,
// also when one takes the file's place between the examination of the path
// and the open. Each case runs under an alarm, so that a package that waits
// on a FIFO kills the test program instead of holding the suite.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using opc::interfaces::OpenMode;
using opc::zippackage::ZipPhysicalPackage;

constexpr unsigned hangLimitSeconds = 20;

class NonRegularPackageFile : public ::testing::Test {
protected:
    void SetUp() override { ::alarm(hangLimitSeconds); }
    void TearDown() override { ::alarm(0); }

    std::string validPackage(const std::string& name) {
        const std::string path = dir.file(name);
        opc::test::writePackage(path,
                                {opc::test::item("[Content_Types].xml", "<Types/>"), opc::test::item("a.xml", "<a/>")});
        return path;
    }

    opc::test::TempDir dir;
};

// A FIFO, a character device, a socket, directly or behind a link.
struct Kind {
    const char* name;
    // Makes the thing at path; returns what the cause names.
    std::function<std::string(const std::string& path)> make;
    // The mode bits that must still be there afterwards.
    mode_t type;
};

void makeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

const Kind kinds[] = {
    {"FIFO",
     [](const std::string& path) {
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return std::string("a FIFO");
     },
     S_IFIFO},
    {"link to a FIFO",
     [](const std::string& path) {
         EXPECT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
         EXPECT_EQ(::symlink((path + ".fifo").c_str(), path.c_str()), 0);
         return std::string("a FIFO");
     },
     S_IFLNK},
    {"link to /dev/null",
     [](const std::string& path) {
         EXPECT_EQ(::symlink("/dev/null", path.c_str()), 0);
         return std::string("a character device");
     },
     S_IFLNK},
    {"socket",
     [](const std::string& path) {
         makeSocket(path);
         return std::string("a socket");
     },
     S_IFSOCK},
};

TEST_F(NonRegularPackageFile, IsRefusedAtOnceInReadAndReadWriteMode) {
    int made = 0;
    for (const Kind& kind : kinds) {
        for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
            SCOPED_TRACE(std::string(kind.name) + (mode == OpenMode::Read ? ", Read" : ", ReadWrite"));
            const std::string path = dir.file("p" + std::to_string(++made));
            const std::string what = kind.make(path);
            ZipPhysicalPackage package(opc::toString(path, true));
            try {
                package.open(mode);
                ADD_FAILURE() << "opened";
            } catch (const opc::Exception& error) {
                EXPECT_STREQ(error.what(), "Package is not a regular file");
                EXPECT_EQ(error.code().value(), EINVAL);
                EXPECT_EQ(error.code().category(), boost::system::generic_category());
                EXPECT_EQ(error.cause().text, "the path names " + what);
            }
            EXPECT_FALSE(package.isOpen());
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & S_IFMT, kind.type) << "the path was changed";
        }
    }
}

TEST_F(NonRegularPackageFile, ADeviceGivenByItsOwnPathIsRefused) {
    for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        ZipPhysicalPackage package(u"/dev/null");
        opc::test::expectOpcException([&] { package.open(mode); }, "Package is not a regular file", EINVAL, "generic");
        EXPECT_FALSE(package.isOpen());
    }
}

TEST_F(NonRegularPackageFile, ALinkToARegularFileStillOpens) {
    const std::string target = validPackage("real.zip");
    const std::string link = dir.file("link.zip");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        ZipPhysicalPackage package(opc::toString(link, true));
        package.open(mode);
        EXPECT_NE(package.getPart(u"/a.xml"), nullptr);
        package.close(true);
    }
}

// Replaces the package file by a FIFO just before the package opens it: the
// examination of the path saw a regular file, what is opened is not one.
class SwapsInAFifo : public opc::zippackage::detail::SystemCallsWrapper {
public:
    SwapsInAFifo(std::string path, std::string name)
        : SystemCallsWrapper(opc::zippackage::detail::localSystemCalls()), path(std::move(path)),
          name(std::move(name)) {}
    int openAt(int folder, const char* opened, int flags, mode_t mode) override {
        if (!swapped && (opened == path || opened == name) && (flags & (O_WRONLY | O_RDWR | O_DIRECTORY)) == 0) {
            swapped = true;
            EXPECT_EQ(::unlink(path.c_str()), 0);
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        return SystemCallsWrapper::openAt(folder, opened, flags, mode);
    }
    bool swapped = false;

private:
    std::string path;
    std::string name;
};

TEST_F(NonRegularPackageFile, AFifoPutInPlaceBeforeTheOpenIsRefusedToo) {
    for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        SCOPED_TRACE(mode == OpenMode::Read ? "Read" : "ReadWrite");
        const std::string name = mode == OpenMode::Read ? "read.zip" : "change.zip";
        const std::string path = validPackage(name);
        SwapsInAFifo seam(path, name);
        ZipPhysicalPackage package(opc::toString(path, true));
        opc::zippackage::detail::PackageAccess::useSystemCalls(package, seam);
        opc::test::expectOpcException([&] { package.open(mode); }, "Package is not a regular file", EINVAL, "generic");
        EXPECT_TRUE(seam.swapped);
        EXPECT_FALSE(package.isOpen());
    }
}

} // namespace
