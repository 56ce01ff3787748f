/*
 * Checks the exceptions that mirror Python's: describe joins type name and message, base-class
 * handlers catch the derived types, and raise_os_error turns an errno value into a matching type
 * and text.
 */
#include "support/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmere::support {
namespace {

TEST(ErrorsTest, DescribeGivesTypeAndMessage) {
    EXPECT_EQ(describe(ValueError("msg")), "ValueError: msg");
    EXPECT_EQ(describe(TypeError("bad type")), "TypeError: bad type");
    EXPECT_EQ(describe(UnicodeDecodeError("bad byte")), "UnicodeDecodeError: bad byte");
    // With no message, describe gives the type name alone, without a colon.
    EXPECT_EQ(describe(Cancelled()), "CancelledError");
    EXPECT_EQ(describe(KeyboardInterrupt()), "KeyboardInterrupt");
    EXPECT_EQ(ValueError("msg").message(), "msg");
}

TEST(ErrorsTest, SubclassesAreCaughtAsTheirPythonBases) {
    EXPECT_THROW(throw JSONDecodeError("x"), ValueError);
    EXPECT_THROW(throw FileNotFoundError("x"), OSError);
    EXPECT_THROW(throw RuntimeError("x"), PyError);
}

TEST(ErrorsTest, RaiseOsErrorBuildsPythonTexts) {
    try {
        raise_os_error(ENOENT, "x");
        FAIL() << "returned";
    } catch (const OSError& error) {
        // The handler catches the base class, so the cast is what shows the type really thrown.
        EXPECT_NE(dynamic_cast<const FileNotFoundError*>(&error), nullptr);
        EXPECT_EQ(error.error_number(), 2);
        EXPECT_EQ(describe(error), "FileNotFoundError: [Errno 2] No such file or directory: 'x'");
    }
    try {
        raise_os_error(EACCES, "it's");
        FAIL() << "returned";
    } catch (const OSError& error) {
        EXPECT_EQ(dynamic_cast<const FileNotFoundError*>(&error), nullptr);
        EXPECT_EQ(error.error_number(), EACCES);
        // The path is quoted as Python's repr does it: a single quote inside switches the outer
        // quotes to double ones.
        EXPECT_EQ(describe(error), "PermissionError: [Errno 13] Permission denied: \"it's\"");
    }
    try {
        raise_os_error(ENOTDIR);
        FAIL() << "returned";
    } catch (const OSError& error) {
        // Without a path the text ends after the system's description.
        EXPECT_EQ(describe(error), "NotADirectoryError: [Errno 20] Not a directory");
    }
}

}  // namespace
}  // namespace quillmere::support
