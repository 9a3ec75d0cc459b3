// The commands that read packages: ls, rels, types, cat, verify, extract
// and diff.
#include "Commands.h"

#include "LineDiff.h"
#include "PackageView.h"
#include "SafeTree.h"
#include "Session.h"
#include "Support.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/package/Validation.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unordered_map>

namespace opcpkg {

using opc::package::extensionOf;
using opc::package::indentedXml;
using opc::package::lowerAscii;
using opc::package::sourceOfRelationships;
using opc::zippackage::ZipPartDetails;

namespace {

// Any method number other than 0 and 8 gives "other". The longest result, "deflated", has 8
// characters, which is the width the table gives this column.
const char* methodName(int method) {
    return method == 0 ? "stored" : method == 8 ? "deflated" : "other";
}

// Leading zeros are kept, so a checksum has eight digits whatever its value: 0x1a2b becomes
// "00001a2b". The cast matches the value to the "l" in the format, since std::uint32_t need not be
// an unsigned long.
std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
}

// The item's time, which ZIP keeps as local time without a zone, in ISO
// 8601 with the offset that the local zone had then.
std::string isoTime(const ZipPartDetails& d) {
    // The buffer serves twice, first for the date and time (19 characters with a four-digit year)
    // and later for the offset, so the first text is copied into iso before the second is written.
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    std::string iso = text;
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, while the details carry the full year and
    // months from 1. January 2024 goes in as 124 and 0.
    local.tm_year = static_cast<int>(d.year) - 1900;
    local.tm_mon = static_cast<int>(d.month) - 1;
    local.tm_mday = static_cast<int>(d.day);
    local.tm_hour = static_cast<int>(d.hour);
    local.tm_min = static_cast<int>(d.minute);
    local.tm_sec = static_cast<int>(d.second);
    // A negative value lets mktime work out whether daylight saving time applied on that date. A
    // fixed 0 or 1 would shift the result by the saving for times in the other half of the year.
    local.tm_isdst = -1;
    long offset = 0;
    const std::time_t time = std::mktime(&local);
    std::tm resolved{};
    // When mktime cannot represent the time, or it cannot be converted back, offset stays 0 and
    // the text ends in "+00:00". The second conversion is there for tm_gmtoff, the offset from UTC
    // in seconds that held at that moment.
    if (time != static_cast<std::time_t>(-1) && ::localtime_r(&time, &resolved) != nullptr) {
        offset = resolved.tm_gmtoff;
    }
    // The sign is taken off before dividing, because both the quotient and the remainder of a
    // negative number would carry a minus. An offset of -12600 seconds gives 210 minutes, hence 3
    // and 30, and prints as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return iso + text;
}

// Text of several lines for the terminal: each line escaped, the newlines
// that end them kept.
std::string printableLines(const std::string& text) {
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        out += printable(text.substr(start, stop - start));
        if (end != std::string::npos) {
            out += '\n';
        }
        start = stop + 1;
    }
    return out;
}

// An absent text becomes the bare word null, while a present one is quoted by jsonString, so an
// empty text and a missing one stay distinct in the output.
std::string jsonOptional(const std::optional<std::string>& text) {
    return text ? jsonString(*text) : std::string("null");
}

// A name for listings: valid UTF-8 as it is, control characters escaped.
std::string shown(const std::string& name) {
    return printable(name);
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

// The parts that operands name, in the order given, each once.
std::vector<std::string> selectAll(const PackageView& view, const std::vector<std::string>& operands) {
    // The vector keeps the order and the set answers whether a name was seen before, since the set
    // alone would return the names sorted.
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& operand : operands) {
        for (const std::string& name : view.select(operand)) {
            // insert reports true in second just for a name that was not yet there. If one operand
            // names a part and a later pattern matches it too, the part stays at its first
            // position.
            if (seen.insert(name).second) {
                names.push_back(name);
            }
        }
    }
    return names;
}

// The parts a listing shows, in its order: null stands for the content-types
// part. Their facts are asked of the package as each line is printed, so
// that a listing holds no copy of the catalogue.
using Listed = std::vector<opc::interfaces::IPhysicalPart*>;

std::u16string nameOf(opc::interfaces::IPhysicalPart* part) {
    return part == nullptr ? contentTypesPartName() : part->getName();
}

// The content-types part has no content type of its own, so it yields nothing, which the JSON
// listing prints as null.
std::optional<std::string> contentTypeOf(Session& session, opc::interfaces::IPhysicalPart* part) {
    return part == nullptr ? std::nullopt : session.layer().contentTypeOf(bytesOf(part->getName()));
}

// isoTime() of the items one after the other: most items of a package share
// their time, whose zone offset is then looked up once.
class IsoTimes {
public:
    // The returned reference points at the cached text, which the next call with another time
    // overwrites. Use or copy it before calling again; the JSON listing consumes it within the
    // same printf.
    const std::string& of(const ZipPartDetails& d) {
        // Both the packed DOS value and the separate fields must match before the cached text is
        // reused. The flag known makes the first call compute a text, because the zeroed members
        // could otherwise pass for an earlier item.
        if (!known || d.dosDateTime != lastTime || d.year != lastDetails.year || d.month != lastDetails.month ||
            d.day != lastDetails.day || d.hour != lastDetails.hour || d.minute != lastDetails.minute ||
            d.second != lastDetails.second) {
            text = isoTime(d);
            lastTime = d.dosDateTime;
            lastDetails = d;
            known = true;
        }
        return text;
    }

private:
    bool known = false;
    std::uint32_t lastTime = 0;
    ZipPartDetails lastDetails;
    std::string text;
};

void printPartsAsJson(Session& session, const Listed& listed) {
    std::printf("{\n  \"format\": \"opcpkg-ls/1\",\n  \"parts\": [");
    // Declared outside the loop, so that the cached time carries over from one part to the next.
    IsoTimes times;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        opc::interfaces::IPhysicalPart* part = listed[i];
        const std::string name = bytesOf(nameOf(part));
        const ZipPartDetails d = session.detailsOf(part);
        const std::uint64_t compressed = session.compressedSizeOf(part);
        // A JSON string cannot carry bytes that are not valid UTF-8, so such a name is also given
        // byte for byte in hexadecimal. For other names the key is left out altogether.
        const std::string nameHex = isValidUtf8(name) ? std::string() : ", \"nameHex\": \"" + hexOf(name) + "\"";
        // The comma goes before each entry but the first, so the array ends without a stray one
        // and an empty list still gives valid JSON. The sizes are cast to unsigned long long to
        // match "%llu" on each platform.
        std::printf("%s\n    {\"name\": %s%s, \"contentTypes\": %s, \"contentType\": %s, \"size\": %llu, "
                    "\"compressedSize\": %llu, \"method\": \"%s\", \"crc32\": \"%s\", \"modified\": \"%s\"}",
                    i == 0 ? "" : ",", jsonString(name).c_str(), nameHex.c_str(), part == nullptr ? "true" : "false",
                    jsonOptional(contentTypeOf(session, part)).c_str(),
                    static_cast<unsigned long long>(d.uncompressedSize), static_cast<unsigned long long>(compressed),
                    methodName(d.method), hex8(d.crc32).c_str(), times.of(d).c_str());
    }
    std::printf("\n  ]\n}\n");
}

// Counts decimal digits by dividing until one is left. It starts at 1, so 0 takes one column; 1234
// passes through 123, 12 and 1 and gives 4.
std::size_t digits(std::uint64_t value) {
    std::size_t count = 1;
    for (; value >= 10; value /= 10) {
        ++count;
    }
    return count;
}

// The content type column of a listing: each part's entry as an index into
// the few distinct texts, found in the pass that sizes the columns and
// printed in the next, each escaped once for the terminal.
class TypeColumn {
public:
    std::uint32_t add(const std::string& text) {
        // Parts that follow one another mostly share their type.
        if (last < texts.size() && texts[last] == text) {
            return last;
        }
        const auto found = indexOf.find(text);
        if (found != indexOf.end()) {
            last = found->second;
            return last;
        }
        last = static_cast<std::uint32_t>(texts.size());
        texts.push_back(text);
        shownTexts.push_back(printable(text));
        width = std::max(width, shownTexts.back().size());
        indexOf.emplace(text, last);
        return last;
    }
    const std::string& text(std::uint32_t index) const { return shownTexts[index]; }
    std::size_t width = 12; // "content type"

private:
    std::vector<std::string> texts;
    std::vector<std::string> shownTexts;
    std::unordered_map<std::string, std::uint32_t> indexOf;
    std::uint32_t last = 0;
};

// A line of the table, formatted by hand: printf's parsing of its format
// was the largest cost of listing many parts.
class TableLine {
public:
    // One object is reused for the lines of a listing, so each line has to begin with this call;
    // otherwise it would carry the lines before it.
    void clear() { bytes.clear(); }
    const char* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    // The building methods return the line itself, which lets a row be written as one chain in
    // column order.
    TableLine& put(char c) {
        bytes.push_back(c);
        return *this;
    }
    TableLine& gap() { return text("  "); }
    TableLine& text(std::string_view text) {
        bytes.append(text);
        return *this;
    }
    // A number right-aligned in width, padded with spaces.
    TableLine& right(std::uint64_t value, int width) { return padded(value, static_cast<std::size_t>(width), ' '); }
    // A number of at least width digits, padded with zeros.
    TableLine& zeros(std::uint64_t value, std::size_t width) { return padded(value, width, '0'); }
    // Text left-aligned in width.
    TableLine& left(std::string_view value, std::size_t width) {
        // Text longer than width is written in full and pushes the rest of the line to the right.
        // Widths count bytes.
        text(value);
        if (value.size() < width) {
            bytes.append(width - value.size(), ' ');
        }
        return *this;
    }
    TableLine& hex8(std::uint32_t value) {
        static const char digits[] = "0123456789abcdef";
        // Goes from the top four bits down to the lowest, one digit for each group, which yields
        // eight digits with leading zeros just as "%08lx" does.
        for (int shift = 28; shift >= 0; shift -= 4) {
            bytes.push_back(digits[(value >> shift) & 0xF]);
        }
        return *this;
    }

private:
    // Shared by right and zeros, which differ in the padding character. A value with more digits
    // than width is not cut. For 7 in width 2 padded with '0', one digit is collected, one '0' is
    // appended and the result is "07".
    TableLine& padded(std::uint64_t value, std::size_t width, char pad) {
        // The largest 64-bit value has 20 decimal digits, so 24 places are enough.
        char digits[24];
        std::size_t count = 0;
        // The test comes after the body so that 0 still produces one digit; a plain while loop
        // would print nothing for it.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (count < width) {
            bytes.append(width - count, pad);
        }
        // The digits were collected from the lowest upwards, so they are written out backwards,
        // after the padding.
        while (count > 0) {
            bytes.push_back(digits[--count]);
        }
        return *this;
    }

    std::string bytes;
};

// One line a part, every column as wide as its widest entry and the name
// last, so that the columns line up however long the names are; then the
// totals. A first pass over the package's facts sizes the columns.
void printPartsAsTable(Session& session, const Listed& listed, const ContentTypes* typeEntries) {
    // These stand in for a content type in the column and go through TypeColumn like real ones, so
    // they count towards its width.
    static const std::string contentTypesPart = "(content types)";
    static const std::string noContentType = "(no content type)";
    TypeColumn types;
    // Entry i belongs to listed[i]. Both passes must therefore walk listed in the same order, and
    // the first must push exactly one index for each part.
    std::vector<std::uint32_t> typeOf;
    typeOf.reserve(listed.size());
    std::uint64_t largestSize = 0;
    std::uint64_t largestCompressed = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t totalCompressed = 0;
    for (opc::interfaces::IPhysicalPart* part : listed) {
        const std::uint64_t size = session.detailsOf(part).uncompressedSize;
        const std::uint64_t compressed = session.compressedSizeOf(part);
        if (part == nullptr) {
            typeOf.push_back(types.add(contentTypesPart));
        } else {
            // typeEntries is null when the package's content types could not be used; each
            // ordinary part is then shown as having none. The result is a pointer, so that no type
            // is copied for a lookup.
            const std::string* type =
                typeEntries != nullptr ? typeEntries->findContentType(bytesOf(part->getName())) : nullptr;
            typeOf.push_back(types.add(type != nullptr ? *type : noContentType));
        }
        largestSize = std::max(largestSize, size);
        largestCompressed = std::max(largestCompressed, compressed);
        totalSize += size;
        totalCompressed += compressed;
    }
    // The minimum widths are those of the headings "size" and "compressed". The totals are
    // measured too, since they share the columns and can be longer than any single entry: two
    // parts of 60000 bytes add up to 120000, which needs six digits, not five.
    const int sw = static_cast<int>(std::max({std::size_t(4), digits(largestSize), digits(totalSize)}));
    const int cw = static_cast<int>(std::max({std::size_t(10), digits(largestCompressed), digits(totalCompressed)}));
    const int tw = static_cast<int>(types.width);
    // The fixed widths suit their contents: 8 for the method and the checksum, and 19 for a time
    // such as "2024-01-15 10:30:20". Changing a width or gap here means changing the row below to
    // match.
    std::printf("%*s  %*s  %-8s  %-8s  %-19s  %-*s  %s\n", sw, "size", cw, "compressed", "method", "crc-32", "modified",
                tw, "content type", "name");
    TableLine line;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        opc::interfaces::IPhysicalPart* part = listed[i];
        // The facts are fetched a second time here instead of being kept from the first pass, so
        // the memory for a listing stays at one pointer and one index for each part.
        const ZipPartDetails d = session.detailsOf(part);
        // As "%*llu  %*llu  %-8s  %08lx  %04u-%02u-%02u %02u:%02u:%02u  %-*s  %s\n" would print it.
        line.clear();
        line.right(d.uncompressedSize, sw).gap().right(session.compressedSizeOf(part), cw).gap();
        line.left(methodName(d.method), 8).gap().hex8(d.crc32).gap();
        line.zeros(d.year, 4).put('-').zeros(d.month, 2).put('-').zeros(d.day, 2).put(' ');
        line.zeros(d.hour, 2).put(':').zeros(d.minute, 2).put(':').zeros(d.second, 2).gap();
        // The type is padded to the width found in the first pass. The name goes through
        // printable, so that a line break inside a name cannot split the row.
        line.left(types.text(typeOf[i]), static_cast<std::size_t>(tw)).gap().text(printable(nameOf(part))).put('\n');
        writeStdout(line.data(), line.size());
    }
    // The count is of the lines listed, so the content-types part is included when it is shown.
    std::printf("%*llu  %*llu  %zu %s\n", sw, static_cast<unsigned long long>(totalSize), cw,
                static_cast<unsigned long long>(totalCompressed), listed.size(), listed.size() == 1 ? "part" : "parts");
}

} // namespace

// Operand 0 is the package and any further operands choose parts. The listing is settled first as
// a list of part pointers, then handed to one of three outputs: names, JSON or the table.
int listParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    std::set<std::string> wanted;
    const bool filtered = arguments.operands.size() > 1;
    if (filtered) {
        const std::vector<std::string> selected =
            selectAll(view, std::vector<std::string>(arguments.operands.begin() + 1, arguments.operands.end()));
        wanted.insert(selected.begin(), selected.end());
    }
    // Unfiltered, the package's own list of its parts; filtered, the view's
    // names pick them out.
    Listed listed;
    // Walking the view's names, not the selection, keeps a filtered listing in the view's order,
    // whatever the order of the operands.
    if (filtered) {
        for (std::size_t i = 0; i < view.names().size(); ++i) {
            if (wanted.count(view.names()[i]) != 0) {
                listed.push_back(view.part(i));
            }
        }
    } else {
        // getParts does not supply the null entry that stands for the content-types part, so it is
        // put in front here.
        listed = session.package().getParts();
        listed.insert(listed.begin(), nullptr);
    }
    // This leaves before the content types are looked at, so a plain list of names gives no
    // warning about them.
    if (arguments.namesOnly) {
        for (opc::interfaces::IPhysicalPart* part : listed) {
            std::printf("%s\n", printable(nameOf(part)).c_str());
        }
        flushStdout();
        return 0;
    }
    // Trouble with the content types is no reason to stop here: the names, sizes and checksums do
    // not depend on them. It is reported and the command still returns 0, unlike listContentTypes,
    // which has nothing else to show.
    if (!view.contentTypesError().empty()) {
        report(session.partLabel(contentTypesPartName()),
               "warning: " + view.contentTypesError() + "; no content types are shown");
    }
    if (arguments.json) {
        printPartsAsJson(session, listed);
    } else {
        printPartsAsTable(session, listed, view.contentTypes());
    }
    flushStdout();
    return 0;
}

int listRelationships(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    std::vector<const PackageView::RelationshipsPart*> selected;
    if (arguments.operands.size() > 1) {
        const std::string& operand = arguments.operands[1];
        const std::string source = operand == "/" ? "/" : bytesOf(partNameOf(operand));
        if (source != "/" && !view.exists(source)) {
            throw Failure(session.partLabel(wideOf(source)), "Part does not exist");
        }
        if (const PackageView::RelationshipsPart* part = view.relationshipsOf(source)) {
            selected.push_back(part);
        }
    } else {
        for (const PackageView::RelationshipsPart& part : view.relationshipsParts()) {
            selected.push_back(&part);
        }
    }

    int status = 0;
    bool first = true;
    if (arguments.json) {
        std::printf("{\n  \"format\": \"opcpkg-rels/1\",\n  \"relationships\": [");
    }
    for (const PackageView::RelationshipsPart* part : selected) {
        if (!part->usable()) {
            report(session.partLabel(wideOf(part->name)), part->error);
            status = 1;
            continue;
        }
        for (const RelationshipEntry& entry : part->entries) {
            const Relationship& relationship = entry.relationship;
            const std::optional<std::string>& target = entry.targetPart;
            const std::optional<std::string> present = target ? view.findIgnoringCase(*target) : std::nullopt;
            if (arguments.json) {
                std::printf("%s\n    {\"source\": %s, \"id\": %s, \"type\": %s, \"target\": %s, \"targetMode\": %s, "
                            "\"part\": %s, \"exists\": %s}",
                            first ? "" : ",", jsonString(part->source).c_str(), jsonString(relationship.id).c_str(),
                            jsonString(relationship.type).c_str(), jsonString(relationship.target).c_str(),
                            jsonString(relationship.targetMode).c_str(),
                            jsonOptional(present ? present : target).c_str(), present ? "true" : "false");
            } else {
                std::string where = relationship.external() ? "(External)"
                                    : !target               ? "(names no part)"
                                    : present               ? "-> " + shown(*present)
                                                            : "-> " + shown(*target) + " (missing)";
                std::printf("%s  %s  %s  %s  %s\n", shown(part->source).c_str(), printable(relationship.id).c_str(),
                            printable(relationship.type).c_str(), printable(relationship.target).c_str(),
                            where.c_str());
            }
            first = false;
        }
    }
    if (arguments.json) {
        std::printf("\n  ]\n}\n");
    }
    flushStdout();
    return status;
}

int listContentTypes(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    const ContentTypes* types = view.contentTypes();
    if (types == nullptr) {
        throw Failure(session.partLabel(contentTypesPartName()), view.contentTypesError());
    }
    if (arguments.json) {
        std::printf("{\n  \"format\": \"opcpkg-types/1\",\n  \"defaults\": [");
        const char* separator = "";
        for (const ContentTypes::Default& entry : types->defaults()) {
            std::printf("%s\n    {\"extension\": %s, \"contentType\": %s}", separator,
                        jsonString(entry.extension).c_str(), jsonString(entry.contentType).c_str());
            separator = ",";
        }
        std::printf("\n  ],\n  \"overrides\": [");
        separator = "";
        for (const ContentTypes::Override& entry : types->overrides()) {
            std::printf("%s\n    {\"partName\": %s, \"contentType\": %s}", separator,
                        jsonString(entry.partName).c_str(), jsonString(entry.contentType).c_str());
            separator = ",";
        }
        std::printf("\n  ]\n}\n");
    } else {
        for (const ContentTypes::Default& entry : types->defaults()) {
            std::printf("Default   %-40s  %s\n", printable(entry.extension).c_str(),
                        printable(entry.contentType).c_str());
        }
        for (const ContentTypes::Override& entry : types->overrides()) {
            std::printf("Override  %-40s  %s\n", printable(entry.partName).c_str(),
                        printable(entry.contentType).c_str());
        }
    }
    flushStdout();
    return 0;
}

int catParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    // The parts are written one after the other in the order of the operands, and a part that
    // several operands match is written once.
    const std::vector<std::string> names =
        selectAll(view, std::vector<std::string>(arguments.operands.begin() + 1, arguments.operands.end()));
    PartReader reader(session);
    for (const std::string& name : names) {
        const std::u16string wide = wideOf(name);
        // The data goes straight to standard output as it is read, so part of a damaged part may
        // be out before the damage is found. Flushing first sends what was written ahead of the
        // error, and the throw keeps later parts from following.
        if (!reader.read(wide, writeStdout)) {
            flushStdout();
            throw Failure(session.partLabel(wide), reader.problemOf(wide));
        }
    }
    reader.finish();
    flushStdout();
    return 0;
}

namespace {

// What verify warns about beyond damaged data: the faults of the package
// that consumers reject, as the layer's validation finds them in the parts
// read on the way.
std::vector<std::pair<std::string, std::string>> packageWarnings(Session& session,
                                                                 const std::map<std::string, std::string>& xmlParts) {
    // Hands validation the bytes gathered during the reading pass, so that it need not read the
    // package again. A part that was not kept, or was dropped as damaged, yields nothing.
    const auto kept = [&xmlParts](const std::string& name) -> std::optional<std::string> {
        const auto found = xmlParts.find(name);
        return found == xmlParts.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    std::vector<std::pair<std::string, std::string>> warnings; // subject, text
    // A finding without a part concerns the package as a whole, so its subject is the bare label.
    // jsonWarning relies on that difference, and on the prefixes added here, to take the pair
    // apart again.
    for (const opc::package::Finding& finding : opc::package::validate(session.layer(), kept)) {
        warnings.emplace_back(finding.part.empty() ? session.label() : session.partLabel(wideOf(finding.part)),
                              (finding.severity == opc::package::Severity::Error ? "error: " : "warning: ") +
                                  finding.text);
    }
    return warnings;
}

// What verify found in one package.
struct Verdict {
    std::string label;
    std::string error; // the package could not be read at all
    std::size_t parts = 0;
    std::vector<std::string> names; // every part's, kept only for --verbose
    // Keyed by the UTF-16 name, as PartReader reports it, whereas names holds UTF-8. Lookups from
    // one to the other need wideOf.
    std::map<std::u16string, std::string> damaged;
    std::vector<std::pair<std::string, std::string>> warnings; // subject, text
    // A package that could not be read or has a damaged part fails in either mode. Warnings,
    // including those that begin with "error: ", count against it just with strict.
    bool failed(bool strict) const { return !error.empty() || !damaged.empty() || (strict && !warnings.empty()); }
};

// A package that cannot be opened leaves this function as a Failure, which verifyPackage turns
// into a verdict. Damage in single parts does not throw; it is collected by the reader and
// returned in the verdict.
Verdict verifyOne(const std::string& argument, bool keepNames) {
    Verdict verdict;
    verdict.label = packageLabel(argument);
    Session session(argument, Session::Use::Read, "");
    PackageView view(session);
    Progress progress("verifying");
    std::uint64_t total = 0;
    // Adding up the sizes means asking for the facts of each part, so it is done just when the
    // progress display will use the total.
    if (progress.canShow()) {
        for (std::size_t i = 0; i < view.names().size(); ++i) {
            total += session.detailsOf(view.part(i)).uncompressedSize;
        }
    }
    // One pass over the data: the library checks every part's CRC-32, and
    // the parts that the structural checks parse are kept on the way.
    std::map<std::string, std::string> xmlParts;
    PartReader reader(session, &progress, total);
    for (std::size_t i = 0; i < view.names().size(); ++i) {
        const std::string& name = view.names()[i];
        // Other parts can be large and are not parsed, so their bytes are checked and let go.
        const bool keep = i == 0 || sourceOfRelationships(name).has_value();
        // Indexing creates the entry at once, so a kept part with no bytes is present as an empty
        // text, not missing. The pointer remains good while the part is read, because std::map
        // does not move its elements.
        std::string* kept = keep ? &xmlParts[name] : nullptr;
        // The callback is passed for parts that are not kept as well, since reading them to the
        // end is what checks them.
        const bool sound = reader.read(view.part(i), [kept](const char* data, std::size_t size) {
            if (kept != nullptr) {
                kept->append(data, size);
            }
        });
        if (!sound) {
            // What arrived before the damage showed is incomplete, and validating it would add
            // misleading warnings to the real fault. For a part that was not kept, erase finds
            // nothing to remove.
            xmlParts.erase(name);
        }
    }
    // Has to wait for the loop to end, because a check may ask for any of the kept parts.
    verdict.warnings = packageWarnings(session, xmlParts);
    reader.finish();
    progress.finish();
    verdict.parts = view.names().size();
    // The names are copied, because the view they belong to ends with this function.
    if (keepNames) {
        verdict.names.assign(view.names().begin(), view.names().end());
    }
    verdict.damaged = reader.problemsFound();
    return verdict;
}

// Gives, for instance, "a.docx: 12 parts, all sound, 1 warning" or "a.docx: 1 of 12 parts damaged,
// 2 warnings". A verdict with an error does not get here, as printVerdict returns before the call.
std::string summaryOf(const Verdict& verdict) {
    const std::size_t count = verdict.warnings.size();
    const std::string warned =
        count == 0 ? std::string() : ", " + std::to_string(count) + (count == 1 ? " warning" : " warnings");
    if (verdict.damaged.empty()) {
        return verdict.label + ": " + std::to_string(verdict.parts) + " parts, all sound" + warned;
    }
    return verdict.label + ": " + std::to_string(verdict.damaged.size()) + " of " + std::to_string(verdict.parts) +
           " parts damaged" + warned;
}

// A warning's subject is "PKG" or "PKG: PART"; JSON gives the part apart.
std::string jsonWarning(const Verdict& verdict, const std::pair<std::string, std::string>& warning) {
    // With the label "a.docx", the subject "a.docx: /word/document.xml" gives the part
    // "/word/document.xml", while the bare "a.docx" lacks the prefix and gives null.
    const std::string prefix = verdict.label + ": ";
    const std::string part =
        warning.first.compare(0, prefix.size(), prefix) == 0 ? jsonString(warning.first.substr(prefix.size())) : "null";
    // "warning: " has 9 characters and is dropped, as the key already says it. An "error: " prefix
    // stays in the text and is how a reader of the JSON can tell the graver findings.
    const std::string text = warning.second.compare(0, 9, "warning: ") == 0 ? warning.second.substr(9) : warning.second;
    return "{\"part\": " + part + ", \"warning\": " + jsonString(text) + "}";
}

void printVerdictsAsJson(const std::vector<Verdict>& verdicts, bool strict) {
    std::printf("{\n  \"format\": \"opcpkg-verify/1\",\n  \"packages\": [");
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const Verdict& v = verdicts[i];
        // The two inner arrays are put together as text first, so that the entry for a package can
        // be printed by a single call.
        std::string damaged;
        for (const auto& problem : v.damaged) {
            damaged += std::string(damaged.empty() ? "" : ", ") + "{\"part\": " + jsonString(bytesOf(problem.first)) +
                       ", \"problem\": " + jsonString(problem.second) + "}";
        }
        std::string warnings;
        for (const auto& warning : v.warnings) {
            warnings += std::string(warnings.empty() ? "" : ", ") + jsonWarning(v, warning);
        }
        // "sound" follows the same rule as the exit status, so under strict a package with nothing
        // but warnings is reported as not sound.
        std::printf("%s\n    {\"package\": %s, \"sound\": %s, \"error\": %s, \"parts\": %zu, \"damaged\": [%s], "
                    "\"warnings\": [%s]}",
                    i == 0 ? "" : ",", jsonString(v.label).c_str(), v.failed(strict) ? "false" : "true",
                    v.error.empty() ? "null" : jsonString(v.error).c_str(), v.parts, damaged.c_str(), warnings.c_str());
    }
    std::printf("\n  ]\n}\n");
}

void printVerdict(const Verdict& verdict, const Arguments& arguments) {
    if (!verdict.error.empty()) {
        // Its one line is the error on standard error.
        report(verdict.label, verdict.error);
        return;
    }
    for (const auto& problem : verdict.damaged) {
        report(verdict.label + ": " + printable(problem.first), problem.second);
    }
    // Quiet, a warning is shown only when it decides the exit status.
    if (!arguments.quiet || arguments.strict) {
        for (const auto& warning : verdict.warnings) {
            report(warning.first, warning.second);
        }
    }
    if (arguments.verbose) {
        for (const std::string& name : verdict.names) {
            if (verdict.damaged.count(wideOf(name)) == 0) {
                std::printf("%s: %s: sound\n", printable(verdict.label).c_str(), shown(name).c_str());
            }
        }
    }
    if (!arguments.quiet) {
        std::printf("%s\n", printable(summaryOf(verdict)).c_str());
    }
}

} // namespace

// Each package gets its own verdict and a bad one does not end the run; the status is 1 if at
// least one of them failed.
int verifyPackage(const Arguments& arguments) {
    std::vector<Verdict> verdicts;
    int status = 0;
    for (const std::string& argument : arguments.operands) {
        Verdict verdict;
        try {
            // The JSON form has no place for the names of sound parts, so they are not gathered
            // for it even when verbose is set.
            verdict = verifyOne(argument, arguments.verbose && !arguments.json);
        } catch (const Failure& failure) {
            // When verifyOne throws, the assignment never happens and verdict is still empty, so
            // the label has to be set again here.
            verdict.label = packageLabel(argument);
            // The label is printed in front of the error later. A failure about the package itself
            // therefore contributes just its text, while one about something else keeps its
            // subject, or the reader could not tell what it concerns.
            verdict.error =
                failure.subject() == verdict.label ? failure.what() : failure.subject() + ": " + failure.what();
        }
        if (verdict.failed(arguments.strict)) {
            status = 1;
        }
        // Text appears as soon as each package is done, which helps on long runs. The JSON has to
        // be a single document, so it waits until the verdicts are complete.
        if (!arguments.json) {
            printVerdict(verdict, arguments);
            flushStdout();
        }
        // Moves the contents away, so anything that reads verdict must come before this line.
        verdicts.push_back(std::move(verdict));
    }
    if (arguments.json) {
        printVerdictsAsJson(verdicts, arguments.strict);
    }
    flushStdout();
    return status;
}

namespace {

// Gives an extracted file the modification time of its item.
void setModificationTime(int fd, const ZipPartDetails& details) {
    // DOS dates begin in 1980, and months and days count from 1. An item with a zero month or day
    // has no usable date, and its file keeps the time at which it was written.
    if (details.year < 1980 || details.month < 1 || details.day < 1) {
        return;
    }
    std::tm local{};
    local.tm_year = static_cast<int>(details.year) - 1900;
    local.tm_mon = static_cast<int>(details.month) - 1;
    local.tm_mday = static_cast<int>(details.day);
    local.tm_hour = static_cast<int>(details.hour);
    local.tm_min = static_cast<int>(details.minute);
    local.tm_sec = static_cast<int>(details.second);
    // As in isoTime, mktime decides about daylight saving time, so the file shows the same local
    // clock time as the item when viewed in the same zone.
    local.tm_isdst = -1;
    const std::time_t time = std::mktime(&local);
    if (time == static_cast<std::time_t>(-1)) {
        return;
    }
    // futimens takes the access time first and the modification time second. UTIME_OMIT leaves the
    // access time as it is; the nanoseconds are 0, as ZIP's time does not go below seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {time, 0}};
    ::futimens(fd, times);
}

} // namespace

namespace {

// The parts whose files are already there; each is named, and none is
// written, unless told what to do with them.
std::set<std::string> existingFiles(const SafeTree& tree, const std::string& folder,
                                    const std::vector<std::string>& names, const Arguments& arguments) {
    std::set<std::string> existing;
    for (const std::string& name : names) {
        try {
            // Part names begin with "/", and dropping it makes the name relative to the folder.
            if (tree.exists(name.substr(1))) {
                existing.insert(name);
            }
        } catch (const Refusal&) {
            // Refused again, and reported, when its turn comes.
        }
    }
    // The check covers the whole selection before the first file is made, so a clash near the end
    // cannot leave a half-finished extraction. Each clash is reported before the throw, so the
    // user sees them together.
    if (!existing.empty() && !arguments.overwrite && !arguments.skipExisting) {
        for (const std::string& name : existing) {
            report(folder + "/" + shown(name.substr(1)), "the file exists; --overwrite replaces it, -n leaves it");
        }
        throw Failure(folder, "nothing was extracted");
    }
    return existing;
}

} // namespace

int extractParts(const Arguments& arguments) {
    const std::string& folder = arguments.operands[1];
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    const std::vector<std::string> selected =
        arguments.operands.size() > 2
            ? selectAll(view, std::vector<std::string>(arguments.operands.begin() + 2, arguments.operands.end()))
            : std::vector<std::string>(view.names().begin(), view.names().end());
    SafeTree tree(folder);
    const std::set<std::string> existing = existingFiles(tree, folder, selected, arguments);
    std::vector<std::string> names;
    for (const std::string& name : selected) {
        if (arguments.skipExisting && existing.count(name) != 0) {
            if (arguments.verbose) {
                std::printf("%s/%s: left as it was\n", printable(folder).c_str(), shown(name.substr(1)).c_str());
            }
        } else {
            names.push_back(name);
        }
    }
    Progress progress("extracting");
    std::uint64_t total = 0;
    if (progress.canShow()) {
        for (const std::string& name : names) {
            total += session.detailsOf(wideOf(name)).uncompressedSize;
        }
    }
    PartReader reader(session, &progress, total);
    bool failed = false;
    for (const std::string& name : names) {
        const std::u16string wide = wideOf(name);
        const std::string itemName = name.substr(1);
        const std::string fileLabel = folder + "/" + itemName;
        try {
            // The file takes its name only once the part has been read to
            // its end and matched its CRC-32: a damaged or unreadable part
            // leaves no file, not even an empty one.
            const std::unique_ptr<NewFile> file = tree.createFile(itemName);
            if (!reader.read(
                    wide, [&](const char* data, std::size_t size) { writeAll(file->fd(), data, size, fileLabel); })) {
                progress.finish();
                report(session.partLabel(wide), reader.problemOf(wide));
                failed = true;
                continue;
            }
            setModificationTime(file->fd(), session.detailsOf(wide));
            file->keep(arguments.overwrite);
            if (arguments.verbose) {
                std::printf("%s/%s\n", printable(folder).c_str(), shown(itemName).c_str());
            }
        } catch (const Refusal& refusal) {
            progress.finish();
            report(session.partLabel(wide), std::string("refused: ") + refusal.what());
            failed = true;
        } catch (const Failure& failure) {
            progress.finish();
            report(failure.subject(), failure.what());
            failed = true;
        }
    }
    reader.finish();
    progress.finish();
    tree.removeEmptyFolders();
    flushStdout();
    return failed ? 1 : 0;
}

namespace {

bool looksLikeXml(PackageView& view, const std::string& name) {
    // The extension is tried first, as it settles common cases without asking for the content
    // type. Lowering the case makes "XML" count as well.
    const std::string extension = lowerAscii(extensionOf(name));
    if (extension == "xml" || extension == "rels") {
        return true;
    }
    const std::optional<std::string> type = view.contentTypeOf(name);
    // Accepts types such as "image/svg+xml" and "text/xml". The length is tested first because
    // size() - 4 on a shorter text would wrap round to a huge position and make compare throw.
    return type && (type->size() >= 4 && (type->compare(type->size() - 4, 4, "+xml") == 0 ||
                                          type->compare(type->size() - 4, 4, "/xml") == 0));
}

// A part's text for the line diff: indented XML when it parses, else its
// bytes as they are.
std::string comparableText(const std::string& bytes, std::string& note) {
    // The text is indented so that a file written on one line can be compared line by line. note
    // is set just when parsing fails, and the caller takes an empty note to mean that the text was
    // indented.
    try {
        return indentedXml(bytes);
    } catch (const XmlError& error) {
        note = error.what();
        return bytes;
    }
}

} // namespace

namespace {

struct Difference {
    const char* change; // "removed", "changed", "added"
    std::string name;
    // A removed part has no after and an added one no before; changed parts have both, which is
    // how printDifferences recognises them.
    std::optional<ZipPartDetails> before;
    std::optional<ZipPartDetails> after;
    std::string lineDiff; // diff --xml, for a changed XML part
    std::vector<std::string> notes;
};

std::string jsonSide(const std::optional<ZipPartDetails>& side) {
    if (!side) {
        return "null";
    }
    return "{\"size\": " + std::to_string(side->uncompressedSize) + ", \"crc32\": \"" + hex8(side->crc32) + "\"}";
}

void printDifferencesAsJson(const std::vector<Difference>& differences, bool withLines) {
    std::printf("{\n  \"format\": \"opcpkg-diff/1\",\n  \"differences\": [");
    for (std::size_t i = 0; i < differences.size(); ++i) {
        const Difference& d = differences[i];
        std::string lines;
        // change is a pointer to characters, so it is made a string to compare the text and not
        // the addresses.
        if (withLines && std::string(d.change) == "changed") {
            lines = ", \"lineDiff\": " +
                    (d.lineDiff.empty() && d.notes.empty() ? std::string("null") : jsonString(d.lineDiff));
        }
        std::printf("%s\n    {\"change\": \"%s\", \"name\": %s, \"before\": %s, \"after\": %s%s}", i == 0 ? "" : ",",
                    d.change, jsonString(d.name).c_str(), jsonSide(d.before).c_str(), jsonSide(d.after).c_str(),
                    lines.c_str());
    }
    std::printf("\n  ]\n}\n");
}

void printDifferences(const std::vector<Difference>& differences) {
    for (const Difference& d : differences) {
        if (d.before && d.after) {
            std::printf("changed  %s  (%llu bytes, crc-32 %s -> %llu bytes, crc-32 %s)\n", shown(d.name).c_str(),
                        static_cast<unsigned long long>(d.before->uncompressedSize), hex8(d.before->crc32).c_str(),
                        static_cast<unsigned long long>(d.after->uncompressedSize), hex8(d.after->crc32).c_str());
        } else {
            // The words "removed" and "changed" have 7 letters, so padding "added" to 7 lines the
            // names up.
            std::printf("%-7s  %s\n", d.change, shown(d.name).c_str());
        }
    }
}

} // namespace

int diffPackages(const Arguments& arguments) {
    if (arguments.operands[0] == "-" && arguments.operands[1] == "-") {
        throw UsageError("diff", "PKG1 and PKG2 cannot both be standard input");
    }
    Session left(arguments.operands[0], Session::Use::Read, "");
    Session right(arguments.operands[1], Session::Use::Read, "");
    PackageView leftView(left);
    PackageView rightView(right);

    std::vector<Difference> differences;
    // The left package's facts by its parts, without a search by name.
    for (std::size_t i = 0; i < leftView.names().size(); ++i) {
        const std::string& name = leftView.names()[i];
        if (!rightView.exists(name)) {
            differences.push_back({"removed", name, left.detailsOf(leftView.part(i)), std::nullopt, "", {}});
            continue;
        }
        const ZipPartDetails a = left.detailsOf(leftView.part(i));
        const ZipPartDetails b = right.detailsOf(wideOf(name));
        if (a.uncompressedSize != b.uncompressedSize || a.crc32 != b.crc32) {
            differences.push_back({"changed", name, a, b, "", {}});
        }
    }
    for (std::size_t i = 0; i < rightView.names().size(); ++i) {
        const std::string& name = rightView.names()[i];
        if (!leftView.exists(name)) {
            differences.push_back({"added", name, std::nullopt, right.detailsOf(rightView.part(i)), "", {}});
        }
    }
    std::vector<const Difference*> withLines;
    if (arguments.xml && !arguments.quiet) {
        for (Difference& d : differences) {
            if (std::string(d.change) != "changed" ||
                (!looksLikeXml(leftView, d.name) && !looksLikeXml(rightView, d.name))) {
                continue;
            }
            std::string leftNote;
            std::string rightNote;
            const std::string before = comparableText(left.read(wideOf(d.name)), leftNote);
            const std::string after = comparableText(right.read(wideOf(d.name)), rightNote);
            for (const std::string* note : {&leftNote, &rightNote}) {
                if (!note->empty()) {
                    d.notes.push_back(*note);
                }
            }
            d.lineDiff = unifiedDiff(linesOf(before), linesOf(after));
            withLines.push_back(&d);
        }
    }
    if (arguments.quiet) {
        // Only the exit status, as cmp -s gives.
    } else if (arguments.json) {
        printDifferencesAsJson(differences, arguments.xml);
    } else {
        // Each kind together, as they were always listed: removed and
        // changed in PKG1's order, then added.
        printDifferences(differences);
        for (const Difference* d : withLines) {
            std::printf("--- %s\n+++ %s\n", printable(left.partLabel(wideOf(d->name))).c_str(),
                        printable(right.partLabel(wideOf(d->name))).c_str());
            for (const std::string& note : d->notes) {
                std::printf("(%s; its lines are compared as they are)\n", printable(note).c_str());
            }
            std::printf("%s", d->lineDiff.empty() ? "(the same once indented)\n" : printableLines(d->lineDiff).c_str());
        }
    }
    flushStdout();
    return differences.empty() ? 0 : 1;
}

namespace {

// What the package's own structure says of one part: its content type and
// where it came from, and the relationships from and to it, as the package
// layer tells them.
struct PartLinks {
    std::optional<std::string> contentType;
    const char* typeSource = "none"; // "Override", "Default", "none", "content types"
    std::string relationshipsPart;   // the part's own, when there is one
    std::vector<RelationshipEntry> outgoing;
    std::vector<RelationshipEntry> incoming;
};

PartLinks linksOf(PackageView& view, const std::string& name) {
    PartLinks links;
    // The content-types part is handled first, because it describes the other parts and has no
    // entry for itself.
    if (name == bytesOf(contentTypesPartName())) {
        links.typeSource = "content types";
    } else if (const ContentTypes* types = view.contentTypes()) {
        links.contentType = types->contentTypeOf(name);
        // Three outcomes: no type at all gives "none", an entry for this very part gives
        // "Override", and a type without such an entry can just have come from the extension,
        // hence "Default". If the content types are unusable, the initial "none" stands.
        links.typeSource = !links.contentType ? "none" : types->hasOverride(name) ? "Override" : "Default";
    }
    if (const PackageView::RelationshipsPart* own = view.relationshipsOf(name)) {
        links.relationshipsPart = own->name;
        // Stops the command instead of returning an empty list, which would read as a part that
        // has no relationships.
        if (!own->usable()) {
            throw Failure(view.session().partLabel(wideOf(own->name)), own->error);
        }
        links.outgoing = own->entries;
    }
    // These are found by the layer from the other direction: relationships, whatever their source,
    // whose target is this part.
    links.incoming = view.session().layer().relationshipsTo(name);
    return links;
}

} // namespace

int showPart(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    const std::vector<std::string> selected = view.select(arguments.operands[1]);
    if (selected.size() != 1) {
        throw Failure(session.label() + ": " + arguments.operands[1],
                      "the pattern matches " + std::to_string(selected.size()) + " parts; info shows one");
    }
    const std::string& name = selected.front();
    const std::u16string wide = wideOf(name);
    const ZipPartDetails d = session.detailsOf(wide);
    std::uint64_t compressed = 0;
    try {
        compressed = session.package().getCompressedSize(wide);
    } catch (const opc::Exception& error) {
        throw Failure(session.partLabel(wide), describeFailure(error));
    }
    const PartLinks links = linksOf(view, name);
    const unsigned long mode = d.externalAttributes >> 16;
    char attributes[96];
    std::snprintf(attributes, sizeof attributes, "internal 0x%04lx, external 0x%08lx", d.internalAttributes,
                  d.externalAttributes);

    if (arguments.json) {
        std::string outgoing;
        for (const RelationshipEntry& entry : links.outgoing) {
            const Relationship& r = entry.relationship;
            outgoing += std::string(outgoing.empty() ? "" : ", ") + "{\"id\": " + jsonString(r.id) +
                        ", \"type\": " + jsonString(r.type) + ", \"target\": " + jsonString(r.target) +
                        ", \"targetMode\": " + jsonString(r.targetMode) +
                        ", \"part\": " + jsonOptional(entry.targetPart) + "}";
        }
        std::string incoming;
        for (const RelationshipEntry& reference : links.incoming) {
            incoming += std::string(incoming.empty() ? "" : ", ") + "{\"source\": " + jsonString(reference.source) +
                        ", \"id\": " + jsonString(reference.relationship.id) +
                        ", \"type\": " + jsonString(reference.relationship.type) + "}";
        }
        std::printf("{\n  \"format\": \"opcpkg-info/1\",\n  \"name\": %s,\n  \"contentType\": %s,\n"
                    "  \"contentTypeFrom\": \"%s\",\n  \"size\": %llu,\n  \"compressedSize\": %llu,\n"
                    "  \"method\": \"%s\",\n  \"level\": %d,\n  \"crc32\": \"%s\",\n  \"modified\": \"%s\",\n"
                    "  \"zip64\": %s,\n  \"internalAttributes\": %lu,\n  \"externalAttributes\": %lu,\n"
                    "  \"relationshipsPart\": %s,\n  \"relationships\": [%s],\n  \"referencedBy\": [%s]\n}\n",
                    jsonString(name).c_str(), jsonOptional(links.contentType).c_str(), links.typeSource,
                    static_cast<unsigned long long>(d.uncompressedSize), static_cast<unsigned long long>(compressed),
                    methodName(d.method), d.level, hex8(d.crc32).c_str(), isoTime(d).c_str(),
                    d.zip64 ? "true" : "false", d.internalAttributes, d.externalAttributes,
                    links.relationshipsPart.empty() ? "null" : jsonString(links.relationshipsPart).c_str(),
                    outgoing.c_str(), incoming.c_str());
        flushStdout();
        return 0;
    }
    const std::string type = links.contentType ? printable(*links.contentType) + " (" + links.typeSource + ")"
                             : std::string(links.typeSource) == "content types" ? "(content types)"
                                                                                : "(no content type)";
    std::printf("name               %s\n", shown(name).c_str());
    std::printf("content type       %s\n", type.c_str());
    std::printf("size               %llu\n", static_cast<unsigned long long>(d.uncompressedSize));
    std::printf("compressed size    %llu\n", static_cast<unsigned long long>(compressed));
    std::printf("method             %s\n", methodName(d.method));
    std::printf("crc-32             %s\n", hex8(d.crc32).c_str());
    std::printf("modified           %s\n", isoTime(d).c_str());
    std::printf("zip64              %s\n", d.zip64 ? "yes" : "no");
    if (mode != 0) {
        std::printf("attributes         %s (mode %06lo)\n", attributes, mode);
    } else {
        std::printf("attributes         %s\n", attributes);
    }
    std::printf("relationships part %s\n",
                links.relationshipsPart.empty() ? "(none)" : shown(links.relationshipsPart).c_str());
    for (const RelationshipEntry& entry : links.outgoing) {
        const Relationship& r = entry.relationship;
        const std::string where = r.external()       ? "(External)"
                                  : entry.targetPart ? "-> " + shown(*entry.targetPart)
                                                     : "(missing)";
        std::printf("relationship out   %s  %s  %s  %s\n", printable(r.id).c_str(), printable(r.type).c_str(),
                    printable(r.target).c_str(), where.c_str());
    }
    for (const RelationshipEntry& reference : links.incoming) {
        std::printf("relationship in    %s  %s  %s\n", shown(reference.source).c_str(),
                    printable(reference.relationship.id).c_str(), printable(reference.relationship.type).c_str());
    }
    flushStdout();
    return 0;
}

} // namespace opcpkg
