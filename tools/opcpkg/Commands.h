// The subcommands of opcpkg. Each returns the exit status of a finished run
// (0, or 1 when it found damage it has already reported) and throws Failure
// for a failure that stops it.
#pragma once

#include <string>
#include <vector>

namespace opcpkg {

struct Arguments {
    std::vector<std::string> operands;
    bool json = false;
    bool store = false;
    bool hasBackup = false;
    std::string backup;
    unsigned threads = 0; // put, pack: compression threads (0: one per core)
};

int listParts(const Arguments& arguments);     // ls PKG
int catPart(const Arguments& arguments);       // cat PKG PART
int verifyPackage(const Arguments& arguments); // verify PKG
int extractParts(const Arguments& arguments);  // extract PKG DIR
int putPart(const Arguments& arguments);       // put PKG PART FILE
int removeParts(const Arguments& arguments);   // rm PKG PART...
int packFolder(const Arguments& arguments);    // pack DIR PKG

} // namespace opcpkg
