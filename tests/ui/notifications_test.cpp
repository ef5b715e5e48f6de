// The desktop notification when a pairing ends while the window is in the
// background, sent to a notification service of our own on a private session
// bus: what it says, when it is sent, and that it never carries a secret.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <memory>

#include "model/pair_model.h"
#include "model/pair_texts.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "ui/desktop_notifier.h"
#include "ui/pair_view.h"
#include "ui_test_support.h"

namespace {

using Kind = PairStage::Kind;

// Stands in for the desktop's notification service: records every Notify call
// and answers with increasing ids.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    // One recorded Notify call, with its fields in the order of the slot's parameters, so the slot
    // can fill it by plain aggregate initialisation.
    struct Call {
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;

        // Every text the call carries, for the search for secrets.
        QString everything() const {
            QStringList parts{appName, appIcon, summary, body};
            parts << actions;
            for (auto it = hints.cbegin(); it != hints.cend(); ++it) {
                parts << it.key() << it.value().toString();
            }
            // The line break between the parts keeps a search from matching text that only arises
            // where two fields meet.
            return parts.join(u'\n');
        }
    };
    std::vector<Call> calls;

  public slots:
    // Q_SCRIPTABLE is what puts the slot on the bus, since the object is registered with
    // scriptable slots only. Qt derives the D-Bus signature from the parameter types (uint becomes
    // u, QVariantMap becomes a{sv}), so changing a type here changes which calls reach the slot.
    Q_SCRIPTABLE uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                             const QString& summary, const QString& body,
                             const QStringList& actions, const QVariantMap& hints,
                             int expireTimeout) {
        calls.push_back(
            {appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
        // The id follows from the number of recorded calls: the first call gives 1 + 40 = 41, the
        // second 42. Clearing calls makes the ids start at 41 again.
        return static_cast<uint>(calls.size()) + 40;
    }
    Q_SCRIPTABLE QStringList GetCapabilities() { return {"body", "actions"}; }

  signals:
    // Tests emit this directly on the fake; the registration with scriptable signals relays it
    // over the bus.
    Q_SCRIPTABLE void ActionInvoked(uint id, const QString& actionKey);
};

// A private session bus for this test program, with the fake service on it
// (its own connection, as a separate service would be).
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        ProcessOptions options;
        // With --nofork the daemon stays the process that was started, and --print-address=1
        // writes its address to standard output, where the wait below picks it up.
        options.arguments = {"--session", "--nofork", "--print-address=1"};
        daemon_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon", options);
        const auto address = daemon_->waitForLine("unix:");
        if (!address) {
            // ready_ stays false here, so SetUp fails each test with a message.
            return;
        }
        address_ = *address;
        // Qt reads this variable when sessionBus() first connects and then keeps that connection,
        // so it must be set before anything in the process opens the session bus.
        env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
        service = QDBusConnection::connectToBus(QString::fromStdString(address_),
                                                QStringLiteral("fake-notifications"));
        // The object is registered before the name is claimed, so a caller that can see the name
        // also finds the object. The chain stops at the first step that fails and leaves ready_
        // false.
        ready_ = service.isConnected() &&
                 service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                        QDBusConnection::ExportScriptableSlots |
                                            QDBusConnection::ExportScriptableSignals) &&
                 service.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    bool ready() const { return ready_; }

    FakeNotificationService fake;
    // QDBusConnection has no default constructor; this handle is replaced in the constructor body
    // once the daemon's address is known.
    QDBusConnection service{QString()};

  private:
    std::unique_ptr<ChildProcess> daemon_;
    ScopedEnv env_;
    std::string address_;
    bool ready_ = false;
};

PrivateSessionBus& bus() {
    // Started on the first call and shared by the tests of the program, which is why recorded
    // calls have to be cleared between tests.
    static PrivateSessionBus instance;
    return instance;
}

class NotificationTest : public ::testing::Test {
  public:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(bus().ready()) << "no private session bus";
        bus().fake.calls.clear();
        view.setReduceMotion(true);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    void TearDown() override { model.cancel(); }

    // Another window of the desktop takes the focus: the user looks elsewhere.
    void lookElsewhere() {
        elsewhere.show();
        elsewhere.activateWindow();
        // A failed assertion leaves only this helper; the calling test goes on and is still
        // reported as failed.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
        ASSERT_FALSE(view.isActiveWindow());
    }
    void lookAtTheWindow() {
        elsewhere.hide();
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    bool reach(Kind kind) {
        // Asks the view rather than the model, so the stage counts as reached only once the window
        // shows it.
        return waitUntil([&] { return view.shownStage().kind() == kind; });
    }
    // Lets a notification that was (wrongly) sent arrive before counting.
    void settle() {
        // Messages from one connection to one receiver arrive in order, so when this ping is
        // answered, a Notify sent earlier on the same connection has been recorded.
        QDBusMessage ping = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
        // The fake lives in this same thread and needs its event loop to answer. BlockWithGui
        // keeps events running during the wait; a plain blocking call would hold up its own reply.
        QDBusConnection::sessionBus().call(ping, QDBus::BlockWithGui);
    }

    // The order of these members matters: the model takes the helper's path, the view takes the
    // model and the notifier takes both. They are destroyed in reverse, so none outlives what it
    // refers to.
    FakeHelper helper;
    PairModel model{helper.path()};
    PairView view{model};
    KivoDesktopNotifier notifier{model, view};
    QWidget elsewhere;
};

TEST_F(NotificationTest, ARunThatEndsInTheBackgroundIsNotifiedWithTheWindowsOwnTexts) {
    struct Row {
        const char* name;
        QString link;
        Kind kind;
        QString summary;
        QString body;
    };
    const std::vector<Row> rows = {
        {"connected", cloudLink("done"), Kind::connected, "🎉 接続完了！",
         "ブラウザ画面が自動で切り替わります。"},
        {"QR code ready", kivoTazuLink("qrok0000"), Kind::kivoTazuReady, "🎉 ペアリング完了！",
         "ウィンドウの QR コードを KivoTazu アプリで読み取ってください。"},
        {"timed out", cloudLink("fail"), Kind::failed, "接続できませんでした",
         "10分が経過しました。もう一度ペアリングを開始してください。"},
        {"no permission", cloudLink("perm"), Kind::failed, "接続できませんでした",
         "Bluetooth を利用する権限がありません。bluetooth "
         "サービスが動いているか、このユーザーに利用が許可されているかを確認してください。"},
    };
    lookElsewhere();
    // Zero means that nothing is replaced, as expected for the first notification of a new
    // notifier. Since calls are cleared for each row, the fake then answers 41 every time, so the
    // later rows expect 41.
    uint previous = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bus().fake.calls.clear();
        // Created anew for each row and before the link is opened, so entry 0 is this row's
        // notification.
        QSignalSpy notified(&notifier, &KivoDesktopNotifier::notified);
        view.openLink(row.link);
        // Opening a link raises the window; the user turns back to the phone.
        lookElsewhere();
        ASSERT_TRUE(reach(row.kind));
        // The stage can be shown before the notification is through, so the signal that carries
        // its id is awaited separately.
        ASSERT_TRUE(waitUntil([&] { return !notified.isEmpty(); }));
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_EQ(bus().fake.calls.size(), 1u);
        const auto& call = bus().fake.calls.front();
        EXPECT_EQ(call.appName, QStringLiteral("Kivo Pair"));
        EXPECT_EQ(call.appIcon, QStringLiteral("KivoNimboPair"));
        EXPECT_EQ(call.summary, row.summary);
        EXPECT_EQ(call.body, row.body);
        EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
                  QStringLiteral("KivoNimboPair"));
        // Actions alternate between key and label, and "default" is the key for a click on the
        // notification itself. value(0) gives an empty string for an empty list, so a missing
        // action fails the check instead of crashing.
        EXPECT_EQ(call.actions.value(0), QStringLiteral("default"));
        // -1 leaves the display time to the notification service.
        EXPECT_EQ(call.expireTimeout, -1);
        // Each notification takes the place of the one before.
        EXPECT_EQ(call.replacesId, previous);
        previous = notified.at(0).at(0).toUInt();
        model.cancel();
    }
}

TEST_F(NotificationTest, NoNotificationWhileTheUserLooksAtTheWindowOrWhenTheUserEndedTheRun) {
    struct Row {
        const char* name;
        std::function<void(NotificationTest&)> run;
    };
    const std::vector<Row> rows = {
        {"connected in front of the user",
         [](NotificationTest& t) {
             t.lookAtTheWindow();
             t.view.openLink(cloudLink("done"));
             ASSERT_TRUE(t.reach(Kind::connected));
         }},
        {"failed in front of the user",
         [](NotificationTest& t) {
             t.lookAtTheWindow();
             t.view.openLink(cloudLink("fail"));
             ASSERT_TRUE(t.reach(Kind::failed));
         }},
        {"cancelled in the background",
         [](NotificationTest& t) {
             t.view.openLink(cloudLink("ready"));
             t.lookElsewhere();
             ASSERT_TRUE(t.reach(Kind::waiting));
             t.model.cancel();
             // Waits for the helper to be stopped, so the check for silence covers the whole
             // cancellation.
             ASSERT_TRUE(waitUntil([&] { return t.helper.terminated() >= 1; }));
         }},
        {"input that starts nothing",
         [](NotificationTest& t) {
             t.lookElsewhere();
             // Goes straight to the model, so no link opening raises the window. The stage is
             // failed, as in the timed-out case that does notify; here no run had begun.
             t.model.start(QStringLiteral("garbage"));
             ASSERT_TRUE(t.reach(Kind::failed));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.cancel();
        ASSERT_TRUE(reach(Kind::idle));
        // Drains anything left from the row before, so that the clear below removes it and it
        // isn't counted against this row.
        settle();
        bus().fake.calls.clear();
        row.run(*this);
        settle();
        // Leaves time for a notification sent only after the ping.
        QTest::qWait(50);
        EXPECT_TRUE(bus().fake.calls.empty());
    }
}

TEST_F(NotificationTest, NoSecretOfTheLinkTokenOrPayloadIsInANotification) {
    lookElsewhere();
    for (const QString& link : {kivoTazuLink("qrok0000"), cloudLink("done"), cloudLink("fail")}) {
        QSignalSpy notified(&notifier, &KivoDesktopNotifier::notified);
        view.openLink(link);
        lookElsewhere();
        ASSERT_TRUE(waitUntil([&] { return !notified.isEmpty(); }));
        model.cancel();
    }
    // Calls are not cleared between the links, so all three are searched; the exact count keeps
    // the loop below from passing with nothing to look at.
    ASSERT_EQ(bus().fake.calls.size(), 3u);
    for (const auto& call : bus().fake.calls) {
        const QString all = call.everything();
        // The last entry, a lone brace, catches raw JSON even when none of the known values is in
        // it.
        for (const char* secret : {"kbst_", "qrok0000", "s3cr3t-pair-value", "access_token",
                                   "eyJhbGci", "rt_9f8e7d6c5b4a", "brick-0a1b2c", "{"}) {
            EXPECT_FALSE(all.contains(QString::fromLatin1(secret))) << secret;
        }
    }
}

TEST_F(NotificationTest, ClickingTheNotificationBringsTheWindowBack) {
    lookElsewhere();
    QSignalSpy notified(&notifier, &KivoDesktopNotifier::notified);
    view.openLink(cloudLink("done"));
    lookElsewhere();
    ASSERT_TRUE(waitUntil([&] { return !notified.isEmpty(); }));
    const uint id = notified.at(0).at(0).toUInt();
    // Minimized so that the click has something to undo, which the last check confirms.
    view.setWindowState(Qt::WindowMinimized);
    // Created only now, because opening the link already raised the window and that must not
    // count.
    QSignalSpy raised(&view, &PairView::raised);

    // Another notification's click, or another action, is not ours.
    emit bus().fake.ActionInvoked(id + 1, QStringLiteral("default"));
    emit bus().fake.ActionInvoked(id, QStringLiteral("other"));
    emit bus().fake.ActionInvoked(id, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return raised.count() >= 1; }));
    // If one of the first two signals had wrongly raised the window, the wait above would end
    // early; this pause lets the remaining ones arrive before the exact count.
    QTest::qWait(50);
    EXPECT_EQ(raised.count(), 1);
    EXPECT_FALSE(view.isMinimized());
}

}  // namespace

#include "notifications_test.moc"

KIVO_UI_TEST_MAIN()
