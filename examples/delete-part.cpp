// Deletes a part from a package with what would be left pointing at it: its
// Override in [Content_Types].xml, its own relationships part, the
// relationships that target it and the references to those in their source
// parts (a slide's entry in the presentation's slide list, say).
//
//   opc_delete_part PACKAGE PART
//   opc_delete_part report.docx /docProps/thumbnail.jpeg
//
// The library first plans the deletion and says what it would change; this
// program prints each relationship it removes, then applies the plan.
#include <opc/package/Package.h>
#include <opc/package/Plans.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: opc_delete_part PACKAGE PART\n"
                     "  deletes PART (for example /docProps/thumbnail.jpeg), its content type\n"
                     "  and the relationships that point at it\n";
        return 2;
    }
    const std::string packagePath = argv[1];
    const std::string partName = argv[2];
    try {
        opc::package::Package package(packagePath, opc::interfaces::OpenMode::ReadWrite);
        if (partName == opc::package::contentTypesPartName) {
            std::cerr << "opc_delete_part: " << packagePath << ": every package keeps " << partName << "\n";
            return 1;
        }
        if (!package.hasPart(partName)) {
            std::cerr << "opc_delete_part: " << packagePath << ": no part " << partName << "\n";
            return 1; // the package is left unchanged by its destructor
        }
        opc::package::DeletePlan plan = opc::package::planDelete(package, {partName}, true);
        for (const opc::package::RelationshipEntry& entry : plan.dangling) {
            std::cout << "removes relationship " << entry.relationship.id << " of " << entry.source << "\n";
        }
        opc::package::applyPlan(package, plan);
        for (const opc::package::Finding& warning : plan.warnings) {
            std::cerr << "opc_delete_part: " << packagePath << ": " << warning.part << ": " << warning.text << "\n";
        }
        package.commit(); // the rest is copied raw, the file replaced safely
        std::cout << "deleted " << partName << " from " << packagePath << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "opc_delete_part: " << packagePath << ": " << error.what() << "\n";
        return 1;
    }
}
