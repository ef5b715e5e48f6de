// kivo-demo-app: opens one link in the desktop app's real window (the app
// shell, its model and view, and the real helper beside the app) and writes a
// PNG of the window at every stage it shows, then quits at the end of the flow.
//
//   kivo-demo-app --out DIR [--helper PATH] [--timeout SECONDS] [--qr-digest FILE] LINK
//
// Standard output gets one line per stage with the PNG written for it. The link
// and the QR payload are never printed: with --qr-digest, the SHA-256 of the QR
// payload (hex) is written to FILE instead, so a caller can check that the code
// in the picture decodes back to it. Exit status: 0 when the flow ended in
// connected or kivoTazuReady, 1 when it failed, 2 for bad usage or a rejected
// link, 3 on time-out.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <optional>

#include "model/pair_model.h"
#include "model/pair_stage.h"
#include "ui/app_shell.h"
#include "ui/pair_view.h"

namespace {

using Kind = PairStage::Kind;

struct Options {
    QString out;
    QString helper;
    QString link;
    QString qrDigest;
    int timeoutSeconds = 180;
};

const char kUsage[] =
    "usage: kivo-demo-app --out DIR [--helper PATH] [--timeout SECONDS] [--qr-digest FILE] "
    "LINK\n";

QString kindName(Kind kind) {
    switch (kind) {
        case Kind::idle:
            return QStringLiteral("idle");
        case Kind::authenticating:
            return QStringLiteral("authenticating");
        case Kind::waiting:
            return QStringLiteral("waiting");
        case Kind::submitting:
            return QStringLiteral("submitting");
        case Kind::connected:
            return QStringLiteral("connected");
        case Kind::kivoTazuReady:
            return QStringLiteral("kivoTazuReady");
        case Kind::failed:
            return QStringLiteral("failed");
    }
    return QStringLiteral("unknown");
}

bool isFinal(Kind kind) {
    return kind == Kind::connected || kind == Kind::kivoTazuReady || kind == Kind::failed;
}

std::optional<Options> parse(const QStringList& args) {
    Options options;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QStringLiteral("--out") && hasValue) {
            options.out = args[++i];
        } else if (arg == QStringLiteral("--helper") && hasValue) {
            options.helper = args[++i];
        } else if (arg == QStringLiteral("--qr-digest") && hasValue) {
            options.qrDigest = args[++i];
        } else if (arg == QStringLiteral("--timeout") && hasValue) {
            bool ok = false;
            options.timeoutSeconds = args[++i].toInt(&ok);
            if (!ok || options.timeoutSeconds <= 0) {
                return std::nullopt;
            }
        } else if (!arg.startsWith(QStringLiteral("--")) && options.link.isEmpty()) {
            options.link = arg;
        } else {
            return std::nullopt;
        }
    }
    if (options.out.isEmpty() || options.link.isEmpty()) {
        return std::nullopt;
    }
    return options;
}

// Owner-only: the digest is of a text that carries credentials.
bool writePrivateFile(const QString& path, const QByteArray& data) {
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, data.constData(), static_cast<size_t>(data.size())) == data.size();
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    KivoAppShell::setUpApplication();

    QTextStream out(stdout);
    QTextStream err(stderr);
    const auto options = parse(QApplication::arguments());
    if (!options) {
        err << kUsage;
        return 2;
    }
    const QDir shots(options->out);
    if (!QDir().mkpath(shots.path())) {
        err << "kivo-demo-app: cannot create " << shots.path() << "\n";
        return 2;
    }

    KivoAppShell shell(options->helper.isEmpty() ? PairModel::defaultExecutable()
                                                 : options->helper);
    PairView& window = shell.window();
    // Still pictures: draw each stage at once instead of fading it in.
    window.setReduceMotion(true);

    QElapsedTimer clock;
    clock.start();
    int shot = 0;
    auto grab = [&](const QString& name) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QString file = shots.filePath(
            QStringLiteral("%1-%2.png").arg(shot++, 2, 10, QLatin1Char('0')).arg(name));
        if (!window.grab().toImage().save(file)) {
            err << "kivo-demo-app: cannot write " << file << "\n";
        }
        return file;
    };

    int status = 3;
    std::optional<PairStage> last;
    QObject::connect(&shell.model(), &PairModel::stageChanged, &app, [&](const PairStage& stage) {
        if (last) {
            return;  // quitting returns the model to idle: not part of the flow
        }
        const QString file = grab(kindName(stage.kind()));
        out << QStringLiteral("%1 s  stage %2  window: %3")
                   .arg(clock.elapsed() / 1000.0, 5, 'f', 1)
                   .arg(kindName(stage.kind()), -15)
                   .arg(file)
            << Qt::endl;
        if (const auto message = stage.failureMessage()) {
            // A fixed sentence of the app, never helper text.
            out << QStringLiteral("       shown: ") << *message << Qt::endl;
        }
        if (!isFinal(stage.kind())) {
            return;
        }
        last = stage;
        status = stage.kind() == Kind::failed ? 1 : 0;
        if (const auto payload = stage.qrPayload(); payload && !options->qrDigest.isEmpty()) {
            const QByteArray digest =
                QCryptographicHash::hash(payload->toUtf8(), QCryptographicHash::Sha256).toHex();
            if (!writePrivateFile(options->qrDigest, digest + '\n')) {
                err << "kivo-demo-app: cannot write " << options->qrDigest << "\n";
                status = 1;
            }
        }
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });

    shell.show();
    const QString first = grab(kindName(window.shownStage().kind()));
    out << QStringLiteral("%1 s  stage %2  window: %3")
               .arg(0.0, 5, 'f', 1)
               .arg(kindName(window.shownStage().kind()), -15)
               .arg(first)
        << Qt::endl;
    shell.openLink(options->link);
    if (!shell.model().isHelperRunning() && !last) {
        err << "kivo-demo-app: the link was not accepted\n";
        return 2;
    }

    QTimer::singleShot(options->timeoutSeconds * 1000, &app, [&] {
        err << "kivo-demo-app: no final stage after " << options->timeoutSeconds << " s\n";
        grab(QStringLiteral("timeout"));
        QCoreApplication::quit();
    });
    QApplication::exec();

    // Quitting cancelled a helper still running (SIGTERM); give it the moment it
    // needs to wipe its temporary state before this process goes away.
    if (shell.model().isHelperRunning() || status == 3) {
        QElapsedTimer grace;
        grace.start();
        bool exited = false;
        QObject::connect(&shell.model(), &PairModel::helperExited, &app, [&] { exited = true; });
        while (!exited && grace.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
    }
    return status;
}
