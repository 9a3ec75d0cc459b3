#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/core/TempfileGuard.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace opc {
namespace util {

namespace {
std::string defaultFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}
} // namespace

TempfileGuard::TempfileGuard(const std::u16string& prefix, const std::u16string& suffix, const std::u16string& folder) {
    const std::string nativeFolder = folder.empty() ? defaultFolder() : detail::makeNativePath(folder);
    const std::string nativePrefix = prefix.empty() ? "qxopc-" : detail::makeNativePath(prefix);
    const std::string nativeSuffix = suffix.empty() ? ".tmp" : detail::makeNativePath(suffix);
    std::string pattern = nativeFolder + "/" + nativePrefix + "XXXXXX" + nativeSuffix;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkstemps creates the file exclusively with mode 0600.
    const int fd = ::mkostemps(buffer.data(), static_cast<int>(nativeSuffix.size()), O_CLOEXEC);
    if (fd < 0) {
        throw systemError("Could not create temporary file", pattern, errno);
    }
    ::close(fd);
    fileName = toString(std::string(buffer.data()), true);
}

TempfileGuard::~TempfileGuard() {
    ::unlink(detail::makeNativePath(fileName).c_str());
}

const std::u16string& TempfileGuard::getFileName() const {
    return fileName;
}

} // namespace util
} // namespace opc
