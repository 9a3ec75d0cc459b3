// The commands that change packages: put, rm, mv and pack.
#include "Commands.h"

#include "PackageView.h"
#include "SafeTree.h"
#include "Session.h"
#include "Support.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/package/Package.h>
#include <opc/package/Plans.h>
#include <opc/package/Validation.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace opcpkg {

using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::package::extensionOf;
using opc::package::matchesPattern;
using opc::package::PlanRefusal;
using opc::package::writableNameProblem;
using opc::zippackage::ZipPartInfo;

namespace {

// Files are copied in pieces of 64 KiB, so a streamed part costs the same memory whatever its
// size.
constexpr std::size_t bufferSize = 65536;

// Copies the file behind fd into a part's output stream.
void copyIntoPart(int fd, const std::string& fileLabel, IPhysicalOutputStream& out, const std::string& partText,
                  Progress& progress, std::uint64_t& done, std::uint64_t total) {
    // The loop ends when readSome returns 0, the end of the input. done belongs to the caller and
    // runs on from part to part, so progress is counted over the whole command and not per file.
    std::vector<char> buffer(bufferSize);
    while (true) {
        const std::size_t n = readSome(fd, buffer.data(), buffer.size(), fileLabel);
        if (n == 0) {
            return;
        }
        // Only the write is in the try block: a failure here is about the package and is labelled
        // with the part, while readSome is given the label of the file.
        try {
            out.write(buffer.data(), n);
        } catch (const opc::Exception& error) {
            throw Failure(partText, describeFailure(error));
        }
        done += n;
        progress.update(done, total);
    }
}

// The whole of the file behind fd.
std::string readWhole(int fd, const std::string& fileLabel) {
    // Holds the whole input in memory, which contentProblem needs to judge it; parts that are not
    // checked go through copyIntoPart instead.
    std::string bytes;
    std::vector<char> buffer(bufferSize);
    for (std::size_t n; (n = readSome(fd, buffer.data(), buffer.size(), fileLabel)) > 0;) {
        bytes.append(buffer.data(), n);
    }
    return bytes;
}

// Why the part gets no content type, for a warning.
std::string missingTypeReason(const std::string& name) {
    // Callers have already found that the part has no type; this only picks the wording. A name
    // without an extension can match no Default, so only an Override could cover it.
    const std::string extension = extensionOf(name);
    return "[Content_Types].xml has no Override for this part and " +
           (extension.empty() ? std::string("the part has no extension")
                              : "no Default for the extension '" + extension + "'");
}

// A refusal of the layer's plans, as the tool reports it.
Failure refused(Session& session, const PlanRefusal& refusal) {
    // Returned and not thrown, so that each caller writes the throw itself inside its catch block.
    return Failure(session.partLabel(wideOf(refusal.part())), refusal.what());
}

// Runs an edit of the layer; its failures name the part they are about.
template <typename Edit> void editing(Session& session, const std::string& part, Edit edit) {
    // A refusal names its own part, which need not be the one the caller passed, so it is labelled
    // from the refusal. The other two kinds are labelled with part.
    try {
        edit();
    } catch (const PlanRefusal& refusal) {
        throw refused(session, refusal);
    } catch (const opc::Exception& error) {
        throw Failure(session.partLabel(wideOf(part)), describeFailure(error));
    } catch (const XmlError& error) {
        throw Failure(session.partLabel(wideOf(part)), error.what());
    }
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

// One PART FILE operand pair of put, its file open.
struct PutPair {
    // The name in its byte form; it is widened again with wideOf wherever the package or a label
    // needs it.
    std::string name;
    std::string fileLabel;
    // Stays open from the operand check until the part is written, so a file that cannot be opened
    // is found before the package is touched.
    std::unique_ptr<FileDescriptor> file;
    std::uint64_t size;
};

// The file of one pair, opened; a folder is refused.
PutPair openPutPair(const std::u16string& name, const std::string& fileArgument) {
    const bool fromStdin = fileArgument == "-";
    const std::string fileLabel = fromStdin ? "standard input" : fileArgument;
    auto file = std::make_unique<FileDescriptor>(
        fromStdin ? STDIN_FILENO : ::open(fileArgument.c_str(), O_RDONLY | O_CLOEXEC), !fromStdin);
    // fileLabel and not the argument goes into messages, so that a failure speaks of standard
    // input and not of "-".
    if (file->get() < 0) {
        throw Failure(fileLabel, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        throw Failure(fileLabel, std::strerror(errno));
    }
    // Opening a folder read-only succeeds, and only reading it fails. Without this test the error
    // would come up in the middle of writing the package.
    if (S_ISDIR(info.st_mode)) {
        throw Failure(fileLabel, std::strerror(EISDIR));
    }
    // st_size is a byte count only for regular files; a pipe or terminal counts as 0.
    const std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    return {bytesOf(name), fileLabel, std::move(file), size};
}

// put's operand pairs, checked as a whole and their files opened, before
// the package is.
std::vector<PutPair> openPutPairs(const Arguments& arguments) {
    const std::string& packageArgument = arguments.operands[0];
    if (arguments.operands.size() % 2 == 0) {
        throw UsageError("put", "every PART needs a FILE; '" + arguments.operands.back() + "' has none");
    }
    std::vector<PutPair> pairs;
    std::set<std::string> seen;
    // A package read from standard input uses it up before any FILE can.
    bool stdinTaken = packageArgument == "-";
    for (std::size_t i = 1; i + 1 < arguments.operands.size(); i += 2) {
        const std::string& partArgument = arguments.operands[i];
        const std::string& fileArgument = arguments.operands[i + 1];
        // Later tests compare this converted name, not the operand as typed, which is kept for the
        // messages.
        const std::u16string name = partNameOf(partArgument);
        const std::string nameProblem = writableNameProblem(bytesOf(name));
        if (!nameProblem.empty()) {
            throw UsageError("put", "'" + partArgument + "' is not a part name: " + nameProblem);
        }
        // insert reports false when the name is already in the set, so the same part cannot be
        // written twice in one run.
        if (!seen.insert(bytesOf(name)).second) {
            throw UsageError("put", "'" + partArgument + "' is given twice");
        }
        // The option gives each pair an Override, and putParts makes those edits in the
        // content-types item before the parts are written. Replacing that same item in the same
        // run would set the two against each other.
        if (arguments.hasContentType && name == contentTypesPartName()) {
            throw UsageError("put", "--content-type cannot be given to [Content_Types].xml itself");
        }
        const bool fromStdin = fileArgument == "-";
        if (fromStdin && stdinTaken) {
            throw UsageError("put", packageArgument == "-" ? "PKG and FILE cannot both be standard input"
                                                           : "only one FILE can be standard input");
        }
        stdinTaken = stdinTaken || fromStdin;
        // The pair is added only after all the tests on its operands, so its file is not opened
        // for a name that is refused.
        pairs.push_back(openPutPair(name, fileArgument));
    }
    return pairs;
}

// What put checks and warns about, worked out before the first part is
// written.
struct PutChecks {
    // The content type each part is checked against, and whether its bytes
    // are checked: those of a content-types or relationships part, and of a
    // part of an XML type that they replace, are, before they are written:
    // a broken one makes a document that consumers refuse to open.
    std::vector<std::optional<std::string>> types;
    // Runs parallel to types and to the pairs: index i means the same part in all three.
    std::vector<bool> checked;
    // New parts whose name differs from another's only in ASCII case: a
    // package that consumers reject.
    std::vector<std::string> caseTwins;
    // New parts that get no content type: an invalid package.
    std::vector<std::string> uncovered;
};

// Has to run before the first part is written: "new" means that view does not have the name yet,
// and once the parts are created that difference is gone.
PutChecks putChecks(const Arguments& arguments, const std::vector<PutPair>& pairs, PackageView& view) {
    PutChecks checks;
    checks.types.resize(pairs.size());
    checks.checked.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string& name = pairs[i].name;
        // A type given on the command line applies to every pair; otherwise the type is what the
        // package says now, and is empty when it says nothing.
        checks.types[i] =
            arguments.hasContentType ? std::optional<std::string>(arguments.contentType) : view.contentTypeOf(name);
        // --force turns off every check. The content-types item and relationships parts are
        // checked even when new; other parts only when they exist already and have an XML type.
        // types[i] is tested before it is dereferenced.
        checks.checked[i] =
            !arguments.force &&
            (name == bytesOf(contentTypesPartName()) || opc::package::sourceOfRelationships(name) ||
             (view.exists(name) && checks.types[i] && opc::package::isXmlContentType(*checks.types[i])));
    }
    for (const PutPair& pair : pairs) {
        // An exact match is a replacement and no twin. With /word/Doc.xml in the package, putting
        // /word/doc.xml is a twin, putting /word/Doc.xml is not.
        if (!view.exists(pair.name) && view.findIgnoringCase(pair.name)) {
            checks.caseTwins.push_back(pair.name);
        }
    }
    // With --content-type each pair has just been given an Override, so none can lack a type. The
    // content-types item is left out below because it describes the other parts and needs no type
    // itself.
    if (!arguments.hasContentType) {
        for (const PutPair& pair : pairs) {
            if (!view.exists(pair.name) && pair.name != bytesOf(contentTypesPartName()) &&
                !view.contentTypeOf(pair.name)) {
                checks.uncovered.push_back(pair.name);
            }
        }
    }
    return checks;
}

// Writes each pair's file into a new part of its name, its bytes checked
// first where checks says so.
void writePutParts(const Arguments& arguments, Session& session, const std::vector<PutPair>& pairs,
                   const PutChecks& checks) {
    // Inputs of unknown length add 0 here, so done can end up above total.
    std::uint64_t total = 0;
    for (const PutPair& pair : pairs) {
        total += pair.size;
    }
    Progress progress("adding");
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const PutPair& pair = pairs[i];
        const std::string partText = session.partLabel(wideOf(pair.name));
        // Stays empty for a part that is not checked; that one is streamed and never held whole.
        std::string bytes;
        // The content is read and judged before createPart is called for it. Earlier pairs may
        // already be written to the session by then, but putParts commits only after every pair
        // has gone through, which is why the message can say that the package is left as it was.
        if (checks.checked[i]) {
            bytes = readWhole(pair.file->get(), pair.fileLabel);
            const std::string problem = opc::package::contentProblem(pair.name, checks.types[i], bytes);
            if (!problem.empty()) {
                progress.finish();
                throw Failure(partText, "refused, the package is left as it was: " + problem +
                                            " (--force writes it all the same)");
            }
        }
        try {
            // A part bigger than a plain item can hold needs ZIP64 from the start.
            const ZipPartInfo info = opc::package::partInfo(arguments.level, std::chrono::system_clock::now(),
                                                            pair.size >= ZipPartInfo::zip64Threshold);
            IPhysicalPart* part = session.package().createPart(wideOf(pair.name), u"", info);
            session.forgetParts();
            if (checks.checked[i]) {
                // The input has been read to its end by the check, so the bytes come from memory
                // here; reading the descriptor again would give nothing.
                part->getOutputStream()->write(bytes.data(), bytes.size());
                done += bytes.size();
                progress.update(done, total);
            } else {
                copyIntoPart(pair.file->get(), pair.fileLabel, *part->getOutputStream(), partText, progress, done,
                             total);
            }
        } catch (const Failure&) {
            // A Failure from copyIntoPart already carries the right label, the file or the part.
            // It is passed on so that the handler below does not put the part's label on a file's
            // error.
            throw;
        } catch (const std::exception& error) {
            throw Failure(partText, describeFailure(error));
        }
    }
}

// The warnings of a put, worked out while the package is open and reported
// once it is written.
std::vector<std::pair<std::string, std::string>> putWarnings(Session& session, PackageView& view,
                                                             const PutChecks& checks) {
    std::vector<std::pair<std::string, std::string>> warnings;
    for (const std::string& name : checks.caseTwins) {
        warnings.emplace_back(session.partLabel(wideOf(name)),
                              "warning: the package has a part whose name differs only in case, " +
                                  printable(wideOf(*view.findIgnoringCase(name))) + "; consumers take the two for one");
    }
    for (const std::string& name : checks.uncovered) {
        warnings.emplace_back(
            session.partLabel(wideOf(name)),
            "warning: " + missingTypeReason(name) +
                "; the package was written, but the part has no content type (--content-type TYPE gives it one)");
    }
    return warnings;
}

} // namespace

int putParts(const Arguments& arguments) {
    const std::vector<PutPair> pairs = openPutPairs(arguments);
    Session session(arguments.operands[0], Session::Use::Change, arguments.backup);
    session.package().setCompressionThreads(arguments.threads);
    PackageView view(session);
    if (arguments.hasContentType) {
        editing(session, bytesOf(contentTypesPartName()), [&] {
            opc::package::ContentTypes& types = session.layer().editContentTypes();
            for (const PutPair& pair : pairs) {
                types.setOverride(pair.name, arguments.contentType);
            }
        });
    }
    const PutChecks checks = putChecks(arguments, pairs, view);
    writePutParts(arguments, session, pairs, checks);
    const std::vector<std::pair<std::string, std::string>> warnings = putWarnings(session, view, checks);
    session.commit();
    for (const auto& warning : warnings) {
        report(warning.first, warning.second);
    }
    return 0;
}

// Works in three stages: collect the names, plan the removal, apply the plan. A refusal in the
// first two leaves the session without changes to commit.
int removeParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Change, arguments.backup);
    PackageView view(session);
    std::vector<std::string> named;
    // One part can be selected by several operands. The set drops repeats, while named keeps the
    // order in which parts were first selected.
    std::set<std::string> seen;
    for (std::size_t i = 1; i < arguments.operands.size(); ++i) {
        for (const std::string& name : view.select(arguments.operands[i])) {
            // This holds for patterns too: one that also selects the content-types item fails the
            // whole command and does not just pass over it.
            if (name == bytesOf(contentTypesPartName())) {
                throw Failure(session.partLabel(contentTypesPartName()),
                              "a package must keep its content-types item; replace it with put instead");
            }
            if (seen.insert(name).second) {
                named.push_back(name);
            }
        }
    }
    opc::package::DeletePlan plan;
    try {
        // --force wins over --prune: with both given, the plan is made without pruning and the
        // relationships stay.
        plan = opc::package::planDelete(session.layer(), named, arguments.prune && !arguments.force);
    } catch (const PlanRefusal& refusal) {
        throw refused(session, refusal);
    }
    // Reported before the decision below, so they are seen even when nothing is removed.
    for (const opc::package::Finding& warning : plan.warnings) {
        report(session.partLabel(wideOf(warning.part)), "warning: " + warning.text);
    }
    // Every dangling relationship is listed before the failure, so that one run shows them all.
    // Only the plan exists at this point, so there is nothing to undo.
    if (!plan.dangling.empty() && !arguments.prune && !arguments.force) {
        for (const RelationshipEntry& reference : plan.dangling) {
            report(session.partLabel(wideOf(reference.relationshipsPart)),
                   "relationship " + reference.relationship.id + " (" + reference.relationship.type + ") targets " +
                       printable(wideOf(*reference.targetPart)) + ", which rm would remove");
        }
        throw Failure(session.label(), "nothing removed: --prune also removes these relationships, --force "
                                       "leaves them pointing at nothing");
    }
    // applyPlan may add warnings to the plan, which the lambda passes by reference. Remembering
    // the count avoids repeating the earlier ones: with 2 before and 3 after, only index 2 is
    // reported below.
    const std::size_t warned = plan.warnings.size();
    editing(session, session.label(), [&] { opc::package::applyPlan(session.layer(), plan); });
    for (std::size_t i = warned; i < plan.warnings.size(); ++i) {
        report(session.partLabel(wideOf(plan.warnings[i].part)), "warning: " + plan.warnings[i].text);
    }
    session.commit();
    return 0;
}

// Only the new name is tested with writableNameProblem; the old one goes to the plan as it was
// given.
int movePart(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Change, arguments.backup);
    const std::string from = bytesOf(partNameOf(arguments.operands[1]));
    const std::u16string wideTo = partNameOf(arguments.operands[2]);
    const std::string to = bytesOf(wideTo);
    const std::string nameProblem = writableNameProblem(to);
    if (!nameProblem.empty()) {
        throw UsageError("mv", "'" + arguments.operands[2] + "' is not a part name: " + nameProblem);
    }
    // Every change is worked out before the first is made.
    opc::package::MovePlan plan;
    try {
        plan = opc::package::planMove(session.layer(), from, to);
    } catch (const PlanRefusal& refusal) {
        throw refused(session, refusal);
    }
    // A refusal while applying is labelled with the part it names, any other failure that editing
    // translates with the old name.
    editing(session, from, [&] { opc::package::applyPlan(session.layer(), plan); });
    session.commit();
    return 0;
}

namespace {

struct FolderFile {
    std::string itemName; // relative path, "/" between components
    std::string path;
    std::uint64_t size;
};

// A pattern without '/' is matched against each name, one with '/' against
// the whole path under the folder.
bool excluded(const std::vector<std::string>& excludes, const std::string& name, const std::string& itemName) {
    for (const std::string& pattern : excludes) {
        const bool matches = pattern.find('/') == std::string::npos ? ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0
                                                                    : matchesPattern(pattern, itemName);
        if (matches) {
            return true;
        }
    }
    return false;
}

void warnSkipped(const std::string& path) {
    report(path, "warning: skipped, not a regular file or folder");
}

// Every regular file under the tree's folder at prefix, in byte order of
// their names at each level, but those excluded. Anything else (links,
// devices) is skipped with a warning.
void collectFiles(const SourceTree& tree, const std::string& prefix, const struct stat* skip,
                  const std::vector<std::string>& excludes, std::vector<FolderFile>& files) {
    for (const SourceTree::Entry& entry : tree.list(prefix)) {
        const std::string itemName = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const std::string path = tree.label(itemName);
        if (excluded(excludes, entry.name, itemName)) {
            continue;
        }
        if (entry.kind == SourceTree::Entry::Folder) {
            collectFiles(tree, itemName, skip, excludes, files);
        } else if (entry.kind == SourceTree::Entry::File) {
            if (skip != nullptr && entry.device == skip->st_dev && entry.inode == skip->st_ino) {
                continue; // the package being written, when it lies in the folder
            }
            files.push_back({itemName, path, entry.size});
        } else {
            warnSkipped(path);
        }
    }
}

// The content-types file is no regular file any more: with it skipped,
// there would be no package.
Failure contentTypesNotRegular(const FolderFile& file) {
    return Failure(file.path, "not a regular file, and every package needs a regular " + file.itemName);
}

// The content-types file, which every package needs, read as the other
// files are: a link or a FIFO put in its place is refused.
std::string readContentTypesFile(const SourceTree& tree, const FolderFile& file) {
    struct stat info {};
    FileDescriptor input(tree.openFile(file.itemName, info));
    if (input.get() < 0) {
        throw contentTypesNotRegular(file);
    }
    return readWhole(input.get(), file.path);
}

} // namespace

int packFolder(const Arguments& arguments) {
    const std::string& folder = arguments.operands[0];
    const std::string& packageArgument = arguments.operands[1];
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        throw Failure(folder, std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw Failure(folder, std::strerror(ENOTDIR));
    }
    struct stat target {};
    const bool targetExists = packageArgument != "-" && ::stat(packageArgument.c_str(), &target) == 0;
    const SourceTree tree(folder);
    std::vector<FolderFile> files;
    collectFiles(tree, "", targetExists ? &target : nullptr, arguments.excludes, files);

    const std::string contentTypesItem = opc::zippackage::ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME;
    const auto contentTypes = std::find_if(files.begin(), files.end(),
                                           [&](const FolderFile& file) { return file.itemName == contentTypesItem; });
    if (contentTypes == files.end()) {
        throw Failure(folder, "there is no " + contentTypesItem + " in it, and every package needs one");
    }
    // The content-types item goes first, where readers look for it.
    std::rotate(files.begin(), contentTypes, contentTypes + 1);

    // Stray files (an editor's backup, a desktop's folder record) would
    // become parts without a content type: say which.
    try {
        const ContentTypes types(readContentTypesFile(tree, files.front()));
        for (std::size_t i = 1; i < files.size(); ++i) {
            const std::string name = "/" + files[i].itemName;
            if (!types.contentTypeOf(name)) {
                report(files[i].path, "warning: no content type: " + missingTypeReason(name) +
                                          "; packed all the same (--exclude PATTERN leaves files out)");
            }
        }
    } catch (const XmlError& error) {
        report(files.front().path, std::string("warning: ") + error.what());
    }

    std::uint64_t total = 0;
    for (const FolderFile& file : files) {
        total += file.size;
    }
    Session session(packageArgument, Session::Use::Create, arguments.backup);
    session.package().setCompressionThreads(arguments.threads);
    {
        Progress progress("packing");
        std::uint64_t done = 0;
        for (const FolderFile& file : files) {
            // Opened as it is now, not as it was listed: what is no longer
            // a regular file is skipped, and the bytes come from the very
            // file whose facts were checked.
            struct stat fileInfo {};
            FileDescriptor input(tree.openFile(file.itemName, fileInfo));
            if (input.get() < 0) {
                if (&file == &files.front()) {
                    throw contentTypesNotRegular(file);
                }
                warnSkipped(file.path);
                continue;
            }
            const std::u16string name = u"/" + opc::toString(file.itemName, true);
            const std::string partText = session.partLabel(name);
            try {
                const ZipPartInfo info =
                    opc::package::partInfo(arguments.level, std::chrono::system_clock::from_time_t(fileInfo.st_mtime),
                                           static_cast<std::uint64_t>(fileInfo.st_size) >= ZipPartInfo::zip64Threshold);
                IPhysicalPart* part = session.package().createPart(name, u"", info);
                copyIntoPart(input.get(), file.path, *part->getOutputStream(), partText, progress, done, total);
            } catch (const Failure&) {
                throw;
            } catch (const std::exception& error) {
                throw Failure(partText, describeFailure(error));
            }
        }
    }
    session.commit();
    return 0;
}

} // namespace opcpkg
