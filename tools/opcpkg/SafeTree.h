// The folder that `opcpkg extract` writes into.
//
// Part names come from the archive, that is from whoever made it. A name
// must never reach a file outside the folder: not through "..", not as an
// absolute path, and not through a symbolic link that is already in the
// folder. Every component is therefore opened relative to its parent's
// descriptor, without following links. A file is written under a temporary
// name beside its final one and takes that name in one rename once the part
// has been read back sound, so a failed part leaves nothing, and a file that
// is already there is replaced as a name, never written through (it might
// be a hard link to a file elsewhere).
#pragma once

#include <opc/core/TempfileGuard.h>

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

// A file being written under a temporary name in its folder. It takes its
// final name only through keep(); otherwise it is removed when it goes
// (and by the tool's signal handler, which it is noted for).
class NewFile {
public:
    // Takes over both descriptors and the note of the temporary file, in
    // the folder that holds the item's file.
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

private:
    void discard() noexcept;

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
    // Throws Failure when it cannot.
    explicit SafeTree(const std::string& folder);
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
    bool madeRoot = false;
    mutable std::vector<std::string> madeFolders; // relative paths, in the order made
};

} // namespace opcpkg
