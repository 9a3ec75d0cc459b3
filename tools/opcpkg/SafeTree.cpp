#include "SafeTree.h"

#include "Support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace opcpkg {

namespace {

std::vector<std::string> componentsOf(const std::string& itemName) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = itemName.find('/', start);
        components.push_back(itemName.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            return components;
        }
        start = slash + 1;
    }
}

bool isSymbolicLink(int folderFd, const std::string& name) {
    struct stat info {};
    return ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other;
    }
    int get() const { return fd; }

private:
    int fd;
};

} // namespace

SafeTree::SafeTree(const std::string& folder) : folder(folder), rootFd(-1) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw Failure(folder, std::strerror(errno));
    }
    rootFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        throw Failure(folder, std::strerror(errno));
    }
}

SafeTree::~SafeTree() {
    if (rootFd >= 0) {
        ::close(rootFd);
    }
}

int SafeTree::createFile(const std::string& itemName) {
    const std::vector<std::string> components = componentsOf(itemName);
    // Every component is checked before anything is made.
    for (const std::string& component : components) {
        if (component.empty()) {
            throw Refusal(itemName.empty() || itemName.front() == '/' ? "an absolute name" : "an empty path component");
        }
        if (component == "." || component == "..") {
            throw Refusal("the component '" + component + "' could lead outside " + folder);
        }
    }

    Descriptor current(::dup(rootFd));
    if (current.get() < 0) {
        throw Failure(folder, std::strerror(errno));
    }
    std::string path;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string& component = components[i];
        path += (path.empty() ? "" : "/") + component;
        if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
            throw Failure(folder + "/" + path, std::strerror(errno));
        }
        const int next = ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (isSymbolicLink(current.get(), component)) {
                throw Refusal("'" + path + "' is a symbolic link");
            }
            throw Failure(folder + "/" + path, std::strerror(error));
        }
        current.reset(next);
    }

    const std::string& last = components.back();
    path += (path.empty() ? "" : "/") + last;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            ::openat(current.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        const int error = errno;
        if (error != EEXIST || attempt == 1) {
            throw Failure(folder + "/" + path, std::strerror(error));
        }
        struct stat info {};
        if (::fstatat(current.get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            throw Failure(folder + "/" + path, std::strerror(errno));
        }
        if (S_ISLNK(info.st_mode)) {
            throw Refusal("'" + path + "' is a symbolic link");
        }
        if (S_ISDIR(info.st_mode)) {
            throw Failure(folder + "/" + path, std::strerror(EISDIR));
        }
        // Only the name in the folder goes; a file it was linked to elsewhere
        // keeps its content.
        if (::unlinkat(current.get(), last.c_str(), 0) != 0) {
            throw Failure(folder + "/" + path, std::strerror(errno));
        }
    }
    throw Failure(folder + "/" + path, std::strerror(EEXIST));
}

} // namespace opcpkg
