// The whole system at once: the app's model and window start the real helper on
// a link, kivo-ble-sim plays bluetoothd and the phone, kivo-cloud-sim plays the
// backend. Besides the outcome, every run is searched for its secrets: the
// helper's lines as the model read them, the helper's command line, what the
// model and the window exposed, every file name under TMPDIR and HOME, and the
// app's own log messages.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e_support.h"
#include "model/pair_model.h"
#include "ui/pair_view.h"
#include "ui_test_support.h"

namespace {

using namespace E2E;
using Kind = PairStage::Kind;
using Json = nlohmann::json;

// Every stage the model announced, with every text the window showed for it.
class StageLog {
  public:
    StageLog(PairModel& model, PairView& view) {
        // Connected after the window's own slot, so the window already shows the stage.
        QObject::connect(&model, &PairModel::stageChanged, &context_,
                         [this, &view](const PairStage& stage) {
                             stages.push_back(stage);
                             for (const auto* label : view.findChildren<QLabel*>())
                                 texts.push_back(label->text());
                             for (const auto* button : view.findChildren<QAbstractButton*>())
                                 texts.push_back(button->text());
                             for (const auto* field : view.findChildren<QLineEdit*>())
                                 texts.push_back(field->text());
                         });
        QObject::connect(&model, &PairModel::helperExited, &context_, [this] { ++exits; });
    }

    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const auto& s : stages) out.push_back(s.kind());
        return out;
    }
    bool ended() const {
        return !stages.empty() && (stages.back().kind() == Kind::connected ||
                                   stages.back().kind() == Kind::kivoTazuReady ||
                                   stages.back().kind() == Kind::failed);
    }

    std::vector<PairStage> stages;
    std::vector<QString> texts;
    int exits = 0;

  private:
    QObject context_;
};

std::vector<std::string> allLines(const std::string& text) {
    return linesOf(text.empty() || text.back() == '\n' ? text : text + "\n");
}

class PairingFlowTest : public ::testing::Test {
  protected:
    PairingFlowTest() {
        secrets_.add("SDK token", sdkToken_);
        secrets_.add("access token", accessToken_);
        secrets_.add("refresh token", refreshToken_);
        secrets_.add("pair secret", pairSecret_);
    }

    ~PairingFlowTest() override {
        if (model_ && model_->isHelperRunning()) {
            model_->cancel();
        }
    }

    // The backend, the Bluetooth stack and the phone, and this process's
    // environment pointed at them, so that the helpers the model starts see them.
    void startSimulators(const std::vector<std::string>& bleArguments) {
        cloud_ = std::make_unique<CloudSim>(
            ws_, std::vector<std::string>{"--pair-code", pairCode_, "--pair-secret", pairSecret_,
                                          "--sdk-token", sdkToken_, "--access-token", accessToken_,
                                          "--record", (ws_.logs() / "record.jsonl").string(),
                                          "--max-seconds", "900"});
        std::vector<std::string> args = bleArguments;
        args.insert(args.end(), {"--access-token", accessToken_, "--refresh-token", refreshToken_});
        ble_ = std::make_unique<BleSim>(ws_, args);

        env_.set("DBUS_SYSTEM_BUS_ADDRESS", ble_->bus());
        env_.set("KIVO_API_BASE", cloud_->url());
        env_.set("CURL_CA_BUNDLE", cloud_->caFile());
        env_.set("TMPDIR", ws_.tmp().string());
        env_.set("HOME", ws_.home().string());
        env_.set("KIVO_SDK_TOKEN", std::nullopt);
        env_.set("KIVOBRICK_SDK_TOKEN", std::nullopt);
        env_.set("KIVO_E2E_HELPER", helperPath());
        env_.set("KIVO_E2E_LOG", helperLog().string());
    }

    // The model runs the helper through a copier that keeps what the model reads.
    void makeWindow() {
        model_ = std::make_unique<PairModel>(QString::fromStdString(teePath()));
        view_ = std::make_unique<PairView>(*model_);
        view_->setReduceMotion(true);
        view_->show();
        stages_ = std::make_unique<StageLog>(*model_, *view_);
        names_ = std::make_unique<NameWatcher>(std::vector<fs::path>{ws_.tmp(), ws_.home()});
    }

    fs::path helperLog() const { return ws_.logs() / "helper.log"; }
    std::string helperLines() const { return readFile(helperLog()); }
    std::string helperStatus() const { return readFile(helperLog().string() + ".status"); }
    std::vector<std::string> helperArguments() const {
        return linesOf(readFile(helperLog().string() + ".args"));
    }

    std::string diagnostics() const {
        std::string text = "--- helper (as the model read it)\n" + helperLines();
        if (ble_)
            text += "--- kivo-ble-sim\n" + ble_->output();
        return text;
    }

    std::string cloudLink() const {
        return "kivonimbo-pair://pair?url=" + cloud_->url() + "&code=" + pairCode_ +
               "&secret=" + pairSecret_;
    }

    // No secret in any line the helper printed but the QR payload line, in its
    // command line, in the names under TMPDIR and HOME, in anything the model or
    // the window exposed, or in a log message of this process.
    void expectNoSecretsOutsideThePayload() {
        for (const std::string& line : allLines(helperLines())) {
            if (line.rfind("KIVOTAZU_QR_JSON=", 0) == 0)
                continue;
            EXPECT_EQ(secrets_.foundIn(line), std::vector<std::string>{})
                << "helper line: " << line;
        }
        for (const std::string& argument : helperArguments())
            EXPECT_EQ(secrets_.foundIn(argument), std::vector<std::string>{})
                << "on the helper's command line";
        for (const std::string& name : names_->seen())
            EXPECT_EQ(secrets_.foundIn(name), std::vector<std::string>{}) << "file name " << name;
        for (const PairStage& stage : stages_->stages) {
            if (const auto message = stage.failureMessage()) {
                EXPECT_EQ(secrets_.foundIn(*message), std::vector<std::string>{});
            }
        }
        for (const QString& text : stages_->texts)
            EXPECT_EQ(secrets_.foundIn(text), std::vector<std::string>{})
                << "shown: " << text.toStdString();
        for (const std::string& message : log_.messages())
            EXPECT_EQ(secrets_.foundIn(message), std::vector<std::string>{})
                << "logged: " << message;
    }

    std::string readyNodeId() const {
        static const std::regex ready(R"(^READY ble_name=\S+ node_id=(brick-[0-9a-f]{6}) )");
        for (const std::string& line : allLines(helperLines())) {
            std::smatch m;
            if (std::regex_search(line, m, ready))
                return m[1];
        }
        return {};
    }

    std::vector<Json> recordedRequests() const {
        std::vector<Json> out;
        for (const std::string& line : linesOf(readFile(ws_.logs() / "record.jsonl")))
            out.push_back(Json::parse(line));
        return out;
    }

    const std::string sdkToken_ = "kbst_e2e" + randomHex(20);
    const std::string accessToken_ = "e2e-access-" + randomHex(16);
    const std::string refreshToken_ = "e2e-refresh-" + randomHex(16);
    const std::string pairCode_ = "E2E-" + randomHex(4);
    const std::string pairSecret_ = "e2e_secret-" + randomHex(20);

    Workspace ws_;
    Secrets secrets_;
    MessageLog log_;
    ScopedEnv env_;
    std::unique_ptr<CloudSim> cloud_;
    std::unique_ptr<BleSim> ble_;
    std::unique_ptr<PairModel> model_;
    std::unique_ptr<PairView> view_;
    std::unique_ptr<StageLog> stages_;
    std::unique_ptr<NameWatcher> names_;
};

TEST_F(PairingFlowTest, CloudLinkPairsSubmitsAndEndsConnected) {
    startSimulators({"--scenario", "provision"});
    makeWindow();
    view_->openLink(QString::fromStdString(cloudLink()));
    ASSERT_TRUE(waitFor([&] { return stages_->ended(); })) << diagnostics();

    EXPECT_EQ(stages_->kinds(), (std::vector<Kind>{Kind::authenticating, Kind::waiting,
                                                   Kind::submitting, Kind::connected}))
        << diagnostics();
    EXPECT_EQ(view_->shownStage().kind(), Kind::connected);
    EXPECT_EQ(helperStatus(), "0\n");
    // The secret travelled on standard input, not on the command line.
    EXPECT_EQ(helperArguments(),
              (std::vector<std::string>{"--cloud-url", cloud_->url(), "--pair-code", pairCode_,
                                        "--pair-secret-file", "-"}));
    const std::string lines = helperLines();
    EXPECT_NE(lines.find("\nBLE pairing succeeded. Submitting to KivoNimbo...\n"),
              std::string::npos);
    EXPECT_NE(lines.find("✅ KivoNimbo への自動接続が完了しました！"), std::string::npos);

    EXPECT_EQ(ble_->finish(), 0) << diagnostics();
    EXPECT_NE(ble_->output().find("ble-sim: scenario provision passed"), std::string::npos);

    const std::vector<std::string> summary = cloud_->stop();
    ASSERT_EQ(summary.size(), 4u) << ::testing::PrintToString(summary);
    EXPECT_EQ(summary[1].rfind("POST /api/kivo/pair/ticket status=200", 0), 0u) << summary[1];
    EXPECT_EQ(summary[2].rfind("GET /fetch_vms status=200", 0), 0u) << summary[2];
    EXPECT_EQ(summary[3].rfind("POST /api/kivo/pair/submit status=200", 0), 0u) << summary[3];

    // The backend got what the phone handed over, under the identity the helper advertised.
    const auto requests = recordedRequests();
    ASSERT_EQ(requests.size(), 3u);
    const Json submission = Json::parse(requests[2]["body"].get<std::string>());
    EXPECT_EQ(submission["pairCode"], pairCode_);
    EXPECT_EQ(submission["pairSecret"], pairSecret_);
    const Json& pairing = submission["pairingJson"]["pairing"];
    EXPECT_EQ(pairing["access_token"], accessToken_);
    EXPECT_EQ(pairing["refresh_token"], refreshToken_);
    EXPECT_EQ(pairing["node_id"], readyNodeId());
    EXPECT_EQ(pairing["sdk_token_hint"], sdkToken_.substr(0, 12));

    // The helper's private directory existed while it ran and is gone now.
    bool sawStateDir = false;
    for (const std::string& name : names_->seen())
        sawStateDir |= name.rfind("kivonimbo-pair-", 0) == 0;
    EXPECT_TRUE(sawStateDir);
    EXPECT_EQ(entriesUnder(ws_.tmp()), std::vector<std::string>{});
    expectNoSecretsOutsideThePayload();
}

TEST_F(PairingFlowTest, QrLinkEndsWithACardThatDecodesToThePayload) {
    startSimulators({"--scenario", "provision"});
    makeWindow();
    std::optional<QImage> shot;
    QObject::connect(model_.get(), &PairModel::stageChanged, view_.get(), [&](const PairStage& s) {
        if (s.kind() == Kind::kivoTazuReady)
            shot = view_->grab().toImage();
    });
    view_->openLink(QString::fromStdString("kivotazu-pair://pair?sdk_token=" + sdkToken_));
    ASSERT_TRUE(waitFor([&] { return stages_->ended(); })) << diagnostics();

    ASSERT_EQ(stages_->kinds(),
              (std::vector<Kind>{Kind::authenticating, Kind::waiting, Kind::kivoTazuReady}))
        << diagnostics();
    EXPECT_EQ(helperStatus(), "0\n");
    // The token travelled on standard input, not on the command line.
    EXPECT_EQ(helperArguments(),
              (std::vector<std::string>{"--kivotazu-qr", "--sdk-token-file", "-"}));

    const QString payload = *stages_->stages.back().qrPayload();
    const QJsonObject json = QJsonDocument::fromJson(payload.toUtf8()).object();
    EXPECT_EQ(json.value("sdk_token").toString().toStdString(), sdkToken_);
    EXPECT_EQ(json.value("access_token").toString().toStdString(), accessToken_);
    EXPECT_EQ(json.value("refresh_token").toString().toStdString(), refreshToken_);
    EXPECT_EQ(json.value("node_id").toString().toStdString(), readyNodeId());
    EXPECT_EQ(json.value("username").toString(), QStringLiteral("sim-user"));

    // The code the window shows reads back as exactly the payload.
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(decodeQR(*shot), std::vector<std::string>{payload.toStdString()});

    // The payload line is the one line that carries the credentials.
    int payloadLines = 0;
    for (const std::string& line : allLines(helperLines())) {
        if (line.rfind("KIVOTAZU_QR_JSON=", 0) == 0) {
            ++payloadLines;
            EXPECT_EQ(line.substr(17), payload.toStdString());
        }
    }
    EXPECT_EQ(payloadLines, 1);

    EXPECT_EQ(ble_->finish(), 0) << diagnostics();
    const std::vector<std::string> summary = cloud_->stop();
    ASSERT_EQ(summary.size(), 2u) << ::testing::PrintToString(summary);
    EXPECT_EQ(summary[1].rfind("GET /fetch_vms status=200", 0), 0u) << summary[1];
    EXPECT_EQ(entriesUnder(ws_.tmp()), std::vector<std::string>{});
    expectNoSecretsOutsideThePayload();
}

TEST_F(PairingFlowTest, CancelWhileWaitingTerminatesTheHelperWhichWipesItsDirectory) {
    // No phone comes: the helper advertises until it is cancelled.
    startSimulators({"--scenario", "none"});
    makeWindow();
    view_->openLink(QString::fromStdString(cloudLink()));
    ASSERT_TRUE(waitFor([&] {
        return model_->stage().kind() == Kind::waiting || stages_->ended();
    })) << diagnostics();
    ASSERT_EQ(model_->stage().kind(), Kind::waiting) << diagnostics();
    const auto during = entriesUnder(ws_.tmp());
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.front().rfind("kivonimbo-pair-", 0), 0u) << during.front();

    QPushButton* cancel = nullptr;
    for (auto* button : view_->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("キャンセル") && button->isVisible())
            cancel = button;
    }
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_EQ(model_->stage().kind(), Kind::idle);
    EXPECT_FALSE(model_->isHelperRunning());

    ASSERT_TRUE(waitFor([&] { return stages_->exits == 1; })) << diagnostics();
    // SIGTERM: the helper wiped its directory and ended with 128 + 15.
    EXPECT_EQ(helperStatus(), "143\n") << diagnostics();
    EXPECT_EQ(entriesUnder(ws_.tmp()), std::vector<std::string>{});
    EXPECT_EQ(stages_->kinds(),
              (std::vector<Kind>{Kind::authenticating, Kind::waiting, Kind::idle}));
    EXPECT_EQ(view_->shownStage().kind(), Kind::idle);

    EXPECT_EQ(ble_->finish(), 0) << diagnostics();
    const std::vector<std::string> summary = cloud_->stop();
    ASSERT_EQ(summary.size(), 2u) << ::testing::PrintToString(summary);
    EXPECT_EQ(summary[1].rfind("POST /api/kivo/pair/ticket status=200", 0), 0u) << summary[1];
    expectNoSecretsOutsideThePayload();
}

// The app as a process of its own (the app shell, model and window in
// kivo-demo-app, the helper beside it), with every Qt log category switched on:
// nothing it prints carries a secret, and the pictures it writes show the end.
struct AppRun {
    const char* name;
    bool qr;
    const char* lastPicture;
};

void PrintTo(const AppRun& run, std::ostream* os) {
    *os << run.name;
}

class AppProcessTest : public PairingFlowTest, public ::testing::WithParamInterface<AppRun> {};

TEST_P(AppProcessTest, LogsNoSecretAndReachesTheEnd) {
    const AppRun& run = GetParam();
    startSimulators({"--scenario", "provision"});
    const fs::path shots = ws_.logs() / "shots";
    const fs::path digest = ws_.logs() / "qr.sha256";
    const std::string link = run.qr ? "kivotazu-pair://pair?sdk_token=" + sdkToken_ : cloudLink();
    Child::Options options;
    options.argv = {demoAppPath(), "--out",       shots.string(),  "--timeout",
                    "200",         "--qr-digest", digest.string(), link};
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["QT_LOGGING_RULES"] = "*.debug=true";
    options.environment["XDG_RUNTIME_DIR"] = ws_.runtime().string();
    NameWatcher names({ws_.tmp(), ws_.home()});
    Child app(options);
    const int status = app.wait();
    const std::string output = app.output();
    ASSERT_EQ(status, 0) << output << diagnostics();

    for (const std::string& line : allLines(output))
        EXPECT_EQ(secrets_.foundIn(line), std::vector<std::string>{}) << "app printed: " << line;
    for (const std::string& name : names.seen())
        EXPECT_EQ(secrets_.foundIn(name), std::vector<std::string>{}) << "file name " << name;
    EXPECT_EQ(entriesUnder(ws_.tmp()), std::vector<std::string>{});

    const fs::path last = shots / run.lastPicture;
    ASSERT_TRUE(fs::exists(last)) << ::testing::PrintToString(entriesUnder(shots));
    if (run.qr) {
        const auto found = decodeQR(QImage(QString::fromStdString(last.string())));
        ASSERT_EQ(found.size(), 1u);
        const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(found[0]),
                                                         QCryptographicHash::Sha256)
                                    .toHex();
        EXPECT_EQ(readFile(digest), hash.toStdString() + "\n");
    }
    EXPECT_EQ(ble_->finish(), 0) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Flows, AppProcessTest,
                         ::testing::Values(AppRun{"cloud", false, "04-connected.png"},
                                           AppRun{"qr", true, "03-kivoTazuReady.png"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The installed app itself (bin/KivoNimboPair, the real helper beside it in
// libexec), opened on a link and then ended from outside while its helper
// advertises: by SIGTERM, which it turns into an orderly quit, or by SIGKILL,
// which leaves it no say (as a lost display connection would). Either way the
// helper gets SIGTERM, wipes its directory and exits 143, and no phone can
// finish a pairing with no window.
struct AppEnd {
    const char* name;
    int signo;
};

void PrintTo(const AppEnd& end, std::ostream* os) {
    *os << end.name;
}

class AppEndTest : public PairingFlowTest, public ::testing::WithParamInterface<AppEnd> {};

// The first child of parent running the named program, or -1.
pid_t childRunning(pid_t parent, const QString& name) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold spaces, so split after ")".
        const QString text = QString::fromLocal8Bit(stat.readAll());
        const qsizetype close = text.lastIndexOf(u')');
        const QString comm = text.section(u'(', 1).left(close - text.indexOf(u'(') - 1);
        const QStringList rest = text.mid(close + 2).split(u' ');
        if (comm == name && rest.value(1).toInt() == parent) {
            return pid;
        }
    }
    return -1;
}

TEST_P(AppEndTest, TheHelperExits143AndItsDirectoryIsGone) {
    // The helper, orphaned by the app, is re-parented to this process, which
    // can then read its exit status. It is held stopped until the app has
    // gone: a helper that ended first would be reaped by the app, which is
    // what an app slower to end (Qt 6.8) does.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    startSimulators({"--scenario", "none"});
    Child::Options options;
    options.argv = {KIVO_APP_BINARY, cloudLink()};
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["XDG_RUNTIME_DIR"] = ws_.runtime().string();
    Child app(options);
    ASSERT_TRUE(
        waitFor([&] { return ble_->output().find("advertisement read back") != std::string::npos; },
                kStartTimeoutMs))
        << app.output() << diagnostics();
    const pid_t helper = childRunning(app.pid(), QStringLiteral("kivoseltra-pair"));
    ASSERT_GT(helper, 0) << app.output();
    const auto during = entriesUnder(ws_.tmp());
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.front().rfind("kivonimbo-pair-", 0), 0u) << during.front();
    // Neither process shows the link's code or secret to other local users.
    const std::string appCommandLine = readFile("/proc/" + std::to_string(app.pid()) + "/cmdline");
    EXPECT_EQ(secrets_.foundIn(appCommandLine), std::vector<std::string>{});
    EXPECT_EQ(appCommandLine.find(pairCode_), std::string::npos);
    EXPECT_EQ(secrets_.foundIn(readFile("/proc/" + std::to_string(helper) + "/cmdline")),
              std::vector<std::string>{});

    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    app.signal(GetParam().signo);
    const int appStatus = app.wait();
    EXPECT_EQ(appStatus, 128 + GetParam().signo) << app.output();
    // SIGTERM ends the app through its quit path; SIGKILL cannot be caught.
    EXPECT_EQ(app.endedBySignal(), GetParam().signo == SIGKILL);
    // The SIGTERM the helper got meanwhile (from the app, or as its parent's
    // death signal) waits for it.
    ASSERT_EQ(::kill(helper, SIGCONT), 0);

    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(helper, &status, WNOHANG) == helper; }))
        << diagnostics();
    ASSERT_TRUE(WIFEXITED(status)) << "helper ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(entriesUnder(ws_.tmp()), std::vector<std::string>{});
    EXPECT_EQ(ble_->finish(), 0) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Signals, AppEndTest,
                         ::testing::Values(AppEnd{"term", SIGTERM}, AppEnd{"kill", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
