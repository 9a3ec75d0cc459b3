// opc::Exception carries a message and an error code that callers switch on:
// the package's own checks use value 0 of the system category, file failures
// the errno of the generic category.
#include <opc/core/Exception.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

TEST(Exception, KeepsMessageAndCodeAndIsARuntimeError) {
    const boost::system::error_code code(13, boost::system::generic_category());
    try {
        throw opc::Exception("Could not commit changes:  x", code);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not commit changes:  x");
        const auto* opcError = dynamic_cast<const opc::Exception*>(&error);
        ASSERT_NE(opcError, nullptr);
        EXPECT_EQ(opcError->code(), code);
        EXPECT_EQ(opcError->code().value(), 13);
        EXPECT_STREQ(opcError->code().category().name(), "generic");
    }
}

TEST(Exception, CopiesKeepTheCode) {
    const opc::Exception original("Part does not exist",
                                  boost::system::error_code(0, boost::system::system_category()));
    const opc::Exception copy = original;
    EXPECT_STREQ(copy.what(), "Part does not exist");
    EXPECT_EQ(copy.code().value(), 0);
    EXPECT_STREQ(copy.code().category().name(), "system");
}

TEST(Exception, SystemErrorNamesOperationPathAndErrno) {
    const opc::Exception error = opc::systemError("Could not open file", "/no/such", ENOENT);
    EXPECT_EQ(std::string(error.what()), std::string("Could not open file '/no/such': ") + std::strerror(ENOENT));
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_STREQ(error.code().category().name(), "generic");
    EXPECT_EQ(error.cause().reason, opc::FailureReason::SystemCall);
    EXPECT_EQ(error.cause().systemError, ENOENT);
    // The message already ends with the cause: describe() does not say it twice.
    EXPECT_EQ(error.describe(), error.what());
}

TEST(Exception, CauseTravelsBesideTheFixedMessage) {
    const boost::system::error_code code(0, boost::system::system_category());
    const opc::Exception plain("Could not open source package", code);
    EXPECT_EQ(plain.cause().reason, opc::FailureReason::Unknown);
    EXPECT_EQ(plain.describe(), "Could not open source package");

    const opc::Exception caused("Could not open source package", code,
                                {opc::FailureReason::NotZipArchive, 0, "not a ZIP archive"});
    EXPECT_STREQ(caused.what(), "Could not open source package");
    EXPECT_EQ(caused.code(), code);
    EXPECT_EQ(caused.describe(), "Could not open source package: not a ZIP archive");
    const opc::Exception copy = caused;
    EXPECT_EQ(copy.cause().reason, opc::FailureReason::NotZipArchive);
}

TEST(Exception, FullDiskIsItsOwnCause) {
    for (const int full : {ENOSPC, EDQUOT}) {
        EXPECT_EQ(opc::systemCause(full).reason, opc::FailureReason::NoSpace);
        EXPECT_EQ(opc::systemCause(full).systemError, full);
    }
    EXPECT_EQ(opc::systemCause(EIO).reason, opc::FailureReason::SystemCall);
    EXPECT_EQ(opc::systemCause(ENOSPC).text, std::strerror(ENOSPC));
}

// One way to join a message and its reason, used by systemError(),
// describe() and the commit's wrapper: ": " between them, the reason said
// once, nothing added for an empty one.
struct ReasonCase {
    const char* message;
    const char* reason;
    const char* joined;
};

TEST(Exception, AReasonFollowsItsMessageAfterOneSeparator) {
    const ReasonCase cases[] = {
        {"The package file changed since it was opened", "Operation canceled",
         "The package file changed since it was opened: Operation canceled"},
        {"Could not remove '/a.docx': Permission denied", "Permission denied",
         "Could not remove '/a.docx': Permission denied"},
        {"Could not open source package", "", "Could not open source package"},
    };
    for (const ReasonCase& c : cases) {
        EXPECT_EQ(opc::withReason(c.message, c.reason), c.joined) << c.message << " / " << c.reason;
        const opc::Exception error(c.message, boost::system::error_code(0, boost::system::system_category()),
                                   {opc::FailureReason::Unknown, 0, c.reason});
        EXPECT_EQ(error.describe(), c.joined);
    }
}

} // namespace
