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
    bool prune = false;
    bool force = false;
    bool strict = false;
    bool xml = false;
    int level = -1; // zlib level 0..9; -1: the library's default
    bool hasBackup = false;
    std::string backup;
    bool hasContentType = false;
    std::string contentType;
    std::vector<std::string> excludes;
    unsigned threads = 0;      // put, pack: compression threads (0: one per core)
    bool overwrite = false;    // extract: replace files that are there
    bool skipExisting = false; // extract: leave files that are there
    bool namesOnly = false;    // ls: one name a line
    bool quiet = false;        // verify, diff, extract: only the exit status and errors
    bool verbose = false;      // verify, extract: a line for each part
};

int listParts(const Arguments& arguments);         // ls PKG [PART...]
int listRelationships(const Arguments& arguments); // rels PKG [PART]
int listContentTypes(const Arguments& arguments);  // types PKG
int catParts(const Arguments& arguments);          // cat PKG PART...
int verifyPackage(const Arguments& arguments);     // verify PKG...
int extractParts(const Arguments& arguments);      // extract PKG DIR [PART...]
int diffPackages(const Arguments& arguments);      // diff PKG1 PKG2
int showPart(const Arguments& arguments);          // info PKG PART
int putParts(const Arguments& arguments);          // put PKG PART FILE [PART FILE]...
int removeParts(const Arguments& arguments);       // rm PKG PART...
int movePart(const Arguments& arguments);          // mv PKG PART NEWNAME
int packFolder(const Arguments& arguments);        // pack DIR PKG

} // namespace opcpkg
