#include "SafeTree.h"

#include "Support.h"

#include <cerrno>
#include <cstdio>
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
    void release() { fd = -1; }

private:
    int fd;
};

} // namespace

SafeTree::SafeTree(const std::string& folder) : folder(folder), rootFd(-1) {
    if (::mkdir(folder.c_str(), 0777) == 0) {
        madeRoot = true;
    } else if (errno != EEXIST) {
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

namespace {

void checkComponents(const std::string& folder, const std::string& itemName,
                     const std::vector<std::string>& components) {
    for (const std::string& component : components) {
        if (component.empty()) {
            throw Refusal(itemName.empty() || itemName.front() == '/' ? "an absolute name" : "an empty path component");
        }
        if (component == "." || component == "..") {
            throw Refusal("the component '" + component + "' could lead outside " + folder);
        }
    }
}

std::string pathOf(const std::vector<std::string>& components, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + components[i];
    }
    return path;
}

// A name of its own for a file in the making: hidden, marked as opcpkg's,
// and unlike any other that this process makes.
std::string temporaryNameFor(const std::string& last, unsigned attempt) {
    static unsigned counter = 0;
    const std::string stem = last.size() > 64 ? last.substr(0, 64) : last;
    return "." + stem + ".opcpkg-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(attempt);
}

} // namespace

int SafeTree::openParent(const std::vector<std::string>& components, bool mkdirs) const {
    Descriptor current(::dup(rootFd));
    if (current.get() < 0) {
        throw Failure(folder, std::strerror(errno));
    }
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string& component = components[i];
        const std::string path = pathOf(components, i + 1);
        if (mkdirs) {
            if (::mkdirat(current.get(), component.c_str(), 0777) == 0) {
                madeFolders.push_back(path);
            } else if (errno != EEXIST) {
                throw Failure(folder + "/" + path, std::strerror(errno));
            }
        }
        const int next = ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (isSymbolicLink(current.get(), component)) {
                throw Refusal("'" + path + "' is a symbolic link");
            }
            if (!mkdirs && error == ENOENT) {
                return -1;
            }
            throw Failure(folder + "/" + path, std::strerror(error));
        }
        current.reset(next);
    }
    const int parent = current.get();
    current.release();
    return parent;
}

void SafeTree::removeEmptyFolders() noexcept {
    for (auto made = madeFolders.rbegin(); made != madeFolders.rend(); ++made) {
        try {
            const std::vector<std::string> components = componentsOf(*made);
            Descriptor parent(openParent(components, false));
            if (parent.get() >= 0) {
                // Fails, as it should, on a folder that holds anything.
                ::unlinkat(parent.get(), components.back().c_str(), AT_REMOVEDIR);
            }
        } catch (...) {
        }
    }
    madeFolders.clear();
    if (madeRoot) {
        ::rmdir(folder.c_str());
        madeRoot = false;
    }
}

bool SafeTree::exists(const std::string& itemName) const {
    const std::vector<std::string> components = componentsOf(itemName);
    checkComponents(folder, itemName, components);
    Descriptor parent(openParent(components, false));
    if (parent.get() < 0) {
        return false;
    }
    struct stat info {};
    return ::fstatat(parent.get(), components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISLNK(info.st_mode);
}

std::unique_ptr<NewFile> SafeTree::createFile(const std::string& itemName) {
    const std::vector<std::string> components = componentsOf(itemName);
    // Every component is checked before anything is made.
    checkComponents(folder, itemName, components);
    const int parent = openParent(components, true);
    const std::string label = folder + "/" + itemName;
    for (unsigned attempt = 0;; ++attempt) {
        const std::string temporary = temporaryNameFor(components.back(), attempt);
        // Noted before it exists, so that a signal at any moment removes it.
        auto note = std::make_unique<opc::util::TemporaryFileNote>(parent, temporary);
        const int fd = ::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return std::make_unique<NewFile>(parent, fd, temporary, itemName, label, std::move(note));
        }
        const int error = errno;
        note.reset();
        if (error != EEXIST || attempt == 100) {
            ::close(parent);
            throw Failure(label, std::strerror(error));
        }
    }
}

// ---------------------------------------------------------------------------
// NewFile

NewFile::NewFile(int folderFd, int fileFd, std::string temporaryName, std::string itemName, std::string label,
                 std::unique_ptr<opc::util::TemporaryFileNote> note)
    : folderFd(folderFd), fileFd(fileFd), temporaryName(std::move(temporaryName)), itemName(std::move(itemName)),
      finalName(componentsOf(this->itemName).back()), label(std::move(label)), note(std::move(note)) {}

NewFile::~NewFile() {
    discard();
}

void NewFile::discard() noexcept {
    if (fileFd >= 0) {
        ::close(fileFd);
        fileFd = -1;
    }
    if (folderFd >= 0) {
        if (!temporaryName.empty()) {
            ::unlinkat(folderFd, temporaryName.c_str(), 0);
        }
        note.reset();
        ::close(folderFd);
        folderFd = -1;
    }
}

void NewFile::keep(bool replace) {
    const int closing = fileFd;
    fileFd = -1;
    if (::close(closing) != 0) {
        throw Failure(label, std::strerror(errno));
    }
    struct stat info {};
    if (::fstatat(folderFd, finalName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            throw Refusal("'" + itemName + "' is a symbolic link");
        }
        if (S_ISDIR(info.st_mode)) {
            throw Failure(label, std::strerror(EISDIR));
        }
        if (!replace) {
            throw Failure(label, "the file exists; --overwrite replaces it, -n leaves it");
        }
    }
    // A rename replaces only the name: a file that the old name was a hard
    // link to keeps its content. Without replace, a file that appeared since
    // the check above is not replaced either.
    int renamed = replace ? ::renameat(folderFd, temporaryName.c_str(), folderFd, finalName.c_str())
                          : ::renameat2(folderFd, temporaryName.c_str(), folderFd, finalName.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !replace && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: a hard link fails on an
        // existing name just the same.
        renamed = ::linkat(folderFd, temporaryName.c_str(), folderFd, finalName.c_str(), 0);
        if (renamed == 0) {
            ::unlinkat(folderFd, temporaryName.c_str(), 0);
        }
    }
    if (renamed != 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw Failure(label, "the file exists; --overwrite replaces it, -n leaves it");
        }
        throw Failure(label, std::strerror(error));
    }
    temporaryName.clear();
}

} // namespace opcpkg
