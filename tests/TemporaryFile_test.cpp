// The temporary files of stream-based packages are unnamed where the system
// allows: nothing appears in $TMPDIR while they live, and a process killed
// with SIGKILL (which no handler sees) leaves nothing there. Where O_TMPFILE
// is refused, a named file stands in and goes with its owner.
#include "ChildProcess.h"
#include "SeamFaults.h"
#include "TestSupport.h"
#include "io/TemporaryFile.h"

#include <opc/core/Streams.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

namespace {

using opc::test::entriesOf;
using opc::test::StringInput;
using opc::test::TempDir;
using opc::zippackage::detail::FaultySystemCalls;
using opc::zippackage::detail::SeamCall;
using opc::zippackage::detail::SystemCall;
using opc::zippackage::detail::TemporaryFile;

// Each write appends, so the string holds the whole stream in order however it was divided into
// calls.
class StringOutput : public opc::OutputStream {
public:
    void write(const char* buffer, std::size_t count) override { bytes.append(buffer, count); }
    std::string bytes;
};

struct FormCase {
    const char* name;
    bool unnamedRefused; // the file system refuses O_TMPFILE
};

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, HoldTheBytesAndLeaveNothingBehind) {
    TempDir temporaries;
    // Set before the temporary file is made, so that the file's folder is the one whose entries
    // are counted.
    opc::test::TmpdirGuard tmpdir(temporaries.path());
    FaultySystemCalls calls;
    // The rule gives the errno a call is to fail with, or 0 to let it through. O_TMPFILE shares a
    // bit with O_DIRECTORY on Linux, so the flags are compared with the full mask; a test for any
    // common bit would also refuse plain directory opens.
    calls.rule = [](const SeamCall& call) {
        return GetParam().unnamedRefused && call.kind == SystemCall::OpenAt && (call.flags & O_TMPFILE) == O_TMPFILE
                   ? EOPNOTSUPP
                   : 0;
    };
    const std::string bytes = opc::test::randomBytes(700000, 4);
    {
        TemporaryFile file(calls);
        StringInput in(bytes);
        file.fillFrom(in);
        // Reading through name() must work in both forms, even where the folder shows no entry.
        EXPECT_EQ(opc::test::readFile(file.name()), bytes);
        // Counted while the file lives: the unnamed form shows nothing, the named one its single
        // entry.
        EXPECT_EQ(entriesOf(temporaries.path()).size(), GetParam().unnamedRefused ? 1u : 0u);
        StringOutput out;
        file.copyTo(out);
        EXPECT_EQ(out.bytes, bytes);
    }
    EXPECT_TRUE(entriesOf(temporaries.path()).empty());
}

const FormCase formCases[] = {{"Unnamed", false}, {"NamedWhereUnnamedIsRefused", true}};

// The names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, Forms, ::testing::ValuesIn(formCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TemporaryFile, AFailedWriteSaysWhy) {
    TempDir temporaries;
    opc::test::TmpdirGuard tmpdir(temporaries.path());
    FaultySystemCalls calls;
    calls.rule = [](const SeamCall& call) { return call.kind == SystemCall::WriteAt ? ENOSPC : 0; };
    // Made outside the try block: only writes are refused, so an exception from here is a failure
    // of its own.
    TemporaryFile file(calls);
    StringInput in("some bytes");
    try {
        file.fillFrom(in);
        ADD_FAILURE() << "the write did not fail";
    } catch (const opc::Exception& error) {
        EXPECT_STREQ(error.what(), "Could not write the copy of the input stream");
        // The code is the general EIO; the ENOSPC that the rule injected shows in the cause as
        // NoSpace.
        EXPECT_EQ(error.code().value(), EIO);
        EXPECT_EQ(error.cause().reason, opc::FailureReason::NoSpace);
    }
}

// A stream-based commit killed with SIGKILL: nothing is left in $TMPDIR.
TEST(TemporaryFile, AKilledStreamCommitLeavesNothingInTmpdir) {
    TempDir work;
    TempDir temporaries;
    opc::test::writePackage(work.file("in.zip"), {{"a.xml", "<a/>"}});
    opc::test::TmpdirGuard tmpdir(temporaries.path());
    opc::test::ChildProcess child({OPC_STREAM_COMMIT_CHILD, work.file("in.zip"), work.file("out.zip")});
    // The kill waits for the child's signal character; without it the child might die before it
    // had done anything worth testing.
    ASSERT_TRUE(child.says('c')) << child.errors();
    ::kill(child.id(), SIGKILL);
    const int status = child.wait();
    // A child that ended by itself could have cleaned up, so an empty folder proves something only
    // after death by signal.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(entriesOf(temporaries.path()).empty()) << "a killed commit left files in $TMPDIR";
}

} // namespace
