// This library on the benchmark's operations.
//
//   opcbench_opc none
//   opcbench_opc list PACKAGE
//   opcbench_opc read PACKAGE
//   opcbench_opc write-direct|write-cached|write-stream PARTS OUT [THREADS]
//                (THREADS: setCompressionThreads, 0 one per core; default 1)
//   opcbench_opc replace PACKAGE PARTNAME FILE
//   opcbench_opc delete PACKAGE PARTNAME
//   opcbench_opc pipe-list < PACKAGE
//   opcbench_opc timed-read-one path|memory|memory-pipe|file|file-inplace PACKAGE PARTNAME
//   opcbench_opc timed-replace path|memory|memory-pipe|file|file-inplace PACKAGE PARTNAME FILE OUT
//                (the stream rows: open + list + read one part, and the
//                commit of one replaced part, from the path or from the
//                package's bytes in memory, in a std::stringstream used in
//                place or behind a wrapper that hides that it seeks (copied);
//                the bytes are in memory and OUT is a fresh copy of PACKAGE
//                before the clock starts. file: from a std::ifstream over
//                PACKAGE (into a std::ofstream over OUT) with the streams
//                copied, as by default; file-inplace: used in place. The
//                seconds of the operation alone are printed)
//   opcbench_opc timed-sink-floor PACKAGE
//                (the floor of the commit into memory: the package's bytes
//                copied from a std::istringstream into a fresh
//                std::stringstream in pieces of 1 MiB)
//
// Each prints one line that sums what it saw, so that nothing is optimised
// away and runs can be compared.
#include "BenchCommon.h"

#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

using opc::interfaces::CompressionType;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;
using opc::zippackage::StreamUse;
using opc::zippackage::ZipPartDetails;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

namespace {

ZipPartInfo fixedInfo() {
    const boost::posix_time::ptime time(
        boost::gregorian::date(bench::fixedYear, bench::fixedMonth0 + 1, bench::fixedDay),
        boost::posix_time::time_duration(bench::fixedHour, bench::fixedMinute, bench::fixedSecond));
    return ZipPartInfo(CompressionType::DefaultCompression, time, 0, 0, false, false, u"", u"");
}

std::u16string partName(const std::string& itemName) {
    std::u16string name(1, u'/');
    name += opc::toString(itemName, true);
    return name;
}

std::uint64_t listAll(ZipPhysicalPackage& package) {
    std::uint64_t sum = 0;
    std::size_t count = 0;
    std::vector<IPhysicalPart*> parts = package.getParts();
    for (IPhysicalPart* part : parts) {
        // By the part, as a listing asks (opcpkg ls too): no search by name.
        const ZipPartDetails details = package.getPartDetails(*part);
        sum += details.crc32 + details.uncompressedSize + details.dosDateTime + details.method;
        ++count;
    }
    std::printf("parts %zu sum %llu\n", count + 1, static_cast<unsigned long long>(sum));
    return sum;
}

void readAll(ZipPhysicalPackage& package) {
    std::vector<char> buffer(bench::chunkSize);
    std::uint64_t total = 0;
    std::size_t count = 0;
    auto drain = [&](opc::interfaces::IPhysicalInputStream* stream) {
        for (;;) {
            const std::int64_t n = stream->read(buffer.data(), buffer.size());
            if (n == 0) {
                break;
            }
            total += static_cast<std::uint64_t>(n);
        }
        ++count;
    };
    // The parts come in name order; the content-types part has its own stream.
    drain(package.getContentTypeInputStream());
    for (IPhysicalPart* part : package.getParts()) {
        drain(part->getInputStream());
    }
    std::printf("parts %zu bytes %llu\n", count, static_cast<unsigned long long>(total));
}

void writeParts(ZipPhysicalPackage& package, const std::string& folder) {
    const std::vector<std::string> names = bench::listParts(folder);
    const ZipPartInfo info = fixedInfo();
    std::vector<char> buffer;
    package.open(OpenMode::Write);
    for (const std::string& name : names) {
        IPhysicalPart* part = package.createPart(partName(name), u"", info);
        auto* stream = part->getOutputStream();
        bench::readPieces(folder + "/" + name, buffer,
                          [&](const char* data, std::size_t n) { stream->write(data, n); });
    }
    package.close(false);
    std::printf("parts %zu\n", names.size());
}

void writeAll(const std::string& folder, const std::string& out, bool cached, unsigned threads) {
    ZipPhysicalPackage package(opc::toString(out, true), cached);
    package.setCompressionThreads(threads);
    writeParts(package, folder);
}

// Into a file stream written in place (the archive goes straight into it as
// it is built), with no flush to disk, as the peers write.
void writeToStream(const std::string& folder, const std::string& out, unsigned threads) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    opc::StdOutputStream stream(file);
    ZipPhysicalPackage package(stream, false, StreamUse::WriteInPlace);
    package.setCompressionThreads(threads);
    writeParts(package, folder);
}

void replaceOne(const std::string& path, const std::string& name, const std::string& file) {
    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::ReadWrite);
    const std::u16string wanted = partName(name);
    IPhysicalPart* part = nullptr;
    for (IPhysicalPart* candidate : package.getParts()) {
        if (candidate->getName() == wanted) {
            part = candidate;
        }
    }
    if (part == nullptr) {
        bench::fail("no part " + name);
    }
    // The part's own stream: the new item keeps the part's time and level.
    auto* stream = part->getOutputStream();
    std::vector<char> buffer;
    bench::readPieces(file, buffer, [&](const char* data, std::size_t n) { stream->write(data, n); });
    package.close(false);
    std::printf("replaced %s\n", name.c_str());
}

void deleteOne(const std::string& path, const std::string& name) {
    ZipPhysicalPackage package(opc::toString(path, true));
    package.open(OpenMode::ReadWrite);
    package.deletePart(partName(name));
    package.close(false);
    std::printf("deleted %s\n", name.c_str());
}

// A stream that hides that it can seek, as a pipe does: the package then
// copies it into a temporary file (input) or builds the archive in one
// (output), as it did for every stream before.
class HiddenSeekInput : public opc::InputStream {
public:
    explicit HiddenSeekInput(std::istream& stream) : inner(stream) {}
    std::size_t read(char* buffer, std::size_t count) override { return inner.read(buffer, count); }

private:
    opc::StdInputStream inner;
};

class HiddenSeekOutput : public opc::OutputStream {
public:
    explicit HiddenSeekOutput(std::ostream& stream) : inner(stream) {}
    void write(const char* buffer, std::size_t count) override { inner.write(buffer, count); }

private:
    opc::StdOutputStream inner;
};

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

template <typename Work> void printSeconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.6f\n", seconds.count());
}

void readOne(ZipPhysicalPackage& package, const std::string& name) {
    package.open(OpenMode::Read);
    listAll(package);
    IPhysicalPart* part = package.getPart(partName(name));
    if (part == nullptr) {
        bench::fail("no part " + name);
    }
    std::vector<char> buffer(bench::chunkSize);
    std::uint64_t total = 0;
    auto* stream = part->getInputStream();
    for (std::int64_t n; (n = stream->read(buffer.data(), buffer.size())) > 0;) {
        total += static_cast<std::uint64_t>(n);
    }
    std::printf("read %llu\n", static_cast<unsigned long long>(total));
    package.close(true);
}

void timedReadOne(const std::string& where, const std::string& path, const std::string& name) {
    if (where == "path") {
        printSeconds([&] {
            ZipPhysicalPackage package(opc::toString(path, true));
            readOne(package, name);
        });
        return;
    }
    if (where == "file" || where == "file-inplace") {
        // The caller's std::ifstream over the package file: taken whole at
        // open (the default), or read where it is.
        std::ifstream file(path, std::ios::binary);
        opc::StdInputStream in(file);
        printSeconds([&] {
            ZipPhysicalPackage package(in, where == "file" ? StreamUse::Copy : StreamUse::InPlace);
            readOne(package, name);
        });
        return;
    }
    std::istringstream bytes(fileBytes(path));
    opc::StdInputStream seekable(bytes);
    HiddenSeekInput hidden(bytes);
    opc::InputStream& in = where == "memory" ? static_cast<opc::InputStream&>(seekable) : hidden;
    printSeconds([&] {
        ZipPhysicalPackage package(in, StreamUse::InPlace);
        readOne(package, name);
    });
}

void replaceIn(ZipPhysicalPackage& package, const std::string& name, const std::string& file) {
    package.open(OpenMode::ReadWrite);
    IPhysicalPart* part = package.getPart(partName(name));
    if (part == nullptr) {
        bench::fail("no part " + name);
    }
    auto* stream = part->getOutputStream();
    std::vector<char> buffer;
    bench::readPieces(file, buffer, [&](const char* data, std::size_t n) { stream->write(data, n); });
    package.close(false);
}

void timedReplace(const std::string& where, const std::string& path, const std::string& name, const std::string& file,
                  const std::string& out) {
    if (where == "path") {
        std::filesystem::copy_file(path, out, std::filesystem::copy_options::overwrite_existing);
        printSeconds([&] {
            ZipPhysicalPackage package(opc::toString(out, true));
            replaceIn(package, name, file);
        });
        std::printf("size %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(out)));
        return;
    }
    if (where == "file" || where == "file-inplace") {
        // From the caller's std::ifstream into its std::ofstream: copied (the
        // default: the input taken whole at open, the output written once
        // the commit has succeeded), or both used where they are.
        std::ifstream source(path, std::ios::binary);
        std::ofstream target(out, std::ios::binary | std::ios::trunc);
        opc::StdInputStream in(source);
        opc::StdOutputStream sink(target);
        printSeconds([&] {
            ZipPhysicalPackage package(in, sink, false, where == "file" ? StreamUse::Copy : StreamUse::InPlace);
            replaceIn(package, name, file);
            target.flush();
        });
        std::printf("size %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(out)));
        return;
    }
    std::istringstream source(fileBytes(path));
    std::stringstream target;
    opc::StdInputStream seekableIn(source);
    opc::StdOutputStream seekableOut(target);
    HiddenSeekInput hiddenIn(source);
    HiddenSeekOutput hiddenOut(target);
    const bool seekable = where == "memory";
    opc::InputStream& in = seekable ? static_cast<opc::InputStream&>(seekableIn) : hiddenIn;
    opc::OutputStream& sink = seekable ? static_cast<opc::OutputStream&>(seekableOut) : hiddenOut;
    printSeconds([&] {
        ZipPhysicalPackage package(in, sink, false, StreamUse::InPlace);
        replaceIn(package, name, file);
    });
    std::printf("size %llu\n", static_cast<unsigned long long>(target.str().size()));
}

void timedSinkFloor(const std::string& path) {
    std::istringstream source(fileBytes(path));
    std::stringstream target;
    std::vector<char> buffer(std::size_t(1) << 20);
    printSeconds([&] {
        while (source.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || source.gcount() > 0) {
            target.write(buffer.data(), source.gcount());
        }
    });
    std::printf("size %llu\n", static_cast<unsigned long long>(target.str().size()));
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string op = argc > 1 ? argv[1] : "";
        if (op == "none") {
            std::printf("nothing\n");
        } else if (op == "list" && argc == 3) {
            ZipPhysicalPackage package(opc::toString(argv[2], true));
            package.open(OpenMode::Read);
            listAll(package);
            package.close(true);
        } else if (op == "read" && argc == 3) {
            ZipPhysicalPackage package(opc::toString(argv[2], true));
            package.open(OpenMode::Read);
            readAll(package);
            package.close(true);
        } else if ((op == "write-direct" || op == "write-cached") && (argc == 4 || argc == 5)) {
            writeAll(argv[2], argv[3], op == "write-cached",
                     argc == 5 ? static_cast<unsigned>(std::stoul(argv[4])) : 1);
        } else if (op == "write-stream" && (argc == 4 || argc == 5)) {
            writeToStream(argv[2], argv[3], argc == 5 ? static_cast<unsigned>(std::stoul(argv[4])) : 1);
        } else if (op == "replace" && argc == 5) {
            replaceOne(argv[2], argv[3], argv[4]);
        } else if (op == "delete" && argc == 4) {
            deleteOne(argv[2], argv[3]);
        } else if (op == "timed-read-one" && argc == 5) {
            timedReadOne(argv[2], argv[3], argv[4]);
        } else if (op == "timed-replace" && argc == 7) {
            timedReplace(argv[2], argv[3], argv[4], argv[5], argv[6]);
        } else if (op == "timed-sink-floor" && argc == 3) {
            timedSinkFloor(argv[2]);
        } else if (op == "pipe-list" && argc == 2) {
            std::ios::sync_with_stdio(false);
            opc::StdInputStream in(std::cin);
            ZipPhysicalPackage package(in);
            package.open(OpenMode::Read);
            listAll(package);
            package.close(true);
        } else {
            bench::fail("usage: opcbench_opc "
                        "none|list|read|write-direct|write-cached|write-stream|replace|delete|pipe-list|timed-read-one|"
                        "timed-replace ...");
        }
    } catch (const std::exception& error) {
        bench::fail(error.what());
    }
    return 0;
}
