#include "SafeTree.h"

#include "Support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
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

SafeTree::SafeTree(const std::string& folder, bool unnamedFiles)
    : folder(folder), rootFd(-1), unnamedFiles(unnamedFiles) {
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

// An unnamed file is given its name through its /proc/self/fd link
// (linkat with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH).
bool canLinkUnnamedFiles() {
    static const bool present = ::access("/proc/self/fd", X_OK) == 0;
    return present;
}

std::string selfLink(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

const char* const fileExists = "the file exists; --overwrite replaces it, -n leaves it";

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
    if (unnamedFiles && canLinkUnnamedFiles()) {
        const int fd = ::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return std::make_unique<NewFile>(parent, fd, std::string(), itemName, label, nullptr);
        }
        // A file system (or a kernel) without unnamed files: a hidden one.
    }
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
    : isUnnamed(temporaryName.empty()), folderFd(folderFd), fileFd(fileFd), temporaryName(std::move(temporaryName)),
      itemName(std::move(itemName)), finalName(componentsOf(this->itemName).back()), label(std::move(label)),
      note(std::move(note)) {}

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
    if (isUnnamed) {
        // Closing a second descriptor reports a delayed write error (NFS
        // flushes on every close) while the file, which has no name yet,
        // stays open.
        const int probe = ::dup(fileFd);
        if (probe < 0 || ::close(probe) != 0) {
            throw Failure(label, std::strerror(errno));
        }
    } else {
        const int closing = fileFd;
        fileFd = -1;
        if (::close(closing) != 0) {
            throw Failure(label, std::strerror(errno));
        }
    }
    struct stat info {};
    const bool exists = ::fstatat(folderFd, finalName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (S_ISLNK(info.st_mode)) {
            throw Refusal("'" + itemName + "' is a symbolic link");
        }
        if (S_ISDIR(info.st_mode)) {
            throw Failure(label, std::strerror(EISDIR));
        }
        if (!replace) {
            throw Failure(label, fileExists);
        }
    }
    if (isUnnamed) {
        link(replace, exists);
        return;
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
            throw Failure(label, fileExists);
        }
        throw Failure(label, std::strerror(error));
    }
    temporaryName.clear();
}

void NewFile::link(bool replace, bool exists) {
    const std::string self = selfLink(fileFd);
    if (!exists) {
        // A link fails on a name that exists, one that appeared since the
        // check too: nothing is replaced that was not meant to be.
        if (::linkat(AT_FDCWD, self.c_str(), folderFd, finalName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return;
        }
        if (errno != EEXIST) {
            throw Failure(label, std::strerror(errno));
        }
        if (!replace) {
            throw Failure(label, fileExists);
        }
    }
    // Replacing: the file gets a hidden name of its own, then takes the old
    // file's name in one rename, which replaces only the name. Between the
    // two calls, and only then, a kill would leave the hidden name.
    for (unsigned attempt = 0;; ++attempt) {
        std::string temporary = temporaryNameFor(finalName, attempt);
        note = std::make_unique<opc::util::TemporaryFileNote>(folderFd, temporary);
        if (::linkat(AT_FDCWD, self.c_str(), folderFd, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporaryName = std::move(temporary);
            break;
        }
        const int error = errno;
        note.reset();
        if (error != EEXIST || attempt == 100) {
            throw Failure(label, std::strerror(error));
        }
    }
    if (::renameat(folderFd, temporaryName.c_str(), folderFd, finalName.c_str()) != 0) {
        throw Failure(label, std::strerror(errno)); // discard() removes the hidden name
    }
    temporaryName.clear();
}

// ---------------------------------------------------------------------------
// SourceTree

SourceTree::SourceTree(const std::string& folder) : folder(folder), rootFd(-1) {
    rootFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        throw Failure(folder, std::strerror(errno));
    }
}

SourceTree::~SourceTree() {
    if (cachedFd >= 0) {
        ::close(cachedFd);
    }
    ::close(rootFd);
}

int SourceTree::openFolder(const std::vector<std::string>& components, std::size_t count) const {
    Descriptor current(::dup(rootFd));
    if (current.get() < 0) {
        throw Failure(folder, std::strerror(errno));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int next =
            ::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                return -1;
            }
            throw Failure(label(pathOf(components, i + 1)), std::strerror(errno));
        }
        current.reset(next);
    }
    const int opened = current.get();
    current.release();
    return opened;
}

std::vector<SourceTree::Entry> SourceTree::list(const std::string& path) const {
    const std::vector<std::string> components = path.empty() ? std::vector<std::string>() : componentsOf(path);
    Descriptor at(openFolder(components, components.size()));
    if (at.get() < 0) {
        throw Failure(label(path), std::strerror(ENOTDIR));
    }
    // The listing reads a descriptor of its own; at stays for fstatat.
    DIR* handle = ::fdopendir(::dup(at.get()));
    if (handle == nullptr) {
        throw Failure(path.empty() ? folder : label(path), std::strerror(errno));
    }
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(handle);
            throw Failure(label(path.empty() ? name : path + "/" + name), std::strerror(error));
        }
        const Entry::Kind kind = S_ISREG(info.st_mode)   ? Entry::File
                                 : S_ISDIR(info.st_mode) ? Entry::Folder
                                                         : Entry::Other;
        entries.push_back({name, kind, static_cast<std::uint64_t>(info.st_size), info.st_dev, info.st_ino});
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

int SourceTree::openFile(const std::string& itemName, struct ::stat& info) const {
    const std::vector<std::string> components = componentsOf(itemName);
    const std::string parentPath = pathOf(components, components.size() - 1);
    if (cachedFd < 0 || cachedPath != parentPath) {
        if (cachedFd >= 0) {
            ::close(cachedFd);
            cachedFd = -1;
        }
        const int parent = openFolder(components, components.size() - 1);
        if (parent < 0) {
            return -1;
        }
        cachedFd = parent;
        cachedPath = parentPath;
    }
    // O_NONBLOCK: a FIFO put in the file's place opens at once instead of
    // waiting for a writer; it changes nothing for a regular file.
    const int fd =
        ::openat(cachedFd, components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            return -1; // a symbolic link
        }
        throw Failure(label(itemName), std::strerror(errno));
    }
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw Failure(label(itemName), std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace opcpkg
