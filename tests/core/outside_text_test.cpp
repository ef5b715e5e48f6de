// Text and JSON from outside the helper (a server, a phone): the one-line
// cleaner, the redaction of held secrets, and the nesting limit of the parser.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/text_utils.h"

namespace {

TEST(PrintableLine, ControlsAndLineBreaksAreEscapedEverythingElseKept) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain text", "plain text"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[2K del\x7f", "esc\\x1b[2K del\\x7f"},
        {"nel\u0085 csi\u009b", "nel\\u0085 csi\\u009b"},
        {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
        {"日本語 ✅ \u00a0", "日本語 ✅ \u00a0"},
        // Not UTF-8: kept as is, a reader shows a replacement character.
        {"bad\xC3\x28 \x85", "bad\xC3\x28 \x85"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.out);
        EXPECT_EQ(KivoText::printableLine(row.in), row.out);
        // Escaping twice changes nothing more: the output holds no control.
        EXPECT_EQ(KivoText::printableLine(KivoText::printableLine(row.in)), row.out);
    }
}

TEST(Redacted, EverySecretIsHiddenLongestFirst) {
    const struct {
        std::string in;
        std::vector<std::string> secrets;
        std::string out;
    } rows[] = {
        {"code ABC and ABC", {"ABC"}, "code [REDACTED] and [REDACTED]"},
        {"token ABCDEF", {"ABC", "ABCDEF"}, "token [REDACTED]"},
        {"token ABCDEF", {"ABCDEF", "ABC"}, "token [REDACTED]"},
        {"nothing here", {"", "zzz"}, "nothing here"},
        {"x", {}, "x"},
        {"REDREDACTED", {"RED"}, "[REDACTED][REDACTED]ACTED"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(KivoText::redacted(row.in, row.secrets), row.out);
    }
}

TEST(ParseLimited, NestingUpTo64LevelsIsJsonDeeperIsNot) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(KivoJson::parseLimited(nested(64)).is_array());
    EXPECT_TRUE(KivoJson::parseLimited(nested(65)).is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited(nested(300000)).is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited(R"({"a":{"b":[1,"x",null]}})").is_object());
    EXPECT_TRUE(KivoJson::parseLimited("{\"a\":").is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited("").is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited("[1] trailing").is_discarded());
    EXPECT_EQ(KivoJson::parseLimited(R"("text")"), "text");
}

TEST(WipeStrings, EmptiesEveryStringAtAnyDepth) {
    Json deep = "secret";
    for (int i = 0; i < 200000; ++i) deep = Json::array({std::move(deep), "more"});
    KivoJson::wipeStrings(deep);  // no recursion: this depth would exhaust the stack
    const Json* at = &deep;
    while (at->is_array()) {
        EXPECT_EQ((*at)[1], "");
        at = &(*at)[0];
    }
    EXPECT_EQ(*at, "");

    Json object = {{"access_token", "acc"}, {"n", 5}, {"list", {"a", {{"k", "v"}}}}};
    KivoJson::wipeStrings(object);
    EXPECT_EQ(object, Json({{"access_token", ""}, {"n", 5}, {"list", {"", {{"k", ""}}}}}));
}

}  // namespace
