/// @file
/// A package as parts with content types and relationships, over a
/// ZipPhysicalPackage.
#pragma once

#include <opc/package/ContentTypes.h>
#include <opc/package/Export.h>
#include <opc/package/Relationships.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace opc {
namespace package {

/// The name of the content-types part, "/[Content_Types].xml".
OPC_PACKAGE_API extern const char* const contentTypesPartName;

/// Information for a new part from a compression level alone.
/// @param level zlib level: -1 zlib's default, 0 deflated without
///        compression, 1..9 as zlib has them.
/// @param modified the item's modification time; it is kept as local time
///        within what the ZIP format holds (1980..2107), in even seconds.
/// @param zip64 write the item with ZIP64 records, needed for a part of
///        4294967295 bytes or more.
OPC_PACKAGE_API zippackage::ZipPartInfo
partInfo(int level = -1, std::chrono::system_clock::time_point modified = std::chrono::system_clock::now(),
         bool zip64 = false);

/// What Package::detailsOf() tells of a part.
struct OPC_PACKAGE_API PartDetails {
    std::string name;                       ///< the part name
    std::optional<std::string> contentType; ///< its content type; nothing when it has none
    zippackage::ZipPartDetails zip;         ///< the ZIP facts of its item
    std::uint64_t compressedSize = 0;       ///< the stored size of its item (0 for a part not yet written)
};

/// A relationship with where it is written and where it leads.
struct OPC_PACKAGE_API RelationshipEntry {
    std::string relationshipsPart;         ///< the relationships part that holds it
    std::string source;                    ///< its source part, "/" for the package
    Relationship relationship;             ///< Id, type, target and target mode as written
    std::optional<std::string> targetPart; ///< the part it resolves to; nothing when external or names no part
};

/// A package as parts with content types and relationships.
///
/// A Package works through a ZipPhysicalPackage: it reads
/// [Content_Types].xml once, keeps the content types and the relationships
/// it reads or edits as documents, and writes the edited ones when commit()
/// is called, so that the physical package's safe save, raw copies of
/// untouched parts and compression threads all apply. Parts are named as
/// PartName.h tells ("/word/document.xml").
///
/// It either owns the physical package or refers to one that the caller
/// opened and keeps alive for as long as the Package lives; in both cases
/// commit() closes the physical package, and a Package destroyed without a
/// commit leaves the physical package as it is (open, its edits not written).
///
/// commit() ends the Package's use: it closes the physical package, also
/// when the commit fails. Every call after it but physical() and the
/// destructor throws opc::Exception "Package is closed" (error code 0 of the
/// system category) and changes nothing, so that no part or edit made then is
/// silently lost; a stream of openOutput() that goes after the commit gives
/// its bytes to no part. To go on, open the package again in a new Package.
///
/// A Package is not safe for use by several threads at once.
///
/// @code
/// opc::package::Package package("report.docx", opc::interfaces::OpenMode::ReadWrite);
/// for (const std::string& name : package.partNames()) {
///     std::printf("%s  %s\n", name.c_str(), package.contentTypeOf(name).value_or("-").c_str());
/// }
/// package.addPart("/customXml/item1.xml", "application/xml", "<data/>");
/// package.commit();
/// @endcode
class OPC_PACKAGE_API Package {
public:
    /// Opens the package file at path and owns its physical package.
    /// @param path the file, UTF-8.
    /// @param mode Read, ReadWrite, or Write for a new package.
    /// @throws opc::Exception as ZipPhysicalPackage::open() throws it.
    Package(const std::string& path, interfaces::OpenMode mode);
    /// Works through a physical package that the caller opened and keeps
    /// alive for as long as this Package lives.
    explicit Package(zippackage::ZipPhysicalPackage& physical);
    /// Owns an opened physical package.
    explicit Package(std::unique_ptr<zippackage::ZipPhysicalPackage> physical);
    /// Drops the documents; an owned physical package is destroyed, which
    /// discards what was not committed.
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    /// The physical package worked through.
    zippackage::ZipPhysicalPackage& physical();

    /// @name Parts
    /// @{

    /// Every part name in the order the physical package lists them, the
    /// content-types part left out. The list stays valid until parts are
    /// created, deleted or moved through this Package.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    const std::vector<std::string>& partNames();
    /// Whether a part of exactly this name exists (the content-types part
    /// included).
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    bool hasPart(const std::string& name);
    /// The part of this name, else the one whose name equals it apart from
    /// ASCII case; nothing when there is neither.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::optional<std::string> findPart(const std::string& name);
    /// The groups of part names that are equal apart from ASCII case, each
    /// group sorted.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::vector<std::vector<std::string>> namesEqualApartFromCase();
    /// The content type of a part (its Override, else the Default of its
    /// extension); nothing when it has none or the content-types part cannot
    /// be read.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::optional<std::string> contentTypeOf(const std::string& name);
    /// The details of a part: content type, ZIP facts and compressed size.
    /// @throws opc::Exception "Part does not exist".
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    PartDetails detailsOf(const std::string& name);

    /// The content-types document, read on first use.
    /// @throws opc::Exception when the part cannot be read; XmlError when it
    ///         is not a content-types document.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    const ContentTypes& contentTypes();
    /// The content-types document to edit; commit() writes it.
    /// @throws as contentTypes().
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    ContentTypes& editContentTypes();

    /// The whole of a part (the content-types part too), as its bytes are
    /// now: what was written through write() counts.
    /// @throws opc::Exception "Part does not exist", or when the part cannot
    ///         be read or its bytes do not match their CRC-32.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::string read(const std::string& name);
    /// A part as a stream of its bytes (read whole, see read()).
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::unique_ptr<std::istream> openInput(const std::string& name);
    /// Gives an existing part (or the content-types part) new bytes, written
    /// at commit(); an existing part keeps its compression.
    /// @throws opc::Exception "Part does not exist".
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    void write(const std::string& name, const std::string& bytes);
    /// A stream whose bytes become the part's when it is destroyed (see
    /// write()).
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::unique_ptr<std::ostream> openOutput(const std::string& name);

    /// Creates a part and registers its content type: no entry when the
    /// Default of its extension gives it, else an Override. Write its bytes
    /// through the part's output stream.
    /// @param name a name the physical package can write (see
    ///        writableNameProblem()); one that breaks the part-name grammar
    ///        (see isValidPartName()) is accepted, and validate() reports it.
    /// @param contentType its content type, for example "image/png".
    /// @param info compression and time of the new item (see partInfo()).
    /// @throws opc::Exception "Invalid part name", "Part already exists"
    ///         (also for a name equal to another's apart from ASCII case);
    ///         XmlError when a content type is to be registered and the
    ///         content-types part is not a content-types document. Nothing
    ///         is created then.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    interfaces::IPhysicalPart& createPart(const std::string& name, const std::string& contentType,
                                          const interfaces::IPhysicalPartInfo& info = partInfo());
    /// Creates a part as createPart() does, with these bytes.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    void addPart(const std::string& name, const std::string& contentType, const std::string& bytes,
                 const interfaces::IPhysicalPartInfo& info = partInfo());
    /// Deletes a part and its Override. Relationships that target it stay:
    /// planDelete() works out what else goes.
    /// @param name the part to delete.
    /// @param keepOverride leave [Content_Types].xml as it is, Override and
    ///        all (its item is then copied raw).
    /// @throws opc::Exception "Part does not exist".
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    void deletePart(const std::string& name, bool keepOverride = false);
    /// Renames a part; its Override follows (or one is added where the new
    /// extension's Default gives another type). Relationships stay as they
    /// are: planMove() rewrites targets and moves the part's own
    /// relationships.
    /// @throws opc::Exception "Part does not exist", "Invalid part name",
    ///         "Part already exists".
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    void movePart(const std::string& from, const std::string& to);
    /// @}

    /// @name Relationships
    /// @{

    /// Every relationships part name, the package's own first.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::vector<std::string> relationshipsPartNames();
    /// Why a relationships part cannot be used (not well-formed, wrong
    /// root); empty when it can.
    /// @throws opc::Exception when it cannot be read.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::string relationshipsProblem(const std::string& relationshipsPart);
    /// The relationships of a source part ("/" for the package), in document
    /// order; none when it has no relationships part.
    /// @throws XmlError when its relationships part is not a relationships
    ///         document; opc::Exception when it cannot be read.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::vector<RelationshipEntry> relationshipsOf(const std::string& source);
    /// The relationships that this relationships part holds, in document
    /// order.
    /// @throws as relationshipsOf(), and opc::Exception "Part does not
    ///         exist".
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::vector<RelationshipEntry> relationshipsIn(const std::string& relationshipsPart);
    /// Every internal relationship, in any relationships part that can be
    /// used, whose target is part (compared without regard to ASCII case).
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::vector<RelationshipEntry> relationshipsTo(const std::string& part);
    /// The relationships document of a source part to edit (an empty one
    /// when it has none: commit() then creates its relationships part);
    /// commit() writes it.
    /// @throws as relationshipsOf().
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    Relationships& editRelationships(const std::string& source);
    /// Adds a relationship from source with a fresh Id and returns the Id.
    /// @param source the source part, "/" for the package.
    /// @param type the relationship type URI.
    /// @param target a part name (made relative to source) or, with external,
    ///        the URI as it is to be written.
    /// @param external a target outside the package.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    std::string addRelationship(const std::string& source, const std::string& type, const std::string& target,
                                bool external = false);
    /// Removes a relationship; false when source has none of this Id.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    bool removeRelationship(const std::string& source, const std::string& id);
    /// Points a relationship at another part (made relative to source);
    /// false when source has none of this Id.
    /// @throws opc::Exception "Package is closed" after commit() (see the
    ///         class).
    bool retarget(const std::string& source, const std::string& id, const std::string& part);
    /// @}

    /// Writes what was edited and commits the physical package
    /// (ZipPhysicalPackage::close(false)). A package whose content-types part
    /// is missing or empty gets the content-types document this Package
    /// holds (with the types it registered): it is never committed without
    /// one. A content-types part that the caller wrote through the physical
    /// package directly is left as written, unless this Package's content
    /// types were edited too (write it through write() instead).
    /// @throws opc::Exception as the physical commit throws it, or as
    ///         writing an edited part throws it (the physical package is
    ///         then closed discarding the changes); the file is then as it
    ///         was, and the Package closed all the same.
    /// @throws opc::Exception "Package is closed" when commit() was called
    ///         before (see the class).
    void commit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace package
} // namespace opc
