/*
 * Runs PairModel against real child processes, such as shell scripts written into a Workspace, and
 * checks the stages, signals and texts it shows. A test builds the Workspace, then the model,
 * then, where signals or exits matter, a ModelRecorder. The recorder has to exist before the
 * start, because authenticating is announced inside that call. Helper output and exits are handled
 * later, during waitForExits or waitUntil, so checks before such a wait see just what the call
 * itself did. Marker files that a script creates beside itself ($0 plus a suffix) tell the test
 * how far the script has got.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>

#include "app_test_support.h"
#include "model/pair_model.h"
#include "model/pair_texts.h"

namespace {

using namespace std::chrono_literals;
using Kind = PairStage::Kind;
using AppTest::ModelRecorder;
using AppTest::Workspace;

// The scheme has to be https: the same host with http is refused as an invalid link, see
// http_origin_link in badInputs().
const QString origin = QStringLiteral("https://cloud.example");
const QString secret = QStringLiteral("s3cr3t_-XYZ");
// Has the kbst_ prefix and a length the model accepts; shorter values such as kbst_x and kbst_bad
// serve as malformed tokens further down.
const QString token = QStringLiteral("kbst_TestToken-1.2_3");

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}
// Stages are compared with their message included, so expecting this stage checks the exact advice
// shown and not merely that the run failed.
PairStage failedWith(const char* utf8) {
    return PairStage::failed(text(utf8));
}

// A fixed instant instead of the current time lets deadlines be compared exactly: a readiness line
// read at t0 must give t0 + 600s.
const PairStage::Deadline t0 = PairStage::Clock::time_point(1700000000s);

// A clock that moves one second on every reading.
PairModel::Clock steppingClock() {
    // The count sits behind a shared pointer because the lambda's call operator is const and
    // because copies of the lambda must go on counting together. Readings give t0, t0 + 1s, t0 +
    // 2s and so on.
    auto calls = std::make_shared<int>(0);
    return [calls] { return t0 + std::chrono::seconds((*calls)++); };
}

// The code matters to cloud runs alone; a KivoTazu run ignores it and uses the fixed token.
void startFlow(PairModel& model, PairMode mode, const QString& code = QStringLiteral("AB12")) {
    if (mode == PairMode::kivoNimbo) {
        model.start(AppTest::cloudLink(origin, code, secret));
    } else {
        // The explicit optional picks the overload for a bare token; startKivoTazu also accepts a
        // KivoTazuRequest, as the request_without_token case does.
        model.startKivoTazu(std::optional<QString>(token));
    }
}

// ---- one helper from launch to its final report --------------------------------
// What each line means is tested without a process (helper_output_test.cpp);
// these runs cover what the process adds: both output streams, the exit status
// and signals, output still unread at the exit, and a pipe under a flood.

struct Scenario {
    // Becomes part of the GoogleTest test name, so it may hold just letters, digits and
    // underscores and must be unique within its suite.
    const char* name;
    PairMode mode;
    const char* script;
    // Every stage announced from the start on, in order, beginning with authenticating. Repeats
    // count too, so an additional announcement fails the test.
    std::vector<Kind> kinds;
    // Compared as a whole, with the failure text or QR payload that the kinds above leave out.
    PairStage last;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class HelperScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(HelperScenario, EndsInTheExpectedStage) {
    const Scenario& s = GetParam();
    // Declared first and so destroyed last: the script file stays in place until the recorder and
    // the model are gone.
    Workspace workspace;
    PairModel model(workspace.script("helper", text(s.script)), steppingClock());
    ModelRecorder recorder(model);

    startFlow(model, s.mode);
    // Checked before any waiting: start() itself has moved the model to authenticating and
    // launched the helper, while none of the helper's output has been handled yet.
    EXPECT_EQ(model.stage(), PairStage::authenticating());
    EXPECT_TRUE(model.isHelperRunning());
    ASSERT_TRUE(recorder.waitForExits(1));

    EXPECT_EQ(recorder.kinds(), s.kinds);
    EXPECT_EQ(model.stage(), s.last);
    // The run ended by itself: its end is reported once.
    EXPECT_EQ(recorder.runEnds, std::vector<PairStage>{s.last});
    // A run that ends, well or badly, leaves the chosen mode as it was.
    EXPECT_EQ(model.mode(), s.mode);
    EXPECT_FALSE(model.isHelperRunning());
    EXPECT_FALSE(model.bleWaiting20S());
    // The clock never reads earlier than t0, so no deadline may lie before t0 + 600s. The exact
    // values are checked in FlagSurvivesRepeatedReadinessAndClearsOnOtherStages.
    for (const PairStage& stage : recorder.stages) {
        if (stage.kind() == Kind::waiting) {
            EXPECT_GE(*stage.deadline(), t0 + 600s);
        }
    }
}

constexpr const char* timedOutAdvice = "10分が経過しました。もう一度ペアリングを開始してください。";
constexpr const char* poweredOffAdvice =
    "PC の Bluetooth をオンにしてから、もう一度お試しください。";
constexpr const char* genericAdvice = "通信環境を確認し、もう一度ペアリングを開始してください。";

// READY leads to waiting, the success line to submitting, and exit status 0 to connected. Without
// the success line submitting is skipped, as in flood_without_line_feeds.
const std::vector<Kind> cloudFull{Kind::authenticating, Kind::waiting, Kind::submitting,
                                  Kind::connected};

// The exit decides the result. In killed_after_success_lines the model has already reached
// submitting, yet SIGKILL turns the run into a failure with the default text. An error line that
// was read takes the place of that default, whichever stream it came on, even without a closing
// line feed or when a signal ended the helper. The flood case sends 4,000,000 bytes of x before
// the first line feed; the READY line after it must still be recognised.
INSTANTIATE_TEST_SUITE_P(
    Cloud, HelperScenario,
    ::testing::Values(
        Scenario{"full_flow", PairMode::kivoNimbo,
                 R"(printf 'Connecting to KivoNimbo (cloud.example)...\n'
printf 'READY ble_name=KB-mac node_id=brick-000001\n'
printf 'BLE pairing succeeded. Submitting to KivoNimbo...\n'
exit 0)",
                 cloudFull, PairStage::connected()},
        Scenario{"recorded_pairing", PairMode::kivoNimbo,
                 "cat '" KIVO_APP_TEST_DATA "/cloud_paired.out'; exit 0", cloudFull,
                 PairStage::connected()},
        Scenario{"error_on_standard_error",
                 PairMode::kivoNimbo,
                 R"(printf 'ERROR: Pairing timed out after 600s.\n' >&2; exit 1)",
                 {Kind::authenticating, Kind::failed},
                 failedWith(timedOutAdvice)},
        Scenario{"last_error_without_line_feed",
                 PairMode::kivoNimbo,
                 R"(printf 'ERROR: Bluetooth is powered off'; exit 1)",
                 {Kind::authenticating, Kind::failed},
                 failedWith(poweredOffAdvice)},
        Scenario{"failure_without_error_line",
                 PairMode::kivoNimbo,
                 "exit 3",
                 {Kind::authenticating, Kind::failed},
                 failedWith(PairTexts::cloudDefaultFailure)},
        Scenario{"killed_after_success_lines",
                 PairMode::kivoNimbo,
                 R"(printf 'READY ble_name=KB\nBLE pairing succeeded.\n'; kill -KILL $$)",
                 {Kind::authenticating, Kind::waiting, Kind::submitting, Kind::failed},
                 failedWith(PairTexts::cloudDefaultFailure)},
        Scenario{"terminated_by_signal",
                 PairMode::kivoNimbo,
                 R"(printf 'ERROR: Pairing timed out after 600s.\n'; kill -TERM $$)",
                 {Kind::authenticating, Kind::failed},
                 failedWith(timedOutAdvice)},
        Scenario{
            "flood_without_line_feeds",
            PairMode::kivoNimbo,
            R"(head -c 4000000 /dev/zero | tr '\000' x; printf '\nREADY ble_name=KB\n'; exit 0)",
            {Kind::authenticating, Kind::waiting, Kind::connected},
            PairStage::connected()}),
    [](const auto& info) { return std::string(info.param.name); });

// No submitting here: in this mode the success line announces no stage of its own, though the
// payload case prints one.
const std::vector<Kind> qrFull{Kind::authenticating, Kind::waiting, Kind::kivoTazuReady};

// The payload is what follows KIVOTAZU_QR_JSON= up to the line end, without the carriage return
// that the first case adds; at the exit a missing line feed is accepted. It is held back until the
// helper has ended: payload_then_signal prints a payload and then dies by SIGTERM, and its stages
// go from authenticating straight to failed, so kivoTazuReady must not be announced as soon as the
// line is read.
INSTANTIATE_TEST_SUITE_P(
    KivoTazu, HelperScenario,
    ::testing::Values(
        Scenario{"payload", PairMode::kivoTazu,
                 R"(printf 'READY ble_name=KB\nBLE_WAITING_20S\nBLE pairing succeeded.\n'
printf 'KIVOTAZU_QR_JSON={"api_url":"https://a.example/x","node_id":"n"}\r\n'; exit 0)",
                 qrFull,
                 PairStage::kivoTazuReady(R"({"api_url":"https://a.example/x","node_id":"n"})")},
        Scenario{"payload_without_line_feed", PairMode::kivoTazu,
                 R"(printf 'READY ble_name=KB\nKIVOTAZU_QR_JSON={"a":1}'; exit 0)", qrFull,
                 PairStage::kivoTazuReady(R"({"a":1})")},
        Scenario{"payload_then_signal",
                 PairMode::kivoTazu,
                 R"(printf 'KIVOTAZU_QR_JSON={"a":1}\n'; kill -TERM $$)",
                 {Kind::authenticating, Kind::failed},
                 failedWith(PairTexts::kivoTazuDefaultFailure)},
        Scenario{
            "error_without_payload",
            PairMode::kivoTazu,
            R"(printf 'ERROR: Invalid SDK token format (must start with kbst_ and use valid token characters).\n' >&2; exit 2)",
            {Kind::authenticating, Kind::failed},
            failedWith("SDK トークンの形式を確認してください（kbst_ で始まる文字列です）。")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- waiting, its deadline and the 20-second flag -------------------------------

TEST(PairModelWaiting, FlagSurvivesRepeatedReadinessAndClearsOnOtherStages) {
    Workspace workspace;
    // Some lines end in a carriage return and line feed, others in a line feed alone; both forms
    // have to be recognised.
    PairModel model(workspace.script("helper", R"(printf 'READY ble_name=KB\r\nBLE_WAITING_20S\r\n'
printf 'READY ble_name=KB\nBLE pairing succeeded.\n'; exit 0)"),
                    steppingClock());
    ModelRecorder recorder(model);
    startFlow(model, PairMode::kivoNimbo);
    ASSERT_TRUE(recorder.waitForExits(1));

    using Snapshot = std::pair<Kind, bool>;
    // Each entry pairs the stage with the flag at one change. The second READY line gives the
    // fourth entry, where the flag is still true. The success line gives two entries: the flag
    // drops while the stage is still waiting, and then submitting is announced, so a listener
    // never sees submitting together with a raised flag.
    EXPECT_EQ(recorder.snapshots, (std::vector<Snapshot>{{Kind::authenticating, false},
                                                         {Kind::waiting, false},
                                                         {Kind::waiting, true},
                                                         {Kind::waiting, true},
                                                         {Kind::waiting, false},
                                                         {Kind::submitting, false},
                                                         {Kind::connected, false}}));
    // Each readiness line sets a new deadline ten minutes after it was read.
    ASSERT_EQ(recorder.stages.size(), 5u);
    // These exact values also show that the clock is read once per readiness line and not for
    // BLE_WAITING_20S: the first READY takes reading 0, giving t0 + 600s, and the second takes
    // reading 1, giving t0 + 601s.
    EXPECT_EQ(recorder.stages[1], PairStage::waiting(t0 + 600s));
    EXPECT_EQ(recorder.stages[2], PairStage::waiting(t0 + 1s + 600s));
}

TEST(PairModelWaiting, QrReadyClearsTheFlag) {
    Workspace workspace;
    PairModel model(workspace.script("helper", R"(printf 'READY ble_name=KB\nBLE_WAITING_20S\n'
printf 'KIVOTAZU_QR_JSON={}\n'; exit 0)"),
                    steppingClock());
    ModelRecorder recorder(model);
    startFlow(model, PairMode::kivoTazu);
    ASSERT_TRUE(recorder.waitForExits(1));
    // Holds announced changes alone, so the initial false is not in the list: one change up and
    // one down.
    EXPECT_EQ(recorder.bleWaiting, (std::vector<bool>{true, false}));
    EXPECT_EQ(model.stage(), PairStage::kivoTazuReady("{}"));
}

// ---- a helper that cannot be started ---------------------------------------------

struct LaunchCase {
    const char* name;
    // A function rather than a path, because the cases are built when the tests are registered,
    // before the test's own Workspace exists.
    std::function<QString(const Workspace&)> executable;
};

void PrintTo(const LaunchCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchFailure : public ::testing::TestWithParam<std::tuple<LaunchCase, PairMode>> {};

TEST_P(LaunchFailure, FailsRightAfterAuthenticating) {
    const auto& [launch, mode] = GetParam();
    Workspace workspace;
    PairModel model(launch.executable(workspace));
    ModelRecorder recorder(model);
    startFlow(model, mode);
    // There is no wait before this check: the launch failure is reported before start returns.
    // Authenticating still comes first, so listeners see the same opening as in a run that works.
    EXPECT_EQ(recorder.kinds(), (std::vector<Kind>{Kind::authenticating, Kind::failed}));
    EXPECT_EQ(model.stage(), failedWith(PairTexts::helperUnavailable));
    EXPECT_EQ(model.mode(), mode);
    EXPECT_FALSE(model.isHelperRunning());
}

// Writes the helper file and sets its permissions last, since one case takes away the right to
// write. The open is checked with EXPECT_TRUE because ASSERT macros return without a value and
// cannot be used in a function that returns a QString.
QString plainFile(const Workspace& w, QByteArray content, QFile::Permissions permissions) {
    QFile file(w.path("helper"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    file.setPermissions(permissions);
    return file.fileName();
}

// Combine crosses the four executables with both modes, which makes eight tests.
INSTANTIATE_TEST_SUITE_P(
    Executables, LaunchFailure,
    ::testing::Combine(
        ::testing::Values(LaunchCase{"missing",
                                     [](const Workspace& w) { return w.path("no-such-helper"); }},
                          LaunchCase{"not_executable",
                                     [](const Workspace& w) {
                                         // The script itself is valid, so the missing execute
                                         // permission is the one reason it cannot start.
                                         return plainFile(w, "#!/bin/sh\nexit 0\n",
                                                          QFile::ReadOwner | QFile::WriteOwner);
                                     }},
                          LaunchCase{"directory", [](const Workspace& w) { return w.path(""); }},
                          LaunchCase{"not_a_program",
                                     [](const Workspace& w) {
                                         // Executable by its permissions and starting like an ELF
                                         // file, but without a valid header. The literal is split
                                         // because \x7fE would be read as one longer hex escape.
                                         // The length 12 is one byte for \x7f plus eleven for the
                                         // text.
                                         return plainFile(w,
                                                          QByteArray("\x7f"
                                                                     "ELF garbage",
                                                                     12),
                                                          QFile::ReadOwner | QFile::ExeOwner);
                                     }}),
        ::testing::Values(PairMode::kivoNimbo, PairMode::kivoTazu)),
    [](const auto& info) {
        // The suffix keeps names unique across the two modes, for example missing_cloud and
        // missing_qr.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == PairMode::kivoNimbo ? "_cloud" : "_qr");
    });

// ---- cancel, replacement and stale reports -----------------------------------------

// Records that it got SIGTERM, then prints success lines as a stale helper would.
const char* lateReporter =
    R"(trap 'touch "$0.got-term"; printf "READY ble_name=late\nBLE pairing succeeded.\nKIVOTAZU_QR_JSON={}\n"; exit 0' TERM
printf 'READY ble_name=KB\nBLE_WAITING_20S\n'
touch "$0.started"
while :; do sleep 0.05; done)";

class PairModelCancel : public ::testing::TestWithParam<PairMode> {};

TEST_P(PairModelCancel, GoesIdleAtOnceAndIgnoresTheHelpersLaterReports) {
    Workspace workspace;
    // The script sets its trap before it prints or creates .started, so once either is seen
    // SIGTERM is certain to be caught. The shell runs the trap after the current sleep returns,
    // which is why the loop sleeps in steps of 0.05 seconds.
    const QString helper = workspace.script("helper", lateReporter);
    PairModel model(helper);
    ModelRecorder recorder(model);
    startFlow(model, GetParam());
    // The flag has to be up before the cancel, or the check that cancel clears it would prove
    // nothing.
    ASSERT_TRUE(AppTest::waitUntil([&] { return model.bleWaiting20S(); }));
    ASSERT_TRUE(AppTest::waitUntil([&] { return QFile::exists(helper + ".started"); }));

    model.cancel();
    // These checks run before any wait: cancel does not wait for the helper to die, and the model
    // counts it as not running while the process may still be alive.
    EXPECT_EQ(model.stage(), PairStage::idle());
    EXPECT_FALSE(model.bleWaiting20S());
    EXPECT_FALSE(model.isHelperRunning());
    EXPECT_EQ(model.mode(), GetParam());
    // Taken after cancel has announced its own changes, so whatever the late success lines might
    // trigger would raise the count.
    const std::size_t changesAtCancel = recorder.snapshots.size();

    // The exit of a cancelled helper is still reported to the recorder. Waiting for it makes sure
    // the late lines were printed before the checks below.
    ASSERT_TRUE(recorder.waitForExits(1));
    EXPECT_TRUE(QFile::exists(helper + ".got-term"));
    EXPECT_EQ(recorder.snapshots.size(), changesAtCancel);
    EXPECT_EQ(model.stage(), PairStage::idle());
    // Its last readiness line names nothing any more; a cancelled run never ends by itself.
    EXPECT_EQ(model.deviceName(), QStringLiteral("KB-mac"));
    EXPECT_TRUE(recorder.runEnds.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, PairModelCancel,
                         ::testing::Values(PairMode::kivoNimbo, PairMode::kivoTazu),
                         [](const auto& info) {
                             // The mode's raw value serves as the test name, so it has to stay
                             // within letters, digits and underscores.
                             return PairModes::rawValue(info.param).toStdString();
                         });

TEST(PairModelReplace, SecondStartTerminatesTheFirstAndOnlyItsReportsCount) {
    Workspace workspace;
    // The pair code ($4) tells the two runs apart.
    const QString helper = workspace.script("helper", R"(if [ "$4" = "AAAA" ]; then
  trap 'touch "$0.first-term"; printf "ERROR: Bluetooth is powered off\n"; exit 1' TERM
  touch "$0.first-started"
  while :; do sleep 0.05; done
fi
printf 'READY ble_name=KB\nBLE pairing succeeded.\n'; exit 0)");
    PairModel model(helper);
    ModelRecorder recorder(model);
    // The helper is called with --cloud-url, the origin, --pair-code and the code, in that order,
    // so $4 is AAAA here and BBBB in the second run.
    startFlow(model, PairMode::kivoNimbo, QStringLiteral("AAAA"));
    ASSERT_TRUE(AppTest::waitUntil([&] { return QFile::exists(helper + ".first-started"); }));

    startFlow(model, PairMode::kivoNimbo, QStringLiteral("BBBB"));
    // Both exits are awaited, the replaced helper's as well, so that its late error line has had
    // its chance to do harm.
    ASSERT_TRUE(recorder.waitForExits(2));
    EXPECT_TRUE(QFile::exists(helper + ".first-term"));
    // A start during a run first goes through idle, then opens the new run. The Bluetooth error
    // that the first helper prints on SIGTERM must not appear as a failed stage.
    EXPECT_EQ(recorder.kinds(),
              (std::vector<Kind>{Kind::authenticating, Kind::idle, Kind::authenticating,
                                 Kind::waiting, Kind::submitting, Kind::connected}));
    EXPECT_EQ(model.stage(), PairStage::connected());
    EXPECT_EQ(recorder.runEnds, std::vector<PairStage>{PairStage::connected()});
}

TEST(PairModelReplace, QrStartReplacesARunningCloudFlow) {
    Workspace workspace;
    // The first argument tells the flows apart: --cloud-url for a cloud run, --kivotazu-qr for a
    // QR run. On SIGTERM the cloud helper prints a success line and exits with 0, so a stale
    // result taken for the new run would show.
    const QString helper = workspace.script("helper", R"(if [ "$1" = "--cloud-url" ]; then
  trap 'printf "BLE pairing succeeded.\n"; exit 0' TERM
  touch "$0.cloud-started"
  while :; do sleep 0.05; done
fi
printf 'KIVOTAZU_QR_JSON={"q":1}\n'; exit 0)");
    PairModel model(helper);
    ModelRecorder recorder(model);
    startFlow(model, PairMode::kivoNimbo);
    ASSERT_TRUE(AppTest::waitUntil([&] { return QFile::exists(helper + ".cloud-started"); }));
    startFlow(model, PairMode::kivoTazu);
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
    ASSERT_TRUE(recorder.waitForExits(2));
    EXPECT_EQ(recorder.kinds(), (std::vector<Kind>{Kind::authenticating, Kind::idle,
                                                   Kind::authenticating, Kind::kivoTazuReady}));
    EXPECT_EQ(model.stage(), PairStage::kivoTazuReady(R"({"q":1})"));
}

TEST(PairModelBackendHost, NamesTheCloudRunsHostUntilCancelOrAQrRun) {
    Workspace workspace;
    const QString helper = workspace.script("helper", lateReporter);
    PairModel model(helper);
    ModelRecorder recorder(model);
    // The host is there when the window first draws authenticating.
    QString hostAtAuthenticating;
    // Reads the host inside the signal, so the test fails if the model sets it after announcing
    // the stage.
    QObject::connect(&model, &PairModel::stageChanged, &model, [&](const PairStage& stage) {
        if (stage.kind() == Kind::authenticating) {
            hostAtAuthenticating = model.backendHost();
        }
    });
    EXPECT_EQ(model.backendHost(), QString());
    model.start(AppTest::cloudLink(QStringLiteral("https://Cloud.example:8443/"),
                                   QStringLiteral("AB12"), secret));
    EXPECT_EQ(hostAtAuthenticating, QStringLiteral("cloud.example:8443"));
    EXPECT_EQ(model.backendHost(), QStringLiteral("cloud.example:8443"));
    // Garbage while the run goes on changes nothing.
    model.start(QStringLiteral("garbage"));
    EXPECT_EQ(model.backendHost(), QStringLiteral("cloud.example:8443"));
    model.cancel();
    EXPECT_EQ(model.backendHost(), QString());

    model.start(AppTest::cloudLink(QStringLiteral("https://xn--r8jz45g.jp"), QStringLiteral("AB12"),
                                   secret));
    // An internationalised name stays in its ASCII form and is not turned into the characters it
    // encodes.
    EXPECT_EQ(model.backendHost(), QStringLiteral("xn--r8jz45g.jp"));
    startFlow(model, PairMode::kivoTazu);
    EXPECT_EQ(model.backendHost(), QString());
    model.cancel();
    // Three helpers were launched: the first cloud run, the second one that the QR run replaced,
    // and the QR run. The garbage input launched none.
    EXPECT_TRUE(recorder.waitForExits(3));
}

// A failed cloud run still names the host it could not reach; input that
// starts nothing is about no host at all.
TEST(PairModelBackendHost, StaysOnTheFailureOfACloudRunOnly) {
    Workspace workspace;
    // The pair code ($4) picks the run's end.
    const QString helper = workspace.script("helper", R"(if [ "$4" = "FAIL" ]; then
  printf 'ERROR: Pairing timed out after 600s.\n' >&2; exit 1
fi
printf 'READY ble_name=KB\n'; exit 0)");
    const QString host = QStringLiteral("cloud.example");
    struct Row {
        const char* name;
        // Applied after the cloud run has failed; host and stage are what the model must show
        // afterwards.
        std::function<void(PairModel&)> then;
        QString host;
        PairStage stage;
    };
    const std::vector<Row> rows = {
        {"the run's own failure", [](PairModel&) {}, host, failedWith(timedOutAdvice)},
        {"garbage afterwards", [](PairModel& m) { m.start(QStringLiteral("garbage")); }, "",
         failedWith(PairTexts::invalidLinkOrCommand)},
        {"an unusable link afterwards", [](PairModel& m) { m.rejectLink(); }, "",
         failedWith(PairTexts::invalidLinkOrCommand)},
        {"a rejected QR link afterwards",
         [](PairModel& m) { m.start(QStringLiteral("kivotazu-pair://pair?sdk_token=x")); }, "",
         failedWith(PairTexts::invalidKivoTazuLink)},
        {"a bare bad token afterwards",
         [](PairModel& m) { m.startKivoTazu(std::optional<QString>(QStringLiteral("kbst_?"))); },
         "", failedWith(PairTexts::sdkTokenMalformed)},
    };
    int exits = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PairModel model(helper);
        ModelRecorder recorder(model);
        startFlow(model, PairMode::kivoNimbo, QStringLiteral("FAIL"));
        ASSERT_TRUE(recorder.waitForExits(1));
        ++exits;
        // Each row starts from the finished failure of a cloud run, with its own model, so rows do
        // not affect one another.
        ASSERT_EQ(model.stage(), failedWith(timedOutAdvice));
        row.then(model);
        EXPECT_EQ(model.backendHost(), row.host);
        EXPECT_EQ(model.stage(), row.stage);
    }

    // A cloud run whose helper cannot be started failed too.
    PairModel missing(workspace.path("no-such-helper"));
    // No wait is needed, as the launch failure is complete when start returns.
    startFlow(missing, PairMode::kivoNimbo);
    EXPECT_EQ(missing.stage(), failedWith(PairTexts::helperUnavailable));
    EXPECT_EQ(missing.backendHost(), host);
}

// An opened link of the app's own schemes that names nothing to start.
TEST(PairModelRejectLink, FailsWhileIdleKeepingTheModeAndChangesNothingWhileAHelperRuns) {
    Workspace workspace;
    const QString helper = workspace.script("helper", lateReporter);
    PairModel model(helper);
    ModelRecorder recorder(model);
    // Chosen first because kivoTazu is not the initial mode; a rejectLink that reset the mode
    // would go unnoticed otherwise.
    model.selectMode(PairMode::kivoTazu);
    model.rejectLink();
    EXPECT_EQ(model.stage(), failedWith(PairTexts::invalidLinkOrCommand));
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);

    startFlow(model, PairMode::kivoNimbo);
    ASSERT_TRUE(AppTest::waitUntil([&] { return model.stage().kind() == Kind::waiting; }));
    // Keeps the deadline along with the kind, so a wait that was restarted with a new deadline
    // would also fail the comparison.
    const PairStage waiting = model.stage();
    model.rejectLink();
    EXPECT_EQ(model.stage(), waiting);
    EXPECT_EQ(model.backendHost(), QStringLiteral("cloud.example"));
    EXPECT_TRUE(model.isHelperRunning());
    model.cancel();
    EXPECT_TRUE(recorder.waitForExits(1));
}

// The readiness line names what the phone finds; the window reads the name as
// the waiting stage is announced.
TEST(PairModelDeviceName, IsWhatTheRunningHelperAdvertisesAndKBMacOtherwise) {
    Workspace workspace;
    // The first name contains a space and ends where node_id= begins. In the second, printf turns
    // the octal escapes into the UTF-8 bytes of U+202E, the right-to-left override. That character
    // is dropped and the double space becomes one, which leaves Kivo Box 2.
    const QString helper = workspace.script("helper", R"(
printf 'READY ble_name=Kivo Box node_id=brick-000001 model_id=kivo-nimbo\n'
printf 'READY ble_name=\342\200\256Kivo  Box 2 node_id=brick-000001\n'
printf 'BLE pairing succeeded.\n'; exit 0)");
    PairModel model(helper, steppingClock());
    ModelRecorder recorder(model);
    QStringList changes;
    QObject::connect(&model, &PairModel::deviceNameChanged, &model,
                     [&](const QString& name) { changes << name; });
    EXPECT_EQ(model.deviceName(), QStringLiteral("KB-mac"));
    startFlow(model, PairMode::kivoNimbo);
    ASSERT_TRUE(recorder.waitForExits(1));
    EXPECT_EQ(recorder.kinds(),
              (std::vector<Kind>{Kind::authenticating, Kind::waiting, Kind::waiting,
                                 Kind::submitting, Kind::connected}));
    // One name per announced stage. The name is already new at each waiting, so it is set before
    // the stage is announced.
    EXPECT_EQ(recorder.namesAtStages, (std::vector<QString>{"KB-mac", "Kivo Box", "Kivo Box 2",
                                                            "Kivo Box 2", "Kivo Box 2"}));
    // The start announces no change, because the name was KB-mac already.
    EXPECT_EQ(changes, (QStringList{"Kivo Box", "Kivo Box 2"}));
    // A finished run keeps its name until the next start or cancel.
    EXPECT_EQ(model.deviceName(), QStringLiteral("Kivo Box 2"));
    startFlow(model, PairMode::kivoTazu);
    // The start resets the name at once, before the new helper's readiness lines have been read.
    EXPECT_EQ(model.deviceName(), QStringLiteral("KB-mac"));
    ASSERT_TRUE(recorder.waitForExits(2));
    // No helper runs any more, but the second run has left its advertised name behind, and cancel
    // has to reset that too.
    model.cancel();
    EXPECT_EQ(model.deviceName(), QStringLiteral("KB-mac"));
}

TEST(PairModelSelectMode, SameModeKeepsTheFlowOtherModeCancelsIt) {
    Workspace workspace;
    const QString helper = workspace.script("helper", lateReporter);
    PairModel model(helper);
    ModelRecorder recorder(model);
    startFlow(model, PairMode::kivoNimbo);
    // Waiting for the marker makes sure the trap is set; an earlier SIGTERM would end the shell
    // without leaving .got-term.
    ASSERT_TRUE(AppTest::waitUntil([&] { return QFile::exists(helper + ".started"); }));

    model.selectMode(PairMode::kivoNimbo);
    EXPECT_TRUE(model.isHelperRunning());
    EXPECT_TRUE(model.stage().isBusy());

    // Choosing the other mode acts as a cancel followed by the mode change: the model is idle at
    // once and the helper gets SIGTERM.
    model.selectMode(PairMode::kivoTazu);
    EXPECT_FALSE(model.isHelperRunning());
    EXPECT_EQ(model.stage(), PairStage::idle());
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
    ASSERT_TRUE(recorder.waitForExits(1));
    EXPECT_TRUE(QFile::exists(helper + ".got-term"));
    EXPECT_EQ(model.stage(), PairStage::idle());
}

// ---- invalid input ------------------------------------------------------------------

using Action = std::function<void(PairModel&)>;

struct BadInput {
    const char* name;
    Action action;
    // Outcome when no helper runs, starting from kivoNimbo; none = nothing changes.
    std::optional<PairMode> mode;
    // None means that the stage stays idle.
    std::optional<PairStage> stage;
};

// Built at the first call and shared by the idle test and the running test. A QR link without a
// query changes nothing, whereas the same link with a slash is an error. Outer spaces and capitals
// in the scheme do not stop a link from being recognised: it gets the KivoTazu message, not the
// general one. A blank token counts as absent, so it yields sdkTokenRequired rather than
// sdkTokenMalformed.
const std::vector<BadInput>& badInputs() {
    static const std::vector<BadInput> inputs{
        {"garbage", [](PairModel& m) { m.start("hello"); }, std::nullopt,
         failedWith(PairTexts::invalidLinkOrCommand)},
        {"http_origin_link",
         [](PairModel& m) { m.start(AppTest::cloudLink("http://cloud.example", "AB12", secret)); },
         std::nullopt, failedWith(PairTexts::invalidLinkOrCommand)},
        {"kivotazu_link_with_slash", [](PairModel& m) { m.start("kivotazu-pair://pair/"); },
         PairMode::kivoTazu, failedWith(PairTexts::invalidKivoTazuLink)},
        {"kivotazu_link_bad_token",
         [](PairModel& m) { m.start("  KivoTazu-Pair://pair?sdk_token=kbst_x "); },
         PairMode::kivoTazu, failedWith(PairTexts::invalidKivoTazuLink)},
        {"kivotazu_link_without_query", [](PairModel& m) { m.start("kivotazu-pair://pair"); },
         std::nullopt, std::nullopt},
        {"malformed_bare_token",
         [](PairModel& m) { m.startKivoTazu(std::optional<QString>(" kbst_bad ")); },
         PairMode::kivoTazu, failedWith(PairTexts::sdkTokenMalformed)},
        {"no_bare_token", [](PairModel& m) { m.startKivoTazu(std::optional<QString>()); },
         PairMode::kivoTazu, failedWith(PairTexts::sdkTokenRequired)},
        {"blank_bare_token", [](PairModel& m) { m.startKivoTazu(std::optional<QString>(" \n")); },
         PairMode::kivoTazu, failedWith(PairTexts::sdkTokenRequired)},
        {"request_without_token",
         [](PairModel& m) { m.startKivoTazu(*KivoTazuRequest::fromSdkToken(std::nullopt)); },
         PairMode::kivoTazu, failedWith(PairTexts::sdkTokenRequired)},
    };
    return inputs;
}

TEST(PairModelBadInput, WhileIdleShowsTheMessageWithoutStartingAHelper) {
    for (const BadInput& input : badInputs()) {
        SCOPED_TRACE(input.name);
        Workspace workspace;
        // A start attempt would fail visibly with the launch failure text.
        PairModel model(workspace.path("missing-helper"));
        // No wait follows, because bad input is answered within the call.
        input.action(model);
        EXPECT_EQ(model.mode(), input.mode.value_or(PairMode::kivoNimbo));
        EXPECT_EQ(model.stage(), input.stage.value_or(PairStage::idle()));
        EXPECT_FALSE(model.isHelperRunning());
    }
}

TEST(PairModelBadInput, GarbageKeepsTheChosenMode) {
    Workspace workspace;
    PairModel model(workspace.path("missing-helper"));
    model.selectMode(PairMode::kivoTazu);
    model.start("kivoseltra-pair --cloud-url https://cloud.example");
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
    EXPECT_EQ(model.stage(), failedWith(PairTexts::invalidLinkOrCommand));
}

TEST(PairModelBadInput, WhileAHelperRunsChangesNothing) {
    Workspace workspace;
    const QString helper = workspace.script("helper", lateReporter);
    PairModel model(helper);
    ModelRecorder recorder(model);
    startFlow(model, PairMode::kivoNimbo);
    ASSERT_TRUE(AppTest::waitUntil([&] { return model.bleWaiting20S(); }));
    const PairStage before = model.stage();
    const std::size_t changes = recorder.snapshots.size();

    // All inputs go to the same running model in turn. The mode and stage stored with them apply
    // to the idle case and are not used here.
    for (const BadInput& input : badInputs()) {
        SCOPED_TRACE(input.name);
        input.action(model);
        EXPECT_EQ(model.stage(), before);
        EXPECT_EQ(model.mode(), PairMode::kivoNimbo);
        EXPECT_TRUE(model.isHelperRunning());
        EXPECT_TRUE(model.bleWaiting20S());
    }
    // Comparing counts also catches a change that was announced and then undone, which the checks
    // in the loop would miss.
    EXPECT_EQ(recorder.snapshots.size(), changes);
    EXPECT_TRUE(recorder.modes.empty());
    model.cancel();
    ASSERT_TRUE(recorder.waitForExits(1));
}

// ---- what the helper receives ----------------------------------------------------------

class PairModelProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both token variables are set in the test's own environment, which a child normally
        // inherits. Their absence from the probe's record therefore shows that the model removes
        // them.
        qputenv("KIVO_SDK_TOKEN", "kbst_fromEnvironment1");
        qputenv("KIVOBRICK_SDK_TOKEN", "kbst_fromEnvironment2");
        // Has to reach the probe through the inherited environment; without it the probe exits
        // with status 3 and writes no record.
        qputenv("KIVO_PROBE_OUT", workspace.path("record").toUtf8());
    }
    // The environment belongs to the whole test process, so values left behind would reach helpers
    // of later tests.
    void TearDown() override {
        qunsetenv("KIVO_SDK_TOKEN");
        qunsetenv("KIVOBRICK_SDK_TOKEN");
        qunsetenv("KIVO_PROBE_OUT");
    }
    // No stage text the model exposes holds the secret values.
    static void expectNoSecretIn(const ModelRecorder& recorder, const QString& value) {
        for (const PairStage& stage : recorder.stages) {
            EXPECT_FALSE(stage.failureMessage().value_or("").contains(value));
            EXPECT_FALSE(stage.qrPayload().value_or("").contains(value));
        }
    }

    // Built before SetUp runs, which already needs its path. GoogleTest creates a new fixture
    // object for each test, so records do not mix.
    Workspace workspace;
};

TEST_F(PairModelProbe, CloudSecretArrivesOnStandardInputOnly) {
    PairModel model(KIVO_HELPER_PROBE);
    ModelRecorder recorder(model);
    model.start(AppTest::cloudCommand(origin, "AB12-cd", secret));
    // The probe reads its standard input to the end before it writes the record, so the model must
    // close that pipe after the secret; otherwise the probe would never exit.
    ASSERT_TRUE(recorder.waitForExits(1));

    const auto record = AppTest::readProbeRecord(workspace.path("record"));
    // The final dash tells the helper to read the secret from standard input, and the full
    // comparison leaves no room for the secret among the arguments.
    EXPECT_EQ(record.arguments, QStringList({"--cloud-url", origin, "--pair-code", "AB12-cd",
                                             "--pair-secret-file", "-"}));
    // Exactly the secret's bytes, with no line feed added.
    EXPECT_EQ(record.standardInput, secret.toUtf8());
    EXPECT_FALSE(record.environment.contains("KIVO_SDK_TOKEN"));
    EXPECT_FALSE(record.environment.contains("KIVOBRICK_SDK_TOKEN"));
    EXPECT_TRUE(record.environment.contains("KIVO_PROBE_OUT"));
    // The probe's READY line went to standard error: both streams are read.
    EXPECT_EQ(recorder.kinds(),
              (std::vector<Kind>{Kind::authenticating, Kind::waiting, Kind::connected}));
    expectNoSecretIn(recorder, secret);
}

TEST_F(PairModelProbe, QrTokenArrivesOnStandardInputOnly) {
    PairModel model(KIVO_HELPER_PROBE);
    ModelRecorder recorder(model);
    // A link can change the mode as well: the model begins in kivoNimbo and is in kivoTazu as soon
    // as start returns.
    model.start("kivotazu-pair://pair?sdk_token=" + token);
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
    ASSERT_TRUE(recorder.waitForExits(1));

    const auto record = AppTest::readProbeRecord(workspace.path("record"));
    EXPECT_EQ(record.arguments, QStringList({"--kivotazu-qr", "--sdk-token-file", "-"}));
    EXPECT_EQ(record.standardInput, token.toUtf8());
    EXPECT_FALSE(record.environment.contains("KIVO_SDK_TOKEN"));
    EXPECT_FALSE(record.environment.contains("KIVOBRICK_SDK_TOKEN"));
    // Looks at the values too, in case the token travels under a variable name other than the two
    // above.
    for (const QString& value : record.environment) {
        EXPECT_FALSE(value.contains(token));
    }
    // No payload line: the QR flow fails with its default advice.
    EXPECT_EQ(model.stage(), failedWith(PairTexts::kivoTazuDefaultFailure));
    expectNoSecretIn(recorder, token);
}

// ---- the model's end ---------------------------------------------------------------------

TEST(PairModelLifetime, DestroyingTheModelLeavesTheHelperRunningAndReapsIt) {
    Workspace workspace;
    // The last printf comes after .completed is created, so a pipe that nobody reads any more
    // cannot keep the marker from appearing.
    const QString helper = workspace.script("helper", R"(echo $$ > "$0.pid"
sleep 0.3
touch "$0.completed"
printf 'READY ble_name=KB\n')");
    auto model = std::make_unique<PairModel>(helper);
    startFlow(*model, PairMode::kivoNimbo);
    ASSERT_TRUE(AppTest::waitUntil([&] { return QFile::exists(helper + ".pid"); }));
    // Destroyed in the middle of the run, during the helper's sleep of 0.3 seconds, which is why
    // the model is held by a unique_ptr.
    model.reset();

    // Not killed with the model: the helper finishes on its own.
    ASSERT_TRUE(AppTest::waitUntil([&] { return QFile::exists(helper + ".completed"); }));
    // Read after .completed exists: the shell creates the .pid file before echo fills it, so
    // reading it as soon as it appears could give an empty text.
    QFile pidFile(helper + ".pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    // toInt gives 0 for text that is not a number, and kill with pid 0 would address the test's
    // own process group. Signal 0 delivers nothing and just asks whether the process exists; an
    // uncollected zombie still counts as existing, so ESRCH appears after the exit has been
    // collected.
    ASSERT_GT(pid, 0);
    // And its exit is still collected: no zombie is left behind.
    EXPECT_TRUE(AppTest::waitUntil([pid] { return kill(pid, 0) == -1 && errno == ESRCH; }));
}

}  // namespace
