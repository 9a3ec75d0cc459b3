// Makes a small package through the library, reopens it, lists its parts with
// their ZIP facts, replaces one part and lists again. Given a path to an
// existing package instead, it lists that package, once from the path and
// once through a stream.
#include <opc/core/Exception.h>
#include <opc/core/Streams.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

using opc::interfaces::CompressionType;
using opc::interfaces::OpenMode;
using opc::zippackage::ZipPartInfo;
using opc::zippackage::ZipPhysicalPackage;

namespace {

void writeText(opc::interfaces::IPhysicalPart& part, const std::string& text) {
    part.getOutputStream()->write(text.data(), text.size());
}

void list(ZipPhysicalPackage& package, const char* title) {
    std::cout << title << "\n";
    std::vector<std::u16string> names{u"/" + opc::toString(ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME, true)};
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        names.push_back(part->getName());
    }
    std::sort(names.begin(), names.end());
    for (const std::u16string& name : names) {
        const opc::zippackage::ZipPartDetails details = package.getPartInfo(name).getDetails();
        char line[160];
        std::snprintf(line, sizeof line, "  %-40s %10llu  %-8s  %08x  %04u-%02u-%02u %02u:%02u:%02u",
                      opc::toASCIIString(name).c_str(), static_cast<unsigned long long>(details.uncompressedSize),
                      details.method == 0 ? "stored" : "deflated", details.crc32, details.year, details.month,
                      details.day, details.hour, details.minute, details.second);
        std::cout << line << "\n";
    }
}

void makeSample(const std::u16string& path) {
    ZipPhysicalPackage package(path);
    package.open(OpenMode::Write);
    const std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                              "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
    package.getContentTypeOutputStream()->write(types.data(), types.size());
    const ZipPartInfo info(CompressionType::DefaultCompression, boost::posix_time::second_clock::local_time(), 0, 0,
                           false, false, u"", u"");
    writeText(*package.createPart(u"/docProps/app.xml", u"application/xml", info), "<Properties/>");
    writeText(*package.createPart(u"/word/document.xml", u"application/xml", info), "<document>Hello</document>");
    package.close(false);
}

void replacePart(const std::u16string& path) {
    ZipPhysicalPackage package(path);
    package.open(OpenMode::ReadWrite);
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        if (part->getName() == u"/word/document.xml") {
            writeText(*part, "<document>Hello again, with a longer text</document>");
        }
    }
    package.close(false);
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1) {
            const std::u16string path = opc::toString(argv[1], true);
            ZipPhysicalPackage fromPath(path);
            fromPath.open(OpenMode::Read);
            list(fromPath, "parts (from the path):");
            fromPath.close(true);

            std::ifstream file(argv[1], std::ios::binary);
            opc::StdInputStream in(file);
            ZipPhysicalPackage fromStream(in);
            fromStream.open(OpenMode::Read);
            list(fromStream, "parts (through a stream):");
            fromStream.close(true);
            return 0;
        }
        const std::u16string path = u"example-package.zip";
        std::remove("example-package.zip");
        makeSample(path);
        ZipPhysicalPackage reopened(path);
        reopened.open(OpenMode::Read);
        list(reopened, "new package:");
        reopened.close(true);

        replacePart(path);
        ZipPhysicalPackage changed(path);
        changed.open(OpenMode::Read);
        list(changed, "after replacing /word/document.xml:");
        changed.close(true);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "example: " << error.what() << "\n";
        return 1;
    }
}
