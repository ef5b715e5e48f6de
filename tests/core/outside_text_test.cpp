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
        // A backslash is not escaped itself. If it were, the second pass below would double the
        // ones written by the first.
        EXPECT_EQ(KivoText::printableLine(row.in), row.out);
        // Escaping twice changes nothing more: the output holds no control.
        EXPECT_EQ(KivoText::printableLine(KivoText::printableLine(row.in)), row.out);
    }
}

// The longest secret wins whatever the order of the list. If ABC were replaced first, "ABCDEF"
// would come out as "[REDACTED]DEF" and show the rest of the longer one.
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

// Reserves the full size first, since one row below builds about 8 MB with it (28 bytes ×
// 290,000).
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Must equal the text that KivoText puts in place of a secret; the limit rows also count on its
// length of 10 bytes.
const std::string kMark = "[REDACTED]";

// A text, the secrets held, and what comes out.
struct SecretsRow {
    // Shown on failure in place of the input, which can be megabytes long.
    const char* name;
    std::string in;
    std::vector<std::string> secrets;
    std::string out;
};

TEST(Redacted, OnePassOverTheTextNeverSearchesItsOwnMarks) {
    // Occurrences that overlap become one mark: in "xxABCDEFyy" ABCD covers positions 2 to 5 and
    // CDEF 4 to 7, so 2 to 7 is hidden as a whole. Occurrences that only touch, like R, E and D in
    // "RED", get a mark of their own. In the row "AB" and "[REDACTED]C" a second search over the
    // output would find a match that the input never held.
    const SecretsRow rows[] = {
        // Either one alone would leave a piece of the other in view.
        {"overlapping secrets are hidden together",
         "xxABCDEFyy",
         {"ABCD", "CDEF"},
         "xx[REDACTED]yy"},
        {"a chain of overlaps is one mark", "<ABCDEFGH>", {"ABCD", "CDEF", "EFGH"}, "<[REDACTED]>"},
        {"one inside another", "[xABCy]", {"B", "ABC"}, "[x[REDACTED]y]"},
        {"a prefix of another secret",
         "token ABCDEF and ABC",
         {"ABC", "ABCDEF"},
         "token [REDACTED] and [REDACTED]"},
        {"one-character secrets", "RED", {"R", "E", "D"}, repeated(kMark, 3)},
        {"letters of the mark", "RE", {"R", "E"}, repeated(kMark, 2)},
        {"the mark itself", "a[REDACTED]b", {"[REDACTED]", "E"}, "a[REDACTED]b"},
        {"a secret that ends in the mark", "ABC", {"AB", "[REDACTED]C"}, "[REDACTED]C"},
        {"empty secrets are skipped", "axb", {"", "x", ""}, "a[REDACTED]b"},
        {"only empty secrets", "text", {""}, "text"},
        {"multi-byte text around a secret", "日本語テキスト", {"本語"}, "日[REDACTED]テキスト"},
        {"a secret at both ends", "SxS", {"S"}, "[REDACTED]x[REDACTED]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(KivoText::redacted(row.in, row.secrets), row.out);
    }
}

TEST(Redacted, ShortSecretsInALongTextGiveOneMarkPerOccurrence) {
    // Found by a fuzzer: one-character secrets that are letters of the mark
    // made every replacement feed the next one.
    const std::string text = repeated("REDACTED", 80);
    // "REDACTED" has 8 letters and each is a secret, so 80 copies give 640 marks.
    EXPECT_EQ(KivoText::redacted(text, {"R", "E", "D", "A", "C", "T"}), repeated(kMark, 640));
}

TEST(ServerLine, IsRedactedPrintableAndCutOnACharacterBoundary) {
    const std::size_t limit = KivoText::kServerTextLimit;
    const std::string secret = "hostile_pair_secret_value_42";
    // Redaction comes before the cut. In the row "a secret across the limit" five bytes are left,
    // and they show "[REDA"; cutting first would show the first five bytes of the secret. The rows
    // that fill the line with marks need a limit that is a multiple of 10, or the line would end
    // in a piece of a mark.
    const SecretsRow rows[] = {
        {"short text as it is", "invalid_code", {secret}, "invalid_code"},
        {"controls escaped", "a\nERROR: b", {}, "a\\x0aERROR: b"},
        {"exactly at the limit", std::string(limit, 'a'), {}, std::string(limit, 'a')},
        {"one byte over", std::string(limit + 1, 'a'), {}, std::string(limit, 'a') + "…"},
        // 1 + 3 × 99 = 298 bytes; the next character would pass the limit.
        {"multi-byte text", "x" + repeated("あ", 200), {}, "x" + repeated("あ", 99) + "…"},
        {"an escape is not split",
         std::string(limit - 2, 'a') + "\x1b[2K",
         {},
         std::string(limit - 2, 'a') + "…"},
        {"the secret repeated 290,000 times",
         repeated(secret, 290000),
         {secret},
         repeated(kMark, limit / kMark.size()) + "…"},
        {"a secret behind the limit",
         std::string(limit, 'a') + secret,
         {secret},
         std::string(limit, 'a') + "…"},
        {"a secret across the limit",
         std::string(limit - 5, 'a') + secret,
         {secret},
         std::string(limit - 5, 'a') + "[REDA…"},
        // Every position starts another overlapping occurrence: one run of 1 MiB.
        {"overlapping secrets for a megabyte", std::string(1 << 20, 'z'), {"zzzz"}, kMark + "…"},
        {"one-character secrets",
         repeated("REDACTED", 80),
         {"R", "E", "D", "A", "C", "T"},
         repeated(kMark, limit / kMark.size()) + "…"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string line = KivoText::serverLine(row.in, row.secrets);
        EXPECT_EQ(line, row.out);
        // The cut is measured in bytes but must not fall inside a character, or the line would
        // stop being valid UTF-8.
        EXPECT_TRUE(KivoText::isValidUTF8(line));
        // The ellipsis comes on top of the limit and takes 3 bytes in UTF-8.
        EXPECT_LE(line.size(), limit + std::string("…").size());
    }
}

TEST(ParseLimited, NestingUpTo64LevelsIsJsonDeeperIsNot) {
    // nested(2) is "[[]]". The text is well-formed at any depth above zero, so a refusal is due to
    // the depth alone.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(KivoJson::parseLimited(nested(64)).is_array());
    EXPECT_TRUE(KivoJson::parseLimited(nested(65)).is_discarded());
    // A parser that went down all levels before counting could run out of stack here.
    EXPECT_TRUE(KivoJson::parseLimited(nested(300000)).is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited(R"({"a":{"b":[1,"x",null]}})").is_object());
    // Broken, empty and trailing text gives a discarded value instead of an exception, so callers
    // must test for it before they use the result.
    EXPECT_TRUE(KivoJson::parseLimited("{\"a\":").is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited("").is_discarded());
    EXPECT_TRUE(KivoJson::parseLimited("[1] trailing").is_discarded());
    EXPECT_EQ(KivoJson::parseLimited(R"("text")"), "text");
}

TEST(WipeStrings, EmptiesEveryStringAtAnyDepth) {
    Json deep = "secret";
    // Puts the value so far at index 0 of a new array, with a fresh string at index 1. The move
    // hands the tree over; copying it in each round would make the loop quadratic.
    for (int i = 0; i < 200000; ++i) deep = Json::array({std::move(deep), "more"});
    KivoJson::wipeStrings(deep);  // no recursion: this depth would exhaust the stack
    const Json* at = &deep;
    // Goes down along index 0 in a loop, as recursion would fail here too, and stops at the
    // innermost string.
    while (at->is_array()) {
        EXPECT_EQ((*at)[1], "");
        at = &(*at)[0];
    }
    EXPECT_EQ(*at, "");

    Json object = {{"access_token", "acc"}, {"n", 5}, {"list", {"a", {{"k", "v"}}}}};
    KivoJson::wipeStrings(object);
    // Keys and numbers stay as they are; the string values are emptied, also inside the nested
    // list and object.
    EXPECT_EQ(object, Json({{"access_token", ""}, {"n", 5}, {"list", {"", {{"k", ""}}}}}));
}

}  // namespace
