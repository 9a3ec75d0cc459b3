/*
 * Carries out file operations on the local disk through POSIX calls and standard file streams.
 * Paths come in as UTF-16 and are converted to native bytes just before each call, and failures
 * that are reported become exceptions built from errno. Copying works on descriptors held by a
 * small owning class, so a throw at any step still closes them. Renaming refuses to replace an
 * existing target. A progress callback, once set, is shared by all later copies of the same
 * object.
 */
#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/StringConversion.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace opc {

namespace {

// Closes a descriptor on every path out of a scope; the path that needs to
// know whether close succeeded calls closeChecked instead.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int get() const { return fd; }
    // Returns 0 or the errno of a failed close.
    int closeChecked() {
        const int result = ::close(fd);
        // Cleared even when close failed, so that the destructor does not close the number again;
        // by then it could belong to a file opened elsewhere.
        fd = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd;
};

// Loops because write may accept only part of the data: after 300 of 1000 bytes the next call
// starts at byte 300 with 700 left. A size of 0 returns at once, which copy relies on when its
// read reaches the end of the file.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("Could not write", path, errno);
        }
        if (written == 0) {
            // No progress without an errno would repeat forever, so it is reported as an I/O
            // error.
            throw systemError("Could not write", path, EIO);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

FileSystemOps::~FileSystemOps() = default;

// Works on the text alone and never asks the disk: "/a//./b/" becomes "/a/b" and "./" becomes ".".
// A ".." is kept, since dropping it with the component before it could name another file when that
// component is a symbolic link.
std::u16string LocalFileSystemOps::normalizePath(const std::u16string& path) {
    if (path.empty()) {
        return path;
    }
    const bool absolute = path.front() == u'/';
    std::u16string result = absolute ? u"/" : u"";
    std::size_t start = 0;
    // With start equal to the size, as after a trailing slash, one more pass sees an empty
    // component and adds nothing; the step past the end then stops the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(u'/', start);
        if (end == std::u16string::npos) {
            end = path.size();
        }
        const std::u16string component = path.substr(start, end - start);
        if (!component.empty() && component != u".") {
            if (!result.empty() && result.back() != u'/') {
                result.push_back(u'/');
            }
            result += component;
        }
        start = end + 1;
    }
    return result.empty() ? u"." : result;
}

bool LocalFileSystemOps::exists(const std::u16string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. Every failure reads as false, including a folder that may not be searched.
    return ::lstat(detail::makeNativePath(path).c_str(), &info) == 0;
}

bool LocalFileSystemOps::isFolder(const std::u16string& path) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder here.
    return ::stat(detail::makeNativePath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::shared_ptr<std::istream> LocalFileSystemOps::createInputStream(const std::u16string& path,
                                                                    std::ios_base::openmode mode) {
    const std::string native = detail::makeNativePath(path);
    // File streams need not set errno when opening fails. Clearing it first keeps an older error
    // from being reported, and EIO stands in if it is still 0.
    errno = 0;
    auto stream = std::make_shared<std::ifstream>(native, mode | std::ios_base::in);
    if (!stream->is_open()) {
        throw systemError("Could not open for reading", native, errno != 0 ? errno : EIO);
    }
    return stream;
}

std::shared_ptr<std::ostream> LocalFileSystemOps::createOutputStream(const std::u16string& path,
                                                                     std::ios_base::openmode mode) {
    const std::string native = detail::makeNativePath(path);
    errno = 0;
    auto stream = std::make_shared<std::ofstream>(native, mode | std::ios_base::out);
    if (!stream->is_open()) {
        throw systemError("Could not open for writing", native, errno != 0 ? errno : EIO);
    }
    return stream;
}

void LocalFileSystemOps::copy(const std::u16string& from, const std::u16string& to) {
    const std::string source = detail::makeNativePath(from);
    const std::string target = detail::makeNativePath(to);
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw systemError("Could not open for reading", source, errno);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        throw systemError("Could not get the size of", source, errno);
    }
    // An existing target is emptied and keeps its permissions; mode 0600 applies only to a file
    // created here.
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw systemError("Could not create", target, errno);
    }
    // The size is taken once, before any byte moves, and is what the final check and the progress
    // callback measure against.
    const auto total = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t done = 0;
    // copy_file_range moves the bytes inside the kernel; where it is not
    // offered (another file system, an old kernel) plain reads and writes do.
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t moved = -1;
        if (kernelCopy) {
            // The null offsets make the kernel advance both descriptors' own positions. Each call
            // moves at most 16 MiB, so progress is reported between the steps of a large file.
            moved = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 24, 0);
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                // The switch is lasting and may happen midway: reads and writes go on from the
                // positions reached so far, and done stays right.
                kernelCopy = false;
                continue;
            }
            if (moved < 0 && errno == EINTR) {
                continue;
            }
            if (moved < 0) {
                throw systemError("Could not copy to", target, errno);
            }
        } else {
            // Allocated on the first fallback pass only, so a copy done wholly by the kernel needs
            // no buffer.
            if (buffer.empty()) {
                buffer.resize(1 << 20);
            }
            moved = ::read(in.get(), buffer.data(), buffer.size());
            if (moved < 0 && errno == EINTR) {
                continue;
            }
            if (moved < 0) {
                throw systemError("Could not read", source, errno);
            }
            writeAll(out.get(), buffer.data(), static_cast<std::size_t>(moved), target);
        }
        if (moved == 0) {
            break;
        }
        done += static_cast<std::uint64_t>(moved);
        if (copyProgress) {
            copyProgress(done, total);
        }
    }
    // A source that shrank or grew during the copy ends up here, as the bytes moved no longer
    // match the size taken at the start.
    if (done != total) {
        throw systemError("Incomplete copy to", target, EIO);
    }
    // Write errors that the system held back can surface here, so success is not reported before
    // the data has been flushed.
    if (::fsync(out.get()) != 0) {
        throw systemError("Could not flush to disk", target, errno);
    }
    // Closed by hand because a close can still fail and the destructor would drop that error.
    if (const int closeError = out.closeChecked(); closeError != 0) {
        throw systemError("Could not close", target, closeError);
    }
}

void LocalFileSystemOps::remove(const std::u16string& path) {
    const std::string native = detail::makeNativePath(path);
    if (std::remove(native.c_str()) != 0) {
        throw systemError("Could not remove", native, errno);
    }
}

void LocalFileSystemOps::rename(const std::u16string& from, const std::u16string& to) {
    const std::string source = detail::makeNativePath(from);
    const std::string target = detail::makeNativePath(to);
    // The kernel tests for the target and moves the file in one step, so no other process can
    // create the target in between.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // These three values mean that the call or its flag is not supported, and lead to the
    // fallback. Others, such as EEXIST for a taken name, are real failures.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throw systemError("Could not rename to '" + target + "'", source, errno);
    }
    // No-replace moves are refused here: link() fails on an existing name too.
    if (::link(source.c_str(), target.c_str()) != 0) {
        throw systemError("Could not rename to '" + target + "'", source, errno);
    }
    if (::unlink(source.c_str()) != 0) {
        // Saved first, because removing the new name again may overwrite errno. That removal takes
        // the link back, leaving the file under its old name.
        const int error = errno;
        ::unlink(target.c_str());
        throw systemError("Could not rename to '" + target + "'", source, error);
    }
}

// An empty function turns reporting off, as copy tests it before each call.
void LocalFileSystemOps::setCopyProgress(CopyProgress progress) {
    copyProgress = std::move(progress);
}

} // namespace opc
