/*
 * Joins the pairing model, its window and the desktop notifier in one object and sets the
 * application-wide look. setUpApplication() is static, so it can run before a shell is built. Text
 * from a later launch comes in through the connection made in serve() and ends in handOver(),
 * which raises the window or gives it the text as a link.
 */
#include "ui/app_shell.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include "ui/desktop_notifier.h"
#include "ui/single_instance.h"
#include "ui/theme.h"

QIcon KivoAppShell::appIcon() {
    // The resource lives in a static library: nothing else keeps it linked.
    Q_INIT_RESOURCE(app_icon);
    // cleanPath folds the "..": a program in /usr/bin looks under /usr/share/icons.
    const QString installed =
        QDir::cleanPath(QCoreApplication::applicationDirPath() +
                        QStringLiteral("/../share/icons/hicolor/scalable/apps/KivoNimboPair.svg"));
    const QIcon fallback(
        QFileInfo::exists(installed) ? installed : QStringLiteral(":/icons/KivoNimboPair.svg"));
    return QIcon::fromTheme(QStringLiteral("KivoNimboPair"), fallback);
}

void KivoAppShell::setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("KivoNimboPair"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kivo Pair"));
    // Task switchers and Wayland compositors find the desktop entry, and its
    // icon, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("KivoNimboPair"));
    QGuiApplication::setWindowIcon(appIcon());
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(KivoTheme::lightPalette());
}

// Member order in the header matters: the window is built on the model and the notifier on both,
// and destruction runs in reverse.
KivoAppShell::KivoAppShell(QString helperExecutable, QObject* parent)
    : QObject(parent),
      model_(std::make_unique<PairModel>(std::move(helperExecutable))),
      window_(std::make_unique<PairView>(*model_)),
      notifier_(std::make_unique<KivoDesktopNotifier>(*model_, *window_)) {
    QGuiApplication::setQuitOnLastWindowClosed(true);
    connect(qApp, &QCoreApplication::aboutToQuit, model_.get(), &PairModel::cancel);
}

// Defaulted here because the header only forward-declares KivoDesktopNotifier, and unique_ptr
// needs the complete type to delete it.
KivoAppShell::~KivoAppShell() = default;

void KivoAppShell::show() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void KivoAppShell::openLink(const QString& link) {
    window_->openLink(link);
}

void KivoAppShell::handOver(const QString& message) {
    if (message.trimmed().isEmpty()) {
        window_->raiseWindow();
        return;
    }
    window_->openLink(message);
}

void KivoAppShell::serve(KivoSingleInstance& instance) {
    connect(&instance, &KivoSingleInstance::messageReceived, this, &KivoAppShell::handOver);
}
