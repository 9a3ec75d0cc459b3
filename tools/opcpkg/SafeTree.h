// The folders that `opcpkg extract` writes into and `opcpkg pack` reads.
//
// Both walk the folder by descriptors: every component below the folder
// given is opened relative to its parent's descriptor, without following
// links, so that nothing outside the folder is reached however its
// contents change meanwhile.
//
// SafeTree: the folder that `opcpkg extract` writes into.
//
// Part names come from the archive, that is from whoever made it. A name
// must never reach a file outside the folder: not through "..", not as an
// absolute path, and not through a symbolic link that is already in the
// folder. Every component is therefore opened relative to its parent's
// descriptor, without following links. A file is written unnamed
// (O_TMPFILE) in its folder and linked under its name once the part has
// been read back sound, so a failed part leaves nothing, and neither does
// a kill at any moment. Where the file system has no unnamed files, it is
// written under a hidden temporary name beside its final one and takes that
// name in one rename. A file that is already there is replaced as a name,
// never written through (it might be a hard link to a file elsewhere).
#pragma once

#include <opc/core/TempfileGuard.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcpkg {

// A name that would lead outside the folder.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file being written in its folder, unnamed or under a temporary name.
// It takes its final name only through keep(); otherwise it is gone when it
// goes (a temporary name is removed, by the tool's signal handler too,
// which it is noted for).
class NewFile {
public:
    // Takes over both descriptors and the note of the temporary file, in
    // the folder that holds the item's file; an empty temporaryName (and no
    // note) stands for an unnamed file.
    NewFile(int folderFd, int fileFd, std::string temporaryName, std::string itemName, std::string label,
            std::unique_ptr<opc::util::TemporaryFileNote> note);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int fd() const { return fileFd; }
    // Closes the file (reporting a delayed write error) and gives it its
    // final name: replacing a file of that name when replace is set, else
    // refusing with Failure when one has appeared meanwhile. Throws Refusal
    // when the final name is a symbolic link.
    void keep(bool replace);

    // False for a file written under a temporary name.
    bool unnamed() const { return isUnnamed; }

private:
    void discard() noexcept;
    // keep() of an unnamed file, which exists is set for when a file of
    // the final name is there.
    void link(bool replace, bool exists);

    bool isUnnamed;
    int folderFd;
    int fileFd;
    std::string temporaryName;
    std::string itemName;  // the whole relative path, for messages
    std::string finalName; // its last component, in folderFd
    std::string label;
    std::unique_ptr<opc::util::TemporaryFileNote> note;
};

class SafeTree {
public:
    // Opens folder, creating it when it does not exist (its parent must).
    // Throws Failure when it cannot. Without unnamedFiles every file is
    // written under a temporary name, as on a file system that has no
    // unnamed files.
    explicit SafeTree(const std::string& folder, bool unnamedFiles = true);
    ~SafeTree();
    SafeTree(const SafeTree&) = delete;
    SafeTree& operator=(const SafeTree&) = delete;

    // Creates the folders on the way to a ZIP item name (components
    // separated by "/") and a temporary file beside its final name. Throws
    // Refusal for a name that would lead outside the folder, Failure when
    // the file system refuses.
    std::unique_ptr<NewFile> createFile(const std::string& itemName);
    // True when a file or a folder has the item's name (a symbolic link
    // there is no file to keep or replace: NewFile::keep refuses it).
    // Throws Refusal for a name that would lead outside the folder.
    bool exists(const std::string& itemName) const;
    // Removes the folders that this tree made and that are still empty (a
    // run whose parts all failed leaves nothing behind); never throws.
    void removeEmptyFolders() noexcept;

private:
    // The folder that holds the item's file, opened, with the components
    // checked; mkdirs creates the folders that are missing.
    int openParent(const std::vector<std::string>& components, bool mkdirs) const;

    std::string folder;
    int rootFd;
    bool unnamedFiles;
    bool madeRoot = false;
    mutable std::vector<std::string> madeFolders; // relative paths, in the order made
};

// The folder that `opcpkg pack` reads. What it lists may change before it
// is read: a file may be swapped for a symbolic link (to a secret
// elsewhere), for a FIFO or a device. A file is therefore opened without
// following a link and without waiting (O_NONBLOCK), and its descriptor is
// read only when it is a regular file; what is not is skipped.
class SourceTree {
public:
    struct Entry {
        enum Kind { File, Folder, Other };
        std::string name;
        Kind kind;
        std::uint64_t size; // of a file
        dev_t device;
        ino_t inode;
    };

    // Opens folder (a link given as the folder itself is followed: that one
    // is the user's). Throws Failure when it cannot.
    explicit SourceTree(const std::string& folder);
    ~SourceTree();
    SourceTree(const SourceTree&) = delete;
    SourceTree& operator=(const SourceTree&) = delete;

    // The entries of the folder at path ("" for the top one, else
    // components separated by "/"), in byte order of their names. A link
    // is Other. Throws Failure when it cannot be read.
    std::vector<Entry> list(const std::string& path) const;
    // The file at itemName opened to read, its facts in info; -1 when it
    // is no regular file now (a link, a FIFO, a device, or a folder on the
    // way that is no longer one). Throws Failure when the system refuses.
    int openFile(const std::string& itemName, struct ::stat& info) const;
    // How messages name an entry: the folder, "/", the path.
    std::string label(const std::string& path) const { return folder + "/" + path; }

private:
    // The folder at the first count components, opened; -1 when one of
    // them is no folder (or a link to one).
    int openFolder(const std::vector<std::string>& components, std::size_t count) const;

    std::string folder;
    int rootFd;
    // The folder of the file opened last: a listing's files come folder by
    // folder, and each is walked to once.
    mutable std::string cachedPath;
    mutable int cachedFd = -1;
};

} // namespace opcpkg
