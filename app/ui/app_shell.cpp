#include "ui/app_shell.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include "ui/single_instance.h"
#include "ui/theme.h"

void KivoAppShell::setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("KivoNimboPair"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kivo Pair"));
    QGuiApplication::setDesktopFileName(QStringLiteral("KivoNimboPair"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(KivoTheme::lightPalette());
}

KivoAppShell::KivoAppShell(QString helperExecutable, QObject* parent)
    : QObject(parent),
      model_(std::make_unique<PairModel>(std::move(helperExecutable))),
      window_(std::make_unique<PairView>(*model_)) {
    QGuiApplication::setQuitOnLastWindowClosed(true);
    connect(qApp, &QCoreApplication::aboutToQuit, model_.get(), &PairModel::cancel);
}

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
