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
}

} // namespace
