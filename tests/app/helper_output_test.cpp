/*
 * Feeds helper output to the code that reads it and checks the events it reports and the stage a
 * run ends in. Single lines go straight to eventOf(); whole outputs go through replay(), which
 * feeds a Reader in pieces, finishes it and asks for the final stage. The end depends on the exit
 * and the mode as well as on the lines: a cloud run that succeeds is connected, a kivoTazu run
 * that succeeds also needs a payload, and a failed run shows its last error's advice or a default
 * text.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <ostream>
#include <vector>

#include "model/helper_output.h"
#include "model/pair_texts.h"

// What the app makes of a helper's output, with no process: recorded output of
// the real helper (tests/app/data, see record.sh there) and hand-made output
// for the edge cases a real helper does not print.

void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace HelperOutput {
// Lies in HelperOutput because gtest finds PrintTo through the namespace of the printed type; in
// the unnamed namespace below it would not be found.
void PrintTo(const Event& event, std::ostream* os) {
    *os << "Event{" << static_cast<int>(event.kind) << ", \"" << event.text.toStdString() << "\"}";
}
}  // namespace HelperOutput

namespace {

using HelperOutput::Event;
using EventKind = HelperOutput::Event::Kind;
using Kind = PairStage::Kind;

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}
PairStage failedWith(const char* utf8) {
    return PairStage::failed(text(utf8));
}

// The expected texts are written out here and not taken from the model, so a changed text shows up
// as a failing test.
constexpr const char* timedOutAdvice = "10分が経過しました。もう一度ペアリングを開始してください。";
constexpr const char* poweredOffAdvice =
    "PC の Bluetooth をオンにしてから、もう一度お試しください。";
constexpr const char* genericAdvice = "通信環境を確認し、もう一度ペアリングを開始してください。";
constexpr const char* ticketAdvice =
    "認証できませんでした。通信環境を確認し、ブラウザで新しいリンクを発行してください。";

// What a run with this output reports: every event in order, and its end.
struct Replay {
    std::vector<Event> events;
    PairStage last;

    // Leaves out the texts, so that tables can list the order of events without repeating names or
    // payloads.
    std::vector<EventKind> kinds() const {
        std::vector<EventKind> out;
        for (const Event& event : events) {
            out.push_back(event.kind);
        }
        return out;
    }
};

// chunk: how many bytes each read hands over (0: all at once), as a pipe may cut
// the output anywhere.
Replay replay(PairMode mode, const QByteArray& output, bool succeeded, qsizetype chunk = 0) {
    HelperOutput::Reader reader(mode);
    Replay result;
    const auto sink = [&](const Event& event) { result.events.push_back(event); };
    // With chunk 0 the step is the whole size and the loop runs once. Empty output feeds nothing,
    // yet finish() and finalStage() still run.
    const qsizetype step = chunk > 0 ? chunk : qMax<qsizetype>(output.size(), 1);
    for (qsizetype at = 0; at < output.size(); at += step) {
        reader.feed(QByteArrayView(output).sliced(at, qMin(step, output.size() - at)), sink);
    }
    // Must come before finalStage(): a last line without a line feed is handled only now, and it
    // may hold the payload or error that decides the end.
    reader.finish(sink);
    result.last = reader.finalStage(succeeded);
    return result;
}

QByteArray recorded(const char* name) {
    QFile file(QStringLiteral(KIVO_APP_TEST_DATA "/") + QString::fromUtf8(name));
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. A missing file
    // therefore gives empty bytes, and RecordedRun stops at its own check for that.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// ---- the meaning of one line -------------------------------------------------------

struct LineCase {
    const char* line;
    // True when bytes past the line cap were dropped, so the text is only the beginning of what
    // was printed.
    bool truncated;
    std::optional<Event> cloud;
    std::optional<Event> qr;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.line;
}

class LineMeaning : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineMeaning, DependsOnTheLineAndTheMode) {
    const LineCase& c = GetParam();
    const QString line = text(c.line);
    EXPECT_EQ(HelperOutput::eventOf(PairMode::kivoNimbo, line, c.truncated), c.cloud);
    EXPECT_EQ(HelperOutput::eventOf(PairMode::kivoTazu, line, c.truncated), c.qr);
}

Event ready(const char* name) {
    return Event{EventKind::ready, text(name)};
}
const Event waited{EventKind::bleWaiting20S, {}};
const Event paired{EventKind::paired, {}};

Event error(const char* advice) {
    return Event{EventKind::error, text(advice)};
}
Event payload(const char* json) {
    return Event{EventKind::payload, text(json)};
}
const Event refused{EventKind::payloadRefused, {}};

// Matching starts at the first character and minds the case, so a leading space or "ready" gives
// nothing. The whole mark is needed: "READY ble_name" lacks its "=", "BLE pairing succeeded" lacks
// its full stop, and BLE_WAITING_20S allows nothing after it. Being cut matters for a payload,
// which is refused because half a JSON text is of no use, but not for READY. The success line
// counts in cloud mode only and the QR line in the other mode only; the rest mean the same in
// both.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineMeaning,
    ::testing::Values(
        LineCase{"READY ble_name=KB node_id=n", false, ready("KB"), ready("KB")},
        LineCase{"READY ble_name=", true, ready("KB-mac"), ready("KB-mac")},
        LineCase{"READY ble_name", false, std::nullopt, std::nullopt},
        LineCase{"ready ble_name=KB", false, std::nullopt, std::nullopt},
        LineCase{" READY ble_name=KB", false, std::nullopt, std::nullopt},
        LineCase{"BLE_WAITING_20S", false, waited, waited},
        LineCase{"BLE_WAITING_20S ", false, std::nullopt, std::nullopt},
        LineCase{"BLE pairing succeeded. Submitting to KivoNimbo...", false, paired, std::nullopt},
        LineCase{"BLE pairing succeeded", false, std::nullopt, std::nullopt},
        LineCase{"ERROR: Pairing timed out after 600s.", false, error(timedOutAdvice),
                 error(timedOutAdvice)},
        LineCase{"ERROR:", false, error(genericAdvice), error(genericAdvice)},
        LineCase{"error: Pairing timed out", false, std::nullopt, std::nullopt},
        LineCase{"KIVOTAZU_QR_JSON={\"a\":1}", false, std::nullopt, payload("{\"a\":1}")},
        LineCase{"KIVOTAZU_QR_JSON=", false, std::nullopt, std::nullopt},
        LineCase{"KIVOTAZU_QR_JSON={\"a\":", true, std::nullopt, refused},
        LineCase{"KIVOTAZU_QR_JSON", false, std::nullopt, std::nullopt},
        LineCase{"", false, std::nullopt, std::nullopt},
        LineCase{"Pairing confirmed by Kivo app.", false, std::nullopt, std::nullopt}));

// The advice never repeats the helper's words, which may carry secrets.
TEST(LineMeaning, AnErrorCarriesAdviceNotTheHelpersText) {
    const QString line = QStringLiteral("ERROR: sdk_token=kbst_Secret-1 refused");
    for (const PairMode mode : PairModes::allCases) {
        const auto event = HelperOutput::eventOf(mode, line, false);
        // Stops here when there is no event, since the next lines read through the optional.
        ASSERT_TRUE(event);
        EXPECT_EQ(event->text, text(genericAdvice));
        EXPECT_FALSE(event->text.contains(QStringLiteral("kbst_")));
    }
}

// ---- the advertised name ------------------------------------------------------------
// The name comes from the backend's ticket through the helper: outside text that
// the window shows and a screen reader speaks.

struct NameCase {
    // Shown in the trace, since the lines themselves may hold invisible characters.
    const char* what;
    QString line;
    QString shown;
};

QString repeated(const QString& piece, int times) {
    QString out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(DeviceName, IsTheNameOfTheReadinessLineMadeFitToShow) {
    // The name runs up to the last " node_id=", because it may hold that text itself: "a
    // node_id=b" followed by this tail stays whole. In the row without the field the name ends at
    // the space.
    const QString rest = QStringLiteral(
        " node_id=brick-2ae355 model_id=kivo-nimbo "
        "display_name=\"KIVO NIMBO\"");
    const auto line = [&](const QString& name) { return "READY ble_name=" + name + rest; };
    const QString longName = repeated(QStringLiteral("A"), 40);
    // Two emoji held together by U+200D: five UTF-16 units shown as one character. This joiner
    // must stay although U+200B and U+FEFF are dropped, or the pair would fall apart on screen.
    const QString coder = text("👩‍💻");
    // Direction marks, zero-width characters, ESC and DEL vanish, while white space, line breaks
    // and U+0085 (bytes c2 85) turn into a space; runs shrink to one and the ends are trimmed. So
    // the controls row gives "KB[31m mac". With nothing visible left the name is KB-mac. The limit
    // is 32 characters as seen: 32 B stay, and 40 A become 31 A and an ellipsis. 40 joined emoji
    // also become 31 and an ellipsis, though that is 156 UTF-16 units.
    const std::vector<NameCase> cases = {
        {"the helper's own line", line("KB-mac"), "KB-mac"},
        {"the backend's name", line(text("島のキボ 2号")), text("島のキボ 2号")},
        {"a name holding the next field", line("a node_id=b"), "a node_id=b"},
        {"a line without the next field", "READY ble_name=KB-mac-0001 service=fake", "KB-mac-0001"},
        {"bidi override", line(text("\u202Egnp.exe")), "gnp.exe"},
        {"bidi isolates and marks", line(text("\u2066KB\u2069\u200F-\u061Cmac\u200E")), "KB-mac"},
        {"controls", line(text("KB\x1b[31m\x7f\xc2\x85mac")), "KB[31m mac"},
        {"tab and runs of white space", line(text("Kivo\t \u3000Box ")), "Kivo Box"},
        {"zero-width characters", line(text("K\u200BB\uFEFF-\u2060mac")), "KB-mac"},
        {"line breaks and separators", line(text("KB\u2028mac\u2029\r\nbox")), "KB mac box"},
        {"an emoji sequence keeps its joiner", line(coder + " box"), coder + " box"},
        {"nothing visible", line(text("\u202E\u200B\t")), "KB-mac"},
        {"empty", line(QString()), "KB-mac"},
        {"exactly the longest", line(repeated(QStringLiteral("B"), 32)),
         repeated(QStringLiteral("B"), 32)},
        {"too long", line(longName), repeated(QStringLiteral("A"), 31) + text("…")},
        {"too long in whole characters", line(repeated(coder, 40)),
         repeated(coder, 31) + text("…")},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const PairMode mode : PairModes::allCases) {
            const auto event = HelperOutput::eventOf(mode, c.line, false);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->kind, EventKind::ready);
            EXPECT_EQ(event->text, c.shown);
        }
    }
}

// ---- the real helper's output -------------------------------------------------------

struct Recording {
    const char* file;
    PairMode mode;
    // The helper's exit: 0 (true), or a failure status or signal (false).
    bool succeeded;
    std::vector<EventKind> events;
    PairStage last;  // kivoTazuReady: checked by the payload's fields below
};

void PrintTo(const Recording& r, std::ostream* os) {
    *os << r.file;
}

class RecordedRun : public ::testing::TestWithParam<Recording> {};

TEST_P(RecordedRun, EndsInTheExpectedStage) {
    const Recording& r = GetParam();
    const QByteArray output = recorded(r.file);
    // An empty recording, which a missing file also gives, would mislead the checks below: a cloud
    // run that succeeds ends as connected even without output.
    ASSERT_FALSE(output.isEmpty());
    const Replay whole = replay(r.mode, output, r.succeeded);
    EXPECT_EQ(whole.kinds(), r.events);
    // The table gives no real payload for these runs, so the stages cannot be compared as a whole;
    // the JSON fields are checked one by one instead.
    if (r.last.kind() == Kind::kivoTazuReady) {
        ASSERT_EQ(whole.last.kind(), Kind::kivoTazuReady);
        // The kind was just asserted, so qrPayload() holds a value. Text that is not JSON gives an
        // empty object, and the field checks then fail.
        const QJsonObject json = QJsonDocument::fromJson(whole.last.qrPayload()->toUtf8()).object();
        EXPECT_EQ(json.value(QStringLiteral("access_token")).toString(),
                  QStringLiteral("sim-access-token-recorded"));
        EXPECT_EQ(json.value(QStringLiteral("sdk_token")).toString(),
                  QStringLiteral("kbst_recordedSdkToken0123456789"));
        EXPECT_TRUE(json.value(QStringLiteral("node_id")).toString().startsWith("brick-"));
    } else {
        EXPECT_EQ(whole.last, r.last);
    }

    // However the pipe cuts the output, the same events and the same end.
    for (const qsizetype chunk : {1, 2, 7, 64}) {
        SCOPED_TRACE(chunk);
        const Replay cut = replay(r.mode, output, r.succeeded, chunk);
        // Compares texts as well as kinds. Pieces of one byte split any "\r\n" and any multi-byte
        // character, so a reader that matched or decoded before the line was whole would differ
        // from the single feed.
        EXPECT_EQ(cut.events, whole.events);
        EXPECT_EQ(cut.last, whole.last);
    }
}

// A paired event is not yet a success: in cloud_submit_refused.out the error comes after it and
// the run ends as failed. For the two payload runs the stage given here stands only for its kind.
INSTANTIATE_TEST_SUITE_P(
    Helper, RecordedRun,
    ::testing::Values(Recording{"cloud_paired.out",
                                PairMode::kivoNimbo,
                                true,
                                {EventKind::ready, EventKind::paired},
                                PairStage::connected()},
                      Recording{"cloud_waited_20s.out",
                                PairMode::kivoNimbo,
                                true,
                                {EventKind::ready, EventKind::bleWaiting20S, EventKind::paired},
                                PairStage::connected()},
                      Recording{"cloud_powered_off.out",
                                PairMode::kivoNimbo,
                                false,
                                {EventKind::error},
                                failedWith(poweredOffAdvice)},
                      Recording{"cloud_ticket_refused.out",
                                PairMode::kivoNimbo,
                                false,
                                {EventKind::error},
                                failedWith(ticketAdvice)},
                      Recording{"cloud_submit_refused.out",
                                PairMode::kivoNimbo,
                                false,
                                {EventKind::ready, EventKind::paired, EventKind::error},
                                failedWith(genericAdvice)},
                      Recording{"qr_ready.out",
                                PairMode::kivoTazu,
                                true,
                                {EventKind::ready, EventKind::payload},
                                PairStage::kivoTazuReady({})},
                      Recording{"qr_phone_left.out",
                                PairMode::kivoTazu,
                                true,
                                {EventKind::ready, EventKind::payload},
                                PairStage::kivoTazuReady({})},
                      Recording{"qr_powered_off.out",
                                PairMode::kivoTazu,
                                false,
                                {EventKind::error},
                                failedWith(poweredOffAdvice)},
                      // Ended by SIGTERM after the refusal: the refusal's advice stays.
                      Recording{"qr_token_refused.out",
                                PairMode::kivoTazu,
                                false,
                                {EventKind::ready, EventKind::error},
                                failedWith(genericAdvice)}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in these names, so "qr_ready.out" is
        // cut at its dot to "qr_ready".
        const std::string file = info.param.file;
        return file.substr(0, file.find('.'));
    });

// The same output read in the other mode: lines of the other flow mean nothing.
TEST(RecordedRun, TheOtherFlowsLinesMeanNothing) {
    const Replay qrReadAsCloud = replay(PairMode::kivoNimbo, recorded("qr_ready.out"), true);
    // The payload line is no event in cloud mode, so only the readiness line, which both flows
    // print, is left.
    EXPECT_EQ(qrReadAsCloud.kinds(), std::vector<EventKind>{EventKind::ready});
    const Replay cloudReadAsQr = replay(PairMode::kivoTazu, recorded("cloud_paired.out"), true);
    EXPECT_EQ(cloudReadAsQr.kinds(), std::vector<EventKind>{EventKind::ready});
    // The exit was a success, but this mode needs a payload and the cloud output has none, so the
    // run ends as failed with the default text.
    EXPECT_EQ(cloudReadAsQr.last, failedWith(PairTexts::kivoTazuDefaultFailure));
}

// ---- edge cases of the output -------------------------------------------------------

struct Output {
    // Becomes the name of the test, so it may hold only letters, digits and underscores and must
    // be unique within its group.
    const char* name;
    PairMode mode;
    QByteArray bytes;
    bool succeeded;
    std::vector<EventKind> events;
    PairStage last;
};

void PrintTo(const Output& o, std::ostream* os) {
    *os << o.name;
}

class HandMadeOutput : public ::testing::TestWithParam<Output> {};

TEST_P(HandMadeOutput, EndsInTheExpectedStage) {
    const Output& o = GetParam();
    // 0 feeds the output in one piece, 1 cuts inside prefixes and between \r and \n, and 5 puts
    // the cuts elsewhere; the result must be the same.
    for (const qsizetype chunk : {0, 1, 5}) {
        SCOPED_TRACE(chunk);
        const Replay r = replay(o.mode, o.bytes, o.succeeded, chunk);
        EXPECT_EQ(r.kinds(), o.events);
        EXPECT_EQ(r.last, o.last);
    }
}

QByteArray repeated(char c, qsizetype n) {
    return QByteArray(n, c);
}

// In cloud mode the exit decides the end. Success gives connected without any event and even after
// an ERROR line; failure shows the last ERROR line's advice, or the default text if there was
// none. In the long error row, "ERROR: " and 16400 x already pass the cap, so the timeout words
// are lost and the generic advice remains. The flood row drops almost 4 MB and still finds the
// READY line after it. A stray \xff becomes U+FFFD in front of READY, so that line no longer
// begins with its prefix.
INSTANTIATE_TEST_SUITE_P(
    Cloud, HandMadeOutput,
    ::testing::Values(
        Output{"crlf_lines",
               PairMode::kivoNimbo,
               "READY ble_name=KB\r\nBLE pairing succeeded.\r\n",
               true,
               {EventKind::ready, EventKind::paired},
               PairStage::connected()},
        Output{"leading_space_matches_nothing",
               PairMode::kivoNimbo,
               " READY ble_name=KB\n BLE pairing succeeded.\n",
               true,
               {},
               PairStage::connected()},
        Output{"last_line_without_line_feed",
               PairMode::kivoNimbo,
               "READY ble_name=KB\nBLE pairing succeeded.",
               true,
               {EventKind::ready, EventKind::paired},
               PairStage::connected()},
        Output{"error_then_success_is_connected",
               PairMode::kivoNimbo,
               "ERROR: Pairing timed out after 600s.\n",
               true,
               {EventKind::error},
               PairStage::connected()},
        Output{"error_then_failure",
               PairMode::kivoNimbo,
               "READY ble_name=KB\nERROR: Bluetooth is powered off on this Mac.\n",
               false,
               {EventKind::ready, EventKind::error},
               failedWith(poweredOffAdvice)},
        Output{"last_error_wins",
               PairMode::kivoNimbo,
               "ERROR: Bluetooth is powered off.\nERROR: Pairing timed out after 600s.\n",
               false,
               {EventKind::error, EventKind::error},
               failedWith(timedOutAdvice)},
        Output{"last_error_without_line_feed",
               PairMode::kivoNimbo,
               "ERROR: Bluetooth is powered off",
               false,
               {EventKind::error},
               failedWith(poweredOffAdvice)},
        Output{"failure_without_error_line",
               PairMode::kivoNimbo,
               "",
               false,
               {},
               failedWith(PairTexts::cloudDefaultFailure)},
        // Only the first 16384 bytes count, so the words at the end are never seen.
        Output{"over_long_error_line",
               PairMode::kivoNimbo,
               "ERROR: " + repeated('x', 16400) + " Pairing timed out\n",
               false,
               {EventKind::error},
               failedWith(genericAdvice)},
        Output{"flood_without_line_feeds",
               PairMode::kivoNimbo,
               repeated('x', 4000000) + "\nREADY ble_name=KB\n",
               true,
               {EventKind::ready},
               PairStage::connected()},
        Output{"qr_line_means_nothing_in_cloud_mode",
               PairMode::kivoNimbo,
               "KIVOTAZU_QR_JSON={\"a\":1}\n",
               true,
               {},
               PairStage::connected()},
        Output{"invalid_utf8_before_prefix",
               PairMode::kivoNimbo,
               "\xffREADY ble_name=KB\n",
               true,
               {},
               PairStage::connected()}),
    [](const auto& info) { return std::string(info.param.name); });

// Here success needs a good exit and a payload. A later payload replaces an earlier one, an empty
// one changes nothing, and a cut one clears what was stored. A payload before a failed exit is not
// shown, while an ERROR line before a payload does not spoil a good run. At the cap, the 17
// characters of KIVOTAZU_QR_JSON= and 16367 a make exactly 16384 bytes, and the \r behind them is
// no cut, so the payload passes whole. With 20000 a the line has 20017 bytes and is refused.
INSTANTIATE_TEST_SUITE_P(
    KivoTazu, HandMadeOutput,
    ::testing::Values(
        Output{"payload",
               PairMode::kivoTazu,
               "READY ble_name=KB\nBLE_WAITING_20S\nBLE pairing succeeded.\n"
               "KIVOTAZU_QR_JSON={\"api_url\":\"https://a.example/x\",\"node_id\":\"n\"}\r\n",
               true,
               {EventKind::ready, EventKind::bleWaiting20S, EventKind::payload},
               PairStage::kivoTazuReady(R"({"api_url":"https://a.example/x","node_id":"n"})")},
        Output{"payload_without_line_feed",
               PairMode::kivoTazu,
               "READY ble_name=KB\nKIVOTAZU_QR_JSON={\"a\":1}",
               true,
               {EventKind::ready, EventKind::payload},
               PairStage::kivoTazuReady(R"({"a":1})")},
        Output{"success_without_payload",
               PairMode::kivoTazu,
               "READY ble_name=KB\n",
               true,
               {EventKind::ready},
               failedWith(PairTexts::kivoTazuDefaultFailure)},
        Output{"empty_payload_is_none",
               PairMode::kivoTazu,
               "KIVOTAZU_QR_JSON=\n",
               true,
               {},
               failedWith(PairTexts::kivoTazuDefaultFailure)},
        Output{"empty_payload_keeps_earlier",
               PairMode::kivoTazu,
               "KIVOTAZU_QR_JSON={\"a\":1}\nKIVOTAZU_QR_JSON=\r\n",
               true,
               {EventKind::payload},
               PairStage::kivoTazuReady(R"({"a":1})")},
        Output{"later_payload_replaces",
               PairMode::kivoTazu,
               "KIVOTAZU_QR_JSON={\"a\":1}\nKIVOTAZU_QR_JSON={\"a\":2}\n",
               true,
               {EventKind::payload, EventKind::payload},
               PairStage::kivoTazuReady(R"({"a":2})")},
        Output{"payload_then_failure",
               PairMode::kivoTazu,
               "KIVOTAZU_QR_JSON={\"a\":1}\n",
               false,
               {EventKind::payload},
               failedWith(PairTexts::kivoTazuDefaultFailure)},
        Output{"error_without_payload",
               PairMode::kivoTazu,
               "ERROR: Invalid SDK token format (must start with kbst_ and use valid token "
               "characters).\n",
               false,
               {EventKind::error},
               failedWith("SDK トークンの形式を確認してください（kbst_ で始まる文字列です）。")},
        Output{"error_then_payload_succeeds",
               PairMode::kivoTazu,
               "ERROR: Failed to start BLE advertising: x\nKIVOTAZU_QR_JSON={\"a\":1}\n",
               true,
               {EventKind::error, EventKind::payload},
               PairStage::kivoTazuReady(R"({"a":1})")},
        // A cut payload would be broken JSON in the QR code: it replaces any
        // earlier payload with none.
        Output{"over_long_payload_is_refused",
               PairMode::kivoTazu,
               "KIVOTAZU_QR_JSON={\"a\":1}\nKIVOTAZU_QR_JSON=" + repeated('a', 20000) + "\n",
               true,
               {EventKind::payload, EventKind::payloadRefused},
               failedWith(PairTexts::kivoTazuDefaultFailure)},
        Output{"payload_at_the_line_cap",
               PairMode::kivoTazu,
               "KIVOTAZU_QR_JSON=" + repeated('a', 16367) + "\r\n",
               true,
               {EventKind::payload},
               PairStage::kivoTazuReady(QString(16384 - 17, u'a'))},
        Output{"submitting_line_ignored",
               PairMode::kivoTazu,
               "BLE pairing succeeded. Submitting to KivoNimbo...\n",
               true,
               {},
               failedWith(PairTexts::kivoTazuDefaultFailure)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
