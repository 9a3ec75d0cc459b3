// Adds a part to a package, or replaces it, and records its content type.
//
//   opc_add_part PACKAGE PART FILE CONTENT-TYPE
//   opc_add_part report.docx /word/media/chart.png chart.png image/png
//
// opc::package::Package keeps [Content_Types].xml as a parsed document: the
// part gets the Default of its extension where that gives CONTENT-TYPE, else
// one Override (an earlier Override of the part is changed, however its
// attributes are quoted). Every other part is carried over raw at the commit.
#include <opc/package/Package.h>
#include <opc/package/PartName.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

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
    const std::string problem = opc::package::writableNameProblem(partName);
    if (!problem.empty()) {
        std::cerr << "opc_add_part: " << partName << ": " << problem
                  << "; a part name starts with '/', as in /word/media/chart.png\n";
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        std::cerr << "opc_add_part: " << argv[3] << ": cannot be read\n";
        return 1;
    }
    const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    try {
        opc::package::Package package(packagePath, opc::interfaces::OpenMode::ReadWrite);
        if (partName == opc::package::contentTypesPartName) {
            std::cerr << "opc_add_part: " << packagePath << ": " << partName << " is written by the library\n";
            return 1; // the package is left unchanged by its destructor
        }
        if (package.hasPart(partName)) {
            package.write(partName, data);
            package.editContentTypes().registerPart(partName, contentType);
        } else {
            package.addPart(partName, contentType, data);
        }
        package.commit(); // the other parts are copied raw, the file replaced safely
        std::cout << "added " << partName << " (" << contentType << ", " << data.size() << " bytes) to " << packagePath
                  << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "opc_add_part: " << packagePath << ": " << error.what() << "\n";
        return 1;
    }
}
