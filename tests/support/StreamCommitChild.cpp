// Child of the temporary-file test: opens the stream-based package read from
// argv[1] for reading and writing (its output goes to argv[2]), writes a large
// part in cache-on-write mode, says "c" on its standard output when the
// commit starts, and commits. The test kills it with SIGKILL in that commit.
#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s input output\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream inFile(argv[1], std::ios::binary);
        std::ofstream outFile(argv[2], std::ios::binary);
        opc::StdInputStream in(inFile);
        opc::StdOutputStream out(outFile);
        opc::zippackage::ZipPhysicalPackage package(in, out, true);
        package.open(opc::interfaces::OpenMode::ReadWrite);
        // Random bytes deflate slowly and fill the temporary files.
        std::mt19937 random(7);
        std::string large(32 << 20, '\0');
        for (char& byte : large) {
            byte = static_cast<char>(random());
        }
        const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                                boost::posix_time::second_clock::local_time(), 0, 0, false, false, u"",
                                                u"");
        package.createPart(u"/large.bin", u"application/octet-stream", info)
            ->getOutputStream()
            ->write(large.data(), large.size());
        if (::write(STDOUT_FILENO, "c", 1) != 1) {
            return 3;
        }
        package.close(false);
    } catch (const opc::Exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
