// Putting a committed archive in place of the package file: the backup names,
// kept and removed backups, the permission bits of the new file, the order
// that keeps a complete package on disk at every instant, and the failures,
// after each of which the user's file must still hold the old package.
#include "TestSupport.h"
#include "ZipPhysicalPackageImpl.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using opc::interfaces::OpenMode;
using opc::test::fileExists;
using opc::test::readFile;
using opc::test::TempDir;
using opc::test::writeFile;
using opc::zippackage::ZipPhysicalPackage;
using opc::zippackage::detail::FileCall;
using Entries = std::set<std::string>;

const std::string commitPrefix = "Could not commit changes:  ";

boost::system::error_code generic(int value) {
    return {value, boost::system::generic_category()};
}

// One call of the package to its file system (or to the folder flush),
// paths shown relative to the package's folder.
struct Call {
    std::string op;
    std::string from;
    std::string to;
    bool operator==(const Call& other) const { return op == other.op && from == other.from && to == other.to; }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.op << "(" << call.from << (call.to.empty() ? "" : ", " + call.to) << ")";
}

// The local file system with faults of a test's choosing: before each call of
// exists, copy, remove and rename, `fault` is told the call and how many calls
// of that kind came before it (1 for the first) and returns the error the call
// is to fail with; an empty code lets it run.
class FaultyFileSystem : public opc::FileSystemOps {
public:
    using Fault = std::function<boost::system::error_code(const Call&, int number)>;

    explicit FaultyFileSystem(std::string folder) : folder(std::move(folder)) {}

    // Starts a fresh log and count, with these faults.
    void arm(Fault newFault, bool copyLeavesHalf = false) {
        fault = std::move(newFault);
        leaveHalf = copyLeavesHalf;
        calls.clear();
        counts.clear();
        thrown.clear();
    }
    void record(Call call) { calls.push_back(std::move(call)); }
    const std::vector<Call>& log() const { return calls; }
    std::vector<Call> log(const std::string& op) const {
        std::vector<Call> result;
        for (const Call& call : calls) {
            if (call.op == op) {
                result.push_back(call);
            }
        }
        return result;
    }
    // The last failure this object raised for calls of kind op.
    const opc::Exception& lastThrown(const std::string& op) const { return thrown.at(op); }
    bool pretendEverythingExists = false;

    std::u16string normalizePath(const std::u16string& path) override { return local.normalizePath(path); }
    bool isFolder(const std::u16string& path) override { return local.isFolder(path); }
    std::shared_ptr<std::istream> createInputStream(const std::u16string& path, std::ios_base::openmode mode) override {
        return local.createInputStream(path, mode);
    }
    std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                     std::ios_base::openmode mode) override {
        return local.createOutputStream(path, mode);
    }
    bool exists(const std::u16string& path) override {
        failIfChosen({"exists", shown(path), ""});
        return pretendEverythingExists || local.exists(path);
    }
    void copy(const std::u16string& from, const std::u16string& to) override {
        const Call call{"copy", shown(from), shown(to)};
        if (leaveHalf && chosenFault(call)) {
            const std::string bytes = readFile(opc::detail::makeNativePath(from));
            writeFile(opc::detail::makeNativePath(to), bytes.substr(0, bytes.size() / 2));
        }
        failIfChosen(call);
        local.copy(from, to);
    }
    void remove(const std::u16string& path) override {
        failIfChosen({"remove", shown(path), ""});
        local.remove(path);
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        failIfChosen({"rename", shown(from), shown(to)});
        local.rename(from, to);
    }

private:
    std::string shown(const std::u16string& path) const {
        const std::string native = opc::detail::makeNativePath(path);
        if (native.rfind(folder + "/", 0) == 0) {
            return native.substr(folder.size() + 1);
        }
        return "<temporary>";
    }
    // Asks the fault for this call without counting it (used before the call
    // proper, which counts).
    bool chosenFault(const Call& call) const {
        const auto found = counts.find(call.op);
        return fault && static_cast<bool>(fault(call, (found == counts.end() ? 0 : found->second) + 1));
    }
    void failIfChosen(const Call& call) {
        calls.push_back(call);
        const int number = ++counts[call.op];
        if (!fault) {
            return;
        }
        if (const boost::system::error_code code = fault(call, number)) {
            const opc::Exception error("injected " + call.op + " failure " + std::to_string(number), code);
            thrown.erase(call.op);
            thrown.emplace(call.op, error);
            throw error;
        }
    }

    opc::LocalFileSystemOps local;
    std::string folder;
    Fault fault;
    bool leaveHalf = false;
    std::vector<Call> calls;
    std::map<std::string, int> counts;
    std::map<std::string, opc::Exception> thrown;
};

// A package whose file operations go through the test's file system.
class TestPackage : public ZipPhysicalPackage {
public:
    TestPackage(const std::string& path, opc::FileSystemOps& fileSystem, const std::u16string& suffix = u"")
        : ZipPhysicalPackage(opc::toString(path, true), false, suffix) {
        useFileSystem(fileSystem);
    }
    // Every file call of the package's archive layer goes to hook first.
    void setFaultHook(opc::zippackage::detail::FileFaultHook hook) {
        opc::zippackage::detail::PackageAccess::setFaultHook(*this, std::move(hook));
    }
};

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

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Every test runs with its own temporary folder, so that a temporary file
// the package leaves behind is seen.
class Replacement : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("TMPDIR");
        hadTmpdir = previous != nullptr;
        savedTmpdir = hadTmpdir ? previous : "";
        ::setenv("TMPDIR", temporaries.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadTmpdir) {
            ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // The user's package: a.xml is rewritten by every save, b.xml is carried
    // over untouched.
    void writeOldPackage() {
        opc::test::writePackage(path, {{"a.xml", "old a"}, {"b.xml", "b stays"}});
        oldBytes = readFile(path);
    }

    // Opens the package (ReadWrite when a package can be read at the path,
    // Write otherwise), gives a.xml the text and closes with a commit. Faults
    // are armed only once the package is open, so they hit the commit alone.
    void save(TestPackage& package, const std::string& text, FaultyFileSystem::Fault fault = nullptr,
              bool copyLeavesHalf = false) {
        struct stat info {};
        const bool readable = ::stat(path.c_str(), &info) == 0;
        package.open(readable ? OpenMode::ReadWrite : OpenMode::Write);
        opc::interfaces::IPhysicalPart* target = nullptr;
        if (readable) {
            for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
                if (part->getName() == u"/a.xml") {
                    target = part;
                }
            }
        } else {
            target = package.createPart(u"/a.xml", u"application/xml", newPartInfo());
        }
        ASSERT_NE(target, nullptr);
        opc::test::writePart(*target, text);
        fileSystem.arm(std::move(fault), copyLeavesHalf);
        package.close(false);
    }

    // Runs a save that must fail; gives back its exception.
    opc::Exception failingSave(TestPackage& package, FaultyFileSystem::Fault fault, bool copyLeavesHalf = false) {
        try {
            save(package, "new a", std::move(fault), copyLeavesHalf);
        } catch (const opc::Exception& error) {
            return error;
        }
        ADD_FAILURE() << "the save did not fail";
        return opc::Exception("", {});
    }

    void expectClosedAndClean(const TestPackage& package) {
        EXPECT_FALSE(package.isOpen());
        EXPECT_EQ(entriesOf(temporaries.path()), Entries{}) << "temporary files left behind";
    }

    TempDir dir;
    TempDir temporaries;
    const std::string path = dir.file("doc.zip");
    std::string oldBytes;
    FaultyFileSystem fileSystem{dir.path()};

private:
    bool hadTmpdir = false;
    std::string savedTmpdir;
};

// Checks that error is the inner failure wrapped as a failed commit: the
// prefix, the inner text, one blank and the text of the inner error code;
// the code itself carried over, value and category.
void expectWrapped(const opc::Exception& error, const opc::Exception& inner) {
    EXPECT_EQ(std::string(error.what()), commitPrefix + inner.what() + " " + inner.code().message());
    EXPECT_EQ(error.code().value(), inner.code().value());
    EXPECT_EQ(&error.code().category(), &inner.code().category());
}

// ---------------------------------------------------------------------------
// Permission bits of the new file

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
        opc::test::writePackage(target, {{"a.xml", "old a"}, {"b.xml", "b stays"}});
        oldBytes = readFile(target);
        ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        expected.insert("target.zip");
        break;
    case Before::DanglingLink:
        ASSERT_EQ(::symlink(dir.file("nowhere.zip").c_str(), path.c_str()), 0);
        break;
    }
    const mode_t previousMask = ::umask(c.umask);
    TestPackage package(path, fileSystem);
    save(package, "new a");
    ::umask(previousMask);

    ASSERT_TRUE(isRegularFile(path)) << "the package path must hold a regular file";
    EXPECT_EQ(opc::test::fileMode(path), c.expectedMode);
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
    if (c.before == Before::File || c.before == Before::LinkToFile) {
        EXPECT_EQ(itemOf(path, u"/b.xml"), "b stays");
    }
    if (c.before == Before::LinkToFile) {
        // The link was moved aside and removed; the file it led to is the
        // user's and stays as it was.
        EXPECT_EQ(readFile(target), oldBytes);
        EXPECT_EQ(opc::test::fileMode(target), c.oldMode);
    }
    EXPECT_EQ(entriesOf(dir.path()), expected);
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
    expectClosedAndClean(package);
}

const PermissionCase permissionCases[] = {
    {"NoFileGets0644UnderAStrictMask", Before::Nothing, 0, 077, 0644},
    {"NoFileGets0644UnderAnOpenMask", Before::Nothing, 0, 0, 0644},
    {"Previous0600Stays0600", Before::File, 0600, 022, 0600},
    {"Previous0640Stays0640UnderAnOpenMask", Before::File, 0640, 0, 0640},
    {"Previous0666Stays0666", Before::File, 0666, 022, 0666},
    {"LinkIsReplacedWithTheBitsOfItsTarget", Before::LinkToFile, 0600, 0, 0600},
    {"DanglingLinkIsReplacedWith0644", Before::DanglingLink, 0, 0, 0644},
};

INSTANTIATE_TEST_SUITE_P(Table, Permissions, ::testing::ValuesIn(permissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Backup names

TEST_F(Replacement, AnUnrelatedBakOfTheUsersIsLeftAlone) {
    writeOldPackage();
    writeFile(path + ".bak", "the user's own notes");
    TestPackage package(path, fileSystem);
    save(package, "new a");

    EXPECT_EQ(readFile(path + ".bak"), "the user's own notes");
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
    const std::vector<Call> moves{{"rename", "doc.zip", "doc.zip.bak"}, {"rename", "doc.zip", "doc.zip.bak2"}};
    EXPECT_EQ(fileSystem.log("rename"), moves);
    EXPECT_EQ(fileSystem.log("remove"), (std::vector<Call>{{"remove", "doc.zip.bak2", ""}}));
    EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "doc.zip.bak"}));
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
}

struct BackupNameCase {
    const char* name;
    const char16_t* suffix;
    int failingMoves; // the first moves fail
    const char* backup;
    bool kept;
};

void PrintTo(const BackupNameCase& c, std::ostream* out) {
    *out << c.name;
}

class BackupNames : public Replacement, public ::testing::WithParamInterface<BackupNameCase> {};

TEST_P(BackupNames, FailingMovesTryTheNextName) {
    const BackupNameCase& c = GetParam();
    writeOldPackage();
    TestPackage package(path, fileSystem, c.suffix);
    save(package, "new a", [&](const Call& call, int number) {
        return call.op == "rename" && number <= c.failingMoves ? generic(EBUSY) : boost::system::error_code();
    });

    const std::vector<Call> moves = fileSystem.log("rename");
    ASSERT_EQ(moves.size(), static_cast<std::size_t>(c.failingMoves + 1));
    EXPECT_EQ(moves.back(), (Call{"rename", "doc.zip", c.backup}));
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
    if (c.kept) {
        EXPECT_EQ(readFile(dir.file(c.backup)), oldBytes);
        EXPECT_EQ(package.getNameUsedForBackup(), opc::toString(dir.file(c.backup), true));
        EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", c.backup}));
    } else {
        EXPECT_EQ(fileSystem.log("remove"), (std::vector<Call>{{"remove", c.backup, ""}}));
        EXPECT_EQ(package.getNameUsedForBackup(), u"");
        EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    }
    expectClosedAndClean(package);
}

const BackupNameCase backupNameCases[] = {
    {"FirstMoveFails", u"", 1, "doc.zip.bak2", false},
    {"FourMovesFail", u"", 4, "doc.zip.bak5", false},
    {"KeptSuffixFirstMoveFails", u"~", 1, "doc.zip~2", true},
};

INSTANTIATE_TEST_SUITE_P(Table, BackupNames, ::testing::ValuesIn(backupNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replacement, FiveFailingMovesGiveUpWithTheFifthFailure) {
    writeOldPackage();
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    TestPackage package(path, fileSystem);
    // A different error each time, and the last of the system category, so
    // that the one carried over can be told apart.
    const boost::system::error_code codes[] = {
        generic(EPERM), generic(EACCES), generic(EBUSY), generic(EROFS), {EXDEV, boost::system::system_category()}};
    opc::test::expectOpcException(
        [&] {
            save(package, "new a", [&](const Call& call, int number) {
                if (call.op != "rename") {
                    return boost::system::error_code();
                }
                return number <= 5 ? codes[number - 1] : generic(ENOTSUP);
            });
        },
        commitPrefix + "injected rename failure 5 Invalid cross-device link", EXDEV, "system");

    const std::vector<Call> moves{{"rename", "doc.zip", "doc.zip.bak"},
                                  {"rename", "doc.zip", "doc.zip.bak2"},
                                  {"rename", "doc.zip", "doc.zip.bak3"},
                                  {"rename", "doc.zip", "doc.zip.bak4"},
                                  {"rename", "doc.zip", "doc.zip.bak5"}};
    EXPECT_EQ(fileSystem.log("rename"), moves);
    EXPECT_TRUE(fileSystem.log("copy").empty());
    EXPECT_TRUE(fileSystem.log("remove").empty());
    EXPECT_EQ(readFile(path), oldBytes);
    EXPECT_EQ(opc::test::fileMode(path), 0640u);
    EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    expectClosedAndClean(package);
}

// ---------------------------------------------------------------------------
// Kept backups

TEST_F(Replacement, KeptSuffixHoldsThePreviousVersionAcrossSaves) {
    const std::u16string keptName = opc::toString(path + "~", true);
    {
        TestPackage package(path, fileSystem, u"~");
        save(package, "version 1");
        EXPECT_EQ(package.getNameUsedForBackup(), u"") << "there was nothing to keep";
        EXPECT_EQ(entriesOf(dir.path()), Entries{"doc.zip"});
    }
    for (int version = 2; version <= 4; ++version) {
        SCOPED_TRACE("save of version " + std::to_string(version));
        TestPackage package(path, fileSystem, u"~");
        save(package, "version " + std::to_string(version));
        EXPECT_EQ(itemOf(path, u"/a.xml"), "version " + std::to_string(version));
        EXPECT_EQ(itemOf(path + "~", u"/a.xml"), "version " + std::to_string(version - 1));
        EXPECT_EQ(package.getNameUsedForBackup(), keptName);
        EXPECT_EQ(entriesOf(dir.path()), (Entries{"doc.zip", "doc.zip~"}));
        expectClosedAndClean(package);
    }
}

TEST_F(Replacement, KeptBackupThatCannotGoGivesWayToANumberedName) {
    writeOldPackage();
    writeFile(path + "~", "an older backup");
    TestPackage package(path, fileSystem, u"~");
    save(package, "new a", [](const Call& call, int) {
        return call.op == "remove" && call.from == "doc.zip~" ? generic(EBUSY) : boost::system::error_code();
    });

    EXPECT_EQ(readFile(path + "~"), "an older backup");
    EXPECT_EQ(readFile(path + "~2"), oldBytes);
    EXPECT_EQ(package.getNameUsedForBackup(), opc::toString(path + "~2", true));
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
}

// ---------------------------------------------------------------------------
// Failures of the replacement

struct FailureCase {
    const char* name;
    const char16_t* suffix;
    FaultyFileSystem::Fault fault;
    bool copyLeavesHalf;
    int folderSyncError; // errno of the folder flush, 0 when it succeeds
    const char* innerOp; // whose failure leaves the commit ("sync": the folder flush)
    const char* oldFileAt;
    Entries entries; // what is in the package's folder afterwards
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

boost::system::error_code none() {
    return {};
}

class FailedReplacement : public Replacement, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedReplacement, LeavesTheOldPackage) {
    const FailureCase& c = GetParam();
    writeOldPackage();
    TestPackage package(path, fileSystem, c.suffix);
    if (c.folderSyncError != 0) {
        package.setFaultHook([&](FileCall call) { return call == FileCall::SyncFolder ? c.folderSyncError : 0; });
    }
    const opc::Exception error = failingSave(package, c.fault, c.copyLeavesHalf);

    if (std::string(c.innerOp) == "sync") {
        expectWrapped(error, opc::systemError("Could not flush folder to disk", dir.path(), c.folderSyncError));
    } else {
        expectWrapped(error, fileSystem.lastThrown(c.innerOp));
    }
    EXPECT_EQ(readFile(dir.file(c.oldFileAt)), oldBytes) << "the old package is lost";
    EXPECT_EQ(entriesOf(dir.path()), c.entries);
    EXPECT_EQ(package.getNameUsedForBackup(), u"");
    expectClosedAndClean(package);
}

const FailureCase failureCases[] = {
    {"ExistsFails",
     u"",
     [](const Call& call, int) { return call.op == "exists" ? generic(EIO) : none(); },
     false,
     0,
     "exists",
     "doc.zip",
     {"doc.zip"}},
    {"CopyFailsBeforeWriting",
     u"",
     [](const Call& call, int) { return call.op == "copy" ? generic(ENOSPC) : none(); },
     false,
     0,
     "copy",
     "doc.zip",
     {"doc.zip"}},
    {"CopyFailsHalfway",
     u"",
     [](const Call& call, int) { return call.op == "copy" ? generic(ENOSPC) : none(); },
     true,
     0,
     "copy",
     "doc.zip",
     {"doc.zip"}},
    {"CopyFailsWithAKeptSuffix",
     u"~",
     [](const Call& call, int) { return call.op == "copy" ? generic(EDQUOT) : none(); },
     true,
     0,
     "copy",
     "doc.zip",
     {"doc.zip"}},
    {"FolderSyncFails", u"", nullptr, false, EIO, "sync", "doc.zip", {"doc.zip"}},
    {"BackupRemovalFails",
     u"",
     [](const Call& call, int) { return call.op == "remove" && call.from == "doc.zip.bak" ? generic(EBUSY) : none(); },
     false,
     0,
     "remove",
     "doc.zip",
     {"doc.zip"}},
    // The undo cannot finish either: its own failure leaves the commit, and
    // the old package is still whole under the backup name.
    {"BackupRemovalAndRemovalOfTheNewFileFail",
     u"",
     [](const Call& call, int) { return call.op == "remove" ? generic(EBUSY) : none(); },
     false,
     0,
     "remove",
     "doc.zip.bak",
     {"doc.zip", "doc.zip.bak"}},
    {"BackupRemovalAndMoveBackFail",
     u"",
     [](const Call& call, int number) {
         return (call.op == "remove" && call.from == "doc.zip.bak") || (call.op == "rename" && number == 2)
                    ? generic(EROFS)
                    : none();
     },
     false,
     0,
     "rename",
     "doc.zip.bak",
     {"doc.zip.bak"}},
};

INSTANTIATE_TEST_SUITE_P(Table, FailedReplacement, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The kept backup of a first save gives way to the second save's backup; when
// that save fails, the file is back at the path and no backup is left, so the
// name the first save reported must not be handed out any more.
TEST_F(Replacement, AFailedSaveForgetsTheBackupOfTheSaveBefore) {
    writeOldPackage();
    TestPackage package(path, fileSystem, u"~");
    save(package, "first save");
    ASSERT_EQ(package.getNameUsedForBackup(), opc::toString(path + "~", true));
    const std::string firstSave = readFile(path);

    failingSave(package, [](const Call& call, int) { return call.op == "copy" ? generic(ENOSPC) : none(); });
    EXPECT_EQ(readFile(path), firstSave);
    EXPECT_FALSE(fileExists(path + "~"));
    EXPECT_EQ(package.getNameUsedForBackup(), u"") << "names a backup that is gone";
    expectClosedAndClean(package);
}

// The check of the old file's bits fails when there is no file to examine.
TEST_F(Replacement, AnExistingPackageThatCannotBeExaminedIsNotReplaced) {
    TestPackage package(path, fileSystem);
    fileSystem.pretendEverythingExists = true;
    opc::test::expectOpcException([&] { save(package, "new a"); },
                                  commitPrefix +
                                      "Could not get attributes or permissions of existing package Permission denied",
                                  EACCES, "generic");
    EXPECT_TRUE(fileSystem.log("rename").empty());
    EXPECT_EQ(entriesOf(dir.path()), Entries{});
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
        TestPackage package(path, fileSystem);
        std::vector<FileCall> calls;
        package.setFaultHook([&](FileCall call) {
            calls.push_back(call);
            return 0;
        });
        save(package, "new a");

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

// A crash at any instant must leave a complete package on disk: the backup
// may go only once the new file (flushed by the copy) and the folder entry
// that names it are on disk.
TEST_F(Replacement, TheBackupGoesOnlyAfterTheNewFileIsOnDisk) {
    writeOldPackage();
    std::string atFlushBackup;
    std::string atFlushPackage;
    TestPackage package(path, fileSystem);
    package.setFaultHook([&](FileCall call) {
        if (call == FileCall::SyncFolder) {
            fileSystem.record({"sync", "", ""});
            atFlushBackup = fileExists(path + ".bak") ? readFile(path + ".bak") : "<gone>";
            atFlushPackage = readFile(path);
        }
        return 0;
    });
    save(package, "new a");

    std::vector<Call> order;
    for (const Call& call : fileSystem.log()) {
        if (call.op != "exists") {
            order.push_back(call);
        }
    }
    const std::vector<Call> expected{{"rename", "doc.zip", "doc.zip.bak"},
                                     {"copy", "<temporary>", "doc.zip"},
                                     {"sync", "", ""},
                                     {"remove", "doc.zip.bak", ""}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(atFlushBackup, oldBytes);
    EXPECT_EQ(atFlushPackage, readFile(path)) << "the new file was not complete when its folder was flushed";
    EXPECT_EQ(itemOf(path, u"/a.xml"), "new a");
}

} // namespace
