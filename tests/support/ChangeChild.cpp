// Child of the concurrency tests: opens the package at argv[1] for reading and
// writing, says "o" on its standard output, waits for a byte on its standard
// input, then writes argv[3] into the part named argv[2] (created when the
// package has none of that name) and commits. Exits 0 when the commit went
// through, 1 with the library's message and its cause on standard error when
// it failed.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s package part content\n", argv[0]);
        return 2;
    }
    try {
        opc::zippackage::ZipPhysicalPackage package(opc::toString(std::string(argv[1]), true));
        package.open(opc::interfaces::OpenMode::ReadWrite);
        char go = 0;
        if (::write(STDOUT_FILENO, "o", 1) != 1 || ::read(STDIN_FILENO, &go, 1) != 1) {
            return 3;
        }
        const std::u16string name = u"/" + opc::toString(std::string(argv[2]), true);
        const std::string content = argv[3];
        opc::interfaces::IPhysicalPart* target = nullptr;
        for (auto* part : package.getParts()) {
            if (part->getName() == name) {
                target = part;
            }
        }
        if (target == nullptr) {
            const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                                    boost::posix_time::second_clock::local_time(), 0, 0, false, false,
                                                    u"", u"");
            target = package.createPart(name, u"application/xml", info);
        }
        target->getOutputStream()->write(content.data(), content.size());
        package.close(false);
    } catch (const opc::Exception& error) {
        std::fprintf(stderr, "%s\n", error.describe().c_str());
        return 1;
    }
    return 0;
}
