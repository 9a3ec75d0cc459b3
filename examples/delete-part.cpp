// Deletes a part from a package, and its Override from [Content_Types].xml.
//
//   opc_delete_part PACKAGE PART
//   opc_delete_part report.docx /docProps/thumbnail.jpeg
//
// Only parts of the existing archive can be deleted. Relationships that
// target the part (in _rels/.rels or a part's own .rels) are the caller's to
// remove: `opcpkg rm --prune` does both jobs for you.
#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <iostream>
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

// Removes every <Override PartName="partName" .../> (names with no character
// that XML would escape); true when there was one.
bool withoutOverride(std::string& types, const std::string& partName) {
    const std::string key = "PartName=\"" + partName + "\"";
    bool found = false;
    for (std::size_t at; (at = types.find(key)) != std::string::npos;) {
        const std::size_t start = types.rfind("<Override", at);
        const std::size_t end = types.find("/>", at);
        if (start == std::string::npos || end == std::string::npos) {
            break;
        }
        types.erase(start, end + 2 - start);
        found = true;
    }
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: opc_delete_part PACKAGE PART\n"
                     "  deletes PART (for example /docProps/thumbnail.jpeg) and its content type\n";
        return 2;
    }
    const std::string packagePath = argv[1];
    const std::string partName = argv[2];
    try {
        opc::zippackage::ZipPhysicalPackage package(opc::toString(packagePath, true));
        package.open(opc::interfaces::OpenMode::ReadWrite);
        if (partName == std::string("/") + opc::zippackage::ZipPhysicalPackage::CONTENT_TYPE_FILE_NAME) {
            std::cerr << "opc_delete_part: " << packagePath << ": every package keeps " << partName << "\n";
            return 1;
        }
        if (package.getPart(opc::toString(partName, true)) == nullptr) {
            std::cerr << "opc_delete_part: " << packagePath << ": no part " << partName << "\n";
            return 1; // the package is closed unchanged by its destructor
        }
        package.deletePart(opc::toString(partName, true));

        std::string types = readAll(*package.getContentTypeInputStream());
        if (withoutOverride(types, partName)) {
            opc::interfaces::IPhysicalOutputStream* out = package.getContentTypeOutputStream();
            out->write(types.data(), types.size());
        }
        package.close(false); // commit: the rest is copied raw, the file replaced safely
        std::cout << "deleted " << partName << " from " << packagePath << "\n";
        return 0;
    } catch (const opc::Exception& error) {
        std::cerr << "opc_delete_part: " << packagePath << ": " << error.what() << "\n";
        return 1;
    }
}
