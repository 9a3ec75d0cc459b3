// Makes a small package through the library, reopens it, lists its parts with
// their content types and ZIP facts, replaces one part and lists again. Given
// a path to an existing package instead, it lists that package, once from the
// path and once through a stream.
#include <opc/core/Streams.h>
#include <opc/package/Package.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

using opc::interfaces::OpenMode;
using opc::package::Package;

namespace {

void list(Package& package, const char* title) {
    std::cout << title << "\n";
    for (const std::string& name : package.partNames()) {
        const opc::package::PartDetails part = package.detailsOf(name);
        char line[200];
        std::snprintf(line, sizeof line, "  %-30s %-24s %8llu  %-8s  %08x  %04u-%02u-%02u %02u:%02u:%02u", name.c_str(),
                      part.contentType.value_or("-").c_str(),
                      static_cast<unsigned long long>(part.zip.uncompressedSize),
                      part.zip.method == 0 ? "stored" : "deflated", part.zip.crc32, part.zip.year, part.zip.month,
                      part.zip.day, part.zip.hour, part.zip.minute, part.zip.second);
        std::cout << line << "\n";
    }
}

void makeSample(const std::string& path) {
    Package package(path, OpenMode::Write);
    package.editContentTypes().setDefault("xml", "application/xml");
    package.addPart("/docProps/app.xml", "application/xml", "<Properties/>");
    package.addPart("/word/document.xml", "application/xml", "<document>Hello</document>");
    package.commit(); // writes [Content_Types].xml with the Default
}

void replacePart(const std::string& path) {
    Package package(path, OpenMode::ReadWrite);
    package.write("/word/document.xml", "<document>Hello again, with a longer text</document>");
    package.commit();
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1) {
            Package fromPath(argv[1], OpenMode::Read);
            list(fromPath, "parts (from the path):");

            std::ifstream file(argv[1], std::ios::binary);
            opc::StdInputStream in(file);
            auto physical = std::make_unique<opc::zippackage::ZipPhysicalPackage>(in);
            physical->open(OpenMode::Read);
            Package fromStream(std::move(physical));
            list(fromStream, "parts (through a stream):");
            return 0;
        }
        const std::string path = "example-package.zip";
        std::remove(path.c_str());
        makeSample(path);
        {
            Package reopened(path, OpenMode::Read);
            list(reopened, "new package:");
        }
        replacePart(path);
        Package changed(path, OpenMode::Read);
        list(changed, "after replacing /word/document.xml:");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "example: " << error.what() << "\n";
        return 1;
    }
}
