// The command line of opcpkg as a user meets it: what extract does with
// files that are there and parts that fail, how ls, verify, diff and info
// print, which arguments are refused before any work, what a signal leaves,
// the version, the man page as man shows it, and the bash completion driven
// in bash. Every run goes through a real shell; each case checks the output,
// the exit status, and the package and the files around it.
#include "TestSupport.h"

#include <opc/zippackage/Version.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace opc::test;

namespace {

// Used only to see whether the tool was built and to name it in the skip message. The runs
// themselves find opcpkg through PATH, from toolDir(), so the two paths must stay in step.
std::string toolPath() {
    return binaryDir() + "/tools/opcpkg/opcpkg";
}

// shell() puts this folder at the front of PATH, so the plain word opcpkg in the case tables means
// the tool of this build even where another one is installed.
std::string toolDir() {
    return binaryDir() + "/tools/opcpkg";
}

// One finished run. Both streams are held as strings, so a Result stays valid when a later run
// overwrites the files the streams were captured in.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Computes the checksum with zlib, apart from the tool, in the form the tool prints it: eight
// lower-case hex digits. The zero padding matters for a value with leading zeros, and 16
// characters leave room for the eight digits and the NUL.
std::string hexCrc(const std::string& data) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

// Every file and link under folder, "./"-relative, sorted, hidden ones too:
// what a run left behind.
const char* const listTree = "find . -mindepth 1 \\( -type f -o -type l \\) | LC_ALL=C sort";

// Three stored parts (their listing is the same with any zlib), one of them
// in a folder and one whose name has a space.
std::vector<ItemSpec> storedParts() {
    // The tests rely on these lengths, 13, 24 and 7 bytes, and on this order: items 0 and 1 are
    // the two parts in word/. Listings come out sorted by name instead, with docProps before word.
    std::vector<ItemSpec> items = {ItemSpec{"word/document.xml", "<w:document/>"},
                                   ItemSpec{"word/my notes.xml", "<notes>two words</notes>"},
                                   ItemSpec{"docProps/core.xml", "<core/>"}};
    // Method 0 is the ZIP method for stored data. The bytes then stand in the package as they are,
    // so the tests can find a part's text in the file and damage it, and compressed size equals
    // size.
    for (ItemSpec& item : items) {
        item.method = 0;
    }
    return items;
}

// Each test gets its own work folder holding a fresh p.docx and runs opcpkg there through shell().
// The fixtures below build on it, adding case parameters, further packages or a check for bash.
class CommandLine : public ::testing::Test {
protected:
    // The skip returns from this function alone. A derived SetUp goes on running after it, so it
    // has to ask IsSkipped() before it touches p.docx, which has not been written in that case.
    void SetUp() override {
        if (!fileExists(toolPath())) {
            GTEST_SKIP() << "opcpkg was not built (OPC_BUILD_TOOLS=OFF): " << toolPath();
        }
        writePackage(dir.file("p.docx"), storedParts());
    }

    // Runs a shell command line in the work folder with opcpkg on PATH and
    // the time zone fixed, keeping its two output streams apart.
    Result shell(const std::string& commandLine) {
        // The captured streams go to the io folder, not to the work folder, where tree() would
        // list them among the files a command left behind.
        const std::string out = io.file("stdout");
        const std::string err = io.file("stderr");
        // Standard input is /dev/null, so a command that reads it meets the end at once and cannot
        // hang the test. The newline before the closing bracket ends the command line whatever it
        // finishes with, and the && chain makes a failed cd show in the status.
        const int status = runCommand(
            "( (cd " + shellQuote(dir.path()) + " && export TZ=UTC PATH=" + shellQuote(toolDir()) + ":\"$PATH\" && " +
            commandLine + "\n) </dev/null >" + shellQuote(out) + " 2>" + shellQuote(err) + " )");
        return {status, readFile(out), readFile(err)};
    }

    // Goes through shell(), so a relative folder is taken from the work folder and an absolute one
    // works too. Only files and links are listed: an empty folder and a missing one both give an
    // empty string, and a test that cares about the difference must check for the folder itself.
    std::string tree(const std::string& folder) { return shell("cd " + shellQuote(folder) + " && " + listTree).out; }

    // Runs a script over a text, normally the tool's JSON, which the script opens as sys.argv[1].
    // A failing script is reported as a test failure but the function still returns, because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string python(const std::string& script, const std::string& input) {
        writeFile(io.file("script.py"), script);
        writeFile(io.file("input"), input);
        std::string output;
        EXPECT_EQ(
            runCommand("/usr/bin/python3 " + shellQuote(io.file("script.py")) + " " + shellQuote(io.file("input")),
                       &output),
            0)
            << output;
        return output;
    }

    // The folder the commands run in and the one whose contents are checked.
    TempDir dir;
    // Holds scripts, their input and the captured streams, kept apart so that listings of the work
    // folder show nothing of the test's own.
    TempDir io;
};

// --- extract ----------------------------------------------------------------

struct ExtractCase {
    // Becomes the gtest name of the case, so it must be unique and made of letters, digits and
    // underscores. The test body also compares it with the name of the encrypted case, so renaming
    // that row means changing the body too.
    const char* label;
    const char* setup; // shell commands run in the work folder first
    // Run with its exit status compared, so anything chained on with && takes part in the result.
    // In dash_is_no_folder the added test is reached only if extract wrongly succeeds, as the
    // expected status is extract's own 2.
    const char* command;
    int status;
    const char* err;         // the start of standard error
    const char* files;       // what out/ holds afterwards (listTree), "" when out/ must not exist
    const char* noteContent; // out/word/document.xml afterwards, or null
};

// The rows with an edited file run the same start through the ways of meeting it: refuse,
// overwrite, skip. Status 0 is success, 1 a file or part that could not be handled, 2 a command
// line that was refused. A setup of "true" is the shell command that does nothing, and an empty
// err accepts whatever is on standard error.
const ExtractCase extractCases[] = {
    {"into_a_new_folder", "true", "opcpkg extract p.docx out", 0, "",
     "./[Content_Types].xml\n./docProps/core.xml\n./word/document.xml\n./word/my notes.xml\n", "<w:document/>"},
    {"refuses_to_replace_an_edited_file", "mkdir -p out/word && echo edited >out/word/document.xml",
     "opcpkg extract p.docx out", 1,
     "opcpkg: out/word/document.xml: the file exists; --overwrite replaces it, -n leaves it\n"
     "opcpkg: out: nothing was extracted\n",
     "./word/document.xml\n", "edited\n"},
    {"overwrite_replaces_it", "mkdir -p out/word && echo edited >out/word/document.xml",
     "opcpkg extract --overwrite p.docx out", 0, "",
     "./[Content_Types].xml\n./docProps/core.xml\n./word/document.xml\n./word/my notes.xml\n", "<w:document/>"},
    {"skip_leaves_it_and_writes_the_rest", "mkdir -p out/word && echo edited >out/word/document.xml",
     "opcpkg extract -n p.docx out", 0, "",
     "./[Content_Types].xml\n./docProps/core.xml\n./word/document.xml\n./word/my notes.xml\n", "edited\n"},
    {"skip_existing_long_form_with_a_pattern", "mkdir -p out/word && echo edited >out/word/document.xml",
     "opcpkg extract --skip-existing --verbose p.docx out 'word/*.xml'", 0, "",
     "./word/document.xml\n./word/my notes.xml\n", "edited\n"},
    {"overwrite_and_skip_exclude_each_other", "true", "opcpkg extract --overwrite -n p.docx out", 2,
     "opcpkg: extract: --overwrite and -n exclude each other\n", "", nullptr},
    {"dash_is_no_folder", "true", "opcpkg extract p.docx - && test ! -e ./-", 2, "opcpkg: extract: DIR cannot be '-'",
     "", nullptr},
    {"encrypted_parts_leave_no_files", "true", "opcpkg extract locked.docx out", 1,
     "opcpkg: locked.docx: /word/document.xml: ", "./[Content_Types].xml\n./docProps/core.xml\n", nullptr},
    {"damaged_part_leaves_no_file", "true", "opcpkg extract damaged.docx out", 1,
     "opcpkg: damaged.docx: /word/document.xml: ", "./[Content_Types].xml\n./docProps/core.xml\n./word/my notes.xml\n",
     nullptr},
};

// Joins the work folder with one row of extractCases, so the single body below runs once for each
// row, with a new folder and a new p.docx each time.
class ExtractTest : public CommandLine, public ::testing::WithParamInterface<ExtractCase> {};

TEST_P(ExtractTest, NeverReplacesUnaskedAndLeavesNoFileForAFailedPart) {
    const ExtractCase& c = GetParam();
    // Encrypted: the flag that says so, on two of the parts.
    std::vector<ItemSpec> locked = storedParts();
    // Bit 0 of a ZIP entry's flags marks it as encrypted; the data here stays plain. Both marked
    // parts are the ones in word/, so a run over this package has nothing to put in out/word.
    locked[0].flagBase = 1;
    locked[1].flagBase = 1;
    writePackage(dir.file("locked.docx"), locked);
    // Damaged: stored bytes changed after the CRC-32 was written.
    std::string damaged = readFile(dir.file("p.docx"));
    // The text is found in the raw package because the part is stored. The ASSERT after it keeps
    // npos from being used as an index.
    const std::size_t at = damaged.find("<w:document/>");
    ASSERT_NE(at, std::string::npos);
    // Turns "<w:document/>" into "<W:document/>". The length is the same, so the sizes and offsets
    // in the ZIP records still hold and the CRC-32 is what no longer fits.
    damaged[at + 1] = 'W';
    writeFile(dir.file("damaged.docx"), damaged);
    const std::string before = readFile(dir.file("p.docx"));
    // The setup must succeed before the command means anything: without the edited file in place,
    // the refuse and skip cases would test a plain extract.
    ASSERT_EQ(shell(c.setup).status, 0);

    const Result result = shell(c.command);
    EXPECT_EQ(result.status, c.status) << result.err;
    // With 0 as the position, rfind can match at the very start only. It returns 0 when the text
    // begins with c.err and npos otherwise, so the later part of a message may vary.
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    // An empty list stands for no out at all. The tree alone could not show that, since a folder
    // that is missing and one that is empty both list as nothing.
    if (std::string(c.files).empty()) {
        EXPECT_FALSE(fileExists(dir.file("out"))) << tree("out");
    } else {
        // No temporary file is left, and no empty one for a failed part.
        EXPECT_EQ(tree("out"), c.files);
    }
    if (c.noteContent != nullptr) {
        // Tells replaced from left alone: "edited\n" is what echo wrote during the setup,
        // "<w:document/>" is the text of the part.
        EXPECT_EQ(readFile(dir.file("out/word/document.xml")), c.noteContent);
    }
    if (std::string(c.label) == "encrypted_parts_leave_no_files") {
        // Nor the folder that was made for them alone.
        EXPECT_FALSE(fileExists(dir.file("out/word")));
    }
    EXPECT_EQ(readFile(dir.file("p.docx")), before);
}

// The function at the end makes the label the name of the test, so a failure is reported as its
// label and not as an index into the table.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractTest, ::testing::ValuesIn(extractCases),
                         [](const ::testing::TestParamInfo<ExtractCase>& info) { return info.param.label; });

TEST_F(CommandLine, ExtractVerboseNamesEachFileWrittenAndLeft) {
    // One of the two parts asked for is already there, so the run has both outcomes to name: a
    // file left and a file written.
    ASSERT_EQ(shell("mkdir -p out/word && echo edited >out/word/document.xml").status, 0);
    const Result result = shell("opcpkg extract -n --verbose p.docx out word/document.xml 'word/my notes.xml'");
    EXPECT_EQ(result.status, 0) << result.err;
    // The paths begin with the DIR operand and go to standard output. The written file is named
    // bare, the skipped one with a remark after it.
    EXPECT_EQ(result.out, "out/word/document.xml: left as it was\nout/word/my notes.xml\n");
}

// --- ls -----------------------------------------------------------------------

struct ListCase {
    const char* label;
    const char* command;
    int status;
    const char* out;
    const char* err; // the start of standard error
};

const ListCase listCases[] = {
    {"names_only", "opcpkg ls --names p.docx", 0,
     "/[Content_Types].xml\n/docProps/core.xml\n/word/document.xml\n/word/my notes.xml\n", ""},
    {"names_of_a_pattern_and_a_name", "opcpkg ls --names p.docx 'word/*.xml' /docProps/core.xml", 0,
     "/docProps/core.xml\n/word/document.xml\n/word/my notes.xml\n", ""},
    {"table_of_one_part", "opcpkg ls p.docx word/document.xml", 0,
     "size  compressed  method    crc-32    modified             content type     name\n"
     "  13          13  stored    CRC  2024-01-15 10:30:20  application/xml  /word/document.xml\n"
     "  13          13  1 part\n",
     ""},
    {"pattern_that_matches_nothing", "opcpkg ls p.docx 'media/*'", 1, "",
     "opcpkg: p.docx: media/*: no part matches this pattern\n"},
    {"name_differing_in_case", "opcpkg ls p.docx word/Document.xml", 1, "",
     "opcpkg: p.docx: /word/Document.xml: Part does not exist\nDid you mean '/word/document.xml'?\n"},
    {"name_a_slip_away", "opcpkg ls p.docx word/documnet.xml", 1, "",
     "opcpkg: p.docx: /word/documnet.xml: Part does not exist\nDid you mean '/word/document.xml'?\n"},
    {"name_far_from_any", "opcpkg ls p.docx word/styles.xml", 1, "",
     "opcpkg: p.docx: /word/styles.xml: Part does not exist\n"},
    {"json_and_names_exclude_each_other", "opcpkg ls --json --names p.docx", 2, "",
     "opcpkg: ls: --json and --names exclude each other\n"},
    {"a_folder_is_not_a_package", "mkdir report-files && opcpkg ls report-files", 1, "",
     "opcpkg: report-files: is a folder, not a package; 'opcpkg pack report-files PKG' makes a package of it\n"},
};

class ListTest : public CommandLine, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, PrintsAndFilters) {
    const ListCase& c = GetParam();
    const std::string before = readFile(dir.file("p.docx"));
    const Result result = shell(c.command);
    EXPECT_EQ(result.status, c.status) << result.err;
    std::string out = c.out;
    // The search is for capitals, so the heading crc-32 does not match. The eight digits that go
    // in, with two spaces, fill the same ten columns as crc-32 with the four spaces after it, and
    // the row lines up with its heading.
    if (out.find("CRC") != std::string::npos) {
        out.replace(out.find("CRC"), 3, hexCrc("<w:document/>"));
    }
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    EXPECT_EQ(readFile(dir.file("p.docx")), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListTest, ::testing::ValuesIn(listCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.label; });

// The columns line up whatever the lengths of names and content types, the
// name comes last, and the totals add up.
TEST_F(CommandLine, ListingColumnsLineUpAndTotalsAddUp) {
    const Result result = shell("opcpkg ls p.docx");
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    // A heading, four parts and the totals. The fourth part is [Content_Types].xml, beside the
    // three of storedParts(). Fatal on a mismatch, because the rows are indexed below.
    ASSERT_EQ(rows.size(), 6u) << result.out;
    // The heading row sets the columns that the other rows are measured against.
    const std::size_t nameColumn = rows[0].find("name");
    const std::size_t typeColumn = rows[0].find("content type");
    unsigned long long size = 0;
    unsigned long long compressed = 0;
    // Starts after the heading and stops before the last row, so the totals are not added to
    // themselves.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
        // A part name begins with a slash after a gap of two spaces. Searching from the right
        // finds the gap before the name even when the name has a space in it, as /word/my
        // notes.xml does.
        EXPECT_EQ(rows[i].rfind("  /") + 2, nameColumn) << rows[i];
        EXPECT_EQ(rows[i].substr(typeColumn - 2, 2), "  ") << rows[i];
        // Together with the check before it, this pins the type to its column: two spaces just
        // ahead of it, and the text starting right there.
        EXPECT_NE(rows[i][typeColumn], ' ') << rows[i];
        std::istringstream numbers(rows[i]);
        unsigned long long rowSize = 0;
        unsigned long long rowCompressed = 0;
        // Size and compressed size are the first two fields of a row, so reading two numbers is
        // enough; the rest of the row is left unread.
        numbers >> rowSize >> rowCompressed;
        size += rowSize;
        compressed += rowCompressed;
    }
    EXPECT_EQ(rows[1].substr(typeColumn), "(content types)  /[Content_Types].xml");
    EXPECT_EQ(rows[2].substr(typeColumn), "application/xml  /docProps/core.xml");
    EXPECT_EQ(rows[4].substr(nameColumn), "/word/my notes.xml");
    // 7, 13 and 24 are the lengths of the core, document and notes parts. The size is checked
    // against the input because the totals row is compared with sums taken from the rows, which
    // could agree with each other and still be wrong.
    EXPECT_EQ(size, contentTypesXml().size() + 7 + 13 + 24);
    char totals[64];
    // The widths 4 and 10 are those of the headings "size" and "compressed", to which the numbers
    // are set flush right.
    std::snprintf(totals, sizeof totals, "%4llu  %10llu  4 parts", size, compressed);
    EXPECT_EQ(rows[5], totals);
}

// ls --json is byte for byte what it was before ls learned its filters, and
// a filtered listing is the same objects, the content-types mark kept.
TEST_F(CommandLine, JsonListingIsUnchangedAndFiltersKeepItsShape) {
    // Builds the object expected for a stored part, where size and compressedSize are the same
    // number. It has no comma or newline at its end; these are added where the objects are joined,
    // since the last one takes no comma.
    const auto stored = [](const std::string& name, const std::string& data) {
        return "    {\"name\": \"" + name +
               "\", \"contentTypes\": false, \"contentType\": \"application/xml\", \"size\": " +
               std::to_string(data.size()) + ", \"compressedSize\": " + std::to_string(data.size()) +
               ", \"method\": \"stored\", \"crc32\": \"" + hexCrc(data) +
               "\", \"modified\": \"2024-01-15T10:30:20+00:00\"}";
    };
    const std::string core = stored("/docProps/core.xml", "<core/>");
    const std::string document = stored("/word/document.xml", "<w:document/>");
    const std::string notes = stored("/word/my notes.xml", "<notes>two words</notes>");
    const std::string head = "{\n  \"format\": \"opcpkg-ls/1\",\n  \"parts\": [\n";
    // Stops just before the compressed size. This part is deflated, and the length of deflated
    // data depends on the zlib in use, so it cannot be written down here.
    const std::string types = "    {\"name\": \"/[Content_Types].xml\", \"contentTypes\": true, \"contentType\": null, "
                              "\"size\": " +
                              std::to_string(contentTypesXml().size()) + ", \"compressedSize\": ";

    const Result all = shell("opcpkg ls --json p.docx");
    ASSERT_EQ(all.status, 0) << all.err;
    // Finds the end of the first object, which lies directly after the fixed head. Searching from
    // head.size() leaves the head out of it.
    const std::size_t typesEnd = all.out.find("},\n", head.size());
    ASSERT_NE(typesEnd, std::string::npos) << all.out;
    // The +1 keeps the closing brace and leaves the comma. The line comes from the tool's own
    // output, so the checks that follow test its beginning and its end against known values before
    // it is used to build the expected text.
    const std::string typesLine = all.out.substr(head.size(), typesEnd + 1 - head.size());
    EXPECT_EQ(typesLine.rfind(types, 0), 0u) << typesLine;
    EXPECT_NE(typesLine.find(", \"method\": \"deflated\", \"crc32\": \"" + hexCrc(contentTypesXml()) +
                             "\", \"modified\": \"2024-01-15T10:30:20+00:00\"}"),
              std::string::npos)
        << typesLine;
    // Everything but the compressed size of the first object is now known, so the output can be
    // compared whole, spacing and commas included. A wrong head shows here too.
    EXPECT_EQ(all.out, head + typesLine + ",\n" + core + ",\n" + document + ",\n" + notes + "\n  ]\n}\n");

    // The filters are given in reverse, yet the content types still come first. The second filter
    // also has to select the part of that very name, brackets and all, and not be read as a set of
    // characters.
    const Result some = shell("opcpkg ls --json p.docx 'word/my notes.xml' '[Content_Types].xml'");
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(some.out, head + typesLine + ",\n" + notes + "\n  ]\n}\n");
}

// --- verify -------------------------------------------------------------------

struct VerifyCase {
    const char* label;
    const char* command;
    int status;
    const char* out;
    const char* err; // the start of standard error
};

// Summaries go to standard output and the damage itself to standard error. A missing package is
// named and the others are still verified, but a folder stops the run before anything is verified:
// the last row prints nothing for p.docx, though it comes first.
const VerifyCase verifyCases[] = {
    {"two_sound_packages", "opcpkg verify p.docx copy.docx", 0,
     "p.docx: 4 parts, all sound\ncopy.docx: 4 parts, all sound\n", ""},
    {"the_worst_decides", "opcpkg verify p.docx damaged.docx copy.docx", 1,
     "p.docx: 4 parts, all sound\ndamaged.docx: 1 of 4 parts damaged\ncopy.docx: 4 parts, all sound\n",
     "opcpkg: damaged.docx: /word/document.xml: "},
    {"a_missing_package_is_named_and_the_rest_verified", "opcpkg verify missing.docx p.docx", 1,
     "p.docx: 4 parts, all sound\n", "opcpkg: missing.docx: Package does not exist\n"},
    {"quiet_prints_only_damage", "opcpkg verify --quiet p.docx damaged.docx", 1, "",
     "opcpkg: damaged.docx: /word/document.xml: "},
    {"quiet_and_sound_prints_nothing", "opcpkg verify -q p.docx copy.docx", 0, "", ""},
    {"verbose_names_each_sound_part", "opcpkg verify --verbose p.docx", 0,
     "p.docx: /[Content_Types].xml: sound\np.docx: /docProps/core.xml: sound\np.docx: /word/document.xml: "
     "sound\np.docx: /word/my notes.xml: sound\np.docx: 4 parts, all sound\n",
     ""},
    {"quiet_and_verbose_exclude_each_other", "opcpkg verify -q -v p.docx", 2, "",
     "opcpkg: verify: --quiet and --verbose exclude each other\n"},
    {"a_folder_among_them", "mkdir folder && opcpkg verify p.docx folder", 1, "",
     "opcpkg: folder: is a folder, not a package; 'opcpkg pack folder PKG' makes a package of it\n"},
};

class VerifyTest : public CommandLine, public ::testing::WithParamInterface<VerifyCase> {
protected:
    void SetUp() override {
        // The base comes first because it writes the p.docx that both further packages are made
        // from.
        CommandLine::SetUp();
        // A skip in the base returns to here and not out of the test, so without this check the
        // code below would work on a p.docx that does not exist.
        if (IsSkipped()) {
            return;
        }
        writeFile(dir.file("copy.docx"), readFile(dir.file("p.docx")));
        std::string damaged = readFile(dir.file("p.docx"));
        // Changes one letter of a stored part and no length, so the package still opens with its 4
        // parts and one of them fails its CRC-32.
        damaged[damaged.find("<w:document/>") + 1] = 'W';
        writeFile(dir.file("damaged.docx"), damaged);
    }
};

TEST_P(VerifyTest, OneLineEachAndTheWorstStatus) {
    const VerifyCase& c = GetParam();
    const std::string before = readFile(dir.file("p.docx"));
    const Result result = shell(c.command);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    EXPECT_EQ(readFile(dir.file("p.docx")), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyTest, ::testing::ValuesIn(verifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return info.param.label; });

// Uses the fixture for its damaged.docx and not for its cases. A TEST_F has no parameter set, so
// GetParam() must not be called in here.
TEST_F(VerifyTest, JsonNamesEachPackageItsDamageAndWarnings) {
    // A part without a content type is a warning, of the part.
    std::vector<ItemSpec> items = storedParts();
    // Becomes the fifth part of the package, counting the content types. With --strict the warning
    // alone makes the package unsound: sound is False although the damaged list is empty.
    items.push_back(ItemSpec{"media/raw.bin", "bytes"});
    writePackage(dir.file("untyped.docx"), items);
    const Result result = shell("opcpkg verify --json --strict p.docx damaged.docx untyped.docx missing.docx");
    EXPECT_EQ(result.status, 1);
    // With --json the trouble is told inside the document, even for the missing package, and
    // standard error stays empty.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        python("import json, sys\n"
               "v = json.load(open(sys.argv[1]))\n"
               "print(v['format'])\n"
               "for p in v['packages']:\n"
               "    print(p['package'], p['sound'], p['error'], p['parts'],\n"
               "          [d['part'] for d in p['damaged']], [(w['part'], w['warning']) for w in p['warnings']])\n",
               result.out),
        "opcpkg-verify/1\n"
        "p.docx True None 4 [] []\n"
        "damaged.docx False None 4 ['/word/document.xml'] []\n"
        "untyped.docx False None 5 [] [('/media/raw.bin', 'the part has no content type')]\n"
        "missing.docx False Package does not exist 0 [] []\n");
}

// --- diff ---------------------------------------------------------------------

TEST_F(CommandLine, DiffSpeaksJsonOrNothing) {
    // Three edits give one difference of each kind: a part changed from 13 to 29 bytes, one
    // removed, one added. printf writes no newline, which would make it 30. All three must
    // succeed, or the sizes and names expected below would not fit.
    ASSERT_EQ(shell("cp p.docx new.docx && printf '<w:document>more</w:document>' >doc.xml && "
                    "opcpkg put new.docx word/document.xml doc.xml && opcpkg rm new.docx docProps/core.xml && "
                    "opcpkg put new.docx extra.xml doc.xml")
                  .status,
              0);
    // Statuses follow the habit of diff: 0 for no difference, 1 for some, 2 for a refused command
    // line. --quiet makes the status the whole answer, so it cannot be joined with --json.
    struct Case {
        const char* command;
        int status;
        const char* out; // null: checked below as JSON
    } const cases[] = {
        {"opcpkg diff --quiet p.docx new.docx", 1, ""},
        {"opcpkg diff -q p.docx p.docx", 0, ""},
        {"opcpkg diff --json p.docx p.docx", 0, "{\n  \"format\": \"opcpkg-diff/1\",\n  \"differences\": [\n  ]\n}\n"},
        {"opcpkg diff --json --quiet p.docx p.docx", 2, ""},
        {"opcpkg diff --json --xml p.docx new.docx", 1, nullptr},
    };
    for (const Case& c : cases) {
        const Result result = shell(c.command);
        EXPECT_EQ(result.status, c.status) << c.command << "\n" << result.err;
        // Null marks the row whose JSON is parsed by the script below instead of being compared as
        // text.
        if (c.out != nullptr) {
            EXPECT_EQ(result.out, c.out) << c.command;
            continue;
        }
        // A removed part has no after and an added one no before; the "and" in the script passes
        // that None through instead of indexing it. The line differences count for the changed
        // part alone: the added part also contains "more" and is still False. Added parts come
        // last, not in name order.
        EXPECT_EQ(python("import json, sys\n"
                         "d = json.load(open(sys.argv[1]))\n"
                         "print(d['format'])\n"
                         "for x in d['differences']:\n"
                         "    print(x['change'], x['name'], x['before'] and x['before']['size'],\n"
                         "          x['after'] and x['after']['size'], 'more' in (x.get('lineDiff') or ''))\n",
                         result.out),
                  "opcpkg-diff/1\nremoved /docProps/core.xml 7 None False\n"
                  "changed /word/document.xml 13 29 True\nadded /extra.xml None 29 False\n");
    }
}

// --- info ---------------------------------------------------------------------

TEST_F(CommandLine, InfoShowsTheZipFactsTheContentTypeAndTheRelationshipsBothWays) {
    const std::string rels = "<?xml version=\"1.0\"?><Relationships "
                             "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::vector<ItemSpec> items = storedParts();
    // The relationship of the package itself, which info must show as one coming in to the
    // document, with "/" as its source.
    items.push_back(ItemSpec{"_rels/.rels", rels + "<Relationship Id=\"rId1\" Type=\"urn:main\" "
                                                   "Target=\"word/document.xml\"/></Relationships>"});
    // One target inside the package and one outside. The first is written with %20 and must be
    // matched to the part whose name has a real space; the second is external and is shown without
    // being resolved to a part.
    items.push_back(ItemSpec{"word/_rels/document.xml.rels",
                             rels + "<Relationship Id=\"rId7\" Type=\"urn:notes\" Target=\"my%20notes.xml\"/>"
                                    "<Relationship Id=\"rId8\" Type=\"urn:web\" Target=\"http://example.com/\" "
                                    "TargetMode=\"External\"/></Relationships>"});
    // Replaces the p.docx from SetUp, so the copy kept for the final comparison has to be read
    // after this line.
    writePackage(dir.file("p.docx"), items);
    const std::string before = readFile(dir.file("p.docx"));

    const Result text = shell("opcpkg info p.docx /word/document.xml");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "name               /word/document.xml\n"
                        "content type       application/xml (Default)\n"
                        "size               13\n"
                        "compressed size    13\n"
                        "method             stored\n"
                        "crc-32             " +
                            hexCrc("<w:document/>") +
                            "\n"
                            "modified           2024-01-15T10:30:20+00:00\n"
                            "zip64              no\n"
                            "attributes         internal 0x0000, external 0x00000000\n"
                            "relationships part /word/_rels/document.xml.rels\n"
                            "relationship out   rId7  urn:notes  my%20notes.xml  -> /word/my notes.xml\n"
                            "relationship out   rId8  urn:web  http://example.com/  (External)\n"
                            "relationship in    /  rId1  urn:main\n");

    const Result json = shell("opcpkg info --json p.docx 'word/my notes.xml'");
    ASSERT_EQ(json.status, 0) << json.err;
    // Asks about the other end of rId7, so the same relationship now appears in referencedBy. The
    // expected CRC is cut from the tool's text: 10 is the length of the key with its colon, space
    // and opening quote, and 8 the number of digits.
    EXPECT_EQ(python("import json, sys\n"
                     "i = json.load(open(sys.argv[1]))\n"
                     "print(i['format'], i['name'], i['contentType'], i['contentTypeFrom'], i['size'], i['crc32'],\n"
                     "      i['relationshipsPart'], i['relationships'], i['referencedBy'])\n",
                     json.out),
              "opcpkg-info/1 /word/my notes.xml application/xml Default 24 " +
                  std::string(json.out.substr(json.out.find("\"crc32\": \"") + 10, 8)) +
                  " None [] [{'source': '/word/document.xml', 'id': 'rId7', 'type': 'urn:notes'}]\n");

    // info describes a single part, so a pattern that matches two is refused with status 1, after
    // the package was read. A missing operand is a usage error and gets 2.
    struct Refusal {
        const char* command;
        int status;
        const char* err;
    } const refusals[] = {
        {"opcpkg info p.docx 'word/*.xml'", 1,
         "opcpkg: p.docx: word/*.xml: the pattern matches 2 parts; info shows one\n"},
        {"opcpkg info p.docx word/DOCUMENT.XML", 1,
         "opcpkg: p.docx: /word/DOCUMENT.XML: Part does not exist\nDid you mean '/word/document.xml'?\n"},
        {"opcpkg info p.docx", 2, "opcpkg: info: missing operand"},
    };
    for (const Refusal& r : refusals) {
        const Result result = shell(r.command);
        EXPECT_EQ(result.status, r.status) << r.command;
        EXPECT_EQ(result.out, "") << r.command;
        EXPECT_EQ(result.err.rfind(r.err, 0), 0u) << r.command << "\n" << result.err;
    }
    EXPECT_EQ(readFile(dir.file("p.docx")), before);
}

// --- arguments checked before the work ------------------------------------------

struct ArgumentCase {
    const char* label;
    const char* command;
    int status;
    const char* err;     // the start of standard error
    // Chooses which half of the test applies: the package rewritten and the new part readable, or
    // not a byte and not a file changed.
    bool changesPackage; // p.docx is rewritten
};

// The two backup rows also cover both spellings of the option, with a space and with an equals
// sign. Threads are tested at 0, which is accepted, and at 10000, one above the limit of 9999. The
// suggestion rows use a letter too many (lst), two swapped (verfiy) and one missing (extrct).
const ArgumentCase argumentCases[] = {
    {"backup_suffix_with_a_slash", "opcpkg put --backup /old p.docx new.xml new.xml", 2,
     "opcpkg: put: --backup SUFFIX must not hold '/' or NUL", false},
    {"backup_suffix_with_a_folder", "opcpkg rm --backup=old/x p.docx docProps/core.xml", 2,
     "opcpkg: rm: --backup SUFFIX must not hold '/'", false},
    {"threads_zero_is_one_per_core", "opcpkg put --threads 0 p.docx new.xml new.xml", 0, "", true},
    {"threads_beyond_the_count", "opcpkg put --threads 10000 p.docx new.xml new.xml", 2,
     "opcpkg: put: --threads needs a count of threads from 0 (one per core) to 9999\n", false},
    {"folder_as_the_package_of_put", "mkdir report-files && opcpkg put report-files new.xml new.xml", 1,
     "opcpkg: report-files: is a folder, not a package; 'opcpkg pack report-files PKG' makes a package of it\n", false},
    {"folder_as_the_package_of_cat", "mkdir report-files && opcpkg cat report-files word/document.xml", 1,
     "opcpkg: report-files: is a folder, not a package;", false},
    {"folder_as_the_package_pack_makes", "mkdir tree && opcpkg pack tree tree", 1,
     "opcpkg: tree: is a folder, not a package; PKG must be a file name\n", false},
    {"unknown_command_a_slip_from_ls", "opcpkg lst p.docx", 2,
     "opcpkg: lst: unknown command\nDid you mean 'opcpkg ls'?\nTry 'opcpkg --help'.\n", false},
    {"unknown_command_with_swapped_letters", "opcpkg verfiy p.docx", 2,
     "opcpkg: verfiy: unknown command\nDid you mean 'opcpkg verify'?\n", false},
    {"unknown_command_far_from_any", "opcpkg frobnicate", 2,
     "opcpkg: frobnicate: unknown command\nTry 'opcpkg --help'.\n", false},
    {"help_of_an_unknown_command", "opcpkg help extrct", 2,
     "opcpkg: extrct: unknown command\nDid you mean 'opcpkg extract'?\n", false},
    {"part_in_another_case_for_cat", "opcpkg cat p.docx WORD/document.xml", 1,
     "opcpkg: p.docx: /WORD/document.xml: Part does not exist\nDid you mean '/word/document.xml'?\n", false},
    {"part_a_slip_away_for_mv", "opcpkg mv p.docx docProps/cor.xml docProps/x.xml", 1,
     "opcpkg: p.docx: /docProps/cor.xml: Part does not exist\nDid you mean '/docProps/core.xml'?\n", false},
};

class ArgumentTest : public CommandLine, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, RefusedBeforeAnyWork) {
    const ArgumentCase& c = GetParam();
    // Serves as the input file of the put cases, where the first new.xml is the part name and the
    // second this file. It must exist before the tree is taken, or it would look like something
    // the command left.
    writeFile(dir.file("new.xml"), "<new/>");
    const std::string before = readFile(dir.file("p.docx"));
    const std::string filesBefore = tree(dir.path());
    const Result result = shell(c.command);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    if (c.changesPackage) {
        EXPECT_NE(readFile(dir.file("p.docx")), before);
        // A changed file could still be a broken one, so the part is read back through the tool.
        EXPECT_EQ(shell("opcpkg cat p.docx new.xml").out, "<new/>");
    } else {
        EXPECT_EQ(readFile(dir.file("p.docx")), before);
        // No backup, no temporary file, nothing made but the folders the
        // case made itself.
        std::string after = tree(dir.path());
        // The listing leaves folders out, so the ones a case makes with mkdir do not disturb the
        // comparison.
        EXPECT_EQ(after, filesBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentTest, ::testing::ValuesIn(argumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.label; });

// --- signals ------------------------------------------------------------------

// A put waiting for its part on standard input is stopped: the package is
// as it was, no temporary file is left, one line says so, and the exit
// status is the signal's. The test waits until the tool has its handler in
// place, read from /proc, never for a time.
TEST_F(CommandLine, StoppedPutSaysThePackageIsUnchanged) {
    if (!fileExists("/proc/self/status")) {
        GTEST_SKIP() << "no /proc to see the tool's signal handlers in";
    }
    // Python starts the tool with the default handling of every signal (a
    // shell's background job would have SIGINT ignored, and the tool keeps
    // an ignored signal ignored).
    writeFile(io.file("stop.py"), R"(
import os, signal, subprocess, sys
tool = subprocess.Popen(["opcpkg", "put", "p.docx", "new.xml", "-"], stdin=subprocess.PIPE,
                        stderr=subprocess.PIPE)
tool.stdin.write(b"<new>")
tool.stdin.flush()
wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
while True:
    with open("/proc/%d/status" % tool.pid) as status:
        caught = [int(l.split()[1], 16) for l in status if l.startswith("SigCgt:")]
    if caught and caught[0] & wanted == wanted:
        break
tool.send_signal(getattr(signal, sys.argv[1]))
err = tool.stderr.read().decode()
print(tool.wait())
sys.stdout.write(err)
)");
    const std::string before = readFile(dir.file("p.docx"));
    for (const char* signalName : {"SIGINT", "SIGTERM"}) {
        SCOPED_TRACE(signalName);
        const Result result = shell("/usr/bin/python3 " + shellQuote(io.file("stop.py")) + " " + signalName);
        ASSERT_EQ(result.status, 0) << result.err;
        // Python's wait() gives a negative number for a process that a signal ended, -2 for SIGINT
        // and -15 for SIGTERM. The tool must therefore end by the signal itself; an exit with a
        // code of its own, such as 130, would fail here.
        EXPECT_EQ(result.out, std::string(std::string(signalName) == "SIGINT" ? "-2" : "-15") +
                                  "\nopcpkg: interrupted; p.docx is unchanged\n");
        EXPECT_EQ(readFile(dir.file("p.docx")), before);
        EXPECT_EQ(tree(dir.path()), "./p.docx\n");
    }
}

// On a terminal the progress line of a put is on the screen when the
// signal comes: it is erased before the one line. The put's first part, a
// large file, shows the line; its second, a FIFO, holds the put still until
// the test has seen the line and stopped it.
TEST_F(CommandLine, StoppedPutErasesItsProgressLineFirst) {
    if (!fileExists("/proc/self/status")) {
        GTEST_SKIP() << "no /proc";
    }
    // Random bytes hardly compress, so the 6 MiB stay a real amount of work to read and write.
    writeFile(dir.file("big.bin"), randomBytes(6 * 1024 * 1024, 3));
    // pty.fork gives the tool a terminal for its output, which a pipe would not be. Holding the
    // FIFO open for reading and writing keeps the put from seeing an end of input. The script
    // waits for "adding " with a rate after it, sends SIGTERM, then reads until the terminal
    // closes, which Linux reports as an OSError.
    writeFile(io.file("terminal.py"), R"(
import os, pty, signal
os.mkfifo("part.fifo")
writer = os.open("part.fifo", os.O_RDWR)  # never written: the put waits on it
pid, terminal = pty.fork()
if pid == 0:
    os.execvp("opcpkg", ["opcpkg", "put", "p.docx", "big.xml", "big.bin", "more.xml", "part.fifo"])
seen = b""
while b"adding " not in seen or b"MB/s" not in seen[seen.find(b"adding "):]:
    seen += os.read(terminal, 4096)
os.kill(pid, signal.SIGTERM)
while True:
    try:
        chunk = os.read(terminal, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)
os.remove("part.fifo")
print(os.WTERMSIG(status))
print(ascii(seen[seen.rfind(b"MB/s") + 4:].decode()))
)");
    const std::string before = readFile(dir.file("p.docx"));
    const Result result = shell("/usr/bin/python3 " + shellQuote(io.file("terminal.py")));
    ASSERT_EQ(result.status, 0) << result.err;
    // 15 is SIGTERM. The second line is what followed the last "MB/s": a return to the line start,
    // the escape sequence that clears to the end of the line, then the message. The terminal turns
    // the final newline into \r\n, and ascii() makes these characters visible.
    EXPECT_EQ(result.out, "15\n'\\r\\x1b[Kopcpkg: interrupted; p.docx is unchanged\\r\\n'\n");
    EXPECT_EQ(readFile(dir.file("p.docx")), before);
    EXPECT_EQ(tree(dir.path()), "./big.bin\n./p.docx\n");
}

// --- version --------------------------------------------------------------------

// The project version as CMake has it (one to four numbers) gives the
// library's four-number text, a 0 for each number it leaves out; pkg-config
// gives the project version as it is written, and the tool the library's text.
TEST_F(CommandLine, OneVersionForTheToolTheLibraryAndPkgConfig) {
    const std::string project = OPC_PROJECT_VERSION;
    const std::string text = libqxopczippackage_version;
    EXPECT_TRUE(std::regex_match(text, std::regex("(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*)){3}"))) << text;
    std::string expected = project;
    for (auto dots = std::count(project.begin(), project.end(), '.'); dots < 3; ++dots) {
        expected += ".0";
    }
    EXPECT_EQ(text, expected);

    const Result version = shell("opcpkg --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "opcpkg " + text + "\n");
    for (const char* pc : {"qxopczippackage.pc", "qxopccore.pc", "qxopcpackage.pc"}) {
        const std::string file = readFile(binaryDir() + "/" + pc);
        EXPECT_NE(file.find("\nVersion: " + project + "\n"), std::string::npos) << pc << "\n" << file;
    }
    const std::string cmake = readFile(sourceDir() + "/CMakeLists.txt");
    EXPECT_NE(cmake.find("project(QxOpcZipPackage VERSION " + project + " "), std::string::npos);
}

// --- the man page as man shows it ---------------------------------------------------

TEST_F(CommandLine, ManPageShowsTheJsonShapesWithTheirQuotes) {
    if (!haveProgram("groff")) {
        GTEST_SKIP() << "groff is not installed (groff-base)";
    }
    // The -P options tell the terminal driver to leave out colour, bold, overstriking and
    // underlining, which would put control characters between the letters. tr turns newlines into
    // spaces and squeezes runs of them, so a shape is found even where the page breaks it across
    // lines.
    const Result page = shell("groff -Tutf8 -man -P-cbou -ww " + shellQuote(sourceDir() + "/tools/opcpkg/opcpkg.1") +
                              " | tr -s ' \\n' '  '");
    ASSERT_EQ(page.status, 0) << page.err;
    // The status of a pipeline is that of its last command, here tr, so trouble in groff shows
    // only as text on standard error. With -ww that includes its warnings about the page.
    EXPECT_EQ(page.err, "");
    // The shapes are searched with straight double quotes, so a page whose source lets groff turn
    // them into curly ones fails. The dots are part of the page's text; the last shape is given by
    // its beginning.
    for (const char* shape : {
             "{\"format\": \"opcpkg-ls/1\", \"parts\": [...]}",
             "{\"format\": \"opcpkg-rels/1\", \"relationships\": [...]}",
             "{\"format\": \"opcpkg-types/1\", \"defaults\": [...], \"overrides\": [...]}",
             "{\"format\": \"opcpkg-verify/1\", \"packages\": [...]}",
             "{\"format\": \"opcpkg-diff/1\", \"differences\": [...]}",
             "{\"format\": \"opcpkg-info/1\", \"name\": ...,",
         }) {
        EXPECT_NE(page.out.find(shape), std::string::npos) << shape << "\n" << page.out;
    }
}

// --- bash completion ------------------------------------------------------------

// Drives the completion function in a bash that reads no start-up files:
// with bash-completion's _init_completion (a stand-in for it) and without
// it, where the script falls back to plain complete and compgen.
class CompletionTest : public CommandLine {
protected:
    void SetUp() override {
        CommandLine::SetUp();
        // Looks for bash only if the base has not skipped already, so a test is skipped with one
        // reason.
        if (!IsSkipped() && !haveProgram("bash")) {
            GTEST_SKIP() << "bash is not installed";
        }
    }

    // The words of the command line as bash would split them (given in
    // bash syntax), the last one completed; COMPREPLY one a line, sorted.
    std::string complete(const std::string& words, bool withInitCompletion) {
        // The words are pasted into the script unquoted for bash to split, so an empty word to
        // complete has to be given as ''. The index of the word completed is the count less one:
        // "opcpkg in" has two words and completes number 1.
        std::string script;
        if (withInitCompletion) {
            script += "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; "
                      "words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n";
        }
        // The two exit codes tell a script that cannot be loaded, 9, from one that registers no
        // completion, 8. Errors of the function itself are sent to the output, where they spoil
        // the comparison. If there are no replies at all, printf still prints one empty line.
        script += "source " + shellQuote(sourceDir() + "/tools/opcpkg/opcpkg.bash") +
                  " || exit 9\n"
                  "complete -p opcpkg >/dev/null || exit 8\n"
                  "COMP_WORDS=(" +
                  words +
                  "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                  "_opcpkg 2>&1 || true; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
        writeFile(io.file("complete.sh"), script);
        // A test calls this many times in one work folder, so the folder and file are made with
        // commands that do not mind finding them there.
        const Result result = shell("mkdir -p some-folder && touch 'a file.txt' && bash --norc --noprofile " +
                                    shellQuote(io.file("complete.sh")));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
};

TEST_F(CompletionTest, CompletesPartNamesQuotedWithOrWithoutTheLeadingSlash) {
    struct Case {
        const char* words;
        const char* replies;
    } const cases[] = {
        {"opcpkg in", "info\n"},
        {"opcpkg verify --q", "--quiet\n"},
        {"opcpkg extract --o", "--overwrite\n"},
        {"opcpkg ls --n", "--names\n"},
        {"opcpkg cat p.docx word/m", "word/my\\ notes.xml\n"},
        {"opcpkg cat p.docx /word/m", "/word/my\\ notes.xml\n"},
        {"opcpkg cat p.docx /", "/[Content_Types].xml\n/docProps/core.xml\n/word/document.xml\n/word/my\\ notes.xml\n"},
        {"opcpkg cat p.docx \"'word/my\"", "'word/my notes.xml\n"},
        {"opcpkg rm p.docx word/my\\\\\\ n", "word/my\\ notes.xml\n"},
        {"opcpkg mv p.docx word/document.xml word/", "word/document.xml\nword/my\\ notes.xml\n"},
        {"opcpkg info p.docx d", "docProps/core.xml\n"},
        {"opcpkg ls p.docx w", "word/document.xml\nword/my\\ notes.xml\n"},
        {"opcpkg put --threads ''", "0\n1\n2\n4\n8\n"},
    };
    // The replies must be the same on both paths, so one table serves for a user with
    // bash-completion and one without.
    for (const bool withInitCompletion : {true, false}) {
        SCOPED_TRACE(withInitCompletion ? "with _init_completion" : "plain bash");
        for (const Case& c : cases) {
            EXPECT_EQ(complete(c.words, withInitCompletion), c.replies) << c.words;
        }
    }
}

// Without bash-completion's _filedir, local files and folders come from
// compgen (with it, _filedir is that package's own).
TEST_F(CompletionTest, CompletesFilesWhereAFileGoesInPlainBash) {
    // The empty word offers everything in the work folder, files and folders alike: p.docx from
    // SetUp and the two entries complete() makes.
    EXPECT_EQ(complete("opcpkg ls ''", false), "a file.txt\np.docx\nsome-folder\n");
    // The operand after the package is a folder to extract to, so a folder name is offered here
    // and no part name, unlike after cat or ls.
    EXPECT_EQ(complete("opcpkg extract p.docx s", false), "some-folder\n");
    // After the package and the part name, put takes a local file. The reply has its space
    // unescaped, unlike the part names above.
    EXPECT_EQ(complete("opcpkg put p.docx new.xml a", false), "a file.txt\n");
}

} // namespace
