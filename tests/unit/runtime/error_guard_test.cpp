#include <gtest/gtest.h>

#include <stdexcept>

#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"

// External linkage, so that the symbol table names it in the captured stack.
[[gnu::noinline]] void talvoTestThrower();
void talvoTestThrower() {
    throw std::out_of_range("index 7 out of range");
}

TEST(ErrorGuard, CapturesTypeMessageAndTheStackOfTheThrow) {
    talvo::CapturedError captured;
    auto previous =
        talvo::ErrorGuard::setHandler([&](const talvo::CapturedError& error) { captured = error; });
    talvo::ErrorGuard::run("test", [] { talvoTestThrower(); });
    talvo::ErrorGuard::setHandler(previous);
    EXPECT_EQ(captured.type, "std::out_of_range");
    EXPECT_EQ(captured.message, "index 7 out of range");
    EXPECT_EQ(captured.where, "test");
    ASSERT_FALSE(captured.stack.isEmpty());
    EXPECT_TRUE(captured.stack.join('\n').contains("talvoTestThrower"))
        << captured.stack.join('\n').toStdString();
}

TEST(ErrorGuard, NonStandardExceptionsAreCapturedToo) {
    talvo::CapturedError captured;
    auto previous =
        talvo::ErrorGuard::setHandler([&](const talvo::CapturedError& error) { captured = error; });
    talvo::ErrorGuard::run("test", [] { throw 17; });
    talvo::ErrorGuard::setHandler(previous);
    EXPECT_EQ(captured.type, "int");
}

TEST(Logging, RegisteredSecretsAreRedacted) {
    talvo::logging::registerSecret(QStringLiteral("s3cret-pass"));
    talvo::logging::registerSecret(QStringLiteral("s3cret-pass-longer"));
    EXPECT_EQ(talvo::logging::redact(QStringLiteral("a s3cret-pass-longer b s3cret-pass c")),
              QStringLiteral("a *** b *** c"));
}
