// File access of the OPC libraries.
//
// Every file operation of a package goes through one FileSystemOps object, so
// that a caller (or a test) can put its own in place. Paths are UTF-16 strings;
// LocalFileSystemOps maps them to native paths with detail::makeNativePath.
// Every failure throws opc::Exception carrying the system's error code and the
// path in its message. Objects are used from one thread at a time.
#pragma once

#include <opc/core/Export.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>

namespace opc {

class OPC_CORE_API FileSystemOps {
public:
    virtual ~FileSystemOps();

    // The form of path used for every later operation on it: purely lexical
    // (repeated and trailing separators and "." components removed); symbolic
    // links are never resolved and ".." is kept as it stands.
    virtual std::u16string normalizePath(const std::u16string& path) = 0;
    // True when anything is at path (a dangling symbolic link included).
    virtual bool exists(const std::u16string& path) = 0;
    // True when path is, or leads through a link to, a folder.
    virtual bool isFolder(const std::u16string& path) = 0;
    // A stream over the file; throws when it cannot be opened.
    virtual std::shared_ptr<std::istream> createInputStream(const std::u16string& path,
                                                            std::ios_base::openmode mode) = 0;
    // A stream over the emptied (or new) file; throws when it cannot be opened.
    // Releasing the pointer flushes and closes the file.
    virtual std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                             std::ios_base::openmode mode) = 0;
    // Copies from to to (created or emptied) and makes the copy durable. Every
    // write, the flush to disk and the final close are checked.
    virtual void copy(const std::u16string& from, const std::u16string& to) = 0;
    virtual void remove(const std::u16string& path) = 0;
    // Moves from to to; never replaces a file that is already at to.
    virtual void rename(const std::u16string& from, const std::u16string& to) = 0;
};

class OPC_CORE_API LocalFileSystemOps : public FileSystemOps {
public:
    // Told how many bytes of a copy are done and how many there are in all.
    using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    std::u16string normalizePath(const std::u16string& path) override;
    bool exists(const std::u16string& path) override;
    bool isFolder(const std::u16string& path) override;
    std::shared_ptr<std::istream> createInputStream(const std::u16string& path, std::ios_base::openmode mode) override;
    std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path, std::ios_base::openmode mode) override;
    // The new file is created with mode 0600, so that its content is never
    // readable by others before its owner sets the final permission bits.
    void copy(const std::u16string& from, const std::u16string& to) override;
    void remove(const std::u16string& path) override;
    // An atomic no-replace move (renameat2 with RENAME_NOREPLACE); where the
    // file system refuses that, a hard link to the new name and removal of the
    // old one, which fails as well when the new name is taken.
    void rename(const std::u16string& from, const std::u16string& to) override;

    // Optional: called as copy() moves bytes. Off (empty) by default.
    void setCopyProgress(CopyProgress progress);

private:
    CopyProgress copyProgress;
};

} // namespace opc
