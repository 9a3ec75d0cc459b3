#include "FuzzSupport.h"

#include "io/FaultySystemCalls.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/StringConversion.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace opc {
namespace fuzz {

namespace {

std::string sandbox;
std::set<int> descriptorsBefore;

std::set<int> openDescriptors() {
    std::set<int> descriptors;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own) {
                descriptors.insert(fd);
            }
        }
        ::closedir(folder);
    }
    return descriptors;
}

// Every descriptor opened during this input leads into the sandbox.
void checkDescriptors() {
    for (const int fd : openDescriptors()) {
        if (descriptorsBefore.count(fd) != 0) {
            continue;
        }
        std::array<char, 4096> target{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
        const std::string path = length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : "";
        if (path.compare(0, sandbox.size(), sandbox) != 0) {
            fail("a file outside the sandbox is open: '" + path + "'");
        }
    }
}

void removeSandbox() {
    if (sandbox.empty()) {
        return;
    }
    if (DIR* folder = ::opendir(sandbox.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                ::unlink((sandbox + name).c_str());
            }
        }
        ::closedir(folder);
    }
    ::rmdir(sandbox.c_str());
}

} // namespace

void watchDescriptors(opc::zippackage::ZipPhysicalPackage& package) {
    // Every close of the package's files goes through the seam: each one is
    // a moment at which the descriptors are checked.
    static opc::zippackage::detail::FaultySystemCalls seam;
    // The wrapper logs every call it sees: one log per input, or a long run
    // grows it until the fuzzer runs out of memory.
    seam.clearLog();
    seam.rule = [](const opc::zippackage::detail::SeamCall& call) {
        if (call.kind == opc::zippackage::detail::SystemCall::Close && call.openedByPath) {
            checkDescriptors();
        }
        return 0;
    };
    opc::zippackage::detail::PackageAccess::useSystemCalls(package, seam);
}

void fail(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void beginInput() {
    if (sandbox.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/opc-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            fail("cannot make the sandbox folder " + pattern);
        }
        // The open descriptors name their files by real path: so must the sandbox.
        char* real = ::realpath(buffer.data(), nullptr);
        if (real == nullptr) {
            fail("cannot resolve the sandbox folder " + std::string(buffer.data()));
        }
        sandbox = std::string(real) + "/";
        ::setenv("TMPDIR", real, 1);
        std::free(real);
        std::atexit(removeSandbox);
    }
    descriptorsBefore = openDescriptors();
}

void endInput() {
    DIR* folder = ::opendir(sandbox.c_str());
    if (folder == nullptr) {
        fail("the sandbox folder is gone");
    }
    std::string left;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            left += " " + name;
        }
    }
    ::closedir(folder);
    if (!left.empty()) {
        fail("temporary files left behind:" + left);
    }
    if (openDescriptors() != descriptorsBefore) {
        fail("a file descriptor was left open");
    }
}

const std::string& sandboxFolder() {
    return sandbox;
}

void SandboxFileSystem::check(const std::u16string& path) const {
    const std::string native = opc::detail::makeNativePath(path);
    if (sandbox.empty() || native.compare(0, sandbox.size(), sandbox) != 0 ||
        native.find("/..", sandbox.size() - 1) != std::string::npos) {
        fail("file operation outside the sandbox: '" + native + "'");
    }
}

std::u16string SandboxFileSystem::normalizePath(const std::u16string& path) {
    return local.normalizePath(path);
}

bool SandboxFileSystem::exists(const std::u16string& path) {
    check(path);
    return local.exists(path);
}

bool SandboxFileSystem::isFolder(const std::u16string& path) {
    check(path);
    return local.isFolder(path);
}

std::shared_ptr<std::istream> SandboxFileSystem::createInputStream(const std::u16string& path,
                                                                   std::ios_base::openmode mode) {
    check(path);
    return local.createInputStream(path, mode);
}

std::shared_ptr<std::ostream> SandboxFileSystem::createOutputStream(const std::u16string& path,
                                                                    std::ios_base::openmode mode) {
    check(path);
    return local.createOutputStream(path, mode);
}

void SandboxFileSystem::copy(const std::u16string& from, const std::u16string& to) {
    check(from);
    check(to);
    local.copy(from, to);
}

void SandboxFileSystem::remove(const std::u16string& path) {
    check(path);
    local.remove(path);
}

void SandboxFileSystem::rename(const std::u16string& from, const std::u16string& to) {
    check(from);
    check(to);
    local.rename(from, to);
}

bool readToEnd(opc::interfaces::IPhysicalInputStream& stream, std::string* out, std::size_t keepLimit,
               std::uint64_t& budget, bool* kept) {
    std::array<char, 65536> buffer{};
    if (out != nullptr) {
        out->clear();
    }
    if (kept != nullptr) {
        *kept = out != nullptr;
    }
    for (;;) {
        const std::int64_t n = stream.read(buffer.data(), buffer.size());
        if (n < 0 || n > static_cast<std::int64_t>(buffer.size())) {
            fail("read returned " + std::to_string(n));
        }
        if (n == 0) {
            if (!stream.isEOF()) {
                fail("a read of 0 bytes left isEOF false");
            }
            return true;
        }
        if (out != nullptr && *kept) {
            if (out->size() + static_cast<std::size_t>(n) > keepLimit) {
                out->clear();
                out->shrink_to_fit();
                *kept = false;
            } else {
                out->append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
        if (static_cast<std::uint64_t>(n) >= budget) {
            budget = 0;
            return false;
        }
        budget -= static_cast<std::uint64_t>(n);
    }
}

bool isReadMessage(const std::string& message) {
    static const std::set<std::string> messages = {
        "Could not open source package",
        "Could not seek to zip entry",
        "Could not get zip entry information",
        "Unsupported compression method",
        "Zip entry names should not begin with a forward slash [M3.4]",
        "Could not get compression level",
        "Zip entries overlap",
        "Content types stream does not exist",
        "Could not locate zip entry",
        "Could not get open zip entry for read",
        "Could not read zip entry",
        "Could not close zip entry for read",
    };
    return messages.count(message) != 0;
}

std::string readFailureProblem(const opc::Exception& error) {
    const std::string message = error.what();
    if (!isReadMessage(message)) {
        return "unexpected message '" + message + "'";
    }
    const opc::FailureCause& cause = error.cause();
    // A failure to open the file, or a package without its content types,
    // is no check of the archive's records.
    if (cause.detail == opc::FailureDetail::None) {
        if (message == "Could not open source package" || message == "Content types stream does not exist") {
            return std::string();
        }
        return "'" + error.describe() + "' names no check";
    }
    using D = opc::FailureDetail;
    const bool ofAnItem = (cause.detail >= D::MethodNotAccepted && cause.detail <= D::EmptyItemCrc) ||
                          (cause.detail >= D::ItemEncrypted && cause.detail <= D::InflaterFailed);
    // (Its name may be empty: an item of no name is read too.)
    if (ofAnItem && cause.item < 0) {
        return "'" + error.describe() + "' names no item";
    }
    return std::string();
}

} // namespace fuzz
} // namespace opc
