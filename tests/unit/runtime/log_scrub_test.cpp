#include "core/runtime/log_scrub.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo::logging {
namespace {

struct TextCase {
    QString text;
    QString logged;
};

TEST(LogScrub, AddressesLoseQueryCredentialsAndFragment) {
    const std::vector<TextCase> cases{
        {"https://cdn.example/a.png?X-Amz-Signature=abc&X-Amz-Credential=d",
         "https://cdn.example/a.png"},
        {"https://user:pass@api.example:8443/v1/files#part", "https://api.example:8443/v1/files"},
        {"https://api.example/plain/path", "https://api.example/plain/path"},
        {"ftp://h.example/a?b=c", "ftp://h.example/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addressForLog(QUrl(c.text)), c.logged) << c.text.toStdString();
    }
}

TEST(LogScrub, QueriesOfAddressesInATextAreCut) {
    const std::vector<TextCase> cases{
        {"GET https://h.example/p?token=abc failed", "GET https://h.example/p?... failed"},
        {"see https://h.example/p#secret, then", "see https://h.example/p#... then"},
        {R"(https:\/\/cdn.example\/a.png?sig=abc)", R"(https:\/\/cdn.example\/a.png?...)"},
        {"<https://a.example/x?k=1>'https://b.example/y?k=2'",
         "<https://a.example/x?...>'https://b.example/y?...'"},
        // A question mark outside an address, or in a token after the address ended, is text.
        {"what? no address here", "what? no address here"},
        {"https://h.example/p next?word", "https://h.example/p next?word"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withoutAddressQueries(c.text), c.logged) << c.text.toStdString();
    }
}

TEST(LogScrub, CommandTextsCutAddressQueriesAndLongValues) {
    struct Case {
        QByteArray payload;
        QString logged;
    };
    const QByteArray longValue(300, 'x');
    const std::vector<Case> cases{
        {R"({"signed_url":"https://cdn.example/a.png?X-Amz-Signature=abc&X-Amz-Credential=d","id":"1"})",
         R"({"signed_url":"https://cdn.example/a.png?...","id":"1"})"},
        {R"({"u":"https:\/\/cdn.example\/a.png?sig=abc#frag"})",
         R"({"u":"https:\/\/cdn.example\/a.png?..."})"},
        {"data: see https://h.example/p?token=abc now", "data: see https://h.example/p?... now"},
        {R"({"q":"what? no address","n":12})", R"({"q":"what? no address","n":12})"},
        {"{\"v\":\"" + longValue + "\"}", "{\"v\":\"" + QString(120, u'x') + "...\"}"},
        {R"({"a":"unterminated)", R"({"a":"unterminated)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commandTextForLog(c.payload), c.logged) << c.payload.toStdString();
    }
}

TEST(LogScrub, LongCommandTextsAreCutWithTheirSize) {
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const QString logged = commandTextForLog(deep);
    EXPECT_LE(logged.size(), 2100);
    EXPECT_TRUE(logged.endsWith(QStringLiteral("... (200000 bytes)")))
        << logged.right(40).toStdString();
}

}  // namespace
}  // namespace talvo::logging
