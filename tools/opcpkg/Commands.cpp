#include "Commands.h"

#include "ContentTypes.h"
#include "SafeTree.h"
#include "Support.h"

#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace opcpkg {

using opc::interfaces::CompressionType;
using opc::interfaces::IPhysicalInputStream;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::zippackage::ZipPartDetails;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

namespace {

constexpr std::size_t bufferSize = 65536;

// The library's message when closing a part's input stream finds its data
// damaged (a CRC-32 that does not match). The stream is closed by whatever
// comes next: the next part's input stream, or closing the package.
const std::string closeFailure = "Could not close zip entry for read";

void report(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "opcpkg: %s: %s\n", what.c_str(), why.c_str());
}

void writeStdout(const char* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, stdout) != size) {
        throw Failure("standard output", std::strerror(errno));
    }
}

void flushStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        throw Failure("standard output", std::strerror(errno));
    }
}

// Writes all of data to fd.
void writeAll(int fd, const char* data, std::size_t size, const std::string& label) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Failure(label, std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads up to size bytes from fd; 0 at its end.
std::size_t readSome(int fd, char* data, std::size_t size, const std::string& label) {
    while (true) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw Failure(label, std::strerror(errno));
        }
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd, bool owned = true) : fd(fd), owned(owned) {}
    ~FileDescriptor() {
        if (owned && fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }
    // Closes now, reporting the failure that a delayed write may show only here.
    void close(const std::string& label) {
        const int closing = fd;
        fd = -1;
        if (owned && closing >= 0 && ::close(closing) != 0) {
            throw Failure(label, std::strerror(errno));
        }
    }

private:
    int fd;
    bool owned;
};

std::string partLabel(const std::string& packageText, const std::u16string& name) {
    return packageText + ": " + printable(name);
}

// The modification time that a new item gets for a file changed at time:
// local time, kept within what an MS-DOS date can hold.
boost::posix_time::ptime itemTimeOf(std::time_t time) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr || local.tm_year + 1900 < 1980) {
        return ptime(date(1980, 1, 1));
    }
    if (local.tm_year + 1900 > 2107) {
        return ptime(date(2107, 12, 31), hours(23) + minutes(59) + seconds(58));
    }
    return ptime(date(static_cast<unsigned short>(local.tm_year + 1900), static_cast<unsigned short>(local.tm_mon + 1),
                      static_cast<unsigned short>(local.tm_mday)),
                 hours(local.tm_hour) + minutes(local.tm_min) + seconds(std::min(local.tm_sec, 59)));
}

// Gives an extracted file the modification time of its item.
void setModificationTime(int fd, const ZipPartDetails& details) {
    if (details.year < 1980 || details.month < 1 || details.day < 1) {
        return;
    }
    std::tm local{};
    local.tm_year = static_cast<int>(details.year) - 1900;
    local.tm_mon = static_cast<int>(details.month) - 1;
    local.tm_mday = static_cast<int>(details.day);
    local.tm_hour = static_cast<int>(details.hour);
    local.tm_min = static_cast<int>(details.minute);
    local.tm_sec = static_cast<int>(details.second);
    local.tm_isdst = -1;
    const std::time_t time = std::mktime(&local);
    if (time == static_cast<std::time_t>(-1)) {
        return;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {time, 0}};
    ::futimens(fd, times);
}

class MemoryOutput : public opc::OutputStream {
public:
    void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
    std::string bytes;
};

// The package a command works on, in a file or on standard input. A change
// to "-" is committed into memory first and reaches standard output only
// when the whole commit has succeeded. A session that is not committed
// discards its changes.
class Session {
public:
    enum class Use { Read, Change, Create };

    Session(const std::string& argument, Use use, const std::string& backupSuffix)
        : labelText(packageLabel(argument)), toStdout(argument == "-" && use != Use::Read) {
        try {
            if (argument == "-") {
                if (use != Use::Create) {
                    input = std::make_unique<opc::StdInputStream>(std::cin);
                }
                if (use == Use::Read) {
                    package_ = std::make_unique<ZipPhysicalPackage>(*input);
                } else if (use == Use::Change) {
                    package_ = std::make_unique<ZipPhysicalPackage>(*input, output);
                } else {
                    package_ = std::make_unique<ZipPhysicalPackage>(output);
                }
            } else {
                package_ = std::make_unique<ZipPhysicalPackage>(opc::toString(argument, true), false,
                                                                opc::toString(backupSuffix, true));
            }
            package_->open(use == Use::Read     ? OpenMode::Read
                           : use == Use::Change ? OpenMode::ReadWrite
                                                : OpenMode::Write);
        } catch (const std::exception& error) {
            throw Failure(labelText, error.what());
        }
    }

    ZipPhysicalPackage& package() { return *package_; }
    const std::string& label() const { return labelText; }

    void commit() {
        Progress progress("saving");
        package_->setProgressHandler(
            [&progress](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
        try {
            package_->close(false);
        } catch (const std::exception& error) {
            package_->setProgressHandler(nullptr);
            progress.finish();
            throw Failure(labelText, error.what());
        }
        package_->setProgressHandler(nullptr);
        progress.finish();
        if (toStdout) {
            writeStdout(output.bytes.data(), output.bytes.size());
            flushStdout();
        }
    }

private:
    std::string labelText;
    bool toStdout;
    // The streams outlive the package, which refers to them until it is destroyed.
    std::unique_ptr<opc::StdInputStream> input;
    MemoryOutput output;
    std::unique_ptr<ZipPhysicalPackage> package_;
};

// Every part name of an open package in the order the library lists them,
// the content-types part first.
std::vector<std::u16string> partNames(ZipPhysicalPackage& package) {
    std::vector<std::u16string> names{contentTypesPartName()};
    for (IPhysicalPart* part : package.getParts()) {
        names.push_back(part->getName());
    }
    return names;
}

ZipPartDetails detailsOf(Session& session, const std::u16string& name) {
    try {
        return session.package().getPartInfo(name).getDetails();
    } catch (const opc::Exception& error) {
        throw Failure(partLabel(session.label(), name), error.what());
    }
}

// Reads parts of an open package one after the other and keeps, for each
// part, what was wrong with it: what the library reported, and whether the
// bytes read match the size and CRC-32 that the archive records. The library
// reports a bad CRC-32 when the part's stream is closed, which happens when
// the next part's stream is made or the package is closed; such a report is
// put down to the part read before.
class PartReader {
public:
    using Sink = std::function<void(const char*, std::size_t)>;

    PartReader(Session& session, Progress* progress = nullptr, std::uint64_t total = 0)
        : session(session), progress(progress), total(total) {
        for (IPhysicalPart* part : session.package().getParts()) {
            parts.emplace(part->getName(), part);
        }
    }

    // Reads the part named name to its end and hands its bytes to sink.
    void read(const std::u16string& name, const Sink& sink) {
        ZipPartDetails details;
        try {
            details = session.package().getPartInfo(name).getDetails();
        } catch (const opc::Exception& error) {
            problems[name].library = error.what();
            return;
        }
        IPhysicalInputStream* in = nullptr;
        try {
            in = open(name);
        } catch (const opc::Exception& error) {
            problems[name].library = error.what();
            hasPrevious = false;
            return;
        }
        previous = name;
        hasPrevious = true;

        Crc32 crc;
        std::uint64_t size = 0;
        std::vector<char> buffer(bufferSize);
        try {
            while (true) {
                const std::int64_t n = in->read(buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                const auto count = static_cast<std::size_t>(n);
                crc.update(buffer.data(), count);
                size += count;
                sink(buffer.data(), count);
                done += count;
                if (progress != nullptr) {
                    progress->update(done, total);
                }
            }
        } catch (const opc::Exception& error) {
            problems[name].library = error.what();
            return;
        }
        char text[160];
        if (size != details.uncompressedSize) {
            std::snprintf(text, sizeof text, "the data has %llu bytes, the archive records %llu",
                          static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(details.uncompressedSize));
            problems[name].check = text;
        } else if (crc.value() != details.crc32) {
            std::snprintf(text, sizeof text, "the CRC-32 of the data is %08x, the archive records %08x",
                          static_cast<unsigned>(crc.value()), static_cast<unsigned>(details.crc32));
            problems[name].check = text;
        }
    }

    // Closes the package; what closing the last part's stream finds is put
    // down to that part.
    void finish() {
        try {
            session.package().close(false);
        } catch (const opc::Exception& error) {
            if (!hasPrevious || error.what() != closeFailure) {
                throw Failure(session.label(), error.what());
            }
            problems[previous].library = error.what();
        }
    }

    // What was wrong with the part; empty when it was sound.
    std::string problemOf(const std::u16string& name) const {
        const auto found = problems.find(name);
        if (found == problems.end()) {
            return std::string();
        }
        const Problem& problem = found->second;
        if (problem.library.empty()) {
            return problem.check;
        }
        return problem.check.empty() ? problem.library : problem.library + " (" + problem.check + ")";
    }

private:
    struct Problem {
        std::string library;
        std::string check;
    };

    IPhysicalInputStream* open(const std::u16string& name) {
        try {
            return makeStream(name);
        } catch (const opc::Exception& error) {
            if (!hasPrevious || error.what() != closeFailure) {
                throw;
            }
            // Making this stream closed the previous one, and that close
            // found the previous part damaged. The previous stream is closed
            // now, so a second attempt concerns this part alone.
            problems[previous].library = error.what();
            hasPrevious = false;
        }
        return makeStream(name);
    }

    IPhysicalInputStream* makeStream(const std::u16string& name) {
        if (name == contentTypesPartName()) {
            return session.package().getContentTypeInputStream();
        }
        return parts.at(name)->getInputStream();
    }

    Session& session;
    Progress* progress;
    std::uint64_t total;
    std::uint64_t done = 0;
    std::map<std::u16string, IPhysicalPart*> parts;
    std::map<std::u16string, Problem> problems;
    std::u16string previous;
    bool hasPrevious = false;
};

const char* methodName(int method) {
    return method == 0 ? "stored" : method == 8 ? "deflated" : "other";
}

// Copies the file behind fd into a part's output stream.
void copyIntoPart(int fd, const std::string& fileLabel, IPhysicalOutputStream& out, const std::string& partText,
                  Progress& progress, std::uint64_t& done, std::uint64_t total) {
    std::vector<char> buffer(bufferSize);
    while (true) {
        const std::size_t n = readSome(fd, buffer.data(), buffer.size(), fileLabel);
        if (n == 0) {
            return;
        }
        try {
            out.write(buffer.data(), n);
        } catch (const opc::Exception& error) {
            throw Failure(partText, error.what());
        }
        done += n;
        progress.update(done, total);
    }
}

} // namespace

// ---------------------------------------------------------------------------

int listParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    const std::vector<std::u16string> names = partNames(session.package());
    std::vector<ZipPartDetails> details;
    for (const std::u16string& name : names) {
        details.push_back(detailsOf(session, name));
    }

    if (arguments.json) {
        std::printf("{\n  \"parts\": [");
        for (std::size_t i = 0; i < names.size(); ++i) {
            const ZipPartDetails& d = details[i];
            std::printf("%s\n    {\"name\": %s, \"contentTypes\": %s, \"size\": %llu, \"method\": \"%s\", "
                        "\"crc32\": %lu, \"modified\": \"%04u-%02u-%02uT%02u:%02u:%02u\"}",
                        i == 0 ? "" : ",", jsonString(names[i]).c_str(), i == 0 ? "true" : "false",
                        static_cast<unsigned long long>(d.uncompressedSize), methodName(d.method),
                        static_cast<unsigned long>(d.crc32), d.year, d.month, d.day, d.hour, d.minute, d.second);
        }
        std::printf("\n  ]\n}\n");
    } else {
        std::printf("%12s  %-8s  %-8s  %-19s  %s\n", "size", "method", "crc-32", "modified", "name");
        for (std::size_t i = 0; i < names.size(); ++i) {
            const ZipPartDetails& d = details[i];
            std::printf("%12llu  %-8s  %08lx  %04u-%02u-%02u %02u:%02u:%02u  %s%s\n",
                        static_cast<unsigned long long>(d.uncompressedSize), methodName(d.method),
                        static_cast<unsigned long>(d.crc32), d.year, d.month, d.day, d.hour, d.minute, d.second,
                        printable(names[i]).c_str(), i == 0 ? "  (content types)" : "");
        }
    }
    flushStdout();
    return 0;
}

int catPart(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    const std::u16string name = partNameOf(arguments.operands[1]);
    PartReader reader(session);
    reader.read(name, writeStdout);
    reader.finish();
    flushStdout();
    const std::string problem = reader.problemOf(name);
    if (!problem.empty()) {
        throw Failure(partLabel(session.label(), name), problem);
    }
    return 0;
}

int verifyPackage(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    const std::vector<std::u16string> names = partNames(session.package());
    std::uint64_t total = 0;
    for (const std::u16string& name : names) {
        total += detailsOf(session, name).uncompressedSize;
    }
    Progress progress("verifying");
    PartReader reader(session, &progress, total);
    for (const std::u16string& name : names) {
        reader.read(name, [](const char*, std::size_t) {});
    }
    reader.finish();
    progress.finish();

    std::size_t damaged = 0;
    for (const std::u16string& name : names) {
        const std::string problem = reader.problemOf(name);
        if (!problem.empty()) {
            report(partLabel(session.label(), name), problem);
            ++damaged;
        }
    }
    if (damaged == 0) {
        std::printf("%s: %zu parts, all sound\n", session.label().c_str(), names.size());
    } else {
        std::printf("%s: %zu of %zu parts damaged\n", session.label().c_str(), damaged, names.size());
    }
    flushStdout();
    return damaged == 0 ? 0 : 1;
}

int extractParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    const std::string& folder = arguments.operands[1];
    SafeTree tree(folder);
    const std::vector<std::u16string> names = partNames(session.package());
    std::uint64_t total = 0;
    for (const std::u16string& name : names) {
        total += detailsOf(session, name).uncompressedSize;
    }
    Progress progress("extracting");
    PartReader reader(session, &progress, total);
    bool failed = false;
    for (const std::u16string& name : names) {
        const std::string itemName = opc::toASCIIString(name.substr(1));
        const std::string fileLabel = folder + "/" + itemName;
        try {
            FileDescriptor file(tree.createFile(itemName));
            reader.read(name, [&](const char* data, std::size_t size) { writeAll(file.get(), data, size, fileLabel); });
            setModificationTime(file.get(), detailsOf(session, name));
            file.close(fileLabel);
        } catch (const Refusal& refusal) {
            progress.finish();
            report(partLabel(session.label(), name), std::string("refused: ") + refusal.what());
            failed = true;
        } catch (const Failure& failure) {
            progress.finish();
            report(failure.subject(), failure.what());
            failed = true;
        }
    }
    reader.finish();
    progress.finish();
    for (const std::u16string& name : names) {
        const std::string problem = reader.problemOf(name);
        if (!problem.empty()) {
            report(partLabel(session.label(), name), problem);
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

namespace {

// Why a name given to put cannot name a part; empty when it can. A part name
// is a sequence of non-empty segments; "." and ".." would make an item that
// extracting tools refuse.
std::string partNameProblem(const std::u16string& name) {
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = name.find(u'/', start);
        const std::u16string segment = name.substr(start, slash == std::u16string::npos ? slash : slash - start);
        if (segment.empty()) {
            return "it has an empty segment";
        }
        if (segment == u"." || segment == u"..") {
            return "it has a segment '" + opc::toASCIIString(segment) + "'";
        }
        if (slash == std::u16string::npos) {
            return std::string();
        }
        start = slash + 1;
    }
}

} // namespace

int putPart(const Arguments& arguments) {
    const std::string& packageArgument = arguments.operands[0];
    const std::string& fileArgument = arguments.operands[2];
    const std::string nameProblem = partNameProblem(partNameOf(arguments.operands[1]));
    if (!nameProblem.empty()) {
        throw UsageError("put", "'" + arguments.operands[1] + "' is not a part name: " + nameProblem);
    }
    if (packageArgument == "-" && fileArgument == "-") {
        throw UsageError("put", "PKG and FILE cannot both be standard input");
    }
    const bool fromStdin = fileArgument == "-";
    const std::string fileLabel = fromStdin ? "standard input" : fileArgument;
    FileDescriptor file(fromStdin ? STDIN_FILENO : ::open(fileArgument.c_str(), O_RDONLY | O_CLOEXEC), !fromStdin);
    if (file.get() < 0) {
        throw Failure(fileLabel, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw Failure(fileLabel, std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        throw Failure(fileLabel, std::strerror(EISDIR));
    }
    const std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;

    Session session(packageArgument, Session::Use::Change, arguments.backup);
    ZipPhysicalPackage& package = session.package();
    const std::u16string name = partNameOf(arguments.operands[1]);
    const std::string partText = partLabel(session.label(), name);

    bool exists = true;
    try {
        package.getPartInfo(name);
    } catch (const opc::Exception&) {
        exists = false;
    }
    // The tool leaves [Content_Types].xml as it is, but a new part that it
    // gives no content type makes an invalid package: say so.
    bool uncovered = false;
    if (!exists && name != contentTypesPartName()) {
        std::string xml;
        try {
            IPhysicalInputStream* in = package.getContentTypeInputStream();
            std::vector<char> buffer(bufferSize);
            for (std::int64_t n; (n = in->read(buffer.data(), buffer.size())) > 0;) {
                xml.append(buffer.data(), static_cast<std::size_t>(n));
            }
        } catch (const opc::Exception& error) {
            throw Failure(partLabel(session.label(), contentTypesPartName()), error.what());
        }
        try {
            uncovered = !ContentTypes(xml).contentTypeOf(opc::toASCIIString(name));
        } catch (const XmlError&) {
            uncovered = true;
        }
    }

    try {
        // A part bigger than a plain item can hold needs ZIP64 from the start.
        const bool zip64 = size >= 0xFFFFFFFFull;
        const ZipPartInfo partInfo(arguments.store ? CompressionType::NoCompression
                                                   : CompressionType::DefaultCompression,
                                   boost::posix_time::second_clock::local_time(), 0, 0, zip64, false, u"", u"");
        IPhysicalPart* part = package.createPart(name, u"", partInfo);
        IPhysicalOutputStream* out = part->getOutputStream();
        Progress progress("adding");
        std::uint64_t done = 0;
        copyIntoPart(file.get(), fileLabel, *out, partText, progress, done, size);
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& error) {
        throw Failure(partText, error.what());
    }
    session.commit();

    if (uncovered) {
        const std::string itemName = opc::toASCIIString(name);
        const std::size_t dot = itemName.rfind('.');
        const std::size_t slash = itemName.rfind('/');
        const bool hasExtension = dot != std::string::npos && dot > slash;
        report(partText, "warning: [Content_Types].xml has no Override for this part and " +
                             (hasExtension ? "no Default for the extension '" + itemName.substr(dot + 1) + "'"
                                           : std::string("the part has no extension")) +
                             "; the package was written, but the part has no content type");
    }
    return 0;
}

int removeParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Change, arguments.backup);
    std::set<std::u16string> removed;
    for (std::size_t i = 1; i < arguments.operands.size(); ++i) {
        const std::u16string name = partNameOf(arguments.operands[i]);
        if (!removed.insert(name).second) {
            continue;
        }
        if (name == contentTypesPartName()) {
            throw Failure(partLabel(session.label(), name),
                          "a package must keep its content-types item; replace it with put instead");
        }
        try {
            session.package().deletePart(name);
        } catch (const opc::Exception& error) {
            throw Failure(partLabel(session.label(), name), error.what());
        }
    }
    session.commit();
    return 0;
}

namespace {

struct FolderFile {
    std::string itemName; // relative path, "/" between components
    std::string path;
    std::uint64_t size;
};

// Every regular file under folder, in byte order of their names at each
// level. Anything else (links, devices) is skipped with a warning.
void collectFiles(const std::string& folder, const std::string& prefix, const struct stat* exclude,
                  std::vector<FolderFile>& files) {
    DIR* handle = ::opendir(folder.c_str());
    if (handle == nullptr) {
        throw Failure(folder, std::strerror(errno));
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            entries.push_back(name);
        }
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
        const std::string path = folder + "/" + name;
        const std::string itemName = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            throw Failure(path, std::strerror(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            collectFiles(path, itemName, exclude, files);
        } else if (S_ISREG(info.st_mode)) {
            if (exclude != nullptr && info.st_dev == exclude->st_dev && info.st_ino == exclude->st_ino) {
                continue; // the package being written, when it lies in the folder
            }
            files.push_back({itemName, path, static_cast<std::uint64_t>(info.st_size)});
        } else {
            report(path, "warning: skipped, not a regular file or folder");
        }
    }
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
    std::vector<FolderFile> files;
    collectFiles(folder, "", targetExists ? &target : nullptr, files);

    const std::string contentTypesItem = ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME;
    const auto contentTypes = std::find_if(files.begin(), files.end(),
                                           [&](const FolderFile& file) { return file.itemName == contentTypesItem; });
    if (contentTypes == files.end()) {
        throw Failure(folder, "there is no " + contentTypesItem + " in it, and every package needs one");
    }
    // The content-types item goes first, where readers look for it.
    std::rotate(files.begin(), contentTypes, contentTypes + 1);

    std::uint64_t total = 0;
    for (const FolderFile& file : files) {
        total += file.size;
    }
    Session session(packageArgument, Session::Use::Create, arguments.backup);
    {
        Progress progress("packing");
        std::uint64_t done = 0;
        for (const FolderFile& file : files) {
            FileDescriptor input(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (input.get() < 0) {
                throw Failure(file.path, std::strerror(errno));
            }
            struct stat fileInfo {};
            if (::fstat(input.get(), &fileInfo) != 0) {
                throw Failure(file.path, std::strerror(errno));
            }
            const std::u16string name = u"/" + opc::toString(file.itemName, true);
            const std::string partText = partLabel(session.label(), name);
            try {
                const ZipPartInfo partInfo(
                    arguments.store ? CompressionType::NoCompression : CompressionType::DefaultCompression,
                    itemTimeOf(fileInfo.st_mtime), 0, 0, file.size >= 0xFFFFFFFFull, false, u"", u"");
                IPhysicalPart* part = session.package().createPart(name, u"", partInfo);
                copyIntoPart(input.get(), file.path, *part->getOutputStream(), partText, progress, done, total);
            } catch (const Failure&) {
                throw;
            } catch (const std::exception& error) {
                throw Failure(partText, error.what());
            }
        }
    }
    session.commit();
    return 0;
}

} // namespace opcpkg
