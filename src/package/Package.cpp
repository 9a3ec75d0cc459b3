#include <opc/package/Package.h>

#include <opc/core/Exception.h>
#include <opc/core/StringConversion.h>
#include <opc/interfaces/IPhysicalInputStream.h>
#include <opc/interfaces/IPhysicalOutputStream.h>
#include <opc/interfaces/IPhysicalPart.h>
#include <opc/package/PartName.h>
#include <opc/package/Xml.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace opc {
namespace package {

const char* const contentTypesPartName = "/[Content_Types].xml";

namespace {

const char* const closedMessage = "Package is closed";

const char* const relationshipsContentType = "application/vnd.openxmlformats-package.relationships+xml";

[[noreturn]] void fail(const std::string& message) {
    throw opc::Exception(message, boost::system::error_code(0, boost::system::system_category()));
}

std::u16string wide(const std::string& name) {
    return opc::toString(name, true);
}

std::string narrow(const std::u16string& name) {
    return opc::toASCIIString(name);
}

bool hasUpperCase(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The local time that a new item gets for time, kept within what an MS-DOS
// date can hold.
boost::posix_time::ptime itemTimeOf(std::time_t time) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    std::tm local{};
    // tm_year counts from 1900, so 79 means 1979 and becomes midnight on 1 January 1980, as does a
    // time that localtime_r cannot convert.
    if (::localtime_r(&time, &local) == nullptr || local.tm_year + 1900 < 1980) {
        return ptime(date(1980, 1, 1));
    }
    // MS-DOS times count seconds in steps of two, so 23:59:58 on the last day of 2107 is the
    // latest there is.
    if (local.tm_year + 1900 > 2107) {
        return ptime(date(2107, 12, 31), hours(23) + minutes(59) + seconds(58));
    }
    // tm_mon runs from 0, while date wants 1 to 12. A leap second, tm_sec 60, is held at 59.
    return ptime(date(static_cast<unsigned short>(local.tm_year + 1900), static_cast<unsigned short>(local.tm_mon + 1),
                      static_cast<unsigned short>(local.tm_mday)),
                 hours(local.tm_hour) + minutes(local.tm_min) + seconds(std::min(local.tm_sec, 59)));
}

// A stream whose bytes become a part's when it goes.
class PartOutputStream : public std::ostream {
public:
    PartOutputStream(Package& package, std::string name)
        : std::ostream(nullptr), package(package), name(std::move(name)) {
        // buffer is constructed after the std::ostream base, so the base starts with no buffer and
        // gets it here; rdbuf() also clears the bad state that the null buffer set.
        rdbuf(&buffer);
    }
    // Members are still alive while the destructor body runs, so buffer and name can be used. The
    // Package must outlive the stream, as it is held by reference.
    ~PartOutputStream() override {
        try {
            package.write(name, buffer.str());
        } catch (...) {
            // The part was there when the stream was opened; a destructor
            // has no one to tell otherwise.
        }
    }

private:
    std::stringbuf buffer;
    Package& package;
    std::string name;
};

} // namespace

zippackage::ZipPartInfo partInfo(int level, std::chrono::system_clock::time_point modified, bool zip64) {
    const boost::posix_time::ptime time = itemTimeOf(std::chrono::system_clock::to_time_t(modified));
    if (level < 0) {
        return zippackage::ZipPartInfo(interfaces::CompressionType::DefaultCompression, time, 0, 0, zip64, false, u"",
                                       u"");
    }
    return zippackage::ZipPartInfo(level, time, 0, 0, zip64);
}

struct Package::Impl {
    // A relationships document with what became of reading it.
    struct RelationshipsDocument {
        std::unique_ptr<Relationships> document; // null when it could not be parsed
        std::string problem;
        bool edited = false;
    };

    // Set when this object owns the physical package; physical then points to the same one, or
    // else to one of the caller's that must outlive the Package.
    std::unique_ptr<zippackage::ZipPhysicalPackage> owned;
    zippackage::ZipPhysicalPackage* physical = nullptr;
    // The content-types part as the Package found it: another one at the
    // commit was written through the physical package directly.
    interfaces::IPhysicalPart* typesPart = nullptr;

    // The part names without the content-types part, and the relationships
    // parts by their source; rebuilt after the parts change. The lookups by
    // name are built on first use: listing and resolving every part's
    // content type and relationships needs none of them.
    bool namesKnown = false;
    std::vector<std::string> partList;
    std::vector<std::string> relationshipsParts;                     // the package's own first
    std::unordered_map<std::string, std::string> relationshipsExact; // source -> its relationships part
    std::unordered_map<std::string, std::string> relationshipsLower; // the same, lower-case source
    bool sourcesFolded = false; // some source has an upper-case letter: relationshipsLower differs
    // Which lengths the sources have: most parts have no relationships, and
    // are told so without a lookup.
    std::vector<bool> sourceLengths;
    bool indexed = false;
    // The views point into partList, so partList may not grow or change without known being
    // rebuilt; loadNames() clears both together.
    std::unordered_set<std::string_view> known; // views of partList and the content-types part name
    bool namesFolded = false;
    std::unordered_map<std::string, std::size_t> folded; // lower case -> first name with upper case
    std::map<std::string, std::vector<std::string>> collisions;

    std::map<std::string, std::string> readBytes; // what was read, for the next read
    std::map<std::string, std::string> pending;   // what commit() writes

    bool typesLoaded = false;
    std::unique_ptr<ContentTypes> types;
    std::string typesProblem;
    bool typesIsXmlError = false;
    bool typesEdited = false;
    bool typesFromNothing = false; // a new package's part: commit() writes a document
    bool typesItemEmpty = false;   // an empty item: commit() writes an empty document

    std::map<std::string, RelationshipsDocument> relationships; // by relationships part name as listed

    void loadNames() {
        if (namesKnown) {
            return;
        }
        partList.clear();
        relationshipsParts.clear();
        relationshipsExact.clear();
        relationshipsLower.clear();
        sourcesFolded = false;
        sourceLengths.clear();
        indexed = false;
        known.clear();
        namesFolded = false;
        folded.clear();
        collisions.clear();
        const std::vector<interfaces::IPhysicalPart*> parts = physical->getParts();
        partList.reserve(parts.size());
        for (interfaces::IPhysicalPart* part : parts) {
            partList.push_back(narrow(part->getName()));
            const std::string& name = partList.back();
            if (const std::optional<std::string> source = sourceOfRelationships(name)) {
                relationshipsParts.insert(*source == "/" ? relationshipsParts.begin() : relationshipsParts.end(), name);
                relationshipsExact.emplace(*source, name);
                if (hasUpperCase(*source)) {
                    // emplace() keeps the first part listed when two sources differ just in case.
                    relationshipsLower.emplace(lowerAscii(*source), name);
                } else {
                    relationshipsLower.emplace(*source, name);
                }
                sourcesFolded = sourcesFolded || hasUpperCase(*source);
                // A source such as "/word/document.xml" has 18 characters, so an empty vector
                // grows to 19 and slot 18 becomes true; the slots before it stay false.
                if (sourceLengths.size() <= source->size()) {
                    sourceLengths.resize(source->size() + 1);
                }
                sourceLengths[source->size()] = true;
            }
        }
        namesKnown = true;
    }

    // Every name with the content-types part first, by index.
    std::size_t nameCount() { return partList.size() + 1; }
    const std::string& nameAt(std::size_t index) {
        // Static, so that the reference returned and the view of it in known stay valid.
        static const std::string typesName = contentTypesPartName;
        return index == 0 ? typesName : partList[index - 1];
    }

    void index() {
        loadNames();
        if (indexed) {
            return;
        }
        known.reserve(nameCount());
        for (std::size_t i = 0; i < nameCount(); ++i) {
            known.insert(nameAt(i));
        }
        indexed = true;
    }

    // Built on first use, from the names with an upper-case ASCII letter
    // only: a name without one is its own lower-case form, found in known.
    void foldNames() {
        index();
        if (namesFolded) {
            return;
        }
        namesFolded = true;
        const auto collide = [this](const std::string& key, const std::string& first, const std::string& other) {
            std::vector<std::string>& group = collisions[key];
            if (group.empty()) {
                group.push_back(first);
            }
            group.push_back(other);
        };
        for (std::size_t i = 0; i < nameCount(); ++i) {
            const std::string& name = nameAt(i);
            if (!hasUpperCase(name)) {
                continue;
            }
            const std::string lower = lowerAscii(name);
            const auto placed = folded.emplace(lower, i);
            // Three listed parts "/a.xml", "/A.xml" and "/A.XML" share one key. "/A.xml" is placed
            // and meets "/a.xml" in known, which starts the group; "/A.XML" finds the place taken
            // and joins it. Without the lower-case part the group would start at the second name
            // instead.
            if (!placed.second) {
                collide(lower, nameAt(placed.first->second), name);
            } else if (known.count(lower) != 0) {
                collide(lower, lower, name);
            }
        }
        for (auto& entry : collisions) {
            std::sort(entry.second.begin(), entry.second.end());
            entry.second.erase(std::unique(entry.second.begin(), entry.second.end()), entry.second.end());
        }
    }

    // Just a mark: the lists stay as they are until the next loadNames(), and with them references
    // such as the one partNames() returned.
    void partsChanged() { namesKnown = false; }

    // Returns the name as the package lists it. With "/Word/a.xml" listed, a search for
    // "/WORD/A.xml" misses in known, misses again as "/word/a.xml", and is then found in folded
    // under that key. An exact match comes first, so where names differ just in case the one asked
    // for wins.
    std::optional<std::string> findPart(const std::string& name) {
        index();
        if (known.count(name) != 0) {
            return name;
        }
        const std::string lower = lowerAscii(name);
        if (known.count(lower) != 0) {
            return lower;
        }
        foldNames();
        const auto found = folded.find(lower);
        return found == folded.end() ? std::nullopt : std::optional<std::string>(nameAt(found->second));
    }

    // The relationships part of a source part, found as findPart() would
    // find its name.
    std::optional<std::string> relationshipsPartOf(const std::string& source) {
        loadNames();
        // Lower-casing ASCII letters keeps the length, so this test also holds for sources that
        // match apart from case. The size check comes first, since a longer name has no slot.
        if (source.size() >= sourceLengths.size() || !sourceLengths[source.size()]) {
            return std::nullopt;
        }
        auto found = relationshipsExact.find(source);
        if (found != relationshipsExact.end()) {
            return found->second;
        }
        // A source without upper-case letters is found in the lower-case map
        // only when some source has them: otherwise the two maps are one.
        const bool upper = hasUpperCase(source);
        if (!upper && !sourcesFolded) {
            return std::nullopt;
        }
        found = relationshipsLower.find(upper ? lowerAscii(source) : source);
        return found == relationshipsLower.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    std::string readStream(const std::string& name) {
        interfaces::IPhysicalInputStream* in = nullptr;
        if (name == contentTypesPartName) {
            in = physical->getContentTypeInputStream();
        } else if (interfaces::IPhysicalPart* part = physical->getPart(wide(name))) {
            in = part->getInputStream();
        } else {
            fail("Part does not exist");
        }
        std::string bytes;
        std::vector<char> buffer(65536);
        // Closing is inside the try block, so a failed check of the CRC-32 also takes the path
        // below, and bytes that did not pass are not returned.
        try {
            while (true) {
                const std::int64_t n = in->read(buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                bytes.append(buffer.data(), static_cast<std::size_t>(n));
            }
            // Closing checks the CRC-32 of what was read.
            physical->closeCurrentInputStream(false);
        } catch (...) {
            // A second error while closing is dropped, so that the caller gets the first one.
            try {
                physical->closeCurrentInputStream(true);
            } catch (...) {
            }
            throw;
        }
        return bytes;
    }

    // Bytes waiting for commit() come before those read from the archive. The reference holds
    // until forget() drops the part or, for pending bytes, until commit() clears them.
    const std::string& read(const std::string& name) {
        const auto waiting = pending.find(name);
        if (waiting != pending.end()) {
            return waiting->second;
        }
        const auto found = readBytes.find(name);
        if (found != readBytes.end()) {
            return found->second;
        }
        return readBytes.emplace(name, readStream(name)).first->second;
    }

    // An empty content-types part (as a new package has) is taken for an
    // empty document, which commit() then writes: a package is never
    // committed with an empty one.
    // A new package's content-types part, which has no item to read yet,
    // is taken for an empty document, which commit() writes. An existing
    // item that is empty, or none at all, is a fault to tell (it does not
    // parse), and commit() replaces it: a package is never committed with
    // an empty or missing one.
    void loadTypes() {
        if (typesLoaded) {
            return;
        }
        // Set before the attempt, so a failure is remembered in typesProblem instead of being met
        // anew on each call; a write() to the part clears it.
        typesLoaded = true;
        std::string bytes;
        try {
            // Without a content-types stream the bytes are empty and go to the parser, whose error
            // becomes the problem to report.
            bytes = physical->hasContentTypeStream() ? read(contentTypesPartName) : std::string();
        } catch (const std::exception& error) {
            if (isNewPart(contentTypesPartName)) {
                types = std::make_unique<ContentTypes>();
                typesFromNothing = true;
            } else {
                typesProblem = error.what();
                typesIsXmlError = false;
            }
            return;
        }
        typesItemEmpty = bytes.empty();
        try {
            types = std::make_unique<ContentTypes>(bytes);
        } catch (const XmlError& error) {
            typesProblem = error.what();
            typesIsXmlError = true;
        }
    }

    // Whether a part is one made in this session, with no item of the
    // source archive behind it.
    bool isNewPart(const std::string& name) {
        // Judged by both sizes being 0; a part whose sizes cannot be had counts as not new.
        // loadTypes() asks after reading has failed.
        try {
            return physical->getCompressedSize(wide(name)) == 0 &&
                   physical->getPartInfo(wide(name)).getDetails().uncompressedSize == 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Raises the remembered problem in its own kind: XmlError for a document that did not parse,
    // opc::Exception for one that could not be read.
    ContentTypes& typesOrThrow() {
        loadTypes();
        if (!types) {
            if (typesIsXmlError) {
                throw XmlError(typesProblem);
            }
            fail(typesProblem);
        }
        return *types;
    }

    // A document that does not parse is stored with its problem and a null pointer, so callers can
    // choose: relationshipsProblem() returns the text, entriesOf() throws it and relationshipsTo()
    // skips the part. A failure to read is thrown on and stores nothing.
    RelationshipsDocument& relationshipsDocument(const std::string& relationshipsPart) {
        const auto found = relationships.find(relationshipsPart);
        if (found != relationships.end()) {
            return found->second;
        }
        RelationshipsDocument document;
        const std::string bytes = read(relationshipsPart);
        try {
            document.document = std::make_unique<Relationships>(bytes);
        } catch (const XmlError& error) {
            document.problem = error.what();
        }
        return relationships.emplace(relationshipsPart, std::move(document)).first->second;
    }

    std::vector<RelationshipEntry> entriesOf(const std::string& relationshipsPart) {
        RelationshipsDocument& document = relationshipsDocument(relationshipsPart);
        if (!document.document) {
            throw XmlError(document.problem);
        }
        // A part whose name does not follow the relationships pattern has no source, and its
        // targets are resolved against the package root.
        const std::string source = sourceOfRelationships(relationshipsPart).value_or("/");
        std::vector<RelationshipEntry> entries;
        for (const Relationship& relationship : document.document->list()) {
            entries.push_back({relationshipsPart, source, relationship, targetPartOf(source, relationship)});
        }
        return entries;
    }

    // Set once commit() closes the physical package: what a call would read
    // or change then is gone (or would be lost), so every call says so.
    bool closed = false;

    void refuseIfClosed() const {
        if (closed) {
            fail(closedMessage);
        }
    }

    void forget(const std::string& name) {
        pending.erase(name);
        readBytes.erase(name);
        relationships.erase(name);
    }
};

Package::Package(const std::string& path, interfaces::OpenMode mode)
    : Package(std::make_unique<zippackage::ZipPhysicalPackage>(wide(path))) {
    // The delegated constructor looked for the content-types part before the package was open, so
    // typesPart is taken again after open().
    impl->physical->open(mode);
    impl->typesPart = impl->physical->getPart(wide(contentTypesPartName));
}

Package::Package(zippackage::ZipPhysicalPackage& physical) : impl(std::make_unique<Impl>()) {
    impl->physical = &physical;
    impl->typesPart = physical.getPart(wide(contentTypesPartName));
}

Package::Package(std::unique_ptr<zippackage::ZipPhysicalPackage> physical) : impl(std::make_unique<Impl>()) {
    impl->owned = std::move(physical);
    impl->physical = impl->owned.get();
    impl->typesPart = impl->physical->getPart(wide(contentTypesPartName));
}

// Pending bytes and edited documents are dropped with Impl; commit() is what writes them.
Package::~Package() = default;

zippackage::ZipPhysicalPackage& Package::physical() {
    return *impl->physical;
}

const std::vector<std::string>& Package::partNames() {
    impl->refuseIfClosed();
    impl->loadNames();
    return impl->partList;
}

bool Package::hasPart(const std::string& name) {
    impl->refuseIfClosed();
    // Asked of the physical package, which knows of parts created through
    // it directly too.
    return name == contentTypesPartName || impl->physical->getPart(wide(name)) != nullptr;
}

std::optional<std::string> Package::findPart(const std::string& name) {
    impl->refuseIfClosed();
    return impl->findPart(name);
}

std::vector<std::vector<std::string>> Package::namesEqualApartFromCase() {
    impl->refuseIfClosed();
    impl->foldNames();
    std::vector<std::vector<std::string>> groups;
    for (const auto& entry : impl->collisions) {
        groups.push_back(entry.second);
    }
    return groups;
}

std::optional<std::string> Package::contentTypeOf(const std::string& name) {
    impl->refuseIfClosed();
    impl->loadTypes();
    return impl->types ? impl->types->contentTypeOf(name) : std::nullopt;
}

PartDetails Package::detailsOf(const std::string& name) {
    impl->refuseIfClosed();
    if (!hasPart(name)) {
        fail("Part does not exist");
    }
    const std::u16string wideName = wide(name);
    PartDetails details;
    details.name = name;
    details.contentType = name == contentTypesPartName ? std::nullopt : contentTypeOf(name);
    details.zip = impl->physical->getPartInfo(wideName).getDetails();
    details.compressedSize = impl->physical->getCompressedSize(wideName);
    return details;
}

const ContentTypes& Package::contentTypes() {
    impl->refuseIfClosed();
    return impl->typesOrThrow();
}

ContentTypes& Package::editContentTypes() {
    impl->refuseIfClosed();
    ContentTypes& types = impl->typesOrThrow();
    impl->typesEdited = true;
    return types;
}

std::string Package::read(const std::string& name) {
    impl->refuseIfClosed();
    return impl->read(name);
}

std::unique_ptr<std::istream> Package::openInput(const std::string& name) {
    impl->refuseIfClosed();
    return std::make_unique<std::istringstream>(impl->read(name));
}

void Package::write(const std::string& name, const std::string& bytes) {
    impl->refuseIfClosed();
    if (!hasPart(name)) {
        fail("Part does not exist");
    }
    impl->forget(name);
    impl->pending[name] = bytes;
    if (name == contentTypesPartName) {
        // Read again from these bytes when next asked for.
        impl->typesLoaded = false;
        impl->types.reset();
        impl->typesProblem.clear();
        impl->typesEdited = false;
        impl->typesFromNothing = false;
        impl->typesItemEmpty = false;
    }
}

std::unique_ptr<std::ostream> Package::openOutput(const std::string& name) {
    impl->refuseIfClosed();
    if (!hasPart(name)) {
        fail("Part does not exist");
    }
    return std::make_unique<PartOutputStream>(*this, name);
}

interfaces::IPhysicalPart& Package::createPart(const std::string& name, const std::string& contentType,
                                               const interfaces::IPhysicalPartInfo& info) {
    impl->refuseIfClosed();
    if (!writableNameProblem(name).empty()) {
        fail("Invalid part name");
    }
    if (findPart(name)) {
        fail("Part already exists");
    }
    ContentTypes* types = contentType.empty() ? nullptr : &editContentTypes();
    interfaces::IPhysicalPart* part = impl->physical->createPart(wide(name), wide(contentType), info);
    impl->partsChanged();
    if (types != nullptr) {
        types->registerPart(name, contentType);
    }
    return *part;
}

void Package::addPart(const std::string& name, const std::string& contentType, const std::string& bytes,
                      const interfaces::IPhysicalPartInfo& info) {
    impl->refuseIfClosed();
    createPart(name, contentType, info);
    impl->pending[name] = bytes;
}

void Package::deletePart(const std::string& name, bool keepOverride) {
    impl->refuseIfClosed();
    if (name == contentTypesPartName) {
        fail("The content types part cannot be deleted");
    }
    impl->physical->deletePart(wide(name));
    impl->partsChanged();
    impl->forget(name);
    if (keepOverride) {
        return;
    }
    impl->loadTypes();
    if (impl->types && impl->types->removeOverride(name)) {
        impl->typesEdited = true;
    }
}

void Package::movePart(const std::string& from, const std::string& to) {
    impl->refuseIfClosed();
    if (!hasPart(from)) {
        fail("Part does not exist");
    }
    if (!writableNameProblem(to).empty()) {
        fail("Invalid part name");
    }
    const std::optional<std::string> existing = findPart(to);
    if (existing && *existing != from) {
        fail("Part already exists");
    }
    impl->loadTypes();
    impl->physical->renamePart(wide(from), wide(to));
    impl->partsChanged();
    const auto waiting = impl->pending.find(from);
    if (waiting != impl->pending.end()) {
        impl->pending[to] = waiting->second;
    }
    impl->forget(from);
    if (impl->types) {
        ContentTypes& types = *impl->types;
        const std::optional<std::string> type = types.contentTypeOf(from);
        if (types.hasOverride(from)) {
            types.removeOverride(from);
            types.setOverride(to, *type);
            impl->typesEdited = true;
        } else if (type && types.defaultTypeOf(to) != type) {
            types.setOverride(to, *type);
            impl->typesEdited = true;
        }
    }
}

std::vector<std::string> Package::relationshipsPartNames() {
    impl->refuseIfClosed();
    impl->loadNames();
    return impl->relationshipsParts;
}

std::string Package::relationshipsProblem(const std::string& relationshipsPart) {
    impl->refuseIfClosed();
    return impl->relationshipsDocument(relationshipsPart).problem;
}

std::vector<RelationshipEntry> Package::relationshipsOf(const std::string& source) {
    impl->refuseIfClosed();
    const std::optional<std::string> holder = impl->relationshipsPartOf(source);
    if (!holder) {
        return {};
    }
    return impl->entriesOf(*holder);
}

std::vector<RelationshipEntry> Package::relationshipsIn(const std::string& relationshipsPart) {
    impl->refuseIfClosed();
    if (!hasPart(relationshipsPart)) {
        fail("Part does not exist");
    }
    return impl->entriesOf(relationshipsPart);
}

std::vector<RelationshipEntry> Package::relationshipsTo(const std::string& part) {
    impl->refuseIfClosed();
    const std::string wanted = lowerAscii(part);
    std::vector<RelationshipEntry> found;
    for (const std::string& holder : relationshipsPartNames()) {
        if (!impl->relationshipsDocument(holder).document) {
            continue;
        }
        for (RelationshipEntry& entry : impl->entriesOf(holder)) {
            if (entry.targetPart && lowerAscii(*entry.targetPart) == wanted) {
                found.push_back(std::move(entry));
            }
        }
    }
    return found;
}

Relationships& Package::editRelationships(const std::string& source) {
    impl->refuseIfClosed();
    const std::string name = relationshipsPartName(source);
    const std::optional<std::string> holder = findPart(name);
    if (!holder) {
        createPart(name, relationshipsContentType);
        Impl::RelationshipsDocument document;
        document.document = std::make_unique<Relationships>();
        document.edited = true;
        return *impl->relationships.emplace(name, std::move(document)).first->second.document;
    }
    Impl::RelationshipsDocument& document = impl->relationshipsDocument(*holder);
    if (!document.document) {
        throw XmlError(document.problem);
    }
    document.edited = true;
    return *document.document;
}

namespace {

std::string targetFor(const std::string& source, const std::string& part) {
    return relativeReference(source == "/" ? "/" : source, part);
}

} // namespace

std::string Package::addRelationship(const std::string& source, const std::string& type, const std::string& target,
                                     bool external) {
    impl->refuseIfClosed();
    return editRelationships(source).add(type, external ? target : targetFor(source, target), external);
}

bool Package::removeRelationship(const std::string& source, const std::string& id) {
    impl->refuseIfClosed();
    if (!findPart(relationshipsPartName(source))) {
        return false;
    }
    return editRelationships(source).remove({id}) != 0;
}

bool Package::retarget(const std::string& source, const std::string& id, const std::string& part) {
    impl->refuseIfClosed();
    if (!findPart(relationshipsPartName(source))) {
        return false;
    }
    return editRelationships(source).setTarget(id, targetFor(source, part));
}

void Package::commit() {
    impl->refuseIfClosed();
    impl->loadTypes();
    // An empty content-types part gets the document held here, unless the
    // caller wrote one through the physical package directly.
    const bool replacedDirectly = impl->physical->getPart(wide(contentTypesPartName)) != impl->typesPart;
    if (impl->types && (impl->typesEdited || (impl->typesFromNothing && !replacedDirectly))) {
        impl->pending[contentTypesPartName] = impl->types->xml();
    } else if (!impl->types && impl->typesItemEmpty && !replacedDirectly &&
               impl->pending.count(contentTypesPartName) == 0) {
        impl->pending[contentTypesPartName] = ContentTypes().xml();
    }
    for (auto& entry : impl->relationships) {
        if (entry.second.edited && entry.second.document) {
            impl->pending[entry.first] = entry.second.document->xml();
        }
    }
    // Closed from here on, also when the commit fails: a failure while the
    // edits are written discards them, as the physical package's own
    // failed commit does.
    impl->closed = true;
    try {
        for (const auto& entry : impl->pending) {
            interfaces::IPhysicalOutputStream* out = nullptr;
            if (entry.first == contentTypesPartName) {
                out = impl->physical->getContentTypeOutputStream();
            } else if (interfaces::IPhysicalPart* part = impl->physical->getPart(wide(entry.first))) {
                out = part->getOutputStream();
            } else {
                fail("Part does not exist");
            }
            out->write(entry.second.data(), entry.second.size());
        }
    } catch (...) {
        impl->pending.clear();
        try {
            impl->physical->close(true);
        } catch (...) {
            // The first failure is the one to tell.
        }
        throw;
    }
    impl->pending.clear();
    impl->physical->close(false);
}

} // namespace package
} // namespace opc
