/*
 * Checks how pasted text becomes a pairing request and what the helper process built from that
 * request receives. Tables of inputs run through the static parsers of PairRequest and
 * KivoTazuRequest, which return an empty optional for rejected text; accepted requests are then
 * asked for their fields. The last part starts a probe program in place of the helper, feeds it
 * the request's input and reads back the arguments, environment and standard input it recorded.
 * Those process tests share environment variables that the fixture sets before each test and
 * removes afterwards, because a child process inherits them.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <ostream>

#include "app_test_support.h"
#include "requests/kivotazu_request.h"
#include "requests/pair_request.h"

namespace {

// The expected values for accepted input. They mix letter case, digits, hyphen and underscore, so
// a parser that changes case or drops punctuation fails the comparisons.
const QString origin = QStringLiteral("https://cloud.example");
const QString code = QStringLiteral("AB12-cd");
const QString secret = QStringLiteral("s3cr3t_-XYZ");

// QString has no stream operator for std::ostream, so assertion messages go through this UTF-8
// conversion.
std::string show(const QString& text) {
    return text.toStdString();
}

// ---- PairRequest: both forms -------------------------------------------------

struct ParseCase {
    // Doubles as the test name suffix, so it must be unique in its table and hold only characters
    // that GoogleTest allows in names.
    const char* name;
    QString input;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class PairRequestParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PairRequestParse, AcceptsOrRejects) {
    const ParseCase& c = GetParam();
    const auto request = PairRequest::from(c.input);
    // Must stop the test on a mismatch: the block below dereferences the optional, which holds
    // nothing when an input that should pass was rejected.
    ASSERT_EQ(request.has_value(), c.accepted) << show(c.input);
    if (c.accepted) {
        EXPECT_EQ(request->origin(), origin);
        EXPECT_EQ(request->code(), code);
        EXPECT_EQ(request->secret(), secret);
    }
}

// The origin is percent-encoded here, with %3A%2F%2F standing for "://". Other rows write it
// unencoded, and both spellings must give the same origin().
const QString query =
    QStringLiteral("url=https%3A%2F%2Fcloud.example&code=AB12-cd&secret=s3cr3t_-XYZ");
// Adds only the scheme, so a row can damage everything after it: host, port, user, path, query or
// fragment.
QString link(const QString& rest) {
    return QStringLiteral("kivonimbo-pair://") + rest;
}
// Exactly seven words: the program, then three options each followed by its value. Appending one
// more word gives the rejected eighth-word case.
const QString command = QStringLiteral(
    "kivoseltra-pair --cloud-url https://cloud.example --pair-code AB12-cd "
    "--pair-secret s3cr3t_-XYZ");

// The link form takes its three items in any order but is strict about the rest: item names are
// case-sensitive, and a bare ":", "@", "#" or "/" around the host is enough for rejection. The
// repeated-item row has three items, like a valid link, but two are code and secret is absent, so
// counting items is not sufficient. The command form is the reverse: its word order is fixed,
// while the blanks between words may be spaces, tabs or line breaks in any number. Both forms
// ignore blanks around the whole text.
INSTANTIATE_TEST_SUITE_P(
    Forms, PairRequestParse,
    ::testing::Values(
        ParseCase{"link", link("pair?" + query), true},
        ParseCase{"link_unencoded_origin",
                  link("pair?url=https://cloud.example&code=AB12-cd&secret=s3cr3t_-XYZ"), true},
        ParseCase{"link_items_in_other_order",
                  link("pair?secret=s3cr3t_-XYZ&code=AB12-cd&url=https://cloud.example"), true},
        ParseCase{"link_surrounded_by_blanks", " \n\t" + link("pair?" + query) + "\r\n  ", true},
        ParseCase{"link_capital_scheme_and_host", "KIVONIMBO-PAIR://PAIR?" + query, true},
        ParseCase{"link_item_name_case",
                  link("pair?URL=https://cloud.example&code=AB12-cd&secret=s3cr3t_-XYZ"), false},
        ParseCase{"link_slash_after_host", link("pair/?" + query), false},
        ParseCase{"link_path", link("pair/x?" + query), false},
        ParseCase{"link_port", link("pair:8080?" + query), false},
        ParseCase{"link_empty_port", link("pair:?" + query), false},
        ParseCase{"link_user", link("me@pair?" + query), false},
        ParseCase{"link_empty_user", link("@pair?" + query), false},
        ParseCase{"link_user_password", link("me:pw@pair?" + query), false},
        ParseCase{"link_fragment", link("pair?" + query + "#x"), false},
        ParseCase{"link_empty_fragment", link("pair?" + query + "#"), false},
        ParseCase{"link_other_host", link("other?" + query), false},
        ParseCase{"link_no_host", link("?" + query), false},
        ParseCase{"link_no_query", link("pair"), false},
        ParseCase{"link_empty_query", link("pair?"), false},
        ParseCase{"link_fourth_item", link("pair?" + query + "&x=1"), false},
        ParseCase{"link_missing_item", link("pair?url=https://cloud.example&code=AB12-cd"), false},
        ParseCase{"link_repeated_item",
                  link("pair?url=https://cloud.example&code=AB12-cd&code=AB12-cd"), false},
        ParseCase{"link_item_without_equals",
                  link("pair?url=https://cloud.example&code=AB12-cd&secret"), false},
        ParseCase{"link_empty_code",
                  link("pair?url=https://cloud.example&code=&secret=s3cr3t_-XYZ"), false},
        ParseCase{"link_empty_item",
                  link("pair?url=https://cloud.example&&code=AB12-cd&secret=s3cr3t_-XYZ"), false},
        ParseCase{"link_bad_percent",
                  link("pair?url=https://cloud.example&code=AB12-cd&secret=s3cr3t_%zz"), false},
        ParseCase{"link_plus_is_not_space",
                  link("pair?url=https://cloud.example&code=AB12+cd&secret=s3cr3t_-XYZ"), false},
        ParseCase{"command", command, true}, ParseCase{"command_dot_slash", "./" + command, true},
        ParseCase{
            "command_tabs_and_newlines",
            QStringLiteral(
                "kivoseltra-pair\t--cloud-url\nhttps://cloud.example \t --pair-code\r\nAB12-cd "
                "--pair-secret    s3cr3t_-XYZ"),
            true},
        ParseCase{"command_surrounded_by_blanks", "\n  " + command + "  \n", true},
        ParseCase{"command_eighth_word", command + " --force", false},
        ParseCase{
            "command_other_order",
            QStringLiteral("kivoseltra-pair --pair-code AB12-cd --cloud-url https://cloud.example "
                           "--pair-secret s3cr3t_-XYZ"),
            false},
        ParseCase{
            "command_joined_with_equals",
            QStringLiteral("kivoseltra-pair --cloud-url=https://cloud.example --pair-code=AB12-cd "
                           "--pair-secret=s3cr3t_-XYZ"),
            false},
        ParseCase{
            "command_other_program",
            QStringLiteral("/usr/bin/kivoseltra-pair --cloud-url https://cloud.example --pair-code "
                           "AB12-cd --pair-secret s3cr3t_-XYZ"),
            false},
        ParseCase{
            "command_secret_file_option",
            QStringLiteral("kivoseltra-pair --cloud-url https://cloud.example --pair-code AB12-cd "
                           "--pair-secret-file s3cr3t_-XYZ"),
            false},
        ParseCase{"empty", QString(), false},
        ParseCase{"garbage", QStringLiteral("hello world"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- PairRequest: code and secret patterns -----------------------------------

struct FieldCase {
    // Inside this struct and through c.code, the name means the row's value, not the file-level
    // constant of the same name.
    QString code;
    QString secret;
    bool accepted;
};

// Gives the secret's length instead of its text, which keeps the 128 and 129 character rows
// readable and shows the property they test.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.code.toStdString() << " " << c.secret.size() << " secret characters";
}

class PairRequestFields : public ::testing::TestWithParam<FieldCase> {};

// Each row goes through the command and the link, so the two parsers cannot drift apart in what
// they admit as code or secret.
TEST_P(PairRequestFields, PatternsHoldInBothForms) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(PairRequest::from(AppTest::cloudCommand(origin, c.code, c.secret)).has_value(),
              c.accepted)
        << show(c.code) << " " << show(c.secret);
    EXPECT_EQ(PairRequest::from(AppTest::cloudLink(origin, c.code, c.secret)).has_value(),
              c.accepted)
        << show(c.code) << " " << show(c.secret);
}

// The rows fix a code at 4 to 32 ASCII letters, digits or hyphens, and a secret at 8 to 128 of the
// same characters plus underscore. Each limit is tested on both sides: 32 passes and 33 fails, 128
// passes and 129 fails. Rows with a bad character keep a legal length, so "ab_d" with its four
// characters fails only for the underscore. U+0661 is a digit in Unicode but not in ASCII, which
// catches a pattern whose digit class is Unicode-aware.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PairRequestFields,
    ::testing::Values(
        FieldCase{"abcd", "12345678", true}, FieldCase{"abc", "12345678", false},
        FieldCase{QString(32, u'a'), "12345678", true},
        FieldCase{QString(33, u'a'), "12345678", false}, FieldCase{"ab_d", "12345678", false},
        FieldCase{"AB-9z", "12345678", true}, FieldCase{"abcd", "1234567", false},
        FieldCase{"abcd", QString(128, u'x'), true}, FieldCase{"abcd", QString(129, u'x'), false},
        FieldCase{"abcd", "1234.5678", false}, FieldCase{"abcd", "Aa0_-Zz9", true},
        FieldCase{"abcd", "1234567\u00e9", false}, FieldCase{"abcd\u0661", "12345678", false}));

// ---- PairRequest: origin check -----------------------------------------------

struct OriginCase {
    QString origin;
    bool accepted;
};

// This suite has no name generator, so its tests are only numbered; the printed origin tells which
// row failed.
void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << c.origin.toStdString();
}

class OriginCheck : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginCheck, AdmitsHttpsOrLocalHttpWrittenPlainly) {
    const OriginCase& c = GetParam();
    // Through the link form (percent-encoded), so any character can reach the check.
    const auto viaLink = PairRequest::from(AppTest::cloudLink(c.origin, code, secret));
    // The origin is read back only for accepted rows, so a wrong rejection has to end the test
    // here.
    ASSERT_EQ(viaLink.has_value(), c.accepted) << show(c.origin);
    if (c.accepted) {
        // Handed on exactly as typed.
        EXPECT_EQ(viaLink->origin(), c.origin);
    }
    // The command is split at blanks. An origin with a space would add an extra word and be
    // rejected for the word count, telling nothing about the origin check.
    if (!c.origin.contains(u' ')) {
        EXPECT_EQ(PairRequest::from(AppTest::cloudCommand(c.origin, code, secret)).has_value(),
                  c.accepted)
            << show(c.origin);
    }
}

// The longest label DNS allows. The table uses it as is for an accepted host and with one more
// "a", 64 characters, for a rejected one.
const QString label63(63, u'a');

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginCheck,
    ::testing::Values(
        OriginCase{"https://cloud.example", true}, OriginCase{"https://cloud.example/", true},
        OriginCase{"https://cloud.example:443/", true}, OriginCase{"https://cloud.example:1", true},
        OriginCase{"https://cloud.example:65535", true}, OriginCase{"https://CLOUD.Example", true},
        OriginCase{"HTTPS://cloud.example", true}, OriginCase{"https://1.2.3.4", true},
        OriginCase{"https://a-b.c0", true}, OriginCase{"https://" + label63 + ".example", true},
        OriginCase{"https://[::1]", true}, OriginCase{"https://[2001:db8::1]:8443/", true},
        OriginCase{"http://127.0.0.1", true}, OriginCase{"http://127.0.0.1:8080", true},
        OriginCase{"http://localhost", true}, OriginCase{"http://localhost:3000/", true},
        OriginCase{"http://LOCALHOST", true},
        // rejected
        OriginCase{"https://cloud.example/path", false},
        OriginCase{"https://cloud.example//", false},
        OriginCase{"https://cloud.example?x=1", false}, OriginCase{"https://cloud.example?", false},
        OriginCase{"https://cloud.example#f", false}, OriginCase{"https://cloud.example#", false},
        OriginCase{"https://user@cloud.example", false},
        OriginCase{"https://user:pw@cloud.example", false},
        OriginCase{"https://@cloud.example", false}, OriginCase{"https://cloud.example/%41", false},
        OriginCase{"https://cloud%2Eexample", false}, OriginCase{"https://cloud.example\\", false},
        OriginCase{"https://cloud.example:0", false},
        OriginCase{"https://cloud.example:65536", false},
        OriginCase{"https://cloud.example:0443", false},
        OriginCase{"https://cloud.example:", false}, OriginCase{"https://cloud.example.", false},
        OriginCase{"https://cloud..example", false},
        OriginCase{"https://" + label63 + "a.example", false},
        OriginCase{"https://-cloud.example", false}, OriginCase{"https://cloud-.example", false},
        OriginCase{"https://cloud_x.example", false},
        OriginCase{"https://b\u00fccher.example", false},
        OriginCase{"https://xn--bcher-kva.example", true},
        // Punycode under a top-level domain whose names QUrl shows in Unicode.
        OriginCase{"https://xn--r8jz45g.jp", true},
        OriginCase{"https://XN--R8JZ45G.jp:8443/", true}, OriginCase{"https://例え.jp", false},
        OriginCase{"https:// cloud.example", false}, OriginCase{"https://[::g]", false},
        OriginCase{"https://[::1", false}, OriginCase{"https://[0:0:0:0:0:0:0:1]", false},
        OriginCase{"https://[fe80::1%25eth0]", false}, OriginCase{"http://cloud.example", false},
        OriginCase{"http://127.0.0.2", false}, OriginCase{"http://127.1", false},
        OriginCase{"http://[::1]", false}, OriginCase{"http://localhost.", false},
        OriginCase{"ftp://cloud.example", false}, OriginCase{"https:cloud.example", false},
        OriginCase{"https:///cloud.example", false}, OriginCase{"cloud.example", false},
        OriginCase{"//cloud.example", false}, OriginCase{"https://", false},
        OriginCase{"", false}));

// Unlike origin(), which keeps the typed text, host() is normalised: lower case, no scheme, no
// closing slash. A port appears whenever the origin wrote one, even the https default, so ":443/"
// yields "cloud.example:443", while an origin without a port gets none added. IPv6 keeps its
// brackets, which separate the address from the port.
TEST(OriginHost, NamesTheHostInAsciiWithThePortTheOriginGives) {
    const std::pair<QString, QString> rows[] = {
        {"https://cloud.example", "cloud.example"},
        {"https://Cloud.EXAMPLE/", "cloud.example"},
        {"https://cloud.example:443/", "cloud.example:443"},
        {"https://cloud.example:8443", "cloud.example:8443"},
        {"https://xn--r8jz45g.jp", "xn--r8jz45g.jp"},
        {"https://[2001:db8::1]:8443/", "[2001:db8::1]:8443"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
    };
    // The bound name origin hides the file-level constant inside this loop; code and secret are
    // still the shared ones.
    for (const auto& [origin, host] : rows) {
        const auto request = PairRequest::from(AppTest::cloudCommand(origin, code, secret));
        ASSERT_TRUE(request) << show(origin);
        EXPECT_EQ(request->host(), host) << show(origin);
    }
}

TEST(OriginHost, HostLengthIsCappedAt253Bytes) {
    // Three labels of 63 and two dots make 191 characters. Another dot and 61 more give 253, and
    // 62 give 254. No label exceeds 63, so the longer host can fail only on its total length.
    const QString labels = QString(63, u'a') + u'.' + QString(63, u'b') + u'.' + QString(63, u'c');
    const QString host253 = labels + u'.' + QString(61, u'd');
    const QString host254 = labels + u'.' + QString(62, u'd');
    // Guards the arithmetic above, so that the two checks below really sit on either side of the
    // limit.
    ASSERT_EQ(host253.size(), 253);
    EXPECT_TRUE(PairRequest::from(AppTest::cloudCommand("https://" + host253, code, secret)));
    EXPECT_FALSE(PairRequest::from(AppTest::cloudCommand("https://" + host254, code, secret)));
}

// ---- PairRequest: input cap --------------------------------------------------

TEST(PairRequestCap, Counts4096Utf8BytesBeforeTrimming) {
    const QString valid = AppTest::cloudLink(origin, code, secret);
    // The link is plain ASCII, so its character count equals its byte count and the padding lands
    // exactly on the cap.
    const QString atCap = valid + QString(PairRequest::maxInputBytes - valid.size(), u' ');
    // Also ties maxInputBytes to the literal 4096; changing the constant alone fails here.
    ASSERT_EQ(atCap.toUtf8().size(), 4096);
    EXPECT_TRUE(PairRequest::from(atCap));
    // The added space would vanish in trimming, so this rejection shows that the size is taken
    // from the untrimmed text.
    EXPECT_FALSE(PairRequest::from(atCap + u' '));
    // U+3000 is white space of three UTF-8 bytes: few characters, too many bytes.
    const qsizetype spaces = (PairRequest::maxInputBytes - valid.size()) / 3 + 1;
    // The division rounds down and the added one then guarantees an overflow. If the link took 96
    // bytes, 4000 would be left: 4000 / 3 + 1 = 1334 wide spaces take 4002 bytes, for a total of
    // 4098.
    const QString wide = valid + QString(spaces, QChar(0x3000));
    // Together with the next check this keeps the input short in characters but too long in bytes,
    // so a cap that counted characters would wrongly let it through.
    ASSERT_LT(wide.size(), 4096);
    ASSERT_GT(wide.toUtf8().size(), 4096);
    EXPECT_FALSE(PairRequest::from(wide));
    // One wide space fewer fits, 4095 bytes in the example above. Acceptance also shows that
    // U+3000 is trimmed like an ordinary blank.
    EXPECT_TRUE(PairRequest::from(valid + QString(spaces - 1, QChar(0x3000))));
}

// ---- KivoTazuRequest ---------------------------------------------------------

struct TokenCase {
    QString text;
    bool valid;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.text.toStdString();
}

class SDKTokenTest : public ::testing::TestWithParam<TokenCase> {};

// Tests the bare predicate, which does no trimming; removing blanks is left to fromSdkToken.
TEST_P(SDKTokenTest, Classifies) {
    EXPECT_EQ(KivoTazuRequest::isValidSDKToken(GetParam().text), GetParam().valid)
        << show(GetParam().text);
}

// A valid token is the lower-case prefix "kbst_" followed by 8 to 256 ASCII letters, digits, dots,
// underscores or hyphens. The row ending in a line break matters because "$" in a regular
// expression can match just before a final newline. The accented and full-width letters fill the
// eighth place that a legal character would need, so those rows fail for the character and not for
// the length.
INSTANTIATE_TEST_SUITE_P(
    Tokens, SDKTokenTest,
    ::testing::Values(TokenCase{"kbst_abcdefgh", true}, TokenCase{"kbst_abcdefg", false},
                      TokenCase{"kbst_" + QString(256, u'x'), true},
                      TokenCase{"kbst_" + QString(257, u'x'), false},
                      TokenCase{"kbst_Az09-._zz", true}, TokenCase{"KBST_abcdefgh", false},
                      TokenCase{"kbsT_abcdefgh", false}, TokenCase{"kbst_abcd efgh", false},
                      TokenCase{"kbst_abcd+efgh", false}, TokenCase{"kbst_abcd/efgh", false},
                      TokenCase{"kbst_abcd=efgh", false}, TokenCase{"kbst_abcd\u00e9fgh", false},
                      TokenCase{"kbst_abcd\uff41fgh", false},
                      TokenCase{"kbst_abcdefg\U0001F600", false},
                      TokenCase{" kbst_abcdefgh", false}, TokenCase{"kbst_abcdefgh\n", false},
                      TokenCase{"kbst_", false}, TokenCase{"", false},
                      TokenCase{"xkbst_abcdefgh", false}));

// Two optionals are nested here. The outer one is empty when the text is refused; the inner one,
// from sdkToken(), is empty when the request is valid but carries no token. Absent, empty and
// blank text all mean the latter, so leaving the field blank is not an error.
TEST(KivoTazuRequestToken, FromOptionalText) {
    EXPECT_EQ(KivoTazuRequest::fromSdkToken(std::nullopt)->sdkToken(), std::nullopt);
    EXPECT_EQ(KivoTazuRequest::fromSdkToken(QString())->sdkToken(), std::nullopt);
    EXPECT_EQ(KivoTazuRequest::fromSdkToken(QStringLiteral(" \t\n "))->sdkToken(), std::nullopt);
    EXPECT_EQ(KivoTazuRequest::fromSdkToken(QStringLiteral("  kbst_abcdefgh\n"))->sdkToken(),
              QStringLiteral("kbst_abcdefgh"));
    // Text that is neither blank nor a valid token is refused instead of being treated as no
    // token.
    EXPECT_FALSE(KivoTazuRequest::fromSdkToken(QStringLiteral("kbst_short")));
    EXPECT_FALSE(KivoTazuRequest::fromSdkToken(QStringLiteral("kbst_abcd efgh")));
}

struct LinkCase {
    const char* name;
    QString input;
    bool accepted;
    // Compared only for accepted rows. There std::nullopt means a link without a token, while the
    // {} in rejected rows is just a filler.
    std::optional<QString> token;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class KivoTazuLink : public ::testing::TestWithParam<LinkCase> {};

// Parsing and the token are checked together, since an accepted link may still legitimately have
// no token.
TEST_P(KivoTazuLink, Parses) {
    const LinkCase& c = GetParam();
    const auto request = KivoTazuRequest::fromUrlString(c.input);
    ASSERT_EQ(request.has_value(), c.accepted) << show(c.input);
    if (request) {
        EXPECT_EQ(request->sdkToken(), c.token);
    }
}

const QString tazu = QStringLiteral("kivotazu-pair://pair");
// Has the minimum of eight characters after the prefix, so it is also the shortest token that can
// pass.
const QString tok = QStringLiteral("kbst_abcdefgh");

// A link without a query asks for no token, but once a "?" is there it must bring exactly one
// sdk_token item with a valid value. The value is percent-decoded before it is tested: %2D becomes
// a permitted hyphen, %2B a forbidden plus. Blanks are trimmed around the whole link only, so a
// value starting with %20 is refused. The last row would be valid after trimming; its 4097
// trailing spaces alone make it too long.
INSTANTIATE_TEST_SUITE_P(
    Links, KivoTazuLink,
    ::testing::Values(
        LinkCase{"no_query", tazu, true, std::nullopt},
        LinkCase{"no_query_blanks", "  " + tazu + "\n", true, std::nullopt},
        LinkCase{"token", tazu + "?sdk_token=" + tok, true, tok},
        LinkCase{"capitals", "KIVOTAZU-PAIR://PAIR?sdk_token=" + tok, true, tok},
        LinkCase{"percent_decoded_then_tested", tazu + "?sdk_token=kbst_abcd%2Defgh", true,
                 QStringLiteral("kbst_abcd-efgh")},
        LinkCase{"decoded_plus_invalid", tazu + "?sdk_token=kbst_abcd%2Befgh", false, {}},
        LinkCase{"decoded_space_invalid", tazu + "?sdk_token=kbst_abcd%20efgh", false, {}},
        LinkCase{"slash_no_query", tazu + "/", false, {}},
        LinkCase{"slash_with_query", tazu + "/?sdk_token=" + tok, false, {}},
        LinkCase{"empty_query", tazu + "?", false, {}},
        LinkCase{"token_twice", tazu + "?sdk_token=" + tok + "&sdk_token=" + tok, false, {}},
        LinkCase{"second_item", tazu + "?sdk_token=" + tok + "&x=1", false, {}},
        LinkCase{"other_name", tazu + "?SDK_TOKEN=" + tok, false, {}},
        LinkCase{"no_value", tazu + "?sdk_token", false, {}},
        LinkCase{"empty_value", tazu + "?sdk_token=", false, {}},
        LinkCase{"invalid_token", tazu + "?sdk_token=kbst_abc", false, {}},
        LinkCase{"untrimmed_value", tazu + "?sdk_token=%20" + tok, false, {}},
        LinkCase{"port", "kivotazu-pair://pair:1?sdk_token=" + tok, false, {}},
        LinkCase{"user", "kivotazu-pair://u@pair?sdk_token=" + tok, false, {}},
        LinkCase{"fragment", tazu + "?sdk_token=" + tok + "#x", false, {}},
        LinkCase{"other_host", "kivotazu-pair://other?sdk_token=" + tok, false, {}},
        LinkCase{"cloud_scheme", "kivonimbo-pair://pair?sdk_token=" + tok, false, {}},
        LinkCase{"bare_token", tok, false, {}},
        LinkCase{"too_long", tazu + "?sdk_token=" + tok + QString(4097, u' '), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality depends on the token and not on where it came from, so typed text and a link give equal
// requests, as do two requests without a token. The token in b differs from tok in its last
// character only.
TEST(KivoTazuRequestEquality, ComparesTokens) {
    const auto none1 = KivoTazuRequest::fromSdkToken(std::nullopt);
    const auto none2 = KivoTazuRequest::fromUrlString(tazu);
    const auto a1 = KivoTazuRequest::fromSdkToken(tok);
    const auto a2 = KivoTazuRequest::fromUrlString(tazu + "?sdk_token=" + tok);
    const auto b = KivoTazuRequest::fromSdkToken(QStringLiteral("kbst_abcdefgi"));
    EXPECT_EQ(*none1, *none2);
    EXPECT_EQ(*a1, *a2);
    EXPECT_NE(*a1, *b);
    EXPECT_NE(*a1, *none1);
}

// ---- Helper processes ----------------------------------------------------------

class HelperProcessTest : public ::testing::Test {
  protected:
    // Must run before the process starts, because the child takes its environment from this one.
    // The two token variables are there to be removed by helper(). The one ending in _X must
    // survive, which catches removal by prefix instead of by exact name. KIVO_PROBE_OUT names the
    // path from which run() later reads the record.
    void SetUp() override {
        qputenv("KIVO_SDK_TOKEN", "kbst_fromEnvironment1");
        qputenv("KIVOBRICK_SDK_TOKEN", "kbst_fromEnvironment2");
        qputenv("KIVO_SDK_TOKEN_X", "kept");
        qputenv("KIVO_PROBE_OUT", workspace.path("record").toUtf8());
    }
    // The environment belongs to the whole test program, so values left behind would reach later
    // tests. GoogleTest calls this even when a fatal assertion ended the test body.
    void TearDown() override {
        qunsetenv("KIVO_SDK_TOKEN");
        qunsetenv("KIVOBRICK_SDK_TOKEN");
        qunsetenv("KIVO_SDK_TOKEN_X");
        qunsetenv("KIVO_PROBE_OUT");
    }

    // Starts the process as the model does and returns what the probe saw.
    AppTest::ProbeRecord run(QProcess& process, const QByteArray& input, QByteArray* output) {
        process.start();
        // The checks in this function are EXPECT and not ASSERT, because a fatal assertion returns
        // without a value and compiles only in functions returning void.
        EXPECT_TRUE(process.waitForStarted(AppTest::processTimeoutMs));
        // QProcess buffers the data, so this confirms that all bytes were queued, not that the
        // child has read them.
        EXPECT_EQ(process.write(input), input.size());
        // Signals end of input once the queued bytes are written. A child that reads standard
        // input to its end would otherwise wait until the timeout.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(AppTest::processTimeoutMs));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        *output = process.readAll();
        // Read only after the process has finished, so the record is complete.
        return AppTest::readProbeRecord(workspace.path("record"));
    }

    // Checks both directions: the token variables are gone and the rest is passed on. Comparing
    // PATH catches a helper that is started with an emptied environment.
    static void expectNoTokenVariables(const AppTest::ProbeRecord& record) {
        EXPECT_FALSE(record.environment.contains("KIVO_SDK_TOKEN"));
        EXPECT_FALSE(record.environment.contains("KIVOBRICK_SDK_TOKEN"));
        EXPECT_EQ(record.environment.value("KIVO_SDK_TOKEN_X"), "kept");
        EXPECT_EQ(record.environment.value("PATH"), qEnvironmentVariable("PATH"));
    }

    // Created anew for each test along with the fixture, so a record from an earlier run cannot be
    // mistaken for the current one.
    AppTest::Workspace workspace;
};

// A command line and an environment can be visible to other processes, so the secret is looked for
// in both places as well as on standard input.
TEST_F(HelperProcessTest, CloudHelperGetsTheSecretOnlyOnStandardInput) {
    const auto request = PairRequest::from(AppTest::cloudLink(origin, code, secret));
    ASSERT_TRUE(request);
    const auto process = request->helper(KIVO_HELPER_PROBE);
    // helper() only configures the process; starting it and writing the input are up to the
    // caller, as run() does.
    EXPECT_EQ(process->state(), QProcess::NotRunning);
    EXPECT_EQ(process->program(), KIVO_HELPER_PROBE);
    EXPECT_EQ(process->processChannelMode(), QProcess::MergedChannels);

    QByteArray output;
    const auto record = run(*process, request->secretInput(), &output);
    // The full list is compared, so the secret cannot slip in as an additional argument. The "-"
    // tells the helper to read the secret from standard input.
    EXPECT_EQ(record.arguments,
              QStringList({"--cloud-url", origin, "--pair-code", code, "--pair-secret-file", "-"}));
    // Byte for byte, with no line break added after the secret.
    EXPECT_EQ(record.standardInput, secret.toUtf8());
    expectNoTokenVariables(record);
    // Looks through the values of all variables, so the secret is found even under a name that
    // expectNoTokenVariables does not know.
    for (const QString& value : record.environment) {
        EXPECT_FALSE(value.contains(secret));
    }
    // Both streams arrive on the one channel.
    EXPECT_TRUE(output.contains("probe standard output\n"));
    EXPECT_TRUE(output.contains("READY ble_name=probe\n"));
}

// The same contract for the other request type, with tokenInput() in the role of secretInput().
TEST_F(HelperProcessTest, QrHelperGetsTheTokenOnlyOnStandardInput) {
    const auto request = KivoTazuRequest::fromSdkToken(tok);
    ASSERT_TRUE(request);
    const auto process = request->helper(KIVO_HELPER_PROBE);
    EXPECT_EQ(process->state(), QProcess::NotRunning);
    EXPECT_EQ(process->processChannelMode(), QProcess::MergedChannels);

    QByteArray output;
    const auto record = run(*process, request->tokenInput(), &output);
    // The token file option is passed with "-" and the token itself appears nowhere in the list.
    EXPECT_EQ(record.arguments, QStringList({"--kivotazu-qr", "--sdk-token-file", "-"}));
    EXPECT_EQ(record.standardInput, QByteArray("kbst_abcdefgh"));
    expectNoTokenVariables(record);
    // The tokens planted by SetUp differ from tok, so a match here could only come from the
    // request.
    for (const QString& value : record.environment) {
        EXPECT_FALSE(value.contains(tok));
    }
    EXPECT_TRUE(output.contains("READY ble_name=probe\n"));
}

}  // namespace
