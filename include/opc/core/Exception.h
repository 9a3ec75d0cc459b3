/// @file
/// The one exception type of the OPC libraries.
#pragma once

#include <opc/core/Export.h>

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>
#include <utility>

/// The OPC libraries. The core layer (`libqxopccore`: opc::Exception, file
/// access, temporary files, streams, string conversion) lives here; the
/// physical-package interfaces in opc::interfaces, their ZIP implementation in
/// opc::zippackage.
namespace opc {

/// The kinds of cause behind a failure (FailureCause::reason).
enum class FailureReason {
    Unknown = 0,       ///< nothing more is known than the message says
    SystemCall,        ///< a system call failed: FailureCause::systemError holds its errno
    NoSpace,           ///< the file system is full (ENOSPC or EDQUOT, in systemError)
    EmptyFile,         ///< the package file is empty
    NotZipArchive,     ///< the file holds no ZIP archive (no end-of-directory record)
    TruncatedArchive,  ///< the archive ends before its records or an item's data do
    DamagedArchive,    ///< a record of the archive is inconsistent or out of bounds
    EncryptedPart,     ///< the item is encrypted, which is not supported
    UnsupportedMethod, ///< the item's compression method is not stored or deflate
    CrcMismatch,       ///< the item's bytes do not match its stored CRC-32
    DamagedData,       ///< compressed data that the inflater refuses
    OutOfMemory,       ///< zlib or ISA-L could not allocate its memory
    CompressionError,  ///< any other failure of zlib or ISA-L
    ChangedMeanwhile,  ///< another program changed the package file since it was opened
};

/// Which check of the ZIP package's reader or writer failed
/// (FailureCause::detail): one value for each, so that failures with one
/// message, such as the several defects of a local header behind "Could not
/// get compression level", can be told apart by a program.
///
/// Where the check concerns one item, FailureCause::item and
/// FailureCause::itemName say which; where two records of the archive
/// disagree, the cause's text gives both values. Compare values by name:
/// later versions may add checks within each group.
enum class FailureDetail {
    None = 0, ///< no check of the reader or the writer: see reason and text

    // The archive as a whole, when the package is opened.
    NoEndRecord,           ///< no end-of-directory record (reason EmptyFile, NotZipArchive or TruncatedArchive)
    EndRecordDamaged,      ///< the end-of-directory record cannot be parsed
    NoItems,               ///< the archive holds no items at all
    SpannedDisks,          ///< the end record speaks of several disks
    DirectoryOutsideFile,  ///< the directory's offset and size lie outside the file
    DirectoryUnreadable,   ///< reading the end records or the directory failed
    DirectoryEmpty,        ///< the directory has a size of 0
    DirectoryCutShort,     ///< the file ends inside the directory
    DirectoryEntryDamaged, ///< the directory holds something other than its entries

    // One item's directory entry and local header, when the package is opened.
    MethodNotAccepted,        ///< a compression method other than 0 and 8 (reason UnsupportedMethod)
    LeadingSlash,             ///< the item name begins with "/"
    Zip64ValuesMissing,       ///< the entry lacks the ZIP64 values it calls for
    ItemsOverlap,             ///< the item's local header lies within the data of another
    LocalHeaderOffsetPastEnd, ///< the entry's local header offset lies past the end of the file
    LocalHeaderPastEnd,       ///< the local header's fixed fields run past the end of the file
    LocalHeaderUnreadable,    ///< reading the local header failed (systemError says why)
    LocalSignatureWrong,      ///< the local header's signature is wrong
    LocalNamePastEnd,         ///< the local header's name runs past the end of the file
    LocalExtraPastEnd,        ///< the local header's extra field runs past the end of the file
    MethodDiffers,            ///< local header and directory entry name other methods
    CrcDiffers,               ///< local header and directory entry give other CRC-32s
    CompressedSizeDiffers,    ///< local header and directory entry give other compressed sizes
    UncompressedSizeDiffers,  ///< local header and directory entry give other uncompressed sizes
    NameDiffers,              ///< local header and directory entry give other names
    EmptyItemCrc,             ///< an item of 0 bytes with a CRC-32 other than 0

    // Reading an item.
    ItemNotFound,    ///< no item of the part's name in the archive
    NoReader,        ///< the package has no archive to read from
    ItemEncrypted,   ///< the item is encrypted (reason EncryptedPart)
    DataUnreadable,  ///< reading the item's data failed (systemError says why)
    DataCutShort,    ///< the file ends before the item's data do
    DataDamaged,     ///< the inflater refuses the item's data
    DataEndEarly,    ///< the deflate data end before the item's size is reached
    ItemCrcMismatch, ///< the bytes read do not give the item's CRC-32 (reason CrcMismatch)
    InflaterFailed,  ///< zlib or ISA-L failed to inflate (reason OutOfMemory or CompressionError)

    // Using a stream.
    StreamClosed, ///< the stream was closed, maybe by a stream of another part
    PartReplaced, ///< the part was replaced since the stream was made

    // Writing an item.
    NoWriter,          ///< the package has no archive to write to
    NoItemInformation, ///< the part's information has no ZIP facts
    NameRefused,       ///< the item name is one that is not written
    WriteFailed,       ///< writing the new archive failed (systemError says why, when a call failed)
    DeflaterFailed,    ///< zlib or ISA-L failed to deflate (reason OutOfMemory or CompressionError)
    ItemNeedsZip64,    ///< the item grew to 4294967295 bytes or more without ZIP64
};

/// Why a failure happened: the part of an opc::Exception that varies while
/// its message and code stay fixed.
struct FailureCause {
    /// No cause known: FailureReason::Unknown, no text, no item.
    FailureCause() = default;
    /// A cause of reason, with the failed system call's errno (0 for none),
    /// the words for a person and the check that failed.
    FailureCause(FailureReason reason, int systemError, std::string text, FailureDetail detail = FailureDetail::None)
        : reason(reason), systemError(systemError), text(std::move(text)), detail(detail) {}

    /// Which kind of cause it is.
    FailureReason reason = FailureReason::Unknown;
    /// The `errno` of the failed system call, 0 when no system call failed.
    int systemError = 0;
    /// The cause in words, for a person: "CRC-32 is 01562f2f, should be
    /// 99afd407", "No space left on device". Empty when nothing is known.
    std::string text;
    /// Which check of the ZIP package failed; FailureDetail::None elsewhere.
    FailureDetail detail = FailureDetail::None;
    /// The index of the item concerned: its place in the archive's
    /// directory, from 0, when reading; -1 when no item is concerned or its
    /// place is not known (an item being written).
    long long item = -1;
    /// The name of the item concerned as the archive stores it, without the
    /// part name's leading "/"; empty when no item is concerned.
    std::string itemName;
};

/// The cause of a failed system call: FailureReason::NoSpace for ENOSPC and
/// EDQUOT, else FailureReason::SystemCall; the text is the system's message.
/// @param errorNumber the `errno` value the call left.
OPC_CORE_API FailureCause systemCause(int errorNumber);

/// A message followed by the reason behind it, the one way the OPC libraries
/// join the two: "<message>: <reason>". The message alone when the reason is
/// empty or the message already ends with it (a reason is said once).
/// @param message what failed, for example "Could not remove '/tmp/a.docx'".
/// @param reason why, for example the system's text of an error code.
OPC_CORE_API std::string withReason(const std::string& message, const std::string& reason);

/// A failure of the OPC libraries: a fixed English message plus an error code.
///
/// Every failure that the core layer and the ZIP package raise is an
/// opc::Exception. The message (what()) says what failed; the error code says
/// which kind of failure it was:
/// - value 0 of `boost::system::system_category()` for the package's own
///   checks (a damaged archive, a closed stream, a missing part ...);
/// - value 2 (`ENOENT`) of `boost::system::generic_category()` for
///   "Package does not exist";
/// - value 22 (`EINVAL`) of the generic category for "Package is not a
///   regular file" (a FIFO, a device or a socket where a package is read);
/// - value 13 (`EACCES`) of the generic category when the permission bits of
///   a package file cannot be read or set during a commit;
/// - the system's `errno`, in the generic category, for file operations of
///   the core layer (see systemError()).
///
/// What() and code() are fixed for each failure, whatever its cause, so that
/// callers may compare them; cause() says why (a file that is not a ZIP
/// archive, a CRC-32 mismatch with both values, a full disk, the errno of a
/// failed system call), and describe() joins the two for a person.
///
/// @code
/// try {
///     package.open(opc::interfaces::OpenMode::Read);
/// } catch (const opc::Exception& error) {
///     std::cerr << path << ": " << error.describe() << "\n";
///     if (error.cause().reason == opc::FailureReason::NotZipArchive) { ... }
/// }
/// @endcode
class OPC_CORE_API Exception : public std::runtime_error {
public:
    /// An exception with the text what() returns and its error code, and no
    /// cause beyond them.
    /// @param message the text that what() returns.
    /// @param code the value and category of the failure.
    Exception(const std::string& message, boost::system::error_code code);
    /// The same, with the cause of the failure.
    /// @param message the text that what() returns.
    /// @param code the value and category of the failure.
    /// @param cause why it failed (see cause()).
    Exception(const std::string& message, boost::system::error_code code, FailureCause cause);

    /// The error code given at construction (value and category).
    const boost::system::error_code& code() const noexcept;
    /// Why the operation failed, beyond what() and code(), which stay the
    /// same for every cause; FailureReason::Unknown with an empty text when
    /// nothing more is known.
    const FailureCause& cause() const noexcept;
    /// what(), followed by ": " and the cause's text when there is one and
    /// what() does not already end with it: the line to show a person.
    std::string describe() const;

private:
    boost::system::error_code errorCode;
    FailureCause failureCause;
};

/// Builds (does not throw) an opc::Exception for a failed system call.
///
/// The message reads "<what> '<path>': <strerror>", for example
/// "Could not open for reading '/tmp/a.docx': No such file or directory"; the
/// error code is errorNumber in `boost::system::generic_category()`, the
/// cause systemCause(errorNumber).
/// @param what the operation that failed, for example "Could not remove".
/// @param path the file it failed on.
/// @param errorNumber the `errno` value the call left.
OPC_CORE_API Exception systemError(const std::string& what, const std::string& path, int errorNumber);

} // namespace opc
