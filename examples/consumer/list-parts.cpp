// Lists the parts of a package with their sizes and content types, through
// an installed libqxopcpackage (which brings libqxopczippackage along).
#include <opc/package/Package.h>
#include <opc/zippackage/Version.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: list-parts PACKAGE\n");
        return 2;
    }
    try {
        opc::package::Package package(argv[1], opc::interfaces::OpenMode::Read);
        std::printf("libqxopczippackage %s\n", libqxopczippackage_version);
        for (const std::string& name : package.partNames()) {
            const opc::package::PartDetails part = package.detailsOf(name);
            std::printf("%10llu  %s  %s\n", static_cast<unsigned long long>(part.zip.uncompressedSize), name.c_str(),
                        part.contentType.value_or("(none)").c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "list-parts: %s: %s\n", argv[1], error.what());
        return 1;
    }
}
