// A physical package: the container of an OPC package's parts.
//
// A package and everything reached from it (parts, part information, streams)
// is used by one thread at a time; nothing is locked. Every failure is thrown
// as an exception (opc::Exception for the package's own), never returned.
#pragma once

#include <opc/interfaces/OpenMode.h>

#include <string>
#include <vector>

namespace opc {
namespace interfaces {

class IPhysicalInputStream;
class IPhysicalOutputStream;
class IPhysicalPart;
class IPhysicalPartInfo;

class IPhysicalPackage {
public:
    // Closes an open package as close(true) does, then releases everything.
    virtual ~IPhysicalPackage() {}
    virtual bool hasContentTypeStream() const = 0;
    // The stream of the content-types item; owned by its part.
    virtual IPhysicalInputStream* getContentTypeInputStream() = 0;
    // Marks the package dirty, then gives the content-types output stream.
    virtual IPhysicalOutputStream* getContentTypeOutputStream() = 0;
    // Every part but the content-types part. The vector is the caller's, the
    // parts stay the package's.
    virtual std::vector<IPhysicalPart*> getParts() = 0;
    // Opens the archives that mode needs; no effect on an open package.
    virtual void open(OpenMode const& mode) = 0;
    // Commits (discardChanges false, package dirty) or reverts, then releases
    // every part; no effect on a closed package.
    virtual void close(bool discardChanges) = 0;
    // Adds a part, owned by the package, and marks the package dirty.
    virtual IPhysicalPart* createPart(std::u16string const& name, std::u16string const& contentType,
                                      IPhysicalPartInfo const& info) = 0;
    // Removes a part of the existing archive and marks the package dirty.
    virtual void deletePart(std::u16string const& name) = 0;
};

} // namespace interfaces
} // namespace opc
