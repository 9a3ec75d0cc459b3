/// @file
/// A physical package: the container of an OPC package's parts.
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

/// A physical package: the container that holds an OPC package's parts.
///
/// A package is closed until open(); it then lists, reads, creates and
/// deletes parts until close() commits or discards the changes. A closed
/// package can be opened again. opc::zippackage::ZipPhysicalPackage is the
/// implementation on a ZIP archive; the messages below are its own.
///
/// A package and everything reached from it (parts, part information,
/// streams) is used by one thread at a time; nothing is locked. Every failure
/// is thrown as an exception (opc::Exception for the package's own), never
/// returned.
class IPhysicalPackage {
public:
    /// Closes an open package as close(true) does, then releases everything;
    /// never throws.
    virtual ~IPhysicalPackage() {}
    /// Whether the package has a content-types stream; always true for a ZIP
    /// package, open or not.
    virtual bool hasContentTypeStream() const = 0;
    /// The input stream of the content-types part, the item
    /// "[Content_Types].xml"; owned by its part.
    /// @throws opc::Exception "Content types stream does not exist" when the
    ///         package holds no such part (it is not open, or the part was
    ///         deleted), and the errors of IPhysicalPart::getInputStream().
    virtual IPhysicalInputStream* getContentTypeInputStream() = 0;
    /// Marks the package dirty, then gives the output stream of the
    /// content-types part; owned by its part. What it receives replaces the
    /// part's data at commit.
    /// @throws opc::Exception "Content types stream does not exist" when the
    ///         package holds no such part (the package stays marked dirty),
    ///         and the errors of IPhysicalPart::getOutputStream().
    virtual IPhysicalOutputStream* getContentTypeOutputStream() = 0;
    /// Every part but the content-types part: first those of the existing
    /// archive still to be carried over, then those written anew, each group
    /// in ascending order of part name. The vector is the caller's, the parts
    /// stay the package's. Empty on a closed package.
    virtual std::vector<IPhysicalPart*> getParts() = 0;
    /// Opens the package in mode; has no effect (not even on the mode) when
    /// it is already open.
    ///
    /// Read and ReadWrite read the existing archive's directory, checking
    /// every item; Write and ReadWrite start the new archive in a temporary
    /// file. Write also creates the content-types part, empty, and marks the
    /// package dirty.
    /// @throws opc::Exception in a ZIP package:
    ///   - "Package does not exist" (code 2, generic category) when the file
    ///     to read is missing or is a folder;
    ///   - "Package is not a regular file" (code 22, `EINVAL`, generic
    ///     category; the cause names what the path holds: "the path names a
    ///     FIFO") when the file to read is a FIFO, a device or a socket, or a
    ///     link to one: refused at once, without waiting for a FIFO's writer;
    ///   - "Input stream was not provided" or "Output stream was was not
    ///     provided" when the mode needs a stream that the constructor did
    ///     not get;
    ///   - "Could not open source package" when the file is no ZIP archive;
    ///   - "Content types stream does not exist" when the archive has no
    ///     item "[Content_Types].xml";
    ///   - "Unsupported compression method" when an item is neither stored
    ///     nor deflated;
    ///   - "Zip entry names should not begin with a forward slash [M3.4]";
    ///   - "Could not seek to zip entry" or "Could not get compression level"
    ///     when the archive's directory or an item's local header is damaged,
    ///     and "Zip entries overlap" when an item's data run into another
    ///     item;
    ///   - "Could not open destination package" when the new archive cannot
    ///     be started;
    ///   - the core layer's errors, for example when no temporary file can be
    ///     made.
    ///
    /// After a failure the package is closed and holds nothing.
    virtual void open(OpenMode const& mode) = 0;
    /// Closes the package; has no effect on a closed package.
    ///
    /// In Read mode it only closes the archive. In the other modes, with
    /// discardChanges false and the package dirty, it commits: the new
    /// archive gets every written part and a raw copy of every untouched one,
    /// and then takes the package file's place in one rename (the old file
    /// kept as a backup only when a backup suffix was given) or goes to the
    /// caller's output stream. Otherwise the changes are dropped, and a
    /// stream-based package opened in ReadWrite mode passes its input through
    /// to its output unchanged. Either way every part and temporary file is
    /// then released and the package is closed, also when close throws.
    /// @param discardChanges true to drop the changes and to ignore failures
    ///        of closing the current part streams.
    /// @throws opc::Exception (discardChanges false) in a ZIP package:
    ///   - the errors of the part streams, for example "Could not close zip
    ///     entry for read" (a CRC-32 that does not match) or "Could not write
    ///     zip entry";
    ///   - "Could not write zip entry: a part of 4294967295 bytes or more
    ///     needs ZIP64; create it with zip64 set in its part information" when
    ///     a part outgrew its item before the commit;
    ///   - "Could not close destination package" or "Could not close source
    ///     package";
    ///   - "Could not commit changes:  " (two blanks) followed by the inner
    ///     failure's text, ": " and the text of its error code (for example
    ///     "Could not commit changes:  The package file changed since it was
    ///     opened: Operation canceled") when the package file cannot be
    ///     replaced; the file is then as it was, or kept under its backup
    ///     name.
    virtual void close(bool discardChanges) = 0;
    /// Adds a part, owned by the package, and marks the package dirty.
    ///
    /// The part's data is what its output stream receives before the commit.
    /// In a ZIP package a part of the same name created before is replaced;
    /// a part of the existing archive of that name is replaced once the new
    /// part's output stream is requested. A replaced part stays valid until
    /// the package closes, its streams failing with "Part was replaced"
    /// (see IPhysicalPart).
    /// @param name the part name: "/" followed by the ZIP item name.
    /// @param contentType the part's content type, returned by
    ///        IPhysicalPart::getContentType(); the package does not write it
    ///        into "[Content_Types].xml", which is the caller's to keep.
    /// @param info how the part is compressed (and, with a
    ///        opc::zippackage::ZipPartInfo, its time, attributes and ZIP64
    ///        flag); read only during the call.
    /// @throws std::out_of_range when name is empty; nothing is added then.
    /// @throws opc::Exception "Invalid part name" in a ZIP package when name
    ///         is not "/" followed by an item name that the package writes
    ///         (its cause says why: opc::zippackage::itemNameProblem());
    ///         nothing is added then.
    virtual IPhysicalPart* createPart(std::u16string const& name, std::u16string const& contentType,
                                      IPhysicalPartInfo const& info) = 0;
    /// Removes a part of the existing archive and marks the package dirty;
    /// the part must no longer be used.
    /// @throws opc::Exception "Part does not exist" when no part of the
    ///         existing archive still to be carried over has that name (also
    ///         for parts made by createPart() and parts whose output stream
    ///         was requested); nothing changes then.
    virtual void deletePart(std::u16string const& name) = 0;
};

} // namespace interfaces
} // namespace opc
