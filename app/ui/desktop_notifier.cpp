/*
 * Turns the end of a run into a desktop notification over D-Bus. The model's runFinished signal
 * leads to noticeFor(), which picks the text, and then to send(), unless the window is active. The
 * reply to the asynchronous call stores the notification's id in shown_. The next call passes that
 * id on, and actionInvoked() compares clicks with it.
 */
#include "ui/desktop_notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

#include "model/pair_model.h"
#include "ui/pair_view.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpen = QStringLiteral("default");

// The session's bus, if the session has one. Never one started for us: a bus
// autolaunched by a notification would outlive the app.
std::optional<QDBusConnection> sessionBus() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Without an address in the environment, the session counts as having a bus only if a "bus"
    // entry exists in the runtime directory. This test must come before
    // QDBusConnection::sessionBus(), which could otherwise autolaunch one.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (runtime.isEmpty() ||
         !QFileInfo(QFile::decodeName(runtime) + QStringLiteral("/bus")).exists())) {
        return std::nullopt;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    return bus;
}

}  // namespace

std::optional<KivoDesktopNotifier::Notice> KivoDesktopNotifier::noticeFor(const PairStage& stage) {
    switch (stage.kind()) {
        case PairStage::Kind::connected:
            return Notice{QStringLiteral("🎉 接続完了！"),
                          QStringLiteral("ブラウザ画面が自動で切り替わります。")};
        case PairStage::Kind::kivoTazuReady:
            return Notice{
                QStringLiteral("🎉 ペアリング完了！"),
                QStringLiteral("ウィンドウの QR コードを KivoTazu アプリで読み取ってください。")};
        case PairStage::Kind::failed:
            // The failure message is one of the model's fixed sentences.
            return Notice{QStringLiteral("接続できませんでした"),
                          stage.failureMessage().value_or(QString())};
        // Stages that do not end a run give no notice, so runFinished() returns early for them.
        default:
            return std::nullopt;
    }
}

KivoDesktopNotifier::KivoDesktopNotifier(PairModel& model, PairView& window, QObject* parent)
    : QObject(parent), window_(window) {
    connect(&model, &PairModel::runFinished, this, &KivoDesktopNotifier::runFinished);
}

void KivoDesktopNotifier::runFinished(const PairStage& stage) {
    const auto notice = noticeFor(stage);
    if (!notice || window_.isActiveWindow()) {
        return;
    }
    QApplication::alert(&window_);
    send(*notice);
}

void KivoDesktopNotifier::send(const Notice& notice) {
    auto bus = sessionBus();
    if (!bus) {
        return;
    }
    // Subscribed on the first send and not again, since a second connection would run the slot
    // twice for one click. While connecting fails, the flag stays false and the next send tries
    // again.
    if (!listening_) {
        listening_ = bus->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"),
                                  this, SLOT(actionInvoked(uint, QString)));
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("KivoNimboPair")},
        {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)},
    };
    // The arguments follow the order Notify expects. shown_ is the id to replace, where 0 asks for
    // a new notification, and the final -1 leaves the display time to the service.
    call << QStringLiteral("Kivo Pair") << shown_ << QStringLiteral("KivoNimboPair")
         << notice.summary << notice.body << QStringList{kOpen, QStringLiteral("ウィンドウを開く")}
         << hints << -1;
    // Not waited for: a slow or missing service must not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call), this);
    // The watcher and this connection belong to the notifier, so no reply reaches it after its
    // destruction. On an error shown_ keeps its earlier value.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        if (!reply.isError()) {
            shown_ = reply.value();
            emit notified(shown_);
        }
        w->deleteLater();
    });
}

void KivoDesktopNotifier::actionInvoked(uint id, const QString& action) {
    // The service's signal can also concern other programs' notifications, hence the id check.
    // shown_ is 0 until a first reply arrives, so id 0 must not match.
    if (id != 0 && id == shown_ && action == kOpen) {
        window_.raiseWindow();
    }
}
