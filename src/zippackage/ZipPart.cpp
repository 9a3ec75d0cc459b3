#include "ZipPart.h"

#include <utility>

#include "ZipInputStream.h"
#include "ZipOutputStream.h"

#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

namespace opc {
namespace zippackage {

ZipPart::ZipPart(ZipPhysicalPackage* package, std::u16string name, const std::u16string& contentType,
                 const ZipPartInfo& partInfo)
    : name(std::move(name)), contentType(contentType), partInfo(partInfo), package(package), unwritten(true) {
    // The item name is made when it is needed: a package of many parts
    // keeps one record each, and the name is asked for once per item.
    static_cast<void>(this->name.at(0));
}

// The streams are deleted without being closed: owners close them first, and
// closing touches the archive, which a destructor must not.
ZipPart::~ZipPart() = default;

std::u16string ZipPart::getName() {
    return name;
}

std::u16string ZipPart::getContentType() {
    return contentType;
}

opc::interfaces::IPhysicalInputStream* ZipPart::getInputStream() {
    if (!zipInputStream) {
        zipInputStream = package->createZipInputStream(this);
    }
    return zipInputStream.get();
}

opc::interfaces::IPhysicalOutputStream* ZipPart::getOutputStream() {
    if (!zipOutputStream) {
        zipOutputStream = package->createZipOutputStream(this);
    }
    unwritten = false;
    return zipOutputStream.get();
}

std::string ZipPart::getZipItemName() const {
    return opc::toASCIIString(name.substr(1));
}

ZipPartInfo& ZipPart::getPartInfo() {
    return partInfo;
}

bool ZipPart::isUnwritten() const {
    return unwritten;
}

void ZipPart::closeStreams() {
    if (zipInputStream) {
        zipInputStream->close(false);
        package->destroyZipInputStream(std::move(zipInputStream));
    }
    if (zipOutputStream) {
        zipOutputStream->close(false);
        package->destroyZipOutputStream(std::move(zipOutputStream));
    }
}

} // namespace zippackage
} // namespace opc
