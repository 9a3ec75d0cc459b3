// The folder that `opcpkg extract` writes into.
//
// Part names come from the archive, that is from whoever made it. A name
// must never reach a file outside the folder: not through "..", not as an
// absolute path, and not through a symbolic link that is already in the
// folder. Every component is therefore opened relative to its parent's
// descriptor, without following links, and a file that is already there is
// replaced by a new one instead of being written through (it might be a hard
// link to a file elsewhere).
#pragma once

#include <stdexcept>
#include <string>

namespace opcpkg {

// A name that would lead outside the folder.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SafeTree {
public:
    // Opens folder, creating it when it does not exist (its parent must).
    // Throws Failure when it cannot.
    explicit SafeTree(const std::string& folder);
    ~SafeTree();
    SafeTree(const SafeTree&) = delete;
    SafeTree& operator=(const SafeTree&) = delete;

    // Creates the file for a ZIP item name (components separated by "/"),
    // with the folders on its way, and returns its open descriptor, which
    // the caller closes. Throws Refusal for a name that would lead outside
    // the folder, Failure when the file system refuses.
    int createFile(const std::string& itemName);

private:
    std::string folder;
    int rootFd;
};

} // namespace opcpkg
