/// @file
/// The names of the ZIP items that a ZipPhysicalPackage writes: an extension
/// of this library (see @ref stability).
#pragma once

#include <opc/zippackage/Export.h>

#include <string_view>

namespace opc {
namespace zippackage {

/// Why a ZipPhysicalPackage will not write a ZIP item of this name; null when
/// it will. A part name is "/" followed by its item name, so this is the rule
/// behind the "Invalid part name" of ZipPhysicalPackage::createPart() and
/// ZipPhysicalPackage::renamePart().
///
/// An item name is written when it is at most 65535 bytes long (its headers
/// give the length in 16 bits) and is made of segments separated by "/",
/// each non-empty, none "." or "..", none holding a NUL byte. So no name that
/// the package's own reader refuses (one beginning with "/") is written, nor
/// one that a careful extractor refuses as absolute or as leading out of its
/// folder, nor one that readers would cut short at a NUL.
/// @param itemName the item name as it is stored: UTF-8 bytes, for example
///        "word/document.xml".
/// @return a reason, one of "its item name is longer than 65535 bytes", "it
///         has an empty segment", "it has a segment '.'", "it has a segment
///         '..'" and "it has a NUL character"; null when there is none. The
///         text is static.
OPC_ZIPPACKAGE_API const char* itemNameProblem(std::string_view itemName);

} // namespace zippackage
} // namespace opc
