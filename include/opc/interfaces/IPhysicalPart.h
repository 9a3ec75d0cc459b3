/// @file
/// One part of a physical package.
#pragma once

#include <string>

namespace opc {
namespace interfaces {

class IPhysicalInputStream;
class IPhysicalOutputStream;

/// One part of a physical package: its name, content type and two streams.
///
/// Parts belong to their package and stay valid until they are deleted
/// (IPhysicalPackage::deletePart()) or the package is closed. The streams a
/// part hands out belong to the part; never delete them.
///
/// In a ZIP package a part that another part of its name replaces (a second
/// IPhysicalPackage::createPart() of the name, or the output stream of a
/// created part that replaces the part of the existing archive), or that is
/// renamed, stays valid too until the package is closed: its name, content
/// type and ZIP facts stay as they were, and its streams, those it handed
/// out before included, fail with opc::Exception "Part was replaced". What
/// its output stream wrote is not committed.
class IPhysicalPart {
public:
    /// The part name: "/" followed by the ZIP item name, for example
    /// "/word/document.xml". Names are compared exactly, by code unit.
    virtual std::u16string getName() = 0;
    /// The content type given to createPart(); empty for the parts of an
    /// existing archive, whose types live in "[Content_Types].xml".
    virtual std::u16string getContentType() = 0;
    /// The part's read stream, made on first use; later calls return the same
    /// one. Making it closes the input stream of every other part.
    /// @throws opc::Exception "Could not locate zip entry" or "Could not get
    ///         open zip entry for read" when the part's item cannot be opened
    ///         (a damaged or encrypted item, a part that has not been written).
    virtual IPhysicalInputStream* getInputStream() = 0;
    /// The part's write stream, made on first use; later calls return the same
    /// one. In ReadWrite mode the first call on a part of the existing
    /// archive makes it a part to be written anew: what the stream receives
    /// replaces its data at commit.
    /// @throws opc::Exception "Could not open zip entry for write" when the
    ///         package has no writer (it was opened in Read mode) or the new
    ///         archive refuses the item.
    virtual IPhysicalOutputStream* getOutputStream() = 0;
    /// Releases the part; only its package calls it.
    virtual ~IPhysicalPart() {}
};

} // namespace interfaces
} // namespace opc
