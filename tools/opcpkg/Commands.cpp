// The commands that read packages: ls, rels, types, cat, verify, extract
// and diff.
#include "Commands.h"

#include "LineDiff.h"
#include "PackageView.h"
#include "PartNames.h"
#include "SafeTree.h"
#include "Session.h"
#include "Support.h"

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/zippackage/ZipPartInfo.h>
#include <opc/zippackage/ZipPhysicalPackage.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sys/stat.h>

namespace opcpkg {

using opc::zippackage::ZipPartDetails;

namespace {

const char* methodName(int method) {
    return method == 0 ? "stored" : method == 8 ? "deflated" : "other";
}

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
}

// The item's time, which ZIP keeps as local time without a zone, in ISO
// 8601 with the offset that the local zone had then.
std::string isoTime(const ZipPartDetails& d) {
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    std::string iso = text;
    std::tm local{};
    local.tm_year = static_cast<int>(d.year) - 1900;
    local.tm_mon = static_cast<int>(d.month) - 1;
    local.tm_mday = static_cast<int>(d.day);
    local.tm_hour = static_cast<int>(d.hour);
    local.tm_min = static_cast<int>(d.minute);
    local.tm_sec = static_cast<int>(d.second);
    local.tm_isdst = -1;
    long offset = 0;
    const std::time_t time = std::mktime(&local);
    std::tm resolved{};
    if (time != static_cast<std::time_t>(-1) && ::localtime_r(&time, &resolved) != nullptr) {
        offset = resolved.tm_gmtoff;
    }
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return iso + text;
}

std::string jsonOptional(const std::optional<std::string>& text) {
    return text ? jsonString(*text) : std::string("null");
}

// A name for listings: valid UTF-8 as it is, control characters escaped.
std::string shown(const std::string& name) {
    return printable(wideOf(name));
}

} // namespace

// ---------------------------------------------------------------------------

int listParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    if (!view.contentTypesError().empty()) {
        report(session.partLabel(contentTypesPartName()),
               "warning: " + view.contentTypesError() + "; no content types are shown");
    }
    struct Row {
        std::string name;
        ZipPartDetails details;
        std::uint64_t compressed;
        std::optional<std::string> contentType;
    };
    std::vector<Row> rows;
    for (const std::string& name : view.names()) {
        const std::u16string wide = wideOf(name);
        std::uint64_t compressed = 0;
        try {
            compressed = session.package().getCompressedSize(wide);
        } catch (const opc::Exception& error) {
            throw Failure(session.partLabel(wide), describeFailure(error));
        }
        const bool isTypes = name == bytesOf(contentTypesPartName());
        rows.push_back({name, session.detailsOf(wide), compressed, isTypes ? std::nullopt : view.contentTypeOf(name)});
    }

    if (arguments.json) {
        std::printf("{\n  \"format\": \"opcpkg-ls/1\",\n  \"parts\": [");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const ZipPartDetails& d = row.details;
            const std::string nameHex =
                isValidUtf8(row.name) ? std::string() : ", \"nameHex\": \"" + hexOf(row.name) + "\"";
            std::printf("%s\n    {\"name\": %s%s, \"contentTypes\": %s, \"contentType\": %s, \"size\": %llu, "
                        "\"compressedSize\": %llu, \"method\": \"%s\", \"crc32\": \"%s\", \"modified\": \"%s\"}",
                        i == 0 ? "" : ",", jsonString(row.name).c_str(), nameHex.c_str(), i == 0 ? "true" : "false",
                        jsonOptional(row.contentType).c_str(), static_cast<unsigned long long>(d.uncompressedSize),
                        static_cast<unsigned long long>(row.compressed), methodName(d.method), hex8(d.crc32).c_str(),
                        isoTime(d).c_str());
        }
        std::printf("\n  ]\n}\n");
    } else {
        std::printf("%12s  %12s  %-8s  %-8s  %-19s  %s\n", "size", "compressed", "method", "crc-32", "modified",
                    "name  content type");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const ZipPartDetails& d = row.details;
            const std::string type = i == 0            ? "(content types)"
                                     : row.contentType ? *row.contentType
                                                       : "(no content type)";
            std::printf("%12llu  %12llu  %-8s  %s  %04u-%02u-%02u %02u:%02u:%02u  %s  %s\n",
                        static_cast<unsigned long long>(d.uncompressedSize),
                        static_cast<unsigned long long>(row.compressed), methodName(d.method), hex8(d.crc32).c_str(),
                        d.year, d.month, d.day, d.hour, d.minute, d.second, shown(row.name).c_str(), type.c_str());
        }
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
        if (!part->rels) {
            report(session.partLabel(wideOf(part->name)), part->error);
            status = 1;
            continue;
        }
        for (const Relationship& relationship : part->rels->list()) {
            const std::optional<std::string> target = targetPartOf(part->source, relationship);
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
                std::printf("%s  %s  %s  %s  %s\n", shown(part->source).c_str(), relationship.id.c_str(),
                            relationship.type.c_str(), relationship.target.c_str(), where.c_str());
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
            std::printf("Default   %-40s  %s\n", entry.extension.c_str(), entry.contentType.c_str());
        }
        for (const ContentTypes::Override& entry : types->overrides()) {
            std::printf("Override  %-40s  %s\n", entry.partName.c_str(), entry.contentType.c_str());
        }
    }
    flushStdout();
    return 0;
}

namespace {

// The parts that operands name, in the order given, each once.
std::vector<std::string> selectAll(const PackageView& view, const std::vector<std::string>& operands) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& operand : operands) {
        for (const std::string& name : view.select(operand)) {
            if (seen.insert(name).second) {
                names.push_back(name);
            }
        }
    }
    return names;
}

} // namespace

int catParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    const std::vector<std::string> names =
        selectAll(view, std::vector<std::string>(arguments.operands.begin() + 1, arguments.operands.end()));
    PartReader reader(session);
    for (const std::string& name : names) {
        const std::u16string wide = wideOf(name);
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
// that consumers reject.
std::vector<std::pair<std::string, std::string>> packageWarnings(Session& session, PackageView& view,
                                                                 const std::map<std::string, std::string>& xmlParts) {
    std::vector<std::pair<std::string, std::string>> warnings; // subject, text
    const std::string typesName = bytesOf(contentTypesPartName());

    for (const auto& entry : view.namesEqualApartFromCase()) {
        {
            std::string names;
            for (const std::string& name : entry.second) {
                names += (names.empty() ? "" : ", ") + shown(name);
            }
            warnings.emplace_back(session.label(), "warning: part names equal apart from ASCII case: " + names);
        }
    }
    for (const std::u16string& name : session.package().getDuplicateItemNames()) {
        warnings.emplace_back(session.partLabel(name),
                              "warning: the archive holds more than one item of this name; only the last is read");
    }

    std::unique_ptr<ContentTypes> types;
    const auto typesBytes = xmlParts.find(typesName);
    if (typesBytes != xmlParts.end()) {
        try {
            types = std::make_unique<ContentTypes>(typesBytes->second);
        } catch (const XmlError& error) {
            warnings.emplace_back(session.partLabel(contentTypesPartName()), std::string("warning: ") + error.what());
        }
    }
    if (types) {
        for (const std::string& name : view.names()) {
            if (name != typesName && !types->contentTypeOf(name)) {
                warnings.emplace_back(session.partLabel(wideOf(name)), "warning: the part has no content type");
            }
        }
    }

    for (const auto& entry : xmlParts) {
        const std::optional<std::string> source = sourceOfRelationships(entry.first);
        if (!source) {
            continue;
        }
        const std::string subject = session.partLabel(wideOf(entry.first));
        std::unique_ptr<Relationships> rels;
        try {
            rels = std::make_unique<Relationships>(entry.second);
        } catch (const XmlError& error) {
            warnings.emplace_back(subject, std::string("warning: ") + error.what());
            continue;
        }
        for (const Relationship& relationship : rels->list()) {
            if (relationship.external()) {
                continue;
            }
            const std::optional<std::string> target = targetPartOf(*source, relationship);
            if (!target) {
                warnings.emplace_back(subject, "warning: relationship " + relationship.id + " has the target '" +
                                                   relationship.target + "', which names no part");
            } else if (!view.findIgnoringCase(*target)) {
                warnings.emplace_back(subject, "warning: relationship " + relationship.id + " targets " +
                                                   shown(*target) + ", which does not exist");
            }
        }
    }
    return warnings;
}

} // namespace

int verifyPackage(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    PackageView view(session);
    Progress progress("verifying");
    std::uint64_t total = 0;
    if (progress.canShow()) {
        for (std::size_t i = 0; i < view.names().size(); ++i) {
            total += session.detailsOf(view.wideName(i)).uncompressedSize;
        }
    }
    // One pass over the data: the library checks every part's CRC-32, and
    // the parts that the structural checks parse are kept on the way.
    std::map<std::string, std::string> xmlParts;
    PartReader reader(session, &progress, total);
    std::size_t damaged = 0;
    for (std::size_t i = 0; i < view.names().size(); ++i) {
        const std::string& name = view.names()[i];
        const bool keep = i == 0 || sourceOfRelationships(name).has_value();
        std::string* kept = keep ? &xmlParts[name] : nullptr;
        const bool sound = reader.read(view.part(i), [kept](const char* data, std::size_t size) {
            if (kept != nullptr) {
                kept->append(data, size);
            }
        });
        if (!sound) {
            ++damaged;
            xmlParts.erase(name);
        }
    }
    const std::vector<std::pair<std::string, std::string>> warnings = packageWarnings(session, view, xmlParts);
    reader.finish();
    progress.finish();

    for (const auto& problem : reader.problemsFound()) {
        report(session.partLabel(problem.first), problem.second);
    }
    for (const auto& warning : warnings) {
        report(warning.first, warning.second);
    }
    const std::string warned =
        warnings.empty() ? std::string()
                         : ", " + std::to_string(warnings.size()) + (warnings.size() == 1 ? " warning" : " warnings");
    if (damaged == 0) {
        std::printf("%s: %zu parts, all sound%s\n", session.label().c_str(), view.names().size(), warned.c_str());
    } else {
        std::printf("%s: %zu of %zu parts damaged%s\n", session.label().c_str(), damaged, view.names().size(),
                    warned.c_str());
    }
    flushStdout();
    return damaged != 0 || (arguments.strict && !warnings.empty()) ? 1 : 0;
}

namespace {

// Gives an extracted file the modification time of its item.
void setModificationTime(int fd, const ZipPartDetails& details) {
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
    local.tm_isdst = -1;
    const std::time_t time = std::mktime(&local);
    if (time == static_cast<std::time_t>(-1)) {
        return;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {time, 0}};
    ::futimens(fd, times);
}

} // namespace

int extractParts(const Arguments& arguments) {
    Session session(arguments.operands[0], Session::Use::Read, "");
    const std::string& folder = arguments.operands[1];
    PackageView view(session);
    const std::vector<std::string> names =
        arguments.operands.size() > 2
            ? selectAll(view, std::vector<std::string>(arguments.operands.begin() + 2, arguments.operands.end()))
            : view.names();
    SafeTree tree(folder);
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
            FileDescriptor file(tree.createFile(itemName));
            if (!reader.read(
                    wide, [&](const char* data, std::size_t size) { writeAll(file.get(), data, size, fileLabel); })) {
                progress.finish();
                report(session.partLabel(wide), reader.problemOf(wide));
                failed = true;
            }
            setModificationTime(file.get(), session.detailsOf(wide));
            file.close(fileLabel);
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
    return failed ? 1 : 0;
}

namespace {

bool looksLikeXml(PackageView& view, const std::string& name) {
    const std::string extension = lowerAscii(extensionOf(name));
    if (extension == "xml" || extension == "rels") {
        return true;
    }
    const std::optional<std::string> type = view.contentTypeOf(name);
    return type && (type->size() >= 4 && (type->compare(type->size() - 4, 4, "+xml") == 0 ||
                                          type->compare(type->size() - 4, 4, "/xml") == 0));
}

// A part's text for the line diff: indented XML when it parses, else its
// bytes as they are.
std::string comparableText(const std::string& bytes, std::string& note) {
    try {
        return indentedXml(bytes);
    } catch (const XmlError& error) {
        note = error.what();
        return bytes;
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

    std::vector<std::string> changed;
    std::size_t differences = 0;
    for (const std::string& name : leftView.names()) {
        if (!rightView.exists(name)) {
            std::printf("removed  %s\n", shown(name).c_str());
            ++differences;
            continue;
        }
        const ZipPartDetails a = left.detailsOf(wideOf(name));
        const ZipPartDetails b = right.detailsOf(wideOf(name));
        if (a.uncompressedSize != b.uncompressedSize || a.crc32 != b.crc32) {
            std::printf("changed  %s  (%llu bytes, crc-32 %s -> %llu bytes, crc-32 %s)\n", shown(name).c_str(),
                        static_cast<unsigned long long>(a.uncompressedSize), hex8(a.crc32).c_str(),
                        static_cast<unsigned long long>(b.uncompressedSize), hex8(b.crc32).c_str());
            changed.push_back(name);
            ++differences;
        }
    }
    for (const std::string& name : rightView.names()) {
        if (!leftView.exists(name)) {
            std::printf("added    %s\n", shown(name).c_str());
            ++differences;
        }
    }
    if (arguments.xml) {
        for (const std::string& name : changed) {
            if (!looksLikeXml(leftView, name) && !looksLikeXml(rightView, name)) {
                continue;
            }
            std::string leftNote;
            std::string rightNote;
            const std::string before = comparableText(left.read(wideOf(name)), leftNote);
            const std::string after = comparableText(right.read(wideOf(name)), rightNote);
            std::printf("--- %s\n+++ %s\n", left.partLabel(wideOf(name)).c_str(),
                        right.partLabel(wideOf(name)).c_str());
            for (const std::string* note : {&leftNote, &rightNote}) {
                if (!note->empty()) {
                    std::printf("(%s; its lines are compared as they are)\n", note->c_str());
                }
            }
            const std::string diff = unifiedDiff(linesOf(before), linesOf(after));
            std::printf("%s", diff.empty() ? "(the same once indented)\n" : diff.c_str());
        }
    }
    flushStdout();
    return differences == 0 ? 0 : 1;
}

} // namespace opcpkg
