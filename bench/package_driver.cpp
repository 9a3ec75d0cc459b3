// The package layer on the reader's workloads: what resolving the content
// type and the relationships of every part adds to opening and listing.
//
//   opcbench_package list PACKAGE      open + list the part names (the yardstick)
//   opcbench_package resolve PACKAGE   open + list, and each part's content
//                                      type and relationships through the layer
//
// Each prints one line that sums what it saw, so that nothing is optimised
// away and runs can be compared.
#include "BenchCommon.h"

#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/package/Package.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <cstdio>
#include <string>

using opc::interfaces::OpenMode;
using opc::zippackage::ZipPhysicalPackage;

namespace {

void list(ZipPhysicalPackage& package) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (opc::interfaces::IPhysicalPart* part : package.getParts()) {
        bytes += opc::toASCIIString(part->getName()).size();
        ++count;
    }
    std::printf("parts %zu names %zu\n", count, bytes);
}

void resolve(ZipPhysicalPackage& physical) {
    opc::package::Package package(physical);
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t typed = 0;
    std::size_t relationships = package.relationshipsOf("/").size();
    for (const std::string& name : package.partNames()) {
        bytes += name.size();
        ++count;
        if (const std::optional<std::string> type = package.contentTypeOf(name)) {
            typed += type->size();
        }
        relationships += package.relationshipsOf(name).size();
    }
    std::printf("parts %zu names %zu typed %zu relationships %zu\n", count, bytes, typed, relationships);
}

} // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if (argc != 3 || (op != "list" && op != "resolve")) {
        bench::fail("usage: opcbench_package list|resolve PACKAGE");
    }
    try {
        ZipPhysicalPackage package(opc::toString(argv[2], true));
        package.open(OpenMode::Read);
        if (op == "list") {
            list(package);
        } else {
            resolve(package);
        }
        package.close(true);
    } catch (const std::exception& error) {
        bench::fail(error.what());
    }
    return 0;
}
