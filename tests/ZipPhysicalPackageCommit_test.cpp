// Putting a committed archive in place of the package file, as a package does
// it: the new archive grows beside the file and takes its place with one
// rename; the mode of the new file, kept backups and their names, links at the
// path, changes that others made meanwhile, and the failures, after each of
// which the user's file must still hold the old package and nothing else may
// be left in its folder or in $TMPDIR.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "package/ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::test::FileCall;
using opc::test::fileExists;
using opc::test::overwriteInPlace;
using opc::test::plantLinkAt;
using opc::test::readFile;
using opc::test::ReplacementCall;
using opc::test::saveByRename;
using opc::test::TempDir;
using opc::test::writeFile;
using opc::zippackage::ZipPhysicalPackage;
using opc::zippackage::detail::PackageAccess;
using Entries = std::set<std::string>;

const std::string commitPrefix = "Could not commit changes:  ";

opc::zippackage::ZipPartInfo newPartInfo() {
    return opc::zippackage::ZipPartInfo(opc::interfaces::CompressionType::DefaultCompression,
                                        boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1)), 0, 0, false,
                                        false, u"", u"");
}

// The bytes of an item of the archive at path, read through the library.
std::string itemOf(const std::string& path, const std::u16string& partName) {
    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::Read);
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        if (part->getName() == partName) {
            const std::string bytes = opc::test::readPart(*part);
            package.close(true);
            return bytes;
        }
    }
    package.close(true);
    return "<no such part>";
}

Entries entriesOf(const std::string& folder) {
    Entries names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << folder;
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    ::closedir(dir);
    return names;
}

struct stat lstatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Calls of the replacement while a commit runs, and the faults chosen for them.
struct CallLog {
    bool armed = false;
    std::vector<ReplacementCall> calls;
    // Told the call and how many of its kind came before (1 for the first);
    // returns the errno to fail it with, 0 to let it run.
    std::function<int(ReplacementCall, int)> fault;
    std::function<void(ReplacementCall)> before;

    int operator()(ReplacementCall call) {
        if (!armed) {
            return 0;
        }
        calls.push_back(call);
        if (before) {
            before(call);
        }
        const int number = static_cast<int>(std::count(calls.begin(), calls.end(), call));
        return fault ? fault(call, number) : 0;
    }
    int count(ReplacementCall call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Every test runs with its own temporary folder, so that a temporary file
// the package leaves there is seen.
class Replacement : public ::testing::Test {
protected:
    Replacement() : tmpdir(temporaries.path()) {}

    // The user's package: a.xml is rewritten by every save, b.xml is carried
    // over untouched.
    void writeOldPackage(const std::string& at) {
        opc::test::writePackage(at, {{"a.xml", "old a"}, {"b.xml", "b stays"}});
        oldBytes = readFile(at);
    }
    void writeOldPackage() { writeOldPackage(path); }

    // Opens the package (ReadWrite when a package can be read at the path,
    // Write otherwise, or as mode says), gives a.xml the text, runs
    // betweenOpenAndCommit and closes with a commit. The log is armed only
    // for the commit.
    void save(ZipPhysicalPackage& package, const std::string& text, std::optional<OpenMode> mode = std::nullopt,
              const std::function<void()>& betweenOpenAndCommit = nullptr) {
        struct stat info {};
        const OpenMode chosen =
            mode ? *mode : (::stat(path.c_str(), &info) == 0 ? OpenMode::ReadWrite : OpenMode::Write);
        seam.replacementHook = [this](ReplacementCall call) { return log(call); };
        PackageAccess::useSystemCalls(package, seam);
        package.open(chosen);
        opc::interfaces::IPhysicalPart* target = nullptr;
        if (chosen == OpenMode::ReadWrite) {
            for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
                if (part->getName() == u"/a.xml") {
                    target = part;
                }
            }
        } else {
            const std::string types = opc::test::contentTypesXml();
            package.getContentTypeOutputStream()->write(types.data(), types.size());
            target = package.createPart(u"/a.xml", u"application/xml", newPartInfo());
        }
        ASSERT_NE(target, nullptr);
        opc::test::writePart(*target, text);
        if (betweenOpenAndCommit) {
            betweenOpenAndCommit();
        }
        log.calls.clear();
        log.armed = true;
        try {
            package.close(false);
        } catch (...) {
            log.armed = false;
            throw;
        }
        log.armed = false;
    }

    // Runs a save that must fail; gives back its exception.
    opc::Exception failingSave(ZipPhysicalPackage& package, std::optional<OpenMode> mode = std::nullopt,
                               const std::function<void()>& betweenOpenAndCommit = nullptr) {
        try {
            save(package, "new a", mode, betweenOpenAndCommit);
        } catch (const opc::Exception& error) {
            return error;
        }
        ADD_FAILURE() << "the save did not fail";
        return opc::Exception("", {});
    }

    void expectClosedAndClean(const ZipPhysicalPackage& package) {
        EXPECT_FALSE(package.isOpen());
        EXPECT_EQ(entriesOf(temporaries.path()), Entries{}) << "temporary files left in $TMPDIR";
    }

    TempDir dir;
    TempDir temporaries;
    opc::test::TmpdirGuard tmpdir;
    const std::string path = dir.file("doc.zip");
    std::string oldBytes;
    CallLog log;
    // The package's system calls, given to log.
    opc::test::SeamFaults seam;
};

// The failure of a commit: the prefix, the inner text, ": " and the text of
// the inner error code, which is carried over.
void expectWrapped(const opc::Exception& error, const std::string& innerStart, int code) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind(commitPrefix + innerStart, 0), 0u) << message;
    const std::string reason = ": " + error.code().message();
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), reason.size())), reason) << message;
    EXPECT_EQ(error.code().value(), code) << message;
    EXPECT_STREQ(error.code().category().name(), "generic");
}

// ---------------------------------------------------------------------------
// The new file and its mode

enum class Before { Nothing, File, LinkToFile, DanglingLink };

struct PermissionCase {
    const char* name;
    Before before;
    unsigned oldMode; // of the file at the path, or of the link's target
    mode_t umask;
    unsigned expectedMode;
};

void PrintTo(const PermissionCase& c, std::ostream* out) {
    *out << c.name;
}

class Permissions : public Replacement, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(Permissions, NeverWiden) {
    const PermissionCase& c = GetParam();
    const std::string target = dir.file("target.zip");
    Entries expected{"doc.zip"};
    switch (c.before) {
    case Before::Nothing:
        break;
    case Before::File:
        writeOldPackage();
        ASSERT_EQ(::chmod(path.c_str(), c.oldMode), 0);
        break;
    case Before::LinkToFile:
        writeOldPackage(target);
        ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
        ASSERT_EQ(::symlink("target.zip", path.c_str()), 0);
        expected.insert("target.zip");
        break;
    case Before::DanglingLink:
        ASSERT_EQ(::symlink("target.zip", path.c_str()), 0);
        expected.insert("target.zip");
        break;
    }
    const mode_t previousMask = ::umask(c.umask);
    ZipPhysicalPackage package(opc::toString(path, true));
    save(package, "new a");
    ::umask(previousMask);

    const bool linked = c.before == Before::LinkToFile || c.before == Before::DanglingLink;
    // A link at the path stays; the file it leads to is the one replaced.
    EXPECT_EQ(S_ISLNK(lstatOf(path).st_mode), linked);
    const std::string file = linked ? target : path;
    EXPECT_TRUE(S_ISREG(lstatOf(file).st_mode));
    EXPECT_EQ(opc::test::fileMode(file), c.expectedMode);
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
    if (c.before == Before::File || c.before == Before::LinkToFile) {
        EXPECT_EQ(itemOf(path, u"/b.xml"), "b stays");
    }
    EXPECT_EQ(entriesOf(dir.path()), expected);
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
    expectClosedAndClean(package);
}

const PermissionCase permissionCases[] = {
    {"NoFileGets0600UnderUmask077", Before::Nothing, 0, 077, 0600},
    {"NoFileGets0644UnderUmask022", Before::Nothing, 0, 022, 0644},
    {"NoFileGets0666UnderAnOpenMask", Before::Nothing, 0, 0, 0666},
    {"Previous0600Stays0600", Before::File, 0600, 022, 0600},
    {"Previous0640Stays0640UnderAnOpenMask", Before::File, 0640, 0, 0640},
    {"Previous0666Stays0666UnderUmask077", Before::File, 0666, 077, 0666},
    {"LinkedFileKeepsItsBits", Before::LinkToFile, 0600, 0, 0600},
    {"DanglingLinkGetsItsFileUnderTheUmask", Before::DanglingLink, 0, 027, 0640},
};

INSTANTIATE_TEST_SUITE_P(Table, Permissions, ::testing::ValuesIn(permissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path-based package needs no room in $TMPDIR: its new archive grows beside
// the package file, hidden (or unnamed), and is never copied.
TEST_F(Replacement, TheNewArchiveGrowsBesideThePackageAndNotInTmpdir) {
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true));
    Entries duringTheCommit;
    log.before = [&](ReplacementCall call) {
        if (call == ReplacementCall::SyncFile) {
            duringTheCommit = entriesOf(temporaries.path());
        }
    };
    save(package, "new a");
    EXPECT_EQ(log.count(ReplacementCall::SyncFile), 1);
    EXPECT_EQ(duringTheCommit, Entries{});
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    expectClosedAndClean(package);
}

// ---------------------------------------------------------------------------
// Backups

// With the default suffix there is no backup at all: a file of the user's
// named like one is left alone.
TEST_F(Replacement, DefaultSuffixMakesNoBackupAndLeavesAUsersBakAlone) {
    writeOldPackage();
    writeFile(path + ".bak", "the user's own notes");
    ZipPhysicalPackage package(opc::toString(path, true));
    save(package, "new a");

    EXPECT_EQ(readFile(path + ".bak"), "the user's own notes");
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
    EXPECT_EQ(log.count(ReplacementCall::Backup), 0);
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "doc.zip.bak"}));
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
}

struct BackupNameCase {
    const char* name;
    int failingBackups; // the first attempts fail
    const char* backup;
};

void PrintTo(const BackupNameCase& c, std::ostream* out) {
    *out << c.name;
}

class BackupNames : public Replacement, public ::testing::WithParamInterface<BackupNameCase> {};

TEST_P(BackupNames, FailingNamesTryTheNext) {
    const BackupNameCase& c = GetParam();
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    log.fault = [&](ReplacementCall call, int number) {
        return call == ReplacementCall::Backup && number <= c.failingBackups ? EBUSY : 0;
    };
    save(package, "new a");

    EXPECT_EQ(log.count(ReplacementCall::Backup), c.failingBackups + 1);
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
    EXPECT_EQ(readFile(dir.file(c.backup)), oldBytes);
    EXPECT_EQ(package.getNameUsedForBackup(), opc::toString(dir.file(c.backup), true));
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", c.backup}));
    expectClosedAndClean(package);
}

const BackupNameCase backupNameCases[] = {
    {"FirstNameIsTaken", 0, "doc.zip~"},
    {"FirstFails", 1, "doc.zip~2"},
    {"FourFail", 4, "doc.zip~5"},
};

INSTANTIATE_TEST_SUITE_P(Table, BackupNames, ::testing::ValuesIn(backupNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replacement, FiveFailingBackupsGiveUpWithTheFifthFailure) {
    writeOldPackage();
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    const int codes[] = {EACCES, EBUSY, EROFS, EIO, EXDEV};
    log.fault = [&](ReplacementCall call, int number) {
        return call == ReplacementCall::Backup ? (number <= 5 ? codes[number - 1] : ENOTSUP) : 0;
    };
    const opc::Exception error = failingSave(package);
    expectWrapped(error, "Could not make backup '" + path + "~5': ", EXDEV);
    EXPECT_EQ(log.count(ReplacementCall::Backup), 5);
    EXPECT_EQ(log.count(ReplacementCall::Rename), 0);
    EXPECT_EQ(readFile(path), oldBytes);
    EXPECT_EQ(opc::test::fileMode(path), 0640u);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
    expectClosedAndClean(package);
}

TEST_F(Replacement, KeptSuffixHoldsThePreviousVersionAcrossSaves) {
    const std::u16string keptName = opc::toString(path + "~", true);
    {
        ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
        save(package, "version 1");
        EXPECT_EQ(package.getNameUsedForBackup(), u"") << "there was nothing to keep";
        EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    }
    for (int version = 2; version <= 4; ++version) {
        SCOPED_TRACE("save of version " + std::to_string(version));
        const std::string before = readFile(path);
        ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
        save(package, "version " + std::to_string(version));
        EXPECT_EQ(itemOf(path, u"/a.xml"), "version " + std::to_string(version));
        EXPECT_EQ(readFile(path + "~"), before) << "the kept backup is not the previous file byte for byte";
        EXPECT_EQ(package.getNameUsedForBackup(), keptName);
        EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "doc.zip~"}));
        expectClosedAndClean(package);
    }
}

TEST_F(Replacement, KeptBackupThatCannotGoGivesWayToANumberedName) {
    writeOldPackage();
    writeFile(path + "~", "an older backup");
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    log.fault = [](ReplacementCall call, int) { return call == ReplacementCall::RemoveOldBackup ? EBUSY : 0; };
    save(package, "new a");

    EXPECT_EQ(readFile(path + "~"), "an older backup");
    EXPECT_EQ(readFile(path + "~2"), oldBytes);
    EXPECT_EQ(package.getNameUsedForBackup(), opc::toString(path + "~2", true));
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
}

// A link at the path stays; the backup goes beside the file it leads to.
TEST_F(Replacement, TheBackupOfALinkedFileGoesBesideThatFile) {
    ASSERT_EQ(::mkdir(dir.file("store").c_str(), 0700), 0);
    const std::string real = dir.file("store/real.zip");
    writeOldPackage(real);
    ASSERT_EQ(::symlink("store/real.zip", path.c_str()), 0);
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    save(package, "new a");

    EXPECT_TRUE(S_ISLNK(lstatOf(path).st_mode));
    EXPECT_EQ(itemOf(real, u"/a.xml"), "new a");
    EXPECT_EQ(readFile(real + "~"), oldBytes);
    EXPECT_EQ(package.getNameUsedForBackup(), opc::toString(real + "~", true));
    EXPECT_EQ(entriesOf(dir.file("store")), (Entries{"real.zip", "real.zip~"}));
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "store"}));
}

// ---------------------------------------------------------------------------
// Failures of the replacement

struct FailureCase {
    const char* name;
    const char16_t* suffix;
    ReplacementCall call;
    int error;
    const char* innerStart; // the start of the inner message
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedReplacement : public Replacement, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedReplacement, LeavesTheOldPackage) {
    const FailureCase& c = GetParam();
    writeOldPackage();
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    ZipPhysicalPackage package(opc::toString(path, true), false, c.suffix);
    log.fault = [&](ReplacementCall call, int) { return call == c.call ? c.error : 0; };
    const opc::Exception error = failingSave(package);

    expectWrapped(error, c.innerStart, c.error);
    EXPECT_EQ(readFile(path), oldBytes) << "the old package is lost";
    EXPECT_EQ(opc::test::fileMode(path), 0604u);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
    expectClosedAndClean(package);
}

const FailureCase failureCases[] = {
    {"ModeCannotBeSet", u"", ReplacementCall::SetMode, EACCES,
     "Could not set attributes or permissions of new package"},
    {"FlushFails", u"", ReplacementCall::SyncFile, EIO, "Could not flush to disk '"},
    {"LockFails", u"", ReplacementCall::Lock, EIO, "Could not lock '"},
    {"LinkingInFails", u"", ReplacementCall::LinkIn, ENOSPC, "Could not link the new package into '"},
    {"RenameFails", u"", ReplacementCall::Rename, EIO, "Could not rename the new package to '"},
    {"RenameFailsWithAKeptSuffix", u"~", ReplacementCall::Rename, EDQUOT, "Could not rename the new package to '"},
};

INSTANTIATE_TEST_SUITE_P(Table, FailedReplacement, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed step of the replacement carries the system's error as its cause,
// and its text once: the inner message already ends with it.
struct CauseCase {
    const char* name;
    ReplacementCall call;
    int error;
    opc::FailureReason reason;
    const char* inner; // the inner message up to the path's end
};

void PrintTo(const CauseCase& c, std::ostream* out) {
    *out << c.name;
}

class FailureCause : public Replacement, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(FailureCause, IsCarriedAndSaidOnce) {
    const CauseCase& c = GetParam();
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    log.fault = [&](ReplacementCall call, int) { return call == c.call ? c.error : 0; };
    const opc::Exception error = failingSave(package);
    const std::string inner = std::string(c.inner) == "backup" ? "Could not make backup '" + path + "~5'"
                                                               : "Could not rename the new package to '" + path + "'";
    EXPECT_EQ(std::string(error.what()), commitPrefix + inner + ": " + std::strerror(c.error));
    EXPECT_EQ(error.code().value(), c.error);
    EXPECT_EQ(error.cause().reason, c.reason);
    EXPECT_EQ(error.cause().systemError, c.error);
    EXPECT_EQ(readFile(path), oldBytes);
}

const CauseCase causeCases[] = {
    {"EveryBackupNameTaken", ReplacementCall::Backup, EEXIST, opc::FailureReason::SystemCall, "backup"},
    {"RenameOnAFullDisk", ReplacementCall::Rename, ENOSPC, opc::FailureReason::NoSpace, "rename"},
    {"RenameOverQuota", ReplacementCall::Rename, EDQUOT, opc::FailureReason::NoSpace, "rename"},
};

INSTANTIATE_TEST_SUITE_P(Table, FailureCause, ::testing::ValuesIn(causeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The kept backup of a first save gives way to the second save's backup; when
// that save fails, no backup of it is left, so the name the first save
// reported must not be handed out any more.
TEST_F(Replacement, AFailedSaveForgetsTheBackupOfTheSaveBefore) {
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    save(package, "first save");
    ASSERT_EQ(package.getNameUsedForBackup(), opc::toString(path + "~", true));
    const std::string firstSave = readFile(path);

    log.fault = [](ReplacementCall call, int) { return call == ReplacementCall::Rename ? EIO : 0; };
    failingSave(package);
    EXPECT_EQ(readFile(path), firstSave);
    EXPECT_EQ(package.getNameUsedForBackup(), u"") << "names a backup of a failed save";
    expectClosedAndClean(package);
}

TEST_F(Replacement, AnExistingPackageThatCannotBeExaminedIsNotReplaced) {
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true));
    log.fault = [](ReplacementCall call, int number) {
        return call == ReplacementCall::Examine && number == 1 ? EIO : 0;
    };
    opc::test::expectOpcException([&] { save(package, "new a", OpenMode::Write); },
                                  commitPrefix +
                                      "Could not get attributes or permissions of existing package: Permission denied",
                                  EACCES, "generic");
    EXPECT_EQ(log.count(ReplacementCall::Rename), 0);
    EXPECT_EQ(readFile(path), oldBytes);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    expectClosedAndClean(package);
}

// ---------------------------------------------------------------------------
// The new archive is written once

// Every file the package opens goes through its hook: in a commit that keeps
// an item and rewrites another, the package opens the old archive and the
// new one, once each, and opens nothing again once the new archive is
// finished (no patch of its directory or end records afterwards).
TEST_F(Replacement, ACommitOpensTheNewArchiveOnceAndNeverReopensIt) {
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "ReadWrite" : "Write");
        if (existing) {
            writeOldPackage();
        } else {
            ::unlink(path.c_str());
        }
        ZipPhysicalPackage package(opc::toString(path, true));
        std::vector<FileCall> calls;
        seam.fileHook = [&](FileCall call) {
            calls.push_back(call);
            return 0;
        };
        save(package, "new a");
        seam.fileHook = nullptr;

        const auto opens = std::count(calls.begin(), calls.end(), FileCall::Open);
        EXPECT_EQ(opens, existing ? 2 : 1);
        const auto firstClose = std::find(calls.begin(), calls.end(), FileCall::Close);
        ASSERT_NE(firstClose, calls.end());
        EXPECT_EQ(std::find(firstClose, calls.end(), FileCall::Open), calls.end())
            << "a file was opened after the new archive was finished";
        EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
        if (existing) {
            EXPECT_EQ(itemOf(path, u"/b.xml"), "b stays");
        }
    }
}

// ---------------------------------------------------------------------------
// Durability

// A crash at any instant must leave a complete package at the path: the new
// file is on disk before its name leads to it, and the folder is flushed
// once the name does.
TEST_F(Replacement, TheNewFileIsOnDiskBeforeTheRenameAndTheFolderAfterIt) {
    writeOldPackage();
    std::string atFileFlush;
    log.before = [&](ReplacementCall call) {
        if (call == ReplacementCall::SyncFile) {
            atFileFlush = readFile(path);
        }
    };
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    save(package, "new a");

    std::vector<ReplacementCall> order;
    for (ReplacementCall call : log.calls) {
        if (call == ReplacementCall::SyncFile || call == ReplacementCall::Backup || call == ReplacementCall::Rename ||
            call == ReplacementCall::SyncFolder) {
            order.push_back(call);
        }
    }
    EXPECT_EQ(order, (std::vector<ReplacementCall>{ReplacementCall::SyncFile, ReplacementCall::Backup,
                                                   ReplacementCall::Rename, ReplacementCall::SyncFolder}));
    EXPECT_EQ(atFileFlush, oldBytes);
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
}

// ---------------------------------------------------------------------------
// Changes by others between open and commit

struct ChangeCase {
    const char* name;
    OpenMode mode;
    std::function<void(const TempDir&, const std::string&)> change;
    const char* atPathAfter;
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class ChangedMeanwhile : public Replacement, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedMeanwhile, IsRefusedAndNothingIsWritten) {
    const ChangeCase& c = GetParam();
    writeOldPackage();
    writeFile(dir.file("other.zip"), "another file");
    ZipPhysicalPackage package(opc::toString(path, true), false, u"~");
    const opc::Exception error = failingSave(package, c.mode, [&] { c.change(dir, path); });

    EXPECT_EQ(std::string(error.what()),
              commitPrefix + "The package file changed since it was opened: " + std::strerror(ECANCELED));
    EXPECT_EQ(error.code().value(), ECANCELED);
    EXPECT_EQ(readFile(path), c.atPathAfter);
    EXPECT_EQ(readFile(dir.file("other.zip")), "another file");
    EXPECT_EQ(log.count(ReplacementCall::Rename), 0);
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "other.zip"}));
    expectClosedAndClean(package);
}

const ChangeCase changeCases[] = {
    {"OverwrittenInPlace", OpenMode::ReadWrite,
     [](const TempDir&, const std::string& path) {
         // As `cp other.docx doc.zip` does: the same file, other bytes.
         overwriteInPlace(path, "copied over");
     },
     "copied over"},
    {"SavedByAnotherProgram", OpenMode::ReadWrite,
     [](const TempDir& dir, const std::string& path) {
         saveByRename(dir.file("saving"), path, "saved by another program");
     },
     "saved by another program"},
    {"LinkPlantedAtThePath", OpenMode::ReadWrite,
     [](const TempDir& dir, const std::string& path) { plantLinkAt(path, dir.file("other.zip")); }, "another file"},
    {"LinkPlantedAtThePathOfANewPackage", OpenMode::Write,
     [](const TempDir& dir, const std::string& path) { plantLinkAt(path, dir.file("other.zip")); }, "another file"},
};

INSTANTIATE_TEST_SUITE_P(Table, ChangedMeanwhile, ::testing::ValuesIn(changeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A change by another program is refused before the commit's long work:
// a cache-on-write package deflates its parts in the commit, and a package
// changed meanwhile must not make it write a byte of them first.
TEST_F(Replacement, AChangeMeanwhileIsRefusedBeforeTheNewArchiveIsWritten) {
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true), true);
    // Deflated in the commit, this part alone is many writes of the file.
    const std::string large = opc::test::randomBytes(2000000, 3);
    try {
        save(package, large, OpenMode::ReadWrite, [&] {
            overwriteInPlace(path, "copied over");
            seam.clearLog();
        });
        ADD_FAILURE() << "the save did not fail";
    } catch (const opc::Exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  commitPrefix + "The package file changed since it was opened: " + std::strerror(ECANCELED));
    }
    // At most the directory of the abandoned archive is written, none of
    // the part's bytes.
    EXPECT_LE(seam.count(opc::test::SystemCall::WriteAt), 1) << "the commit deflated before it checked";
    EXPECT_EQ(readFile(path), "copied over");
    expectClosedAndClean(package);
}

// In direct mode a part stream deflates as its caller writes, long before
// the commit: a package changed meanwhile is refused when the stream is
// opened, so that none of that work starts, and the commit is refused as
// before. (Cache-on-write deflates in the commit, after its first check.)
struct StreamChangeCase {
    const char* name;
    bool newPart;
    unsigned threads = 1;
};

class ChangedBeforeWriting : public Replacement, public ::testing::WithParamInterface<StreamChangeCase> {};

TEST_P(ChangedBeforeWriting, OpeningAPartStreamIsRefused) {
    const StreamChangeCase& c = GetParam();
    writeOldPackage();
    ZipPhysicalPackage package(opc::toString(path, true));
    PackageAccess::useSystemCalls(package, seam);
    package.setCompressionThreads(c.threads);
    package.open(OpenMode::ReadWrite);
    opc::interfaces::IPhysicalPart* part =
        c.newPart ? package.createPart(u"/large.bin", u"application/octet-stream", newPartInfo())
                  : package.getPart(u"/a.xml");
    overwriteInPlace(path, "copied over");
    seam.clearLog();
    try {
        part->getOutputStream();
        ADD_FAILURE() << "the stream opened on a changed package";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not open zip entry for write");
        EXPECT_EQ(error.cause().reason, opc::FailureReason::ChangedMeanwhile) << error.describe();
        EXPECT_EQ(error.describe(), "Could not open zip entry for write: the package file changed since it was opened");
    }
    EXPECT_EQ(seam.count(opc::test::SystemCall::WriteAt), 0) << "the stream wrote before it checked";
    try {
        package.close(false);
        ADD_FAILURE() << "the commit of a changed package went through";
    } catch (const opc::Exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  commitPrefix + "The package file changed since it was opened: " + std::strerror(ECANCELED));
        EXPECT_EQ(error.cause().reason, opc::FailureReason::ChangedMeanwhile) << error.describe();
    }
    EXPECT_EQ(readFile(path), "copied over");
    expectClosedAndClean(package);
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedBeforeWriting,
                         ::testing::Values(StreamChangeCase{"DirectNewPart", true},
                                           StreamChangeCase{"DirectExistingPart", false},
                                           StreamChangeCase{"DirectNewPartWithThreads", true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the path names

// Write mode never turns a FIFO, a device or a folder into a file (as cp,
// tar -f and sort -o write into them, and a save must not replace them):
// the open says so and touches nothing.
TEST_F(Replacement, WriteModeRefusesAnythingButAFileAtThePath) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string device = dir.file("null.zip");
    ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
    const std::string folder = dir.file("folder.zip");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Target {
        std::string path;
        int code;
    };
    for (const Target& target : {Target{path, EINVAL}, Target{device, EINVAL}, Target{folder, EISDIR}}) {
        SCOPED_TRACE(target.path);
        ZipPhysicalPackage package(opc::toString(target.path, true));
        try {
            package.open(OpenMode::Write);
            ADD_FAILURE() << "the open was not refused";
        } catch (const opc::Exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Not a regular file, so not replaced '", 0), 0u) << error.what();
            EXPECT_EQ(error.code().value(), target.code);
        }
        expectClosedAndClean(package);
    }
    EXPECT_TRUE(S_ISFIFO(lstatOf(path).st_mode));
    EXPECT_TRUE(S_ISLNK(lstatOf(device).st_mode));
    EXPECT_TRUE(S_ISCHR(lstatOf("/dev/null").st_mode));
    EXPECT_TRUE(S_ISDIR(lstatOf(folder).st_mode));
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "null.zip", "folder.zip"}));
}

// Two packages opened on one version: the second commit would lose the
// first's change, and is refused.
TEST_F(Replacement, OfTwoSavesFromOneVersionTheSecondIsRefused) {
    writeOldPackage();
    ZipPhysicalPackage second(opc::toString(path, true));
    second.open(OpenMode::ReadWrite);
    second.createPart(u"/c.xml", u"application/xml", newPartInfo());
    ZipPhysicalPackage first(opc::toString(path, true));
    save(first, "first change");
    try {
        second.close(false);
        ADD_FAILURE() << "both saves went through";
    } catch (const opc::Exception& error) {
        EXPECT_EQ(error.code().value(), ECANCELED) << error.what();
    }
    EXPECT_EQ(itemOf(path, u"/a.xml"), "first change");
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
}

} // namespace
