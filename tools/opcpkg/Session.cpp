#include "Session.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace opcpkg {

using opc::interfaces::IPhysicalInputStream;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::zippackage::ZipPartDetails;
using opc::zippackage::ZipPhysicalPackage;

namespace {

constexpr std::size_t bufferSize = 65536;

} // namespace

void report(const std::string& what, const std::string& why) {
    // Both may quote a package's text (a part name, a relationship's
    // attribute in a finding, XML in a parser's message): escaped whole.
    std::fprintf(stderr, "opcpkg: %s: %s\n", printable(what).c_str(), printable(why).c_str());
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

FileDescriptor::~FileDescriptor() {
    if (owned && fd >= 0) {
        ::close(fd);
    }
}

void FileDescriptor::close(const std::string& label) {
    const int closing = fd;
    fd = -1;
    if (owned && closing >= 0 && ::close(closing) != 0) {
        throw Failure(label, std::strerror(errno));
    }
}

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

// ---------------------------------------------------------------------------
// Session

Session::Session(const std::string& argument, Use use, const std::string& backupSuffix)
    : labelText(packageLabel(argument)), toStdout(argument == "-" && use != Use::Read) {
    try {
        if (argument == "-") {
            if (use != Use::Create) {
                input = std::make_unique<opc::StdInputStream>(std::cin);
            }
            // Standard input from a regular file is read where it is: nothing
            // else reads it. Anything else (a pipe, a terminal, a device) is
            // taken whole at open. The output is never written in place: it
            // reaches standard output only once the commit has succeeded.
            struct stat standardInput {};
            const opc::zippackage::StreamUse inputUse =
                ::fstat(STDIN_FILENO, &standardInput) == 0 && S_ISREG(standardInput.st_mode)
                    ? opc::zippackage::StreamUse::ReadInPlace
                    : opc::zippackage::StreamUse::Copy;
            if (use == Use::Read) {
                package_ = std::make_unique<ZipPhysicalPackage>(*input, inputUse);
            } else if (use == Use::Change) {
                package_ = std::make_unique<ZipPhysicalPackage>(*input, output, false, inputUse);
            } else {
                package_ = std::make_unique<ZipPhysicalPackage>(output);
            }
        } else {
            package_ = std::make_unique<ZipPhysicalPackage>(opc::toString(argument, true), false,
                                                            opc::toString(backupSuffix, true));
        }
        package_->open(use == Use::Read ? OpenMode::Read : use == Use::Change ? OpenMode::ReadWrite : OpenMode::Write);
        layer_ = std::make_unique<opc::package::Package>(*package_);
    } catch (const std::exception& error) {
        throw Failure(labelText, describeFailure(error));
    }
}

std::string Session::partLabel(const std::u16string& name) const {
    return labelText + ": " + printable(name);
}

std::vector<std::u16string> Session::partNames() {
    std::vector<std::u16string> names{contentTypesPartName()};
    for (IPhysicalPart* part : package_->getParts()) {
        names.push_back(part->getName());
    }
    return names;
}

ZipPartDetails Session::detailsOf(const std::u16string& name) {
    try {
        return package_->getPartInfo(name).getDetails();
    } catch (const opc::Exception& error) {
        throw Failure(partLabel(name), describeFailure(error));
    }
}

ZipPartDetails Session::detailsOf(IPhysicalPart* part) {
    if (part == nullptr) {
        return detailsOf(contentTypesPartName());
    }
    try {
        return package_->getPartDetails(*part);
    } catch (const opc::Exception& error) {
        throw Failure(partLabel(part->getName()), describeFailure(error));
    }
}

std::uint64_t Session::compressedSizeOf(IPhysicalPart* part) {
    try {
        return part == nullptr ? package_->getCompressedSize(contentTypesPartName())
                               : package_->getCompressedSize(*part);
    } catch (const opc::Exception& error) {
        throw Failure(part == nullptr ? partLabel(contentTypesPartName()) : partLabel(part->getName()),
                      describeFailure(error));
    }
}

std::string Session::read(const std::u16string& name) {
    try {
        return layer_->read(opc::toASCIIString(name));
    } catch (const opc::Exception& error) {
        throw Failure(partLabel(name), describeFailure(error));
    }
}

void Session::write(const std::u16string& name, const std::string& bytes) {
    try {
        layer_->write(opc::toASCIIString(name), bytes);
    } catch (const opc::Exception& error) {
        throw Failure(partLabel(name), describeFailure(error));
    }
}

IPhysicalPart* Session::findPart(const std::u16string& name) {
    if (!partsKnown) {
        parts.clear();
        for (IPhysicalPart* part : package_->getParts()) {
            parts.emplace(part->getName(), part);
        }
        partsKnown = true;
    }
    const auto found = parts.find(name);
    return found == parts.end() ? nullptr : found->second;
}

void Session::commit() {
    Progress progress("saving");
    package_->setProgressHandler(
        [&progress](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
    output.open = toStdout;
    try {
        layer_->commit();
    } catch (const std::exception& error) {
        output.open = false;
        package_->setProgressHandler(nullptr);
        progress.finish();
        throw Failure(labelText, describeFailure(error));
    }
    output.open = false;
    package_->setProgressHandler(nullptr);
    progress.finish();
    if (toStdout) {
        flushStdout();
    }
}

void Session::StdoutOutput::write(const char* buffer, std::size_t count) {
    if (open) {
        writeStdout(buffer, count);
    }
}

// ---------------------------------------------------------------------------
// PartReader

PartReader::PartReader(Session& session, Progress* progress, std::uint64_t total)
    : session(session), progress(progress), total(total), buffer(bufferSize) {}

bool PartReader::read(const std::u16string& name, const Sink& sink) {
    IPhysicalPart* part = nullptr;
    if (name != contentTypesPartName()) {
        part = session.findPart(name);
        if (part == nullptr) {
            throw Failure(session.partLabel(name), "Part does not exist");
        }
    }
    return read(part, sink);
}

bool PartReader::read(IPhysicalPart* part, const Sink& sink) {
    try {
        IPhysicalInputStream* in =
            part == nullptr ? session.package().getContentTypeInputStream() : part->getInputStream();
        while (true) {
            const std::int64_t n = in->read(buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            const auto count = static_cast<std::size_t>(n);
            sink(buffer.data(), count);
            done += count;
            if (progress != nullptr) {
                progress->update(done, total);
            }
        }
        // Closing checks the size and CRC-32 of what was read.
        session.package().closeCurrentInputStream(false);
    } catch (const opc::Exception& error) {
        problems[part == nullptr ? contentTypesPartName() : part->getName()] = describeFailure(error);
        try {
            session.package().closeCurrentInputStream(true);
        } catch (const opc::Exception&) {
        }
        return false;
    }
    return true;
}

void PartReader::finish() {
    try {
        session.package().close(false);
    } catch (const opc::Exception& error) {
        throw Failure(session.label(), describeFailure(error));
    }
}

std::string PartReader::problemOf(const std::u16string& name) const {
    const auto found = problems.find(name);
    return found == problems.end() ? std::string() : found->second;
}

} // namespace opcpkg
