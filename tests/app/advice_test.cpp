/*
 * Checks the small value types behind the pairing window against fixed inputs and results: the
 * advice for a helper's error line, the hiding of secrets, the modes, the stages with their
 * payloads, and the cutting of raw bytes into lines. Advice and redaction run one test per table
 * row through gtest parameters; the rest call the types directly. The parts share no state and can
 * run in any order. Redaction bears on advice too, because a phrase found only inside a secret
 * must not choose the text.
 */
#include <gtest/gtest.h>

#include <QHash>
#include <QSet>
#include <chrono>
#include <ostream>
#include <unordered_set>

#include "model/line_splitter.h"
#include "model/pair_advice.h"
#include "model/pair_mode.h"
#include "model/pair_stage.h"

namespace {

using namespace std::chrono_literals;

// ---- recovery ---------------------------------------------------------------

struct RecoveryCase {
    const char* line;
    const char* advice;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.line;
}

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, PicksTheFirstMatchingAdvice) {
    const QString line = QString::fromUtf8(GetParam().line);
    const QString advice = PairAdvice::recovery(line);
    EXPECT_EQ(advice, QString::fromUtf8(GetParam().advice)) << GetParam().line;
    // "ERROR: " is 7 characters, so mid(7) is the helper's own message, which the advice must not
    // quote. A row needs text after the prefix, since a string contains the empty string and the
    // check would then fail.
    EXPECT_FALSE(advice.contains(line.mid(7)));
}

constexpr const char* bluetoothAvailable =
    "この PC で Bluetooth（アダプターと bluetooth サービス）が利用できるか確認し、もう一度お試しく"
    "ださい。";
constexpr const char* poweredOff = "PC の Bluetooth をオンにしてから、もう一度お試しください。";
constexpr const char* permissionDenied =
    "Bluetooth を利用する権限がありません。bluetooth "
    "サービスが動いているか、このユーザーに利用が許可されているかを確認してください。";
// The fallback for a line in which no known phrase is left after redaction.
constexpr const char* generic = "通信環境を確認し、もう一度ペアリングを開始してください。";

// Phrases match by case and may stand before any ending: "Bluetooth is powered off" gives one text
// on both kinds of computer, while a small b falls to the generic one. The last five rows hide a
// known phrase inside a secret, so the generic text proves that the secret was taken out before
// the search.
INSTANTIATE_TEST_SUITE_P(
    Lines, Recovery,
    ::testing::Values(
        // The helper's three Bluetooth failure lines on Linux.
        RecoveryCase{"ERROR: Bluetooth is powered off on this computer. Turn Bluetooth on "
                     "(bluetoothctl power on) and retry.",
                     poweredOff},
        RecoveryCase{"ERROR: Bluetooth permission denied for this user. Allow access to org.bluez "
                     "in the system D-Bus policy.",
                     permissionDenied},
        RecoveryCase{"ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no "
                     "BlueZ adapter with LE advertising).",
                     bluetoothAvailable},
        // The same beginnings with other endings.
        RecoveryCase{"ERROR: Bluetooth is powered off on this Mac. Turn Bluetooth on and retry.",
                     poweredOff},
        RecoveryCase{"ERROR: Bluetooth permission denied for this terminal.", permissionDenied},
        RecoveryCase{"ERROR: Pairing timed out after 600s.",
                     "10分が経過しました。もう一度ペアリングを開始してください。"},
        // "BLE" later in the line does not win over the earlier rows.
        RecoveryCase{"ERROR: Pairing timed out (BLE).",
                     "10分が経過しました。もう一度ペアリングを開始してください。"},
        RecoveryCase{"ERROR: Invalid SDK token format (must start with kbst_ and use valid token "
                     "characters).",
                     "SDK トークンの形式を確認してください（kbst_ で始まる文字列です）。"},
        RecoveryCase{"ERROR: ticket refused: user_sdk_token_not_set",
                     "ブラウザで Kivo の SDK トークンを設定してから、もう一度お試しください。"},
        RecoveryCase{
            "ERROR: ペアリングチケットの取得中にエラーが発生しました: timeout",
            "認証できませんでした。通信環境を確認し、ブラウザで新しいリンクを発行してください。"},
        RecoveryCase{"ERROR: Bluetooth LE peripheral mode is unsupported on this Mac.",
                     bluetoothAvailable},
        RecoveryCase{"ERROR: Failed to start BLE advertising: busy", bluetoothAvailable},
        RecoveryCase{"ERROR: 一時ディレクトリの作成に失敗しました: denied", generic},
        RecoveryCase{"ERROR: bluetooth is powered off", generic},
        // A token that happens to hold "BLE" is redacted before the search.
        RecoveryCase{"ERROR: rejected kbst_ABLEBLEBLE123", generic},
        RecoveryCase{"ERROR: {\"sdk_token\": \"BLE-BLE\"}", generic},
        RecoveryCase{"ERROR: bad link ?secret=Bluetooth-is-powered-off", generic},
        RecoveryCase{"ERROR: --pair-secret BLEBLEBLE", generic},
        RecoveryCase{"ERROR: KIVOTAZU_QR_JSON={\"x\":\"Pairing timed out\"}", generic}));

// ---- redact -----------------------------------------------------------------

struct RedactCase {
    const char* text;
    const char* redacted;
};

void PrintTo(const RedactCase& c, std::ostream* os) {
    *os << c.text;
}

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, HidesOnlyTheSecretValues) {
    EXPECT_EQ(PairAdvice::redact(QString::fromUtf8(GetParam().text)),
              QString::fromUtf8(GetParam().redacted));
}

// A secret ends where its own form ends: the QR JSON before the line break, with \r\n kept; a JSON
// value at its closing quote; a link value at &, # or a space; an option value at white space. A
// kbst_ token runs over letters, digits, dots, dashes and underscores, so "kbst_second!" keeps its
// "!". The key stays readable, and keys in another case, such as Access_Token, are left alone. A
// kbst_ value under "sdk_token" gets one marker, not two.
INSTANTIATE_TEST_SUITE_P(
    Texts, Redact,
    ::testing::Values(
        RedactCase{"nothing secret here: READY ble_name=KB-mac",
                   "nothing secret here: READY ble_name=KB-mac"},
        RedactCase{"", ""},
        RedactCase{"KIVOTAZU_QR_JSON={\"access_token\":\"a\"}\r\nnext line",
                   "KIVOTAZU_QR_JSON=[REDACTED]\r\nnext line"},
        RedactCase{"a KIVOTAZU_QR_JSON=x\nb KIVOTAZU_QR_JSON=y",
                   "a KIVOTAZU_QR_JSON=[REDACTED]\nb KIVOTAZU_QR_JSON=[REDACTED]"},
        RedactCase{"token kbst_Abc.def-ghi_123 and kbst_second!",
                   "token [REDACTED_SDK_TOKEN] and [REDACTED_SDK_TOKEN]!"},
        RedactCase{"{\"refresh_token\" :  \"r-1/2\", \"node_id\":\"brick-1\"}",
                   "{\"refresh_token\" :  \"[REDACTED]\", \"node_id\":\"brick-1\"}"},
        RedactCase{"{\"access_token\":\"a\",\"pair_secret\":\"\",\"pairSecret\":\"p q\"}",
                   "{\"access_token\":\"[REDACTED]\",\"pair_secret\":\"[REDACTED]\","
                   "\"pairSecret\":\"[REDACTED]\"}"},
        RedactCase{"{\"sdk_token\":\"kbst_abcdefgh\"}", "{\"sdk_token\":\"[REDACTED]\"}"},
        RedactCase{"{\"Access_Token\":\"a\"}", "{\"Access_Token\":\"a\"}"},
        RedactCase{"kivonimbo-pair://pair?url=https://x&secret=s3cr3t_-XYZ&code=AB12",
                   "kivonimbo-pair://pair?url=https://x&secret=[REDACTED]&code=AB12"},
        RedactCase{"kivonimbo-pair://pair?secret=abc#frag",
                   "kivonimbo-pair://pair?secret=[REDACTED]#frag"},
        RedactCase{"kivotazu-pair://pair?sdk_token=XYZ123 end",
                   "kivotazu-pair://pair?sdk_token=[REDACTED] end"},
        RedactCase{"?Secret=abc", "?Secret=abc"},
        RedactCase{
            "kivoseltra-pair --cloud-url https://x --pair-code AB12 --pair-secret s3cr3t_-XYZ",
            "kivoseltra-pair --cloud-url https://x --pair-code AB12 --pair-secret [REDACTED]"},
        RedactCase{"--sdk-token\t\tvalue.with.dots rest", "--sdk-token\t\t[REDACTED] rest"},
        // Unicode white space counts as white space, as in the helper's own texts.
        RedactCase{"--pair-secret\u3000abc", "--pair-secret\u3000[REDACTED]"}));

// ---- PairMode -----------------------------------------------------------------

TEST(PairModeTest, RawValuesRoundTripExactly) {
    // An ASSERT, because the index reads below would run past the end of a shorter list.
    ASSERT_EQ(PairModes::allCases.size(), 2u);
    EXPECT_EQ(PairModes::allCases[0], PairMode::kivoNimbo);
    EXPECT_EQ(PairModes::allCases[1], PairMode::kivoTazu);
    for (const PairMode mode : PairModes::allCases) {
        EXPECT_EQ(PairModes::fromRawValue(PairModes::rawValue(mode)), mode);
    }
    // The exact strings are fixed as well, since the round trip alone would still pass if both
    // directions were renamed together.
    EXPECT_EQ(PairModes::rawValue(PairMode::kivoNimbo), "kivoNimbo");
    EXPECT_EQ(PairModes::rawValue(PairMode::kivoTazu), "kivoTazu");
    // Reading is strict: another case or a trailing space gives no mode, as nothing is folded or
    // trimmed.
    EXPECT_EQ(PairModes::fromRawValue("kivonimbo"), std::nullopt);
    EXPECT_EQ(PairModes::fromRawValue("kivoTazu "), std::nullopt);
    EXPECT_EQ(PairModes::fromRawValue(""), std::nullopt);
    // A mode hashes like its raw string under the same seed, so the seed must be passed on and not
    // dropped.
    EXPECT_EQ(qHash(PairMode::kivoTazu, 7), qHash(QStringLiteral("kivoTazu"), 7));
    const std::unordered_set<PairMode> set(PairModes::allCases.begin(), PairModes::allCases.end());
    EXPECT_EQ(set.size(), 2u);
}

// ---- PairStage ----------------------------------------------------------------

TEST(PairStageTest, StepsAndBusyFlags) {
    const auto t = PairStage::Clock::time_point(1000s);
    struct Row {
        PairStage stage;
        int step;
        bool busy;
    };
    // Step 0 covers both idle and failed, so a failure falls back to the start. waiting and
    // submitting share step 2, and the two good ends share step 3. Busy is true exactly for steps
    // 1 and 2.
    const Row rows[] = {
        {PairStage::idle(), 0, false},
        {PairStage::authenticating(), 1, true},
        {PairStage::waiting(t), 2, true},
        {PairStage::submitting(), 2, true},
        {PairStage::connected(), 3, false},
        {PairStage::kivoTazuReady("{}"), 3, false},
        {PairStage::failed("message"), 0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.stage.step(), row.step) << static_cast<int>(row.stage.kind());
        EXPECT_EQ(row.stage.isBusy(), row.busy) << static_cast<int>(row.stage.kind());
    }
    EXPECT_EQ(PairStage(), PairStage::idle());
}

TEST(PairStageTest, EqualityComparesKindAndPayload) {
    const auto t = PairStage::Clock::time_point(1000s);
    EXPECT_EQ(PairStage::waiting(t), PairStage::waiting(t));
    EXPECT_NE(PairStage::waiting(t), PairStage::waiting(t + 1ms));
    EXPECT_EQ(PairStage::failed("a"), PairStage::failed("a"));
    EXPECT_NE(PairStage::failed("a"), PairStage::failed("b"));
    // Same text, different kind: comparing the payload alone would call these two equal.
    EXPECT_NE(PairStage::failed("a"), PairStage::kivoTazuReady("a"));
    EXPECT_EQ(PairStage::kivoTazuReady("{\"a\":1}"), PairStage::kivoTazuReady("{\"a\":1}"));
    EXPECT_NE(PairStage::connected(), PairStage::submitting());
    EXPECT_NE(PairStage::idle(), PairStage::failed(""));
}

TEST(PairStageTest, PayloadAccessorsOnlyForTheirKind) {
    // 1700000000 s and 250 ms make 1700000000250 ms since the Unix epoch. The 250 ms show that the
    // conversion to QDateTime does not round to whole seconds.
    const auto t = PairStage::Clock::time_point(1700000000s + 250ms);
    EXPECT_EQ(PairStage::waiting(t).deadline(), t);
    EXPECT_EQ(PairStage::waiting(t).deadlineDateTime().toMSecsSinceEpoch(), 1700000000250);
    EXPECT_EQ(PairStage::waiting(t).qrPayload(), std::nullopt);
    EXPECT_EQ(PairStage::kivoTazuReady("p").qrPayload(), QStringLiteral("p"));
    EXPECT_EQ(PairStage::kivoTazuReady("p").failureMessage(), std::nullopt);
    EXPECT_EQ(PairStage::failed("m").failureMessage(), QStringLiteral("m"));
    // A stage without a deadline answers with nullopt or an invalid QDateTime, so callers must
    // test the result before using it.
    EXPECT_EQ(PairStage::connected().deadline(), std::nullopt);
    EXPECT_FALSE(PairStage::connected().deadlineDateTime().isValid());
}

// ---- LineSplitter -------------------------------------------------------------

std::vector<QString> split(const std::vector<QByteArray>& chunks) {
    LineSplitter splitter;
    std::vector<QString> lines;
    const auto sink = [&lines](const QString& line, bool) { lines.push_back(line); };
    for (const QByteArray& chunk : chunks) {
        splitter.feed(chunk, sink);
    }
    // Without finish() a last line that has no line feed, such as "tail", would not reach the
    // sink.
    splitter.finish(sink);
    return lines;
}

TEST(LineSplitterTest, CutsAtLineFeedsAcrossChunks) {
    // "b" ends the first chunk and "c" starts the second, so they join to "bc". Two line feeds in
    // a row give an empty line, which is reported too.
    EXPECT_EQ(split({"a\nb", "c\n\nd"}), (std::vector<QString>{"a", "bc", "", "d"}));
    // Carriage returns go from both ends of a line but spaces stay: "\r\rx\r\r" becomes "x" and "
    // y \r" becomes " y ". One inside the text, as in the next check, is kept.
    EXPECT_EQ(split({"\r\rx\r\r\n", " y \r\n"}), (std::vector<QString>{"x", " y "}));
    EXPECT_EQ(split({"a\rb\n"}), (std::vector<QString>{"a\rb"}));
    EXPECT_EQ(split({"tail"}), (std::vector<QString>{"tail"}));
    EXPECT_EQ(split({"x\n"}), (std::vector<QString>{"x"}));
    EXPECT_EQ(split({}), (std::vector<QString>{}));
    // Invalid UTF-8 becomes U+FFFD; valid multi-byte text split across chunks survives.
    EXPECT_EQ(split({"\xff"
                     "a\n"}),
              (std::vector<QString>{QString(QChar(0xFFFD)) + "a"}));
    // The bytes e3 83 9a make one character and arrive as two plus one. Decoding each chunk alone
    // would give replacement characters, so bytes must be joined before they are decoded.
    EXPECT_EQ(split({"\xe3\x83", "\x9a\n"}), (std::vector<QString>{QString::fromUtf8("ペ")}));
}

TEST(LineSplitterTest, KeepsOnlyTheFirst16384BytesOfALine) {
    const QByteArray longLine(20000, 'x');
    // Chunks of 7000 and 13000 bytes: the cap falls 9384 bytes into the second, and the 3616 bytes
    // after it are dropped. The line feed in the third chunk still ends this line, so "next" is a
    // line of its own.
    const auto lines = split({longLine.left(7000), longLine.mid(7000), "\nnext\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], QString(LineSplitter::maxLineBytes, u'x'));
    EXPECT_EQ(lines[1], "next");
    const auto exact = split({QByteArray(16384, 'y') + "z\n"});
    EXPECT_EQ(exact[0], QString(16384, u'y'));
}

TEST(LineSplitterTest, MarksCutLines) {
    LineSplitter splitter;
    std::vector<bool> cut;
    const auto sink = [&cut](const QString&, bool truncated) { cut.push_back(truncated); };
    // Exactly 16384 bytes are not a cut, one more is, and the mark does not carry over to "short".
    splitter.feed(QByteArray(16384, 'a') + "\n" + QByteArray(16385, 'b') + "\nshort\n", sink);
    // Carriage returns past the cap are no lost text while they end the line, so the d line is
    // unmarked. In the e line an f follows them, which makes them part of the text, and the line
    // counts as cut.
    splitter.feed(QByteArray(16384, 'd') + "\r\r\n" + QByteArray(16384, 'e') + "\r\rf\n", sink);
    // No line feed follows, so finish() reports this line and must still pass on its mark.
    splitter.feed(QByteArray(20000, 'c'), sink);
    splitter.finish(sink);
    EXPECT_EQ(cut, (std::vector<bool>{false, true, false, false, true, true}));
}

}  // namespace
