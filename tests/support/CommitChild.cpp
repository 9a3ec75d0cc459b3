// Child of the crash-safety test: opens the package at argv[1] for reading
// and writing, rewrites one part and adds another, says "c" on its standard
// output when the commit starts, and commits. The test kills it with SIGKILL
// somewhere in that commit. argv[2] "cached" chooses cache-on-write mode.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s package direct|cached\n", argv[0]);
        return 2;
    }
    try {
        opc::zippackage::ZipPhysicalPackage package(opc::toString(std::string(argv[1]), true),
                                                    std::strcmp(argv[2], "cached") == 0);
        package.open(opc::interfaces::OpenMode::ReadWrite);
        const std::string document = "<w:document>rewritten</w:document>";
        const std::string app = "<Properties>added</Properties>";
        for (auto* part : package.getParts()) {
            if (part->getName() == u"/word/document.xml") {
                part->getOutputStream()->write(document.data(), document.size());
            }
        }
        const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                                boost::posix_time::second_clock::local_time(), 0, 0, false, false, u"",
                                                u"");
        package.createPart(u"/docProps/app.xml", u"application/xml", info)
            ->getOutputStream()
            ->write(app.data(), app.size());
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
