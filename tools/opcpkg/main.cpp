// opcpkg: look inside and change OPC packages (.docx, .xlsx, .pptx, .3mf,
// .nupkg ...) from a shell, through libqxopczippackage's public API.
#include "Commands.h"
#include "Session.h"
#include "Support.h"

#include <opc/core/TempfileGuard.h>
#include <opc/zippackage/Version.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using opcpkg::Arguments;
using opcpkg::UsageError;

const char* const commonNotes = "PKG '-' reads the package from standard input; a changing command then\n"
                                "writes the new package to standard output, and nothing at all when the\n"
                                "change fails; a PKG that is no regular file (a FIFO, <(...)) is\n"
                                "refused: give '-' and redirect it. PART is a part name such as\n"
                                "/word/document.xml; the leading '/' may be left out.\n";

// Printed for the commands that accept --backup, which is how the help tells a changing command
// from a reading one.
const char* const changeNotes = "The package file is never edited in place: the new package is built in a\n"
                                "temporary file beside it, every untouched part is carried over raw (its\n"
                                "compressed bytes unchanged), and once on disk it takes PKG's place in one\n"
                                "rename. A failed change leaves PKG as it was; a change refused because\n"
                                "another program changed PKG meanwhile says so and exits 1.\n"
                                "\n"
                                "A PKG that may not be written (its permissions deny it, or it has no\n"
                                "write bit at all) is refused with \"Permission denied\" and left as it\n"
                                "is: the rename would replace it all the same, since replacing a file\n"
                                "takes only the right to write its folder.\n"
                                "\n"
                                "  --backup SUFFIX  keep the previous file as PKG followed by SUFFIX\n"
                                "  --force          replace a write-protected PKG all the same (for rm it\n"
                                "                   also means what rm --help says)\n";

// The options a command may take; each command names its own.
enum Option : unsigned {
    // Each value is a bit of its own, so that a command's options are one OR of them and
    // parseArguments tests membership with a single AND.
    JsonOption = 1u << 0,
    StoreOption = 1u << 1,
    LevelOption = 1u << 2,
    // This bit does double duty: refuseWriteProtectedPackage, noteInterruptedLine and
    // printCommandHelp take a command that has it for one that changes a package. A new changing
    // command needs it to get the permission check, the interrupted message and the notes on
    // changes.
    BackupOption = 1u << 3,
    ContentTypeOption = 1u << 4,
    PruneOption = 1u << 5,
    ForceOption = 1u << 6,
    StrictOption = 1u << 7,
    XmlOption = 1u << 8,
    ExcludeOption = 1u << 9,
    ThreadsOption = 1u << 10,
    OverwriteOption = 1u << 11,
    SkipExistingOption = 1u << 12,
    NamesOption = 1u << 13,
    QuietOption = 1u << 14,
    VerboseOption = 1u << 15,
};

// One spelling of one option. parseArguments finds the row by name, uses value to decide whether
// text must follow, and then calls apply to store the result. Two rows with the same bit are two
// spellings of the same option, as with --quiet and -q.
struct OptionSpec {
    Option bit;
    const char* name;  // with its "--"
    const char* value; // what it takes, or null for a flag
    // Stores the option in Arguments, or throws UsageError under the command's name; a flag gets
    // an empty value, which its function ignores.
    void (*apply)(Arguments&, const std::string& command, const std::string& value);
};

// Exactly one digit is accepted, so "10", "-1" and "" are all refused, and the subtraction yields
// 0 to 9: '7' gives 7.
int levelOf(const std::string& command, const std::string& value) {
    if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        throw UsageError(command, "--level takes a number from 0 to 9, not '" + value + "'");
    }
    return value[0] - '0';
}

// 0 means one thread per core, as the library takes it.
unsigned threadsOf(const std::string& command, const std::string& value) {
    // The digits-only test matters because std::stoul would accept "-1" and wrap it round to a
    // huge number. Four digits at most keep the result far from overflow, so stoul cannot throw
    // here; "0012" is accepted and gives 12.
    if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(command, "--threads needs a count of threads from 0 (one per core) to 9999");
    }
    return static_cast<unsigned>(std::stoul(value));
}

// The backup is PKG's name with SUFFIX after it, in PKG's folder: a suffix
// that holds a folder separator would name a file somewhere else, found
// out only once the change had been made.
std::string backupSuffixOf(const std::string& command, const std::string& value) {
    // Refused because the backup's name would otherwise be PKG's own name.
    if (value.empty()) {
        throw UsageError(command, "--backup needs a non-empty SUFFIX, such as .orig");
    }
    if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos) {
        throw UsageError(command, "--backup SUFFIX must not hold '/' or NUL: the backup is PKG's own name "
                                  "followed by SUFFIX, in PKG's folder");
    }
    return value;
}

void setLevel(Arguments& arguments, const std::string& command, int level) {
    // A negative level means that none has been given yet. Repeating the same level is fine, so
    // --store with --level 0 passes in either order, while --level 6 followed by --store is
    // refused rather than letting the later one win.
    if (arguments.level >= 0 && arguments.level != level) {
        throw UsageError(command, "--store and --level " + std::to_string(arguments.level) + " disagree");
    }
    arguments.level = level;
}

// The search takes the first row that fits, and a row fits only when the whole name matches, so
// the order of the rows does not matter while the names differ. Adding an option takes a bit, a
// row here and that bit in the options of each command that accepts it.
const OptionSpec optionSpecs[] = {
    {JsonOption, "--json", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.json = true; }},
    {StoreOption, "--store", nullptr,
     [](Arguments& a, const std::string& c, const std::string&) { setLevel(a, c, 0); }},
    {LevelOption, "--level", "N",
     [](Arguments& a, const std::string& c, const std::string& v) { setLevel(a, c, levelOf(c, v)); }},
    {BackupOption, "--backup", "SUFFIX",
     [](Arguments& a, const std::string& c, const std::string& v) {
         // The check comes before hasBackup is set, so a suffix that is refused never counts as
         // given.
         a.backup = backupSuffixOf(c, v);
         a.hasBackup = true;
     }},
    {ContentTypeOption, "--content-type", "TYPE",
     [](Arguments& a, const std::string& c, const std::string& v) {
         // Only the presence of a '/' is checked here, which catches a bare "png" but not a
         // malformed type such as "/".
         if (v.empty() || v.find('/') == std::string::npos) {
             throw UsageError(c, "--content-type needs a TYPE such as image/png, not '" + v + "'");
         }
         // Kept apart from the text, so that whether the option was given need not be read from
         // the string.
         a.hasContentType = true;
         a.contentType = v;
     }},
    {PruneOption, "--prune", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.prune = true; }},
    {ForceOption, "--force", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.force = true; }},
    {StrictOption, "--strict", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.strict = true; }},
    {XmlOption, "--xml", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.xml = true; }},
    {ExcludeOption, "--exclude", "PATTERN",
     [](Arguments& a, const std::string&, const std::string& v) { a.excludes.push_back(v); }},
    {ThreadsOption, "--threads", "N",
     [](Arguments& a, const std::string& c, const std::string& v) { a.threads = threadsOf(c, v); }},
    {OverwriteOption, "--overwrite", nullptr,
     [](Arguments& a, const std::string&, const std::string&) { a.overwrite = true; }},
    {SkipExistingOption, "--skip-existing", nullptr,
     [](Arguments& a, const std::string&, const std::string&) { a.skipExisting = true; }},
    {SkipExistingOption, "-n", nullptr,
     [](Arguments& a, const std::string&, const std::string&) { a.skipExisting = true; }},
    {NamesOption, "--names", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.namesOnly = true; }},
    {QuietOption, "--quiet", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.quiet = true; }},
    {QuietOption, "-q", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.quiet = true; }},
    {VerboseOption, "--verbose", nullptr,
     [](Arguments& a, const std::string&, const std::string&) { a.verbose = true; }},
    {VerboseOption, "-v", nullptr, [](Arguments& a, const std::string&, const std::string&) { a.verbose = true; }},
};

// As maxOperands it means no upper limit, since no vector can hold more elements than this.
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Everything main knows about a command is in its row: how its arguments are parsed, which checks
// run before it, what its help says and how its failures end. The code that reads the rows relies
// on minOperands being greater than packageOperand, because operands are indexed by packageOperand
// without another test once parsing has succeeded.
struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* description;
    // Operands are what is left after options and their values are taken out; both limits are
    // inclusive.
    std::size_t minOperands;
    std::size_t maxOperands;
    // Which operand is the package that a change replaces (or the one
    // package read); -1: every operand is a package, and none is replaced.
    int packageOperand;
    // An option that is not among these bits is reported as unknown, even when another command
    // accepts it.
    unsigned options;
    // What it returns becomes the exit status of the tool; failures may also be thrown, and main
    // then chooses the status.
    int (*run)(const Arguments&);
    // Its PART operands are patterns (patternNotes).
    bool takesPatterns = false;
    // The exit status of trouble: diff keeps 1 for "the packages differ".
    int troubleStatus = 1;
};

const Command commands[] = {
    {"ls", "ls [--json | --names] PKG [PART...]", "list every part with its sizes, CRC-32, time and content type",
     "Lists every part of PKG, or only each PART given, with its uncompressed\n"
     "and compressed size, compression method, CRC-32, modification time,\n"
     "content type and name, in the order the library lists parts, then a\n"
     "line of totals. Each column is as wide as its widest entry and the name\n"
     "comes last, so the columns line up however long the names are. The\n"
     "content-types item [Content_Types].xml comes first, marked as such; a\n"
     "part that gets no content type shows \"(no content type)\".\n"
     "\n"
     "  --names  print only the names, one a line\n"
     "  --json   print the same as JSON: {\"format\": \"opcpkg-ls/1\", \"parts\":\n"
     "           [{\"name\", \"contentTypes\", \"contentType\", \"size\",\n"
     "           \"compressedSize\", \"method\", \"crc32\", \"modified\"}, ...]}.\n"
     "           crc32 is 8 hex digits, modified is ISO 8601 with the offset of\n"
     "           the local time zone (ZIP stores local time), contentType is null\n"
     "           for a part without one. A name that is not valid UTF-8 shows its\n"
     "           bad bytes as U+FFFD and gets \"nameHex\", its bytes in hex.\n",
     1, unlimited, 0, JsonOption | NamesOption, opcpkg::listParts, true},
    {"info", "info [--json] PKG PART", "show everything known of one part",
     "Shows what PKG holds about one PART: its ZIP facts (sizes, method,\n"
     "CRC-32, time, ZIP64, attributes), its content type and whether an\n"
     "Override or a Default gives it, its own relationships part with the\n"
     "relationships in it and the parts they lead to, and the relationships\n"
     "of other parts that target it.\n"
     "\n"
     "  --json  print the same as JSON: {\"format\": \"opcpkg-info/1\", \"name\",\n"
     "          \"contentType\", \"contentTypeFrom\", \"size\", \"compressedSize\",\n"
     "          \"method\", \"level\", \"crc32\", \"modified\", \"zip64\",\n"
     "          \"internalAttributes\", \"externalAttributes\",\n"
     "          \"relationshipsPart\", \"relationships\": [{\"id\", \"type\",\n"
     "          \"target\", \"targetMode\", \"part\"}, ...], \"referencedBy\":\n"
     "          [{\"source\", \"id\", \"type\"}, ...]}\n",
     2, 2, 0, JsonOption, opcpkg::showPart, true},
    {"rels", "rels [--json] PKG [PART]", "list relationships and the parts they lead to",
     "Lists the relationships of every relationships part of PKG, the\n"
     "package's own first, or only those of PART ('/' for the package's own):\n"
     "source, Id, Type, Target, TargetMode, and the part an internal target\n"
     "resolves to (relative to its source, percent-encoding undone), marked\n"
     "\"(missing)\" when there is no such part. External targets are left\n"
     "alone.\n"
     "\n"
     "  --json  print the same as JSON: {\"format\": \"opcpkg-rels/1\",\n"
     "          \"relationships\": [{\"source\", \"id\", \"type\", \"target\",\n"
     "          \"targetMode\", \"part\", \"exists\"}, ...]}; part is null for an\n"
     "          external target.\n",
     1, 2, 0, JsonOption, opcpkg::listRelationships},
    {"types", "types [--json] PKG", "list the Defaults and Overrides of [Content_Types].xml",
     "Lists the Default entries (extension and content type) and the Override\n"
     "entries (part name and content type) of PKG's [Content_Types].xml.\n"
     "\n"
     "  --json  print the same as JSON: {\"format\": \"opcpkg-types/1\",\n"
     "          \"defaults\": [{\"extension\", \"contentType\"}, ...],\n"
     "          \"overrides\": [{\"partName\", \"contentType\"}, ...]}\n",
     1, 1, 0, JsonOption, opcpkg::listContentTypes},
    {"cat", "cat PKG PART...", "write parts' bytes to standard output",
     "Writes the bytes of each PART to standard output, one after the other.\n"
     "When a part's bytes do not match the CRC-32 that the archive records,\n"
     "they are written all the same and the command then fails.\n",
     2, unlimited, 0, 0, opcpkg::catParts, true},
    {"verify", "verify [--strict] [--json | --quiet | --verbose] PKG...",
     "check every part's data and the package's structure",
     "Reads every part of each PKG to its end; the library checks each one's\n"
     "size and CRC-32. Names each damaged part on standard error. Then warns\n"
     "about what a consumer of the package would reject: two part names equal\n"
     "apart from ASCII case, an item name that the archive holds more than\n"
     "once, a part with no content type, an internal relationship whose target\n"
     "does not exist, and a [Content_Types].xml or relationships part that is\n"
     "not well-formed XML. Prints one summary line for each PKG. Exits 0 when\n"
     "no part of any PKG is damaged, warnings or not, and 1 when one is or a\n"
     "PKG cannot be read: the worst of the packages.\n"
     "\n"
     "  --strict       exit 1 on warnings too\n"
     "  -q, --quiet    print no summary lines and no warnings that leave the\n"
     "                 exit status alone: only damage and the exit status\n"
     "  -v, --verbose  also print a line for each sound part\n"
     "  --json         print the findings as JSON: {\"format\":\n"
     "                 \"opcpkg-verify/1\", \"packages\": [{\"package\", \"sound\",\n"
     "                 \"error\", \"parts\", \"damaged\": [{\"part\", \"problem\"}, ...],\n"
     "                 \"warnings\": [{\"part\", \"warning\"}, ...]}, ...]}; error is\n"
     "                 null unless the package could not be read, part null for\n"
     "                 a warning about the whole package, sound false when the\n"
     "                 package fails\n",
     1, unlimited, -1, StrictOption | JsonOption | QuietOption | VerboseOption, opcpkg::verifyPackage},
    {"extract", "extract [--overwrite | -n] [--verbose] PKG DIR [PART...]", "write parts as files under DIR",
     "Writes every part of PKG, [Content_Types].xml included, or only each\n"
     "PART given, as a file under DIR, which is created when it does not exist.\n"
     "A file that is already there is never replaced unless told to: extract\n"
     "then names each such file and writes nothing. Each file is written\n"
     "unnamed in its folder and takes its name only once the part has been\n"
     "read to its end and matched its CRC-32, so a part that cannot be read\n"
     "(damaged, encrypted) leaves no file, not even an empty one, and a kill\n"
     "leaves no temporary file. A part whose name would land outside DIR (a\n"
     "'..' component, an absolute name, a path through a symbolic link) is\n"
     "refused, and no file outside DIR is ever touched; the other parts are\n"
     "still written, and the command fails. DIR cannot be '-'.\n"
     "\n"
     "  --overwrite          replace the files that are there\n"
     "  -n, --skip-existing  leave the files that are there as they are\n"
     "  -v, --verbose        name each file written, and each file left\n",
     2, unlimited, 0, OverwriteOption | SkipExistingOption | VerboseOption, opcpkg::extractParts, true},
    {"diff", "diff [--xml] [--json | --quiet] PKG1 PKG2", "show the parts added, removed and changed",
     "Compares two packages part by part: a part only in PKG2 is \"added\", one\n"
     "only in PKG1 \"removed\", one in both whose size or CRC-32 differ\n"
     "\"changed\". Exits 0 when none differ, 1 when some do and 2 on trouble\n"
     "(a package that cannot be read), as diff(1) does.\n"
     "\n"
     "  --xml    also show a line diff of each changed XML part, both sides\n"
     "           indented the same way first\n"
     "  --quiet  print nothing: only the exit status tells\n"
     "  --json   print the same as JSON: {\"format\": \"opcpkg-diff/1\",\n"
     "           \"differences\": [{\"change\", \"name\", \"before\", \"after\"},\n"
     "           ...]}; change is \"removed\", \"changed\" or \"added\", before\n"
     "           and after are {\"size\", \"crc32\"} or null where the part is\n"
     "           missing; with --xml a changed part also has \"lineDiff\", the\n"
     "           unified diff as text (null for a part that is not XML)\n",
     2, 2, -1, XmlOption | JsonOption | QuietOption, opcpkg::diffPackages, false, 2},
    {"put",
     "put [--content-type TYPE] [--level N] [--store] [--threads N] [--force] [--backup SUFFIX] PKG PART FILE "
     "[PART FILE]...",
     "add or replace parts",
     "Adds each PART to PKG, or replaces it, with the bytes of its FILE ('-'\n"
     "reads standard input), all in one change. When a new part gets no\n"
     "content type from [Content_Types].xml, a warning says so (the package is\n"
     "still written). A FILE that would make [Content_Types].xml, a\n"
     "relationships part or a replaced XML part unreadable (not well-formed, or\n"
     "not the document that part must be) is refused and PKG left unchanged.\n"
     "\n"
     "  --content-type TYPE  give each PART an Override with content type TYPE\n"
     "  --level N            deflate the new parts at zlib level N, 0 to 9\n"
     "  --store              the same as --level 0\n"
     "  --threads N          deflate on N threads (default, and 0: one per core;\n"
     "                       1 writes the bytes of a single-threaded deflate)\n"
     "  --force              write such a FILE all the same, or a write-protected PKG\n",
     3, unlimited, 0, ContentTypeOption | LevelOption | StoreOption | ThreadsOption | ForceOption | BackupOption,
     opcpkg::putParts},
    {"rm", "rm [--prune | --force] [--backup SUFFIX] PKG PART...", "delete parts",
     "Deletes the named parts from PKG. An unknown part name, or a pattern\n"
     "that matches no part, is an error, and PKG is then left unchanged. When a\n"
     "relationship targets a part being deleted, rm refuses, names each such\n"
     "relationship and leaves PKG unchanged, unless told what to do:\n"
     "\n"
     "  --prune  also delete those relationships, the parts' Overrides, the\n"
     "           parts' own relationships parts, and the references to the\n"
     "           deleted relationships in their source parts (an element such\n"
     "           as a slide list entry that holds nothing else goes, from any\n"
     "           other element just the reference)\n"
     "  --force  delete just the parts, leaving the relationships dangling\n",
     2, unlimited, 0, PruneOption | ForceOption | BackupOption, opcpkg::removeParts, true},
    {"mv", "mv [--backup SUFFIX] [--force] PKG PART NEWNAME", "rename a part, its references following",
     "Renames PART to NEWNAME. The part moves raw: its compressed bytes, CRC-32\n"
     "and time are unchanged. Its Override and every relationship that targets\n"
     "it follow the new name; so does its own relationships part, whose\n"
     "relative targets are rewritten when the part changes folder. When the\n"
     "new extension's Default would give the part another content type, it\n"
     "gets an Override with its old one. NEWNAME must not name a part, apart\n"
     "from ASCII case either.\n",
     3, 3, 0, BackupOption | ForceOption, opcpkg::movePart},
    {"pack", "pack [--exclude PATTERN]... [--level N] [--store] [--threads N] [--backup SUFFIX] [--force] DIR PKG",
     "make a new package from a folder",
     "Makes the package PKG from the files under DIR, which must hold\n"
     "[Content_Types].xml; each file becomes the part of its relative path.\n"
     "Symbolic links and special files are skipped with a warning, and so is\n"
     "nothing else: a file that gets no content type from [Content_Types].xml\n"
     "is packed with a warning. A file is read only when what is opened,\n"
     "without following a link, is a regular file: one swapped for a link or\n"
     "a FIFO after the listing is skipped too. An existing PKG is replaced.\n"
     "\n"
     "  --exclude PATTERN  leave out the files and folders that the shell\n"
     "                     pattern matches: a PATTERN without '/' is matched\n"
     "                     against each name ('.DS_Store', '*~'), one with '/'\n"
     "                     against the whole path under DIR; may be repeated\n"
     "  --level N          deflate the parts at zlib level N, 0 to 9\n"
     "  --store            the same as --level 0\n"
     "  --threads N        deflate on N threads (default, and 0: one per core;\n"
     "                     1 writes the bytes of a single-threaded deflate)\n",
     2, 2, 1, ExcludeOption | LevelOption | StoreOption | ThreadsOption | BackupOption | ForceOption,
     opcpkg::packFolder},
};

// Added to the help of commands whose takesPatterns is set; the flag itself does no matching here.
const char* const patternNotes = "PART may also be a quoted shell pattern such as 'word/*.xml' ('*' and '?'\n"
                                 "do not match '/'); it is taken as a name first, so '[Content_Types].xml'\n"
                                 "names that part. A pattern that matches no part is an error.\n";

// The name must match exactly, case included; near misses are left to suggestCommand. The pointer
// leads into the constant table, so it stays valid for the whole run, and null means there is no
// such command.
const Command* findCommand(const std::string& name) {
    for (const Command& command : commands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// A changing command leaves a package file alone that the user may not
// write, as zip does: the library would replace it, since a rename needs
// only the folder's permission. A file with no write bit counts as
// protected for root too, for whom access() allows everything.
void refuseWriteProtectedPackage(const Command& command, const Arguments& arguments) {
    const bool changes = (command.options & BackupOption) != 0;
    // With --force the check is skipped altogether. The size test guards the index below, so the
    // function does not depend on the operand count having been checked.
    if (!changes || arguments.force || command.packageOperand < 0 ||
        static_cast<std::size_t>(command.packageOperand) >= arguments.operands.size()) {
        return;
    }
    // For pack this is the second operand, its packageOperand being 1: in "pack DIR PKG" it is PKG
    // that is replaced, not DIR.
    const std::string& path = arguments.operands[static_cast<std::size_t>(command.packageOperand)];
    struct stat info {};
    // stat follows symbolic links, so a link is judged by the file it leads to. Standard input, a
    // path that cannot be examined and anything other than a regular file pass through.
    if (path == "-" || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return; // a new package, or one the command itself reports on
    }
    // 0222 covers the write bits of owner, group and others. Mode 0444 leaves 0 and is refused
    // even where access() allows writing; mode 0644 leaves 0200, so access() alone decides.
    if (::access(path.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0) {
        throw opcpkg::Failure(path, "Permission denied: the package file is write-protected (--force replaces it "
                                    "all the same)");
    }
}

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the command is missing, so that a pipe does not receive help text as data.
void printToolHelp(std::FILE* out) {
    std::fprintf(out, "Usage: opcpkg [--help] [--version] COMMAND [ARGS]\n"
                      "\n"
                      "Looks inside and changes Open Packaging Conventions packages: the ZIP\n"
                      "files behind .docx, .xlsx, .pptx, .3mf and .nupkg.\n"
                      "\n"
                      "Commands:\n");
    for (const Command& command : commands) {
        // Names are padded to eight columns, one more than the longest, "extract"; a name of more
        // than eight letters would push its summary out of line.
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    }
    std::fprintf(out,
                 "\n%s\n"
                 "Exit status: 0 success, 1 failure, 2 usage error (diff: 0 the same,\n"
                 "1 different, 2 trouble).\n"
                 "Run 'opcpkg COMMAND --help' for the options of a command.\n",
                 commonNotes);
}

void printCommandHelp(const Command& command) {
    // The description already ends in a newline, and each block of notes after it starts with one
    // of its own, which gives one blank line between blocks whichever of them are printed.
    std::printf("Usage: opcpkg %s\n\n%s", command.synopsis, command.description);
    if (command.takesPatterns) {
        std::printf("\n%s", patternNotes);
    }
    if ((command.options & BackupOption) != 0) {
        std::printf("\n%s", changeNotes);
    }
    std::printf("\n%s", commonNotes);
}

// Works in two passes: the loop sorts the arguments into operands and options, applying each
// option as it is met, and the checks after it look at the combination. Rules between two options
// have to wait for the second pass, because options may come in any order and also between
// operands. Every fault is thrown as a UsageError.
Arguments parseArguments(const Command& command, int argc, char** argv, bool& help) {
    Arguments arguments;
    bool optionsEnded = false;
    // argv[1] is the command's name, which main has already looked up.
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        // The length test makes an operand of a lone "-", which stands for standard input or
        // output, and of an empty argument. A name that starts with '-' can be given after "--".
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            arguments.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            // Only the first "--" is swallowed; a second one is an operand, since the test above
            // then takes everything.
            optionsEnded = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            // The loop goes on, so an unknown option after --help is still an error.
            help = true;
            continue;
        }
        const OptionSpec* matched = nullptr;
        // A row fits when the argument is the name itself or, for an option with a value, the name
        // followed by '='. So "--level=6" fits --level, but "--levels" and "--json=1" fit nothing
        // and are reported as unknown, and so are joined short options such as "-qv".
        for (const OptionSpec& candidate : optionSpecs) {
            const std::size_t length = std::strlen(candidate.name);
            if ((command.options & candidate.bit) != 0 && argument.compare(0, length, candidate.name) == 0 &&
                (argument.size() == length || (candidate.value != nullptr && argument[length] == '='))) {
                matched = &candidate;
                break;
            }
        }
        if (matched == nullptr) {
            throw UsageError(command.name, "unknown option '" + argument + "'");
        }
        std::string value;
        // The value is either joined with '=' or the next argument.
        if (matched->value != nullptr) {
            const std::size_t length = std::strlen(matched->name);
            if (argument.size() > length) {
                // Skips the name and the '=': in "--level=6" the name has 7 characters, so the
                // value starts at index 8. "--backup=" gives an empty value, which the option's
                // own check refuses.
                value = argument.substr(length + 1);
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, so "--exclude -x" excludes
                // the pattern "-x"; moving i on keeps it from being parsed again as an option.
                value = argv[++i];
            } else {
                throw UsageError(command.name, std::string(matched->name) + " needs a " + matched->value);
            }
        }
        // Applied in the order given: for a plain setting such as --threads the last one wins,
        // --exclude collects its values, and --level objects to a different earlier level.
        matched->apply(arguments, command.name, value);
    }
    // Leaves before the operands are counted, so that "opcpkg mv --help" works without any. The
    // arguments returned then may be incomplete, and the caller must print the help instead of
    // running the command.
    if (help) {
        return arguments;
    }
    // From here on at least minOperands operands exist, which the index expressions below and the
    // functions that main calls next rely on.
    if (arguments.operands.size() < command.minOperands) {
        throw UsageError(command.name, "missing operand; usage: opcpkg " + std::string(command.synopsis));
    }
    // The operand at index maxOperands is the first one too many: with rels, which takes up to 2,
    // a third operand is the one named.
    if (arguments.operands.size() > command.maxOperands) {
        throw UsageError(command.name, "unexpected operand '" + arguments.operands[command.maxOperands] + "'");
    }
    // Both are accepted only by rm, where they give opposite answers to what happens to
    // relationships that target a deleted part.
    if (arguments.prune && arguments.force) {
        throw UsageError(command.name, "--prune and --force exclude each other");
    }
    if (arguments.overwrite && arguments.skipExisting) {
        throw UsageError(command.name, "--overwrite and -n exclude each other");
    }
    // JSON output has a fixed shape that the other output options would contradict. When several
    // of them are given, the message names the first in the order --names, --quiet, --verbose.
    if (arguments.json && (arguments.namesOnly || arguments.quiet || arguments.verbose)) {
        throw UsageError(command.name, std::string("--json and ") +
                                           (arguments.namesOnly ? "--names"
                                            : arguments.quiet   ? "--quiet"
                                                                : "--verbose") +
                                           " exclude each other");
    }
    if (arguments.quiet && arguments.verbose) {
        throw UsageError(command.name, "--quiet and --verbose exclude each other");
    }
    // Index 1 exists because extract requires two operands.
    if (std::string(command.name) == "extract" && arguments.operands[1] == "-") {
        throw UsageError(command.name, "DIR cannot be '-': extract writes files into a folder (cat writes a part to "
                                       "standard output)");
    }
    // Checked here, before any input is read, because a suffix is useless when the result goes to
    // standard output and there is no previous file to keep.
    if (arguments.hasBackup && command.packageOperand >= 0 &&
        arguments.operands[static_cast<std::size_t>(command.packageOperand)] == "-") {
        throw UsageError(command.name, "--backup needs a package file; with '-' no file is replaced");
    }
    return arguments;
}

// The operands that name packages to read or change (pack's DIR is none).
std::vector<std::string> packageOperands(const Command& command, const Arguments& arguments) {
    // For verify and diff the whole operand list consists of packages.
    if (command.packageOperand < 0) {
        return arguments.operands;
    }
    return {arguments.operands[static_cast<std::size_t>(command.packageOperand)]};
}

// What kind of file other than a regular one or a folder info describes.
const char* kindOf(const struct stat& info) {
    return S_ISFIFO(info.st_mode)   ? "a pipe or FIFO"
           : S_ISCHR(info.st_mode)  ? "a character device"
           : S_ISBLK(info.st_mode)  ? "a block device"
           : S_ISSOCK(info.st_mode) ? "a socket"
                                    : "not a file";
}

// An operand as it may be typed in a shell.
std::string shellWord(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-./:=+,@%") == std::string::npos) {
        return text;
    }
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The command line that reads the package at operand from standard input
// instead, or, for pack, writes it to standard output: the operands as
// given, with '-' in its place.
std::string throughStandardStreams(const Command& command, const Arguments& arguments, std::size_t operand) {
    std::string line = std::string("opcpkg ") + command.name;
    for (std::size_t i = 0; i < arguments.operands.size(); ++i) {
        line += " " + (i == operand ? std::string("-") : shellWord(arguments.operands[i]));
    }
    const std::string& path = shellWord(arguments.operands[operand]);
    if (std::string(command.name) == "pack") {
        return line + " > " + path;
    }
    return line + " < " + path + ((command.options & BackupOption) != 0 ? " > NEW" : "");
}

// A folder where a package belongs is said to be one, and anything else that
// is not a regular file (a pipe such as <(...) or /dev/stdin, a FIFO, a
// device) is refused with the command that reads it through '-', before any
// work: the library takes a package file by its name, opens it again and
// seeks in it, and a FIFO would block its open. stat() opens nothing.
void refuseNonPackageFiles(const Command& command, const Arguments& arguments) {
    const std::vector<std::string> operands = packageOperands(command, arguments);
    for (std::size_t i = 0; i < operands.size(); ++i) {
        const std::string& operand = operands[i];
        struct stat info {};
        if (operand == "-" || ::stat(operand.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
            continue; // a missing one is reported by the command itself
        }
        if (S_ISDIR(info.st_mode)) {
            const std::string hint = std::string(command.name) == "pack"
                                         ? "PKG must be a file name"
                                         : "'opcpkg pack " + operand + " PKG' makes a package of it";
            throw opcpkg::Failure(operand, "is a folder, not a package; " + hint);
        }
        const std::size_t position = command.packageOperand < 0 ? i : static_cast<std::size_t>(command.packageOperand);
        const bool pack = std::string(command.name) == "pack";
        const bool changes = (command.options & BackupOption) != 0;
        const std::string what = S_ISFIFO(info.st_mode) ? "a pipe" : "it";
        const std::string how = pack ? "to write a package to " + what + ", give - and redirect it: "
                                : changes
                                    ? "to change a package that comes from " + what + ", give - and redirect both: "
                                    : "to read a package from " + what + ", give - and redirect it: ";
        throw opcpkg::Failure(operand, std::string("not a regular file (") + kindOf(info) + "); " + how +
                                           throughStandardStreams(command, arguments, position));
    }
}

// How many single-character edits (insertion, deletion, substitution,
// swap of neighbours) turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
    // The extra row and column stand for the empty prefix, so that the recurrence has something to
    // start from. Time and memory grow with the product of the two lengths, which is fine for
    // command and part names.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        // Turning i characters into nothing takes i deletions; the next loop is the mirror case, j
        // insertions.
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The three choices are to delete a's character, to insert b's, or to go on from both
            // shorter prefixes, which costs nothing when the characters are equal. The loops run
            // upwards so that all three are already worked out.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // The last two characters are each other's swapped: "sl" becomes "ls" with d[0][0] + 1
            // = 1, where two substitutions would cost 2. The tests on i and j keep the indexes i -
            // 2 and j - 2 from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Works on its own copy and changes only A to Z, whatever the locale, so the bytes of UTF-8 names
// outside ASCII stay as they are.
std::string lowerAsciiOf(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The candidate nearest to wanted: one equal apart from ASCII case first,
// else the closest within a couple of typing slips; empty when none is near.
std::string nearest(const std::string& wanted, const std::vector<std::string>& candidates) {
    // Case is folded for both comparisons, so a difference in case never counts as an edit; the
    // candidate is returned in its own spelling.
    const std::string folded = lowerAsciiOf(wanted);
    // A full pass of its own, so that a match apart from case wins even over an equally near
    // candidate listed earlier.
    for (const std::string& candidate : candidates) {
        if (lowerAsciiOf(candidate) == folded) {
            return candidate;
        }
    }
    // One slip is allowed for every four characters typed, but at least 1 and at most 3: "verfiy"
    // has 6, so 6 / 4 = 1, while a name of 20 characters gets 3 rather than 5. Short words need
    // the tight limit, since almost any two-letter command is within two edits of another.
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, wanted.size() / 4));
    std::string best;
    // Starting one above the limit lets the strict comparison below do two jobs: it refuses
    // anything beyond the allowed distance, and it keeps the earlier candidate when two are
    // equally near.
    std::size_t bestDistance = allowed + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = editDistance(folded, lowerAsciiOf(candidate));
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // Still empty when no candidate came within the limit, which callers take as a reason to print
    // nothing.
    return best;
}

// Prints a line only when a name is near enough: "sl" suggests ls, one swap away, while "xx" is
// two edits from every two-letter command and gets no suggestion.
void suggestCommand(const std::string& name) {
    std::vector<std::string> names;
    for (const Command& command : commands) {
        names.emplace_back(command.name);
    }
    const std::string near = nearest(name, names);
    if (!near.empty()) {
        std::fprintf(stderr, "Did you mean 'opcpkg %s'?\n", near.c_str());
    }
}

// After "PKG: PART: Part does not exist", the part PKG has of a name equal
// apart from case or a slip away, read anew from PKG (a package on standard
// input has gone by then, and gets no hint).
void suggestPart(const Command& command, const Arguments& arguments, const opcpkg::Failure& failure) {
    // The failure is recognised by its exact text, so rewording that message where it is thrown
    // would silently end the hints.
    if (std::string(failure.what()) != "Part does not exist" || arguments.operands.empty()) {
        return;
    }
    // Where every operand is a package, the first stands in; the prefix test below then drops the
    // hint if the failure was about another one.
    const std::string package = command.packageOperand >= 0
                                    ? arguments.operands[static_cast<std::size_t>(command.packageOperand)]
                                    : arguments.operands[0];
    // A failure about a part has the subject "<package>: <part>", so what follows this prefix is
    // the part's name. A subject without the prefix is about something else and gets no hint.
    const std::string prefix = package + ": ";
    if (package == "-" || failure.subject().compare(0, prefix.size(), prefix) != 0) {
        return;
    }
    // This runs inside one of main's catch blocks, and an exception that left it would not reach
    // the handlers beside that block but end the program. The real error has been printed by now,
    // so failing to find a hint may stay silent.
    try {
        // Opened for reading with no backup suffix and never committed, so the search leaves the
        // package as it is.
        opcpkg::Session session(package, opcpkg::Session::Use::Read, "");
        std::vector<std::string> names;
        for (const std::u16string& name : session.partNames()) {
            // The names are compared in the escaped form used for messages, which also makes the
            // suggestion fit to print on a terminal.
            names.push_back(opcpkg::printable(name));
        }
        // The part's name is cut out by length, not by looking for ": ", because the package's
        // path or the part's name may contain that text too.
        const std::string near = nearest(failure.subject().substr(prefix.size()), names);
        if (!near.empty()) {
            std::fprintf(stderr, "Did you mean '%s'?\n", near.c_str());
        }
    } catch (const std::exception&) {
        // No hint, then.
    }
}

// What the signal handler prints: made before the work starts, since the
// handler itself may only write it.
char interruptedLine[1024];

// Fills the buffer for commands that replace a package. For the others it stays as it started, all
// zero bytes, and the handler takes a first byte of NUL to mean that there is nothing to say.
void noteInterruptedLine(const Command& command, const Arguments& arguments) {
    if ((command.options & BackupOption) == 0 || command.packageOperand < 0) {
        return;
    }
    // The index is valid because parsing has succeeded, which is why main calls this only after
    // parseArguments.
    const std::string package = arguments.operands[static_cast<std::size_t>(command.packageOperand)];
    const std::string line = package == "-" ? "opcpkg: interrupted; nothing was written to standard output\n"
                                            : "opcpkg: interrupted; " + package + " is unchanged\n";
    // The strict comparison leaves room for the NUL, so up to 1023 characters fit. A longer line
    // is dropped whole rather than cut, and an interrupt then prints no message.
    if (line.size() < sizeof interruptedLine) {
        // The extra byte copies the terminating NUL, which the handler's strlen needs.
        std::memcpy(interruptedLine, line.c_str(), line.size() + 1);
    }
}

// Interrupted or told to stop, the tool removes the temporary files of the
// change under way, erases the progress line and says that PKG stays as it
// was, before the signal ends it.
extern "C" void removeTemporaryFilesAndDie(int signalNumber) {
    // Comes before any output, so that the files are dealt with even if writing to the terminal
    // blocks.
    opc::util::removeTemporaryFilesNow();
    if (opcpkg::progressLineOnScreen != 0) {
        // write() is used because stdio may not be called from a signal handler: the signal may
        // have arrived in the middle of a stdio call. The size less one leaves out the string's
        // NUL.
        const char erase[] = "\r\033[K";
        (void)!::write(STDERR_FILENO, erase, sizeof erase - 1);
    }
    // Written after the erasing sequence, so that the message starts on the cleared line instead
    // of after the progress text.
    if (interruptedLine[0] != '\0') {
        (void)!::write(STDERR_FILENO, interruptedLine, std::strlen(interruptedLine));
    }
    // With the default action back in place, the raised signal ends the process as if it had never
    // been caught, so a shell or script sees a death by signal and not an ordinary exit status.
    // The signal is held back while its own handler runs, so it takes effect when the handler
    // returns.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void removeTemporaryFilesOnSignals() {
    // These are the interrupt key, a plain kill and the loss of the terminal. SIGKILL cannot be
    // caught, so it gets no cleanup.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal ignored by whoever started the tool (nohup) stays ignored.
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        // The braces zero the whole structure, flags included, so that no field is passed to the
        // system unset.
        struct sigaction action {};
        action.sa_handler = removeTemporaryFilesAndDie;
        // With an empty mask, only the signal being handled is held back while the handler runs.
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A listing of many parts is megabytes of lines: written in large
    // blocks rather than stdio's default of a page, it takes a sixteenth of
    // the system calls. A terminal keeps its line buffering.
    static char outputBuffer[64 * 1024];
    if (!isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    }
    if (argc < 2) {
        printToolHelp(stderr);
        return 2;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && argc > 2) {
            if (const Command* command = findCommand(argv[2])) {
                printCommandHelp(*command);
                return 0;
            }
            std::fprintf(stderr, "opcpkg: %s: unknown command\n", opcpkg::printable(std::string(argv[2])).c_str());
            suggestCommand(argv[2]);
            std::fprintf(stderr, "Try 'opcpkg --help'.\n");
            return 2;
        }
        printToolHelp(stdout);
        return 0;
    }
    if (first == "--version") {
        // The library's version text: the project version that pkg-config
        // and the CMake package give, as four numbers.
        std::printf("opcpkg %s\n", libqxopczippackage_version);
        return 0;
    }
    const Command* command = findCommand(first);
    if (command == nullptr) {
        std::fprintf(stderr, "opcpkg: %s: unknown command\n", opcpkg::printable(first).c_str());
        suggestCommand(first);
        std::fprintf(stderr, "Try 'opcpkg --help'.\n");
        return 2;
    }
    Arguments arguments;
    try {
        bool help = false;
        arguments = parseArguments(*command, argc, argv, help);
        if (help) {
            printCommandHelp(*command);
            return 0;
        }
        refuseNonPackageFiles(*command, arguments);
        refuseWriteProtectedPackage(*command, arguments);
        // The handlers go in once the line they print is known; before,
        // nothing has been done that a signal could leave behind.
        noteInterruptedLine(*command, arguments);
        removeTemporaryFilesOnSignals();
        return command->run(arguments);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "opcpkg: %s: %s\nTry 'opcpkg %s --help'.\n", error.command().c_str(),
                     opcpkg::printable(error.what()).c_str(), error.command().c_str());
        return 2;
    } catch (const opcpkg::Failure& error) {
        opcpkg::report(error.subject(), error.what());
        suggestPart(*command, arguments, error);
        return command->troubleStatus;
    } catch (const std::exception& error) {
        opcpkg::report(command->name, opcpkg::describeFailure(error));
        return command->troubleStatus;
    }
}
