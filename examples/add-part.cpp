// Adds a part to a package, or replaces it, and records its content type.
//
//   opc_add_part PACKAGE PART FILE CONTENT-TYPE
//   opc_add_part report.docx /word/media/chart.png chart.png image/png
//
// The library keeps a part's content type only while the package is open:
// consumers read it from [Content_Types].xml, so this program writes an
// Override for the part there (in place of an earlier Override of the part).
// Every other part is carried over raw at the commit.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string readAll(opc::interfaces::IPhysicalInputStream& in) {
    std::string bytes;
    char buffer[65536];
    for (std::int64_t n; (n = in.read(buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void writeAll(opc::interfaces::IPhysicalOutputStream& out, const std::string& bytes) {
    out.write(bytes.data(), bytes.size());
}

std::string xmlAttribute(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// [Content_Types].xml with one Override for partName: an earlier Override of
// the part is dropped, the new one goes before </Types>. A plain text edit,
// enough for the documents that Office programs and this library write.
std::string withOverride(std::string types, const std::string& partName, const std::string& contentType) {
    const std::string key = "PartName=\"" + xmlAttribute(partName) + "\"";
    for (std::size_t at; (at = types.find(key)) != std::string::npos;) {
        const std::size_t start = types.rfind("<Override", at);
        const std::size_t end = types.find("/>", at);
        if (start == std::string::npos || end == std::string::npos) {
            break;
        }
        types.erase(start, end + 2 - start);
    }
    const std::size_t close = types.rfind("</Types>");
    if (close == std::string::npos) {
        throw std::runtime_error("[Content_Types].xml has no </Types>");
    }
    types.insert(close, "<Override PartName=\"" + xmlAttribute(partName) + "\" ContentType=\"" +
                            xmlAttribute(contentType) + "\"/>");
    return types;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: opc_add_part PACKAGE PART FILE CONTENT-TYPE\n"
                     "  adds PART (for example /word/media/chart.png) with the bytes of FILE\n"
                     "  and records CONTENT-TYPE for it in [Content_Types].xml\n";
        return 2;
    }
    const std::string packagePath = argv[1];
    const std::string partName = argv[2];
    const std::string contentType = argv[4];
    if (partName.size() < 2 || partName[0] != '/') {
        std::cerr << "opc_add_part: " << partName << ": a part name starts with '/', as in /word/media/chart.png\n";
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        std::cerr << "opc_add_part: " << argv[3] << ": cannot be read\n";
        return 1;
    }
    const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    try {
        opc::zippackage::ZipPhysicalPackage package(opc::toString(packagePath, true));
        package.open(opc::interfaces::OpenMode::ReadWrite);

        // The information decides how the new item is compressed and stamped.
        const opc::zippackage::ZipPartInfo info(opc::interfaces::CompressionType::DefaultCompression,
                                                boost::posix_time::second_clock::local_time(), 0, 0, false, false, u"",
                                                u"");
        opc::interfaces::IPhysicalPart* part =
            package.createPart(opc::toString(partName, true), opc::toString(contentType, true), info);

        // In direct mode one output stream writes at a time: read the content
        // types first, then write each part's bytes in one go.
        const std::string types = readAll(*package.getContentTypeInputStream());
        writeAll(*part->getOutputStream(), data);
        writeAll(*package.getContentTypeOutputStream(), withOverride(types, partName, contentType));

        package.close(false); // commit: the other parts are copied raw
        std::cout << "added " << partName << " (" << contentType << ", " << data.size() << " bytes) to " << packagePath
                  << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "opc_add_part: " << packagePath << ": " << error.what() << "\n";
        return 1;
    }
}
