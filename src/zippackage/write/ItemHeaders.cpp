#include "write/ItemHeaders.h"

#include "format/ZipRecords.h"
#include "read/SourceCatalogue.h"

#include <opc/core/StringConversion.h>

#include <algorithm>
#include <string>

namespace opc {
namespace zippackage {
namespace detail {

namespace {

namespace flag = format::flag;

// True when name is valid UTF-8 with at least one character beyond ASCII.
// Only such a name may be flagged as UTF-8: readers that trust the flag
// decode the name strictly, and some refuse the whole archive when that
// fails.
bool isNonAsciiUtf8(const std::string& name) {
    const bool nonAscii =
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return nonAscii && opc::detail::isValidUtf8(name);
}

} // namespace

// The password check byte of an encrypted item is the high byte of its time
// when the item has a data descriptor, of its CRC-32 otherwise: readers go
// by the flag, so a raw copy without it would no longer decrypt. The flag
// promises a descriptor, which the writer puts after the data.
std::uint16_t rawCopyDescriptorBit(const SourceItem& source) {
    const bool descriptor = (source.flags & flag::encrypted) != 0 && (source.flags & flag::dataDescriptor) != 0;
    return descriptor ? flag::dataDescriptor : 0;
}

HeaderFacts HeaderFacts::of(const SourceItem& item) {
    // The same facts as the part information made from the item carries
    // (partInfoOf), read straight from the catalogue: a commit copies
    // thousands of items raw and needs no record for any of them.
    HeaderFacts facts;
    facts.method = item.method;
    facts.level = item.level();
    facts.dosDateTime = format::dosDateTime(item.dosDate, item.dosTime);
    facts.internalAttributes = item.internalAttributes;
    facts.externalAttributes = item.externalAttributes;
    facts.versionMadeBy = item.versionMadeBy;
    return facts;
}

void fillItemHeader(const HeaderFacts& facts, bool raw, const SourceItem* source, bool zip64, ItemHeader& header) {
    // A raw copy keeps the source item's encryption and UTF-8 name flags; a
    // new item flags a non-ASCII UTF-8 name.
    unsigned long flagBase = 0;
    // The host system says how readers take the external attributes (Unix
    // modes, symbolic links, the MS-DOS folder and hidden bits): attributes
    // read from an archive keep their host when the part is written anew,
    // or a Unix mode could read as an MS-DOS folder and the part vanish.
    auto versionMadeBy = static_cast<std::uint16_t>(facts.versionMadeBy);
    if (raw && source) {
        flagBase = source->flags & (flag::encrypted | flag::languageEncoding);
        flagBase |= rawCopyDescriptorBit(*source);
    } else if (!raw && isNonAsciiUtf8(header.name)) {
        flagBase = flag::languageEncoding;
        // Info-ZIP's unzip takes the name of an MS-DOS item for code page
        // 437 whatever the flag says, and would show and extract it under a
        // garbled name. VFAT means the same attributes and is left alone.
        if (format::hostOf(versionMadeBy) == format::hostMsDos && !format::nameMarksFolder(header.name)) {
            versionMadeBy = format::onHost(versionMadeBy, format::hostVfat);
        }
    }
    // Readers take an item of any other host whose name ends in "/" for a
    // folder: a part of such a name (made with the information of a Unix
    // item, say) is written as an MS-DOS item, or it would be gone when the
    // package is read again.
    if (format::nameMarksFolder(header.name) && format::hostOf(versionMadeBy) != format::hostMsDos) {
        versionMadeBy = format::onHost(versionMadeBy, format::hostMsDos);
    }
    header.versionMadeBy = versionMadeBy;
    header.flags = static_cast<std::uint16_t>(flagBase | format::levelFlags(facts.level));
    header.method = facts.method;
    header.dosDateTime = facts.dosDateTime;
    header.internalAttributes = facts.internalAttributes;
    header.externalAttributes = facts.externalAttributes;
    // Readers pass over an MS-DOS item marked as a folder, hidden or the
    // volume label: a part (made with the information of such an item, say)
    // is written without those bits, so that it is listed when the package
    // is read again.
    if (format::hostOf(versionMadeBy) == format::hostMsDos) {
        header.externalAttributes &= ~format::msDosFolderAttributes;
    }
    header.zip64 = zip64;
}

} // namespace detail
} // namespace zippackage
} // namespace opc
