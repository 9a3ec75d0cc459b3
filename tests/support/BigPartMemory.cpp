// Measures what a part of 2 GiB costs in memory in direct mode: run it under
// GNU time, which reports the largest resident set size.
//
//   /usr/bin/time -v opc_big_part_memory write /tmp/big.zip
//   /usr/bin/time -v opc_big_part_memory read /tmp/big.zip
//
// "write" makes a new package with one part of 2 GiB (the size may follow in
// bytes) and commits it; "read" reads that part to its end and checks every
// byte. "write-cached" writes in cache-on-write mode, which holds the part in
// memory until the commit, for comparison. Exit status 0 when all went well.
#include "BigData.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t chunk = 1 << 20;
const char16_t* const partName = u"/media/big.bin";

int writePackage(const std::string& path, std::uint64_t size, bool cached) {
    const opc::test::BigData data;
    opc::zippackage::ZipPhysicalPackage package(opc::toString(path, true), cached);
    package.open(opc::interfaces::OpenMode::Write);
    const std::string types = "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    package.getContentTypeOutputStream()->write(types.data(), types.size());
    const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                            boost::posix_time::second_clock::local_time(), 0, 0, false, false, u"",
                                            u"");
    auto* stream = package.createPart(partName, u"application/octet-stream", info)->getOutputStream();
    std::vector<char> buffer(chunk);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
        data.fill(done, buffer.data(), n);
        stream->write(buffer.data(), n);
        done += n;
    }
    package.close(false);
    std::printf("wrote %llu bytes\n", static_cast<unsigned long long>(size));
    return 0;
}

int readPackage(const std::string& path) {
    const opc::test::BigData data;
    opc::zippackage::ZipPhysicalPackage package(opc::toString(path, true));
    package.open(opc::interfaces::OpenMode::Read);
    for (auto* part : package.getParts()) {
        if (part->getName() != partName) {
            continue;
        }
        auto* stream = part->getInputStream();
        std::vector<char> buffer(chunk);
        std::uint64_t done = 0;
        for (;;) {
            const std::int64_t n = stream->read(buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            if (!data.matches(done, buffer.data(), static_cast<std::size_t>(n))) {
                std::fprintf(stderr, "wrong bytes at %llu\n", static_cast<unsigned long long>(done));
                return 1;
            }
            done += static_cast<std::uint64_t>(n);
        }
        package.close(false);
        std::printf("read %llu bytes\n", static_cast<unsigned long long>(done));
        return 0;
    }
    std::fprintf(stderr, "no part %s\n", "/media/big.bin");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc < 3 || (command != "write" && command != "write-cached" && command != "read")) {
        std::fprintf(stderr, "usage: %s write|write-cached|read package [size]\n", argv[0]);
        return 2;
    }
    try {
        if (command != "read") {
            const std::uint64_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (std::uint64_t(2) << 30);
            return writePackage(argv[2], size, command == "write-cached");
        }
        return readPackage(argv[2]);
    } catch (const opc::Exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
