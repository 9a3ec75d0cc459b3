// Lists the parts of a package with their sizes, through an installed
// libqxopczippackage.
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/Version.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: list-parts PACKAGE\n");
        return 2;
    }
    try {
        opc::zippackage::ZipPhysicalPackage package(opc::toString(argv[1], true));
        package.open(opc::interfaces::OpenMode::Read);
        std::printf("libqxopczippackage %s\n", libqxopczippackage_version);
        for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
            const opc::zippackage::ZipPartDetails details = package.getPartInfo(part->getName()).getDetails();
            std::printf("%10llu  %s\n", static_cast<unsigned long long>(details.uncompressedSize),
                        opc::toASCIIString(part->getName()).c_str());
        }
        package.close(true);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "list-parts: %s: %s\n", argv[1], error.what());
        return 1;
    }
}
