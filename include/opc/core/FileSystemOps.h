/// @file
/// File access of the OPC libraries.
#pragma once

#include <opc/core/Export.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>

namespace opc {

/// File operations by UTF-16 path, behind one interface.
///
/// A package asks its FileSystemOps object only to normalize its path and,
/// before it opens a package file for reading, whether something is at the
/// path and whether it is a folder (see ZipPhysicalPackage::getFSImpl()); it
/// reads, writes, copies, renames and replaces files through system calls
/// of its own, so an object put in its place sees none of those. The other
/// operations serve callers that want them. Paths are UTF-16
/// strings; LocalFileSystemOps maps them to native paths with
/// detail::makeNativePath(). Every failure throws opc::Exception carrying the
/// system's error code (generic category) and the path in its message. An
/// object is used from one thread at a time.
class OPC_CORE_API FileSystemOps {
public:
    /// Releases the object; implementations hold no open files between calls.
    virtual ~FileSystemOps();

    /// The form of path used for every later operation on it.
    ///
    /// Purely lexical: repeated and trailing separators and "." components
    /// are removed; symbolic links are never resolved and ".." is kept as it
    /// stands. An empty path stays empty; a path of only "." components
    /// becomes ".".
    virtual std::u16string normalizePath(const std::u16string& path) = 0;
    /// True when anything is at path, a dangling symbolic link included.
    /// Never throws for a missing file.
    virtual bool exists(const std::u16string& path) = 0;
    /// True when path is a folder or leads through symbolic links to one.
    virtual bool isFolder(const std::u16string& path) = 0;
    /// A stream that reads the file at path.
    /// @param path the file to read.
    /// @param mode standard open flags; `in` is always added.
    /// @throws opc::Exception "Could not open for reading '<path>': <reason>"
    ///         when the file cannot be opened.
    virtual std::shared_ptr<std::istream> createInputStream(const std::u16string& path,
                                                            std::ios_base::openmode mode) = 0;
    /// A stream that writes the file at path, emptied or newly created.
    /// Releasing the last pointer to it flushes and closes the file.
    /// @param path the file to write.
    /// @param mode standard open flags; `out` is always added.
    /// @throws opc::Exception "Could not open for writing '<path>': <reason>"
    ///         when the file cannot be opened.
    virtual std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                             std::ios_base::openmode mode) = 0;
    /// Copies the file at from to the file at to (created or emptied) and
    /// makes the copy durable on disk. Every write, the flush to disk and the final
    /// close are checked.
    /// @throws opc::Exception when any step fails; the message names the step
    ///         and the file, for example "Could not flush to disk '<to>': ...".
    virtual void copy(const std::u16string& from, const std::u16string& to) = 0;
    /// Removes the file at path.
    /// @throws opc::Exception "Could not remove '<path>': <reason>".
    virtual void remove(const std::u16string& path) = 0;
    /// Moves from to to; never replaces a file that is already at to.
    /// @throws opc::Exception "Could not rename to '<to>' '<from>': <reason>",
    ///         with `EEXIST` when to is taken.
    virtual void rename(const std::u16string& from, const std::u16string& to) = 0;
};

/// The file system of the local machine, through POSIX calls.
///
/// Every package makes one of these for itself (for the questions listed at
/// FileSystemOps). Its messages are those listed at FileSystemOps; "<path>"
/// is the native path.
class OPC_CORE_API LocalFileSystemOps : public FileSystemOps {
public:
    /// Told how many bytes of a copy are done and how many there are in all.
    using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    std::u16string normalizePath(const std::u16string& path) override;
    /// True when lstat() finds anything at path.
    bool exists(const std::u16string& path) override;
    /// True when stat() finds a folder at path.
    bool isFolder(const std::u16string& path) override;
    std::shared_ptr<std::istream> createInputStream(const std::u16string& path, std::ios_base::openmode mode) override;
    std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path, std::ios_base::openmode mode) override;
    /// Copies in the kernel where it can (copy_file_range), then fsync()s.
    ///
    /// The new file is created with mode 0600, so that its content is never
    /// readable by others before its owner sets the final permission bits.
    /// @throws opc::Exception, with the message naming the step:
    ///         "Could not open for reading", "Could not get the size of",
    ///         "Could not create", "Could not copy to", "Could not read",
    ///         "Could not write", "Incomplete copy to", "Could not flush to
    ///         disk" or "Could not close", followed by " '<path>': <reason>".
    void copy(const std::u16string& from, const std::u16string& to) override;
    void remove(const std::u16string& path) override;
    /// An atomic no-replace move (renameat2 with RENAME_NOREPLACE); where the
    /// file system refuses that, a hard link to the new name and removal of
    /// the old one, which fails as well when the new name is taken.
    void rename(const std::u16string& from, const std::u16string& to) override;

    /// Reports the progress of every later copy() of this object, for a
    /// caller that shows how far a long copy has come.
    ///
    /// copy() calls progress on the calling thread after each piece it
    /// moves, with the bytes copied so far (growing with each call) and the
    /// size of the file copied; the last call of a whole copy has done equal to
    /// total (an empty file makes no call). An
    /// exception thrown by progress ends the copy and leaves copy() with it
    /// (the target is then incomplete). An empty function (the default)
    /// turns the reports off. The package never sets one on its own file
    /// system.
    void setCopyProgress(CopyProgress progress);

private:
    CopyProgress copyProgress;
};

} // namespace opc
