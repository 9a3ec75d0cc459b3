// Putting a new file in place of a package file: one rename in the file's own
// folder, the file's mode and owner carried over, backups by hard link, links
// at the path kept, and the refusal when the file changed since it was opened.
// After every failure the path holds the old file, with its mode, and nothing
// else is left in the folder.
#include "SeamFaults.h"
#include "TestSupport.h"
#include "io/PackageFileReplacement.h"

#include <opc/core/Exception.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using opc::test::entriesOf;
using opc::test::overwriteInPlace;
using opc::test::plantLinkAt;
using opc::test::readFile;
using opc::test::ReplacementCall;
using opc::test::saveByRename;
using opc::test::SeamFaults;
using opc::test::TempDir;
using opc::test::writeFile;
using opc::zippackage::detail::FaultySystemCalls;
using opc::zippackage::detail::PackageFileReplacement;
using opc::zippackage::detail::SeamCall;
using opc::zippackage::detail::SystemCall;
using ReplacementFaultHook = std::function<int(ReplacementCall)>;
using Entries = std::set<std::string>;

const std::string oldBytes = "the old package";
const std::string newBytes = "the new package, a little longer";
const std::string changedMessage = "The package file changed since it was opened";

void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

struct stat lstatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Makes the unnamed temporary file unavailable, as on a file system without
// O_TMPFILE.
int withoutUnnamedFiles(ReplacementCall call) {
    return call == ReplacementCall::CreateUnnamed ? EOPNOTSUPP : 0;
}

// A replacement whose system calls reach the hook.
struct HookedReplacement {
    HookedReplacement(const std::string& path, ReplacementFaultHook hook)
        : faults(std::move(hook)), replacement(path, faults) {}
    SeamFaults faults;
    PackageFileReplacement replacement;
};

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous); }

private:
    mode_t previous;
};

class Replacement : public ::testing::Test {
protected:
    // Writes newBytes into a fresh temporary file of replacement and commits.
    std::string commitNew(PackageFileReplacement& replacement, const std::string& suffix = "") {
        writeAll(replacement.createTemporaryFile(), newBytes);
        return replacement.commit(suffix);
    }

    void expectRefused(PackageFileReplacement& replacement) {
        try {
            replacement.commit("~");
            ADD_FAILURE() << "the commit was not refused";
        } catch (const opc::Exception& error) {
            EXPECT_EQ(std::string(error.what()), changedMessage);
            EXPECT_EQ(error.code().value(), ECANCELED);
        }
    }

    TempDir dir;
    const std::string path = dir.file("doc.zip");
};

// ---------------------------------------------------------------------------
// The new file, its mode and its backup

struct PlainCase {
    const char* name;
    bool existing;
    unsigned oldMode;
    mode_t umask;
    const char* suffix;
    ReplacementFaultHook hook;
    const char* staleBackup; // a file or folder ("/") at path+suffix before
    unsigned expectedMode;
    const char* backup; // the name of the backup that stays, "" for none
};

void PrintTo(const PlainCase& c, std::ostream* out) {
    *out << c.name;
}

class Plain : public Replacement, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(Plain, PutsTheNewFileInPlaceAndLeavesNothingElse) {
    const PlainCase& c = GetParam();
    Entries expected{"doc.zip"};
    if (c.existing) {
        writeFile(path, oldBytes);
        ASSERT_EQ(::chmod(path.c_str(), c.oldMode), 0);
    }
    const std::string stale = c.staleBackup;
    if (stale == "/") {
        ASSERT_EQ(::mkdir((path + c.suffix).c_str(), 0700), 0);
        expected.insert(std::string("doc.zip") + c.suffix);
    } else if (!stale.empty()) {
        writeFile(path + c.suffix, stale);
    }
    const ino_t oldInode = c.existing ? lstatOf(path).st_ino : 0;

    UmaskGuard mask(c.umask);
    HookedReplacement hooked(path, c.hook);
    PackageFileReplacement& replacement = hooked.replacement;
    if (c.existing) {
        replacement.openPackageFile();
    }
    const std::string backup = commitNew(replacement, c.suffix);

    EXPECT_EQ(readFile(path), newBytes);
    EXPECT_EQ(opc::test::fileMode(path), c.expectedMode);
    const std::string expectedBackup = *c.backup == '\0' ? "" : dir.file(c.backup);
    EXPECT_EQ(backup, expectedBackup);
    if (!expectedBackup.empty()) {
        expected.insert(c.backup);
        EXPECT_EQ(readFile(expectedBackup), oldBytes);
        EXPECT_EQ(lstatOf(expectedBackup).st_ino, oldInode) << "the backup is not the old file itself";
        EXPECT_EQ(opc::test::fileMode(expectedBackup), c.oldMode);
    }
    EXPECT_EQ(entriesOf(dir.path()), expected);
}

const PlainCase plainCases[] = {
    {"NewPackageUnderUmask077", false, 0, 077, "", nullptr, "", 0600, ""},
    {"NewPackageUnderUmask022", false, 0, 022, "", nullptr, "", 0644, ""},
    {"NewPackageNamedTemporary", false, 0, 027, "", withoutUnnamedFiles, "", 0640, ""},
    {"Existing0640KeepsItsMode", true, 0640, 0, "", nullptr, "", 0640, ""},
    {"Existing0600KeepsItsModeUnderAnOpenMask", true, 0600, 0, "", nullptr, "", 0600, ""},
    {"ExistingNamedTemporary", true, 0604, 022, "", withoutUnnamedFiles, "", 0604, ""},
    {"KeptSuffix", true, 0640, 022, "~", nullptr, "", 0640, "doc.zip~"},
    {"KeptSuffixNamedTemporary", true, 0640, 022, ".old", withoutUnnamedFiles, "", 0640, "doc.zip.old"},
    {"PreviousBackupGivesWay", true, 0600, 022, "~", nullptr, "an older backup", 0600, "doc.zip~"},
    {"FolderInTheWayOfTheBackup", true, 0600, 022, "~", nullptr, "/", 0600, "doc.zip~2"},
    {"FirstBackupNameFails", true, 0600, 022, "~",
     [](ReplacementCall call) {
         static int backups = 0;
         return call == ReplacementCall::Backup && ++backups == 1 ? EIO : 0;
     },
     "", 0600, "doc.zip~2"},
};

INSTANTIATE_TEST_SUITE_P(Table, Plain, ::testing::ValuesIn(plainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where hard links are refused the backup is a copy: the package file never
// leaves its name.
TEST_F(Replacement, BackupByCopyWhereLinksAreRefused) {
    writeFile(path, oldBytes);
    HookedReplacement hooked(path, [](ReplacementCall call) { return call == ReplacementCall::Backup ? EPERM : 0; });
    PackageFileReplacement& replacement = hooked.replacement;
    replacement.openPackageFile();
    EXPECT_EQ(commitNew(replacement, "~"), path + "~");
    EXPECT_EQ(readFile(path), newBytes);
    EXPECT_EQ(readFile(path + "~"), oldBytes);
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "doc.zip~"}));
}

// A link at a backup name is someone else's: it goes unfollowed, and the
// file it leads to stays as it was.
TEST_F(Replacement, ALinkAtABackupNameIsNeverFollowed) {
    writeFile(path, oldBytes);
    writeFile(dir.file("victim"), "not to be touched");
    ASSERT_EQ(::mkdir((path + "~").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), (path + "~2").c_str()), 0);
    PackageFileReplacement replacement(path);
    replacement.openPackageFile();
    EXPECT_EQ(commitNew(replacement, "~"), path + "~2");
    EXPECT_TRUE(S_ISREG(lstatOf(path + "~2").st_mode));
    EXPECT_EQ(readFile(path + "~2"), oldBytes);
    EXPECT_EQ(readFile(dir.file("victim")), "not to be touched");
}

TEST_F(Replacement, ATemporaryFileNeverCommittedGoes) {
    for (const ReplacementFaultHook& hook : {ReplacementFaultHook(), ReplacementFaultHook(withoutUnnamedFiles)}) {
        {
            HookedReplacement hooked(path, hook);
            PackageFileReplacement& replacement = hooked.replacement;
            writeAll(replacement.createTemporaryFile(), newBytes);
            for (const std::string& name : entriesOf(dir.path())) {
                EXPECT_EQ(name.rfind(".doc.zip.", 0), 0u) << "not hidden: " << name;
                EXPECT_EQ(opc::test::fileMode(dir.file(name)), 0600u);
            }
            EXPECT_EQ(readFile(replacement.temporaryFileName()), newBytes);
        }
        EXPECT_EQ(entriesOf(dir.path()), Entries{});
    }
}

// A program dying of a signal removes the hidden temporary file through the
// libraries' notes; the package file and other files stay.
TEST_F(Replacement, ASignalHandlerCanRemoveTheNamedTemporaryFile) {
    writeFile(path, oldBytes);
    HookedReplacement hooked(path, withoutUnnamedFiles);
    PackageFileReplacement& replacement = hooked.replacement;
    replacement.openPackageFile();
    writeAll(replacement.createTemporaryFile(), newBytes);
    ASSERT_EQ(entriesOf(dir.path()).size(), 2u);
    opc::util::removeTemporaryFilesNow();
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    EXPECT_EQ(readFile(path), oldBytes);
}

// As root the owner is carried over; where it cannot be, setuid and setgid go
// with it.
TEST_F(Replacement, OwnerKeptOrSpecialBitsDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file of another user";
    }
    struct Case {
        const char* name;
        ReplacementFaultHook hook;
        uid_t owner;
        gid_t group;
        unsigned mode;
    };
    const Case cases[] = {
        {"Kept", nullptr, 65534, 65534, 06755},
        {"OwnerRefused", [](ReplacementCall call) { return call == ReplacementCall::SetOwner ? EPERM : 0; }, 0, 0,
         0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, oldBytes);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
        HookedReplacement hooked(path, c.hook);
        PackageFileReplacement& replacement = hooked.replacement;
        replacement.openPackageFile();
        commitNew(replacement);
        const struct stat info = lstatOf(path);
        EXPECT_EQ(info.st_uid, c.owner);
        EXPECT_EQ(info.st_gid, c.group);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

// ---------------------------------------------------------------------------
// Extended attributes and ACLs

const char* const accessAcl = "system.posix_acl_access";

// An ACL as the kernel keeps it in its attribute: owner rw-, user 12345 rw-,
// the owning group as given, mask rw-, others none.
std::string aclGrantingAUser(unsigned owningGroup) {
    std::string bytes;
    const auto little = [&bytes](unsigned value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    little(2, 4); // version
    const unsigned noId = 0xFFFFFFFFu;
    const unsigned entries[][3] = {
        {0x01, 6, noId}, {0x02, 6, 12345}, {0x04, owningGroup, noId}, {0x10, 6, noId}, {0x20, 0, noId}};
    for (const auto& entry : entries) {
        little(entry[0], 2);
        little(entry[1], 2);
        little(entry[2], 4);
    }
    return bytes;
}

std::optional<std::string> attributeOf(const std::string& path, const char* name) {
    std::vector<char> value(4096);
    const ssize_t size = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(value.data(), static_cast<std::size_t>(size));
}

bool setAttribute(const std::string& path, const char* name, const std::string& value) {
    return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The owning group of the old file has no access; its mode's group bits are
// the ACL's mask. Without the ACL the new file would open to that group.
TEST_F(Replacement, TheOldFilesAclAndAttributesComeAlong) {
    const std::string acl = aclGrantingAUser(0);
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "package file open" : "package file not opened");
        writeFile(path, oldBytes);
        if (!setAttribute(path, accessAcl, acl) || !setAttribute(path, "user.origin", "mail")) {
            GTEST_SKIP() << "this file system keeps no ACLs or user attributes: " << std::strerror(errno);
        }
        ASSERT_EQ(opc::test::fileMode(path), 0660u);
        PackageFileReplacement replacement(path);
        if (opened) {
            replacement.openPackageFile();
        }
        commitNew(replacement);
        EXPECT_EQ(readFile(path), newBytes);
        EXPECT_EQ(attributeOf(path, accessAcl), acl);
        EXPECT_EQ(attributeOf(path, "user.origin"), std::optional<std::string>("mail"));
        EXPECT_EQ(opc::test::fileMode(path), 0660u);
    }
}

TEST_F(Replacement, AnAclThatCannotBeCarriedOverFailsTheCommit) {
    writeFile(path, oldBytes);
    const std::string acl = aclGrantingAUser(0);
    if (!setAttribute(path, accessAcl, acl)) {
        GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    }
    bool modeSet = false;
    HookedReplacement hooked(path, [&modeSet](ReplacementCall call) {
        modeSet = modeSet || call == ReplacementCall::SetMode;
        return modeSet && call == ReplacementCall::WriteAttribute ? EIO : 0;
    });
    PackageFileReplacement& replacement = hooked.replacement;
    replacement.openPackageFile();
    writeAll(replacement.createTemporaryFile(), newBytes);
    opc::test::expectOpcException([&] { replacement.commit("~"); },
                                  "Could not set attributes or permissions of new package", EACCES, "generic");
    EXPECT_EQ(readFile(path), oldBytes);
    EXPECT_EQ(attributeOf(path, accessAcl), acl);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
}

// A default ACL of the folder is inherited by every file made in it; the
// new file must not take it where the old file had none.
TEST_F(Replacement, AFoldersDefaultAclDoesNotWidenTheNewFile) {
    writeFile(path, oldBytes);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (!setAttribute(dir.path(), "system.posix_acl_default", aclGrantingAUser(6))) {
        GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    }
    PackageFileReplacement replacement(path);
    replacement.openPackageFile();
    commitNew(replacement);
    EXPECT_EQ(readFile(path), newBytes);
    EXPECT_EQ(attributeOf(path, accessAcl), std::nullopt);
    EXPECT_EQ(opc::test::fileMode(path), 0640u);
}

// ---------------------------------------------------------------------------
// Symbolic links at the path

TEST_F(Replacement, ALinkStaysAndTheFileItLeadsToIsReplaced) {
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    const std::string real = dir.file("real/doc.zip");
    writeFile(real, oldBytes);
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // Through two links, one relative and one absolute.
    ASSERT_EQ(::symlink(real.c_str(), dir.file("middle").c_str()), 0);
    ASSERT_EQ(::symlink("middle", path.c_str()), 0);

    PackageFileReplacement replacement(path);
    replacement.openPackageFile();
    EXPECT_EQ(commitNew(replacement, "~"), real + "~");

    EXPECT_TRUE(S_ISLNK(lstatOf(path).st_mode));
    EXPECT_TRUE(S_ISLNK(lstatOf(dir.file("middle")).st_mode));
    EXPECT_EQ(readFile(path), newBytes);
    EXPECT_EQ(opc::test::fileMode(real), 0640u);
    EXPECT_EQ(readFile(real + "~"), oldBytes);
    EXPECT_EQ(entriesOf(dir.file("real")), (Entries{"doc.zip", "doc.zip~"}));
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "middle", "real"}));
}

TEST_F(Replacement, ADanglingLinkGetsItsFileMade) {
    ASSERT_EQ(::symlink("made.zip", path.c_str()), 0);
    PackageFileReplacement replacement(path);
    commitNew(replacement);
    EXPECT_TRUE(S_ISLNK(lstatOf(path).st_mode));
    EXPECT_EQ(readFile(dir.file("made.zip")), newBytes);
}

// In a sticky, world-writable folder a link of another user is not followed
// (the rule of the kernel's protected_symlinks): it is replaced itself, and
// the file it names stays as it was.
TEST_F(Replacement, ALinkPlantedByAnotherUserInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a link of another user";
    }
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir.file("victim.txt");
    writeFile(victim, "a file the attacker wants overwritten");
    const std::string planted = shared + "/doc.zip";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);

    PackageFileReplacement replacement(planted);
    commitNew(replacement);
    EXPECT_TRUE(S_ISREG(lstatOf(planted).st_mode));
    EXPECT_EQ(readFile(planted), newBytes);
    EXPECT_EQ(readFile(victim), "a file the attacker wants overwritten");
}

// ---------------------------------------------------------------------------
// Changes by others

struct ChangeCase {
    const char* name;
    bool openForReading; // ReadWrite: the identity is checked
    std::function<void(const TempDir&, const std::string&)> change;
    const char* atPathAfter; // what the path reads afterwards
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class Changes : public Replacement, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Changes, AreRefusedAndLeaveThePathAlone) {
    const ChangeCase& c = GetParam();
    writeFile(path, oldBytes);
    writeFile(dir.file("other.zip"), "another file");
    PackageFileReplacement replacement(path);
    if (c.openForReading) {
        replacement.openPackageFile();
    }
    writeAll(replacement.createTemporaryFile(), newBytes);
    c.change(dir, path);
    const Entries before = entriesOf(dir.path());
    expectRefused(replacement);
    EXPECT_EQ(opc::test::fileExists(path) ? readFile(path) : "<nothing>", c.atPathAfter);
    EXPECT_EQ(readFile(dir.file("other.zip")), "another file");
    EXPECT_EQ(entriesOf(dir.path()), before) << "the commit left something behind";
}

const ChangeCase changeCases[] = {
    {"OverwrittenInPlace", true,
     [](const TempDir&, const std::string& path) {
         // As cp does: same file, new content.
         overwriteInPlace(path, "changed by cp");
     },
     "changed by cp"},
    {"SameSizeNewTime", true,
     [](const TempDir&, const std::string& path) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     },
     "the old package"},
    // A program that writes in place and sets the modification time back
    // (as rsync --inplace or a careful editor does) cannot set the status
    // change time back: the commit still sees the change.
    {"OverwrittenInPlaceWithItsTimeRestored", true,
     [](const TempDir&, const std::string& path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         // ctime has a resolution of a clock tick: the change must come after it.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         overwriteInPlace(path, "the odd package");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         struct stat after {};
         ASSERT_EQ(::stat(path.c_str(), &after), 0);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
     },
     "the odd package"},
    {"ReplacedByAnotherFile", true,
     [](const TempDir& dir, const std::string& path) {
         saveByRename(dir.file("saved.zip"), path, "saved by another program");
     },
     "saved by another program"},
    {"Removed", true, [](const TempDir&, const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
     "<nothing>"},
    {"LinkPlantedAtThePath", true,
     [](const TempDir& dir, const std::string& path) { plantLinkAt(path, dir.file("other.zip")); }, "another file"},
    // A new package follows no link that appears after it was begun.
    {"LinkPlantedAtThePathOfANewPackage", false,
     [](const TempDir& dir, const std::string& path) { plantLinkAt(path, dir.file("other.zip")); }, "another file"},
};

INSTANTIATE_TEST_SUITE_P(Table, Changes, ::testing::ValuesIn(changeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two saves that began from one version: the second would lose the first's
// change, and is refused.
TEST_F(Replacement, OfTwoCommitsFromOneVersionOnlyTheFirstGoesThrough) {
    writeFile(path, oldBytes);
    PackageFileReplacement first(path);
    PackageFileReplacement second(path);
    first.openPackageFile();
    second.openPackageFile();
    writeAll(second.createTemporaryFile(), "the second change");
    commitNew(first);
    expectRefused(second);
    EXPECT_EQ(readFile(path), newBytes);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
}

// Where the file system has no locks the commit goes on without one.
TEST_F(Replacement, AFileSystemWithoutLocksStillCommits) {
    writeFile(path, oldBytes);
    HookedReplacement hooked(path, [](ReplacementCall call) { return call == ReplacementCall::Lock ? ENOLCK : 0; });
    PackageFileReplacement& replacement = hooked.replacement;
    replacement.openPackageFile();
    commitNew(replacement);
    EXPECT_EQ(readFile(path), newBytes);
}

// The check and the rename wait while another process commits the file.
TEST_F(Replacement, TheCommitWaitsForTheLockOfTheFile) {
    writeFile(path, oldBytes);
    PackageFileReplacement replacement(path);
    replacement.openPackageFile();
    writeAll(replacement.createTemporaryFile(), newBytes);
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread committer([&] {
        replacement.commit("");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_EQ(readFile(path), oldBytes);
    ::flock(holder, LOCK_UN);
    committer.join();
    ::close(holder);
    EXPECT_EQ(readFile(path), newBytes);
}

// ---------------------------------------------------------------------------
// Backups where the kernel refuses the link

// The link that makes the backup is refused (protected_hardlinks refuses a
// link to another user's file with EPERM, a file at its link limit gives
// EMLINK, a file system without links EOPNOTSUPP): the backup is a copy, and
// the package file never leaves its name. When the copy cannot be made
// either, the commit fails with the path untouched.
struct RefusedLinkCase {
    const char* name;
    int linkError;
    SystemCall copyFails; // the call of the copy that fails; OpenAt with copyError 0: none
    int copyError;
};

void PrintTo(const RefusedLinkCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedLink : public Replacement, public ::testing::WithParamInterface<RefusedLinkCase> {};

TEST_P(RefusedLink, TheBackupIsACopyAndThePathNeverGoesMissing) {
    const RefusedLinkCase& c = GetParam();
    writeFile(path, oldBytes);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    FaultySystemCalls faults;
    int pathMissing = 0;
    bool backupBegun = false;
    faults.rule = [&](const SeamCall& call) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            ++pathMissing;
        }
        if (call.kind == SystemCall::LinkAt && call.from == "doc.zip") {
            backupBegun = true;
            return c.linkError;
        }
        // The copy: the backup name opened for writing, then read and written.
        const bool ofTheCopy = backupBegun && call.kind == c.copyFails &&
                               (call.kind != SystemCall::OpenAt || call.name.rfind("doc.zip~", 0) == 0);
        return ofTheCopy ? c.copyError : 0;
    };
    PackageFileReplacement replacement(path, faults);
    replacement.openPackageFile();
    writeAll(replacement.createTemporaryFile(), newBytes);
    bool threw = false;
    std::string backup;
    try {
        backup = replacement.commit("~");
    } catch (const opc::Exception& error) {
        threw = true;
        EXPECT_EQ(std::string(error.what()).rfind("Could not make backup '" + path + "~", 0), 0u) << error.what();
    }
    EXPECT_EQ(pathMissing, 0) << "a reader found no file at the path";
    EXPECT_EQ(threw, c.copyError != 0);
    if (threw) {
        EXPECT_EQ(readFile(path), oldBytes);
        EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    } else {
        EXPECT_EQ(backup, path + "~");
        EXPECT_EQ(readFile(path), newBytes);
        EXPECT_EQ(readFile(path + "~"), oldBytes);
        EXPECT_EQ(opc::test::fileMode(path + "~"), 0640u);
        EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "doc.zip~"}));
    }
}

const RefusedLinkCase refusedLinkCases[] = {
    {"ProtectedHardlinks", EPERM, SystemCall::OpenAt, 0},
    {"TooManyLinks", EMLINK, SystemCall::OpenAt, 0},
    {"NoLinksOnThisFileSystem", EOPNOTSUPP, SystemCall::OpenAt, 0},
    {"CopyCannotBeCreated", EPERM, SystemCall::OpenAt, EACCES},
    {"CopyCannotBeWritten", EPERM, SystemCall::WriteAt, ENOSPC},
    {"CopyCannotBeRead", EPERM, SystemCall::ReadAt, EIO},
    {"CopyCannotBeFlushed", EPERM, SystemCall::Sync, EIO},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedLink, ::testing::ValuesIn(refusedLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the path names

// A FIFO, a device or a folder at the path is never replaced by a file: the
// check the package makes when it opens says so, and so does the commit,
// which touches nothing. The commit of the device is tried only where its
// temporary file can be made in /dev (as root): for any other user the
// package is refused when it opens.
TEST_F(Replacement, AnythingButAFileAtThePathIsRefused) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string device = dir.file("device.zip");
    ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
    const std::string folder = dir.file("folder.zip");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Target {
        std::string path;
        const char* kind;
    };
    for (const Target& target :
         {Target{path, "a FIFO"}, Target{device, "a character device"}, Target{folder, "a folder"}}) {
        SCOPED_TRACE(target.path);
        PackageFileReplacement replacement(target.path);
        try {
            replacement.refuseAnythingButAFile();
            ADD_FAILURE() << "the path was not refused";
        } catch (const opc::Exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Not a regular file, so not replaced '", 0), 0u) << error.what();
            EXPECT_EQ(error.cause().text, std::string("the path names ") + target.kind);
        }
        if (target.path == device && ::access("/dev", W_OK) != 0) {
            continue;
        }
        try {
            writeAll(replacement.createTemporaryFile(), newBytes);
            replacement.commit("~");
            ADD_FAILURE() << "the commit was not refused";
        } catch (const opc::Exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Not a regular file, so not replaced '", 0), 0u) << error.what();
            EXPECT_EQ(error.cause().text, std::string("the path names ") + target.kind);
        }
    }
    EXPECT_TRUE(S_ISFIFO(lstatOf(path).st_mode));
    EXPECT_TRUE(S_ISLNK(lstatOf(device).st_mode));
    EXPECT_TRUE(S_ISCHR(lstatOf("/dev/null").st_mode));
    EXPECT_TRUE(S_ISDIR(lstatOf(folder).st_mode));
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "device.zip", "folder.zip"}));
}

// flock needs no more than read access: a process that may only read the
// package can hold its lock. It must not stall the save for long: the commit
// gives up after a short wait, says that another process holds the lock, and
// leaves the file as it was.
TEST_F(Replacement, AReaderHoldingTheLockFailsTheCommitWithAClearCause) {
    writeFile(path, oldBytes);
    PackageFileReplacement replacement(path);
    replacement.openPackageFile();
    writeAll(replacement.createTemporaryFile(), newBytes);
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_SH), 0);
    try {
        replacement.commit("");
        ADD_FAILURE() << "the commit went through a held lock";
    } catch (const opc::Exception& error) {
        EXPECT_EQ(std::string(error.what()), "Could not lock '" + path + "': " + std::strerror(EWOULDBLOCK));
        EXPECT_EQ(error.code().value(), EWOULDBLOCK);
        EXPECT_EQ(error.cause().text, "locked by another process");
    }
    ::close(reader);
    EXPECT_EQ(readFile(path), oldBytes);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
}

// ---------------------------------------------------------------------------
// Every call of a commit fails once

struct FaultCase {
    const char* name;
    const char* suffix;
    bool named;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class Faults : public Replacement, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, EveryFailingCallKeepsTheOldFile) {
    const FaultCase& c = GetParam();
    struct Plan {
        bool armed = false;
        int calls = 0;
        int failAt = 0;
        std::vector<ReplacementCall> seen;
    };
    auto run = [&](Plan& plan) {
        for (const std::string& name : entriesOf(dir.path())) {
            ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
        }
        writeFile(path, oldBytes);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        bool threw = false;
        std::string backup;
        {
            HookedReplacement hooked(path, [&](ReplacementCall call) {
                if (c.named && call == ReplacementCall::CreateUnnamed) {
                    return EOPNOTSUPP;
                }
                if (!plan.armed) {
                    return 0;
                }
                plan.seen.push_back(call);
                return ++plan.calls == plan.failAt ? (call == ReplacementCall::SetOwner ? EPERM : EIO) : 0;
            });
            PackageFileReplacement& replacement = hooked.replacement;
            replacement.openPackageFile();
            writeAll(replacement.createTemporaryFile(), newBytes);
            plan.armed = true;
            try {
                backup = replacement.commit(c.suffix);
            } catch (const opc::Exception&) {
                threw = true;
            }
            plan.armed = false;
        }
        const std::string where = "fault at call " + std::to_string(plan.failAt);
        const bool finalFlush = plan.failAt > 0 && plan.seen[plan.failAt - 1] == ReplacementCall::SyncFolder;
        Entries expected{"doc.zip"};
        if (!backup.empty()) {
            expected.insert(backup.substr(dir.path().size() + 1));
            EXPECT_EQ(readFile(backup), oldBytes) << where;
        } else if (finalFlush && *c.suffix != '\0') {
            expected.insert(std::string("doc.zip") + c.suffix);
        }
        EXPECT_EQ(entriesOf(dir.path()), expected) << where;
        EXPECT_EQ(opc::test::fileMode(path), 0640u) << where;
        EXPECT_EQ(readFile(path), threw && !finalFlush ? oldBytes : newBytes) << where;
    };
    Plan clean;
    run(clean);
    ASSERT_GT(clean.calls, 3);
    for (int n = 1; n <= clean.calls; ++n) {
        Plan plan;
        plan.failAt = n;
        run(plan);
    }
}

const FaultCase faultCases[] = {
    {"NoBackup", "", false},
    {"KeptBackup", "~", false},
    {"NamedTemporary", "", true},
    {"NamedTemporaryKeptBackup", "~", true},
};

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(faultCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
