#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>

#include <QLineEdit>
#include <QLocalServer>
#include <QSignalSpy>
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "ui/app_shell.h"
#include "ui/launch_arguments.h"
#include "ui/quit_signals.h"
#include "ui/single_instance.h"
#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

using Kind = PairStage::Kind;
// A sender in the same process as the running instance cannot see it hang up
// (the loop that would read the line is blocked): keep its wait short.
constexpr int kInProcessMs = 500;

// --- single instance -------------------------------------------------------------

class SingleInstanceTest : public ::testing::Test {
  protected:
    QString socketPath() const { return dir.path() + QStringLiteral("/pair.sock"); }
    QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, ASecondInstanceHandsItsLinkToTheRunningOne) {
    KivoSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &KivoSingleInstance::messageReceived);

    KivoSingleInstance second(socketPath());
    EXPECT_TRUE(second.sendToRunning(kivoTazuLink("abcdefgh"), kInProcessMs));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received.at(0).at(0).toString(), kivoTazuLink("abcdefgh"));

    // A launch without a link only raises the window.
    EXPECT_TRUE(second.sendToRunning(QString(), kInProcessMs));
    ASSERT_TRUE(waitUntil([&] { return received.count() == 2; }));
    EXPECT_EQ(received.at(1).at(0).toString(), QString());
}

TEST_F(SingleInstanceTest, WithoutARunningInstanceTheLaunchCarriesOn) {
    KivoSingleInstance first(socketPath());
    EXPECT_FALSE(first.sendToRunning(cloudLink("abcd"), 500));
    EXPECT_TRUE(first.listen());
}

TEST_F(SingleInstanceTest, OnlyTheOwnerCanReachTheSocket) {
    KivoSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(socketPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsReplaced) {
    {
        QFile stale(socketPath());
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    KivoSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &KivoSingleInstance::messageReceived);
    EXPECT_TRUE(KivoSingleInstance(socketPath()).sendToRunning(QStringLiteral("x"), kInProcessMs));
    EXPECT_TRUE(received.wait(5000));
}

TEST_F(SingleInstanceTest, ALiveInstanceIsNotTakenOver) {
    KivoSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    KivoSingleInstance intruder(socketPath());
    EXPECT_FALSE(intruder.listen());
    QSignalSpy received(&running, &KivoSingleInstance::messageReceived);
    EXPECT_TRUE(
        KivoSingleInstance(socketPath()).sendToRunning(QStringLiteral("still here"), kInProcessMs));
    EXPECT_TRUE(received.wait(5000));
}

TEST_F(SingleInstanceTest, OverlongMessagesAreDropped) {
    KivoSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &KivoSingleInstance::messageReceived);
    QLocalSocket client;
    client.connectToServer(socketPath());
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write(QByteArray(KivoSingleInstance::kMaxMessageBytes + 100, 'a'));
    client.write("\n");
    client.waitForBytesWritten(2000);
    QTest::qWait(200);
    EXPECT_EQ(received.count(), 0);
    // The server keeps serving.
    EXPECT_TRUE(KivoSingleInstance(socketPath()).sendToRunning(QStringLiteral("ok"), kInProcessMs));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received.last().at(0).toString(), QStringLiteral("ok"));
}

TEST(SingleInstanceName, IsPerUserInAPrivateDirectory) {
    const QString name = KivoSingleInstance::defaultServerName();
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(name.endsWith(QStringLiteral("/kivonimbo-pair-%1.sock").arg(::getuid())));
    struct stat st {};
    const QString dir = name.left(name.lastIndexOf(QLatin1Char('/')));
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SingleInstanceName, FallsBackToAPrivateCacheDirectoryWithoutAPrivateRuntimeDirectory) {
    QTemporaryDir tmp;
    // A runtime directory that others can enter is not private.
    const QString open = tmp.path() + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkdir(open));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    QString name;
    {
        ScopedEnv env;
        env.set("XDG_RUNTIME_DIR", QFile::encodeName(open).toStdString());
        env.set("TMPDIR", QFile::encodeName(tmp.path()).toStdString());
        env.set("XDG_CACHE_HOME", QFile::encodeName(tmp.path() + "/cache").toStdString());
        name = KivoSingleInstance::defaultServerName();
    }
    // A private directory of this user, never the open one.
    ASSERT_FALSE(name.isEmpty());
    EXPECT_FALSE(name.startsWith(open));
    EXPECT_EQ(
        name,
        tmp.path() + QStringLiteral("/cache/KivoNimboPair/kivonimbo-pair-%1.sock").arg(::getuid()));
    const QString dir = name.left(name.lastIndexOf(QLatin1Char('/')));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// Where the channel's directory may be, with no runtime directory of the
// session: a private one of this user under the home directory, or none at
// all (a second launch then opens its own window), never one that another
// user made or can reach.
TEST(SingleInstanceName, WithoutARuntimeDirectoryOnlyAPrivateDirectoryOfTheUserIsUsed) {
    const bool asRoot = ::geteuid() == 0;
    const auto mkdirMode = [](const QString& path, mode_t mode) {
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
    };
    const auto giveAway = [](const QString& path) {
        return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
    };
    const QString sock = QStringLiteral("/kivonimbo-pair-%1.sock").arg(::getuid());
    const struct Row {
        const char* name;
        bool needsRoot;
        // Prepares the home directory; answers XDG_CACHE_HOME (empty: unset)
        // and XDG_RUNTIME_DIR (empty: unset).
        std::function<std::pair<QString, QString>(const QString& home)> prepare;
        // Where the socket is expected below home; empty: no socket at all.
        QString expected;
    } rows[] = {
        {"nothing there yet", false,
         [](const QString&) {
             return std::pair{QString(), QString()};
         },
         QStringLiteral("/.cache/KivoNimboPair") + sock},
        {"a cache home of its own", false,
         [](const QString& home) {
             return std::pair{home + "/xdg-cache", QString()};
         },
         QStringLiteral("/xdg-cache/KivoNimboPair") + sock},
        {"a relative cache home is ignored", false,
         [](const QString&) {
             return std::pair{QStringLiteral("cache"), QString()};
         },
         QStringLiteral("/.cache/KivoNimboPair") + sock},
        {"a relative runtime directory is ignored", false,
         [&](const QString& home) {
             mkdirMode(home + "/run", 0700);
             return std::pair{QString(), QStringLiteral("run")};
         },
         QStringLiteral("/.cache/KivoNimboPair") + sock},
        {"another user's runtime directory", true,
         [&](const QString& home) {
             mkdirMode(home + "/run", 0700);
             giveAway(home + "/run");
             return std::pair{QString(), home + "/run"};
         },
         QStringLiteral("/.cache/KivoNimboPair") + sock},
        {"the fallback made by another user", true,
         [&](const QString& home) {
             mkdirMode(home + "/.cache/KivoNimboPair", 0700);
             giveAway(home + "/.cache/KivoNimboPair");
             return std::pair{QString(), QString()};
         },
         QString()},
        {"the fallback open to others", false,
         [&](const QString& home) {
             mkdirMode(home + "/.cache/KivoNimboPair", 0755);
             return std::pair{QString(), QString()};
         },
         QString()},
        {"the fallback a link to a private directory", false,
         [&](const QString& home) {
             mkdirMode(home + "/private", 0700);
             QDir().mkpath(home + "/.cache");
             QFile::link(home + "/private", home + "/.cache/KivoNimboPair");
             return std::pair{QString(), QString()};
         },
         QString()},
        {"a cache directory others can write", false,
         [&](const QString& home) {
             mkdirMode(home + "/.cache", 0777);
             return std::pair{QString(), QString()};
         },
         QString()},
        {"a cache directory a group of others can write", true,
         [&](const QString& home) {
             mkdirMode(home + "/.cache", 0770);
             EXPECT_EQ(::chown(QFile::encodeName(home + "/.cache").constData(), ::getuid(), 65534),
                       0);
             return std::pair{QString(), QString()};
         },
         QString()},
        // As with umask 002 and a group of one's own (root's group here).
        {"a cache directory its owner's private group can write", true,
         [&](const QString& home) {
             mkdirMode(home + "/.cache", 0770);
             EXPECT_EQ(::chown(QFile::encodeName(home + "/.cache").constData(), ::getuid(), 0), 0);
             return std::pair{QString(), QString()};
         },
         QStringLiteral("/.cache/KivoNimboPair") + sock},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !asRoot) {
            continue;
        }
        QTemporaryDir tmp;
        const QString home = tmp.path() + QStringLiteral("/home");
        mkdirMode(home, 0700);
        const auto [cache, runtime] = row.prepare(home);
        QString name;
        {
            ScopedEnv env;
            env.set("HOME", QFile::encodeName(home).toStdString());
            env.set("TMPDIR", QFile::encodeName(tmp.path()).toStdString());
            if (cache.isEmpty()) {
                env.set("XDG_CACHE_HOME", std::nullopt);
            } else {
                env.set("XDG_CACHE_HOME", QFile::encodeName(cache).toStdString());
            }
            if (runtime.isEmpty()) {
                env.set("XDG_RUNTIME_DIR", std::nullopt);
            } else {
                env.set("XDG_RUNTIME_DIR", QFile::encodeName(runtime).toStdString());
            }
            name = KivoSingleInstance::defaultServerName();
        }
        EXPECT_EQ(name, row.expected.isEmpty() ? QString() : home + row.expected);
        // Nothing in the shared temporary directory.
        EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("home")});
    }
}

// --- the shell ---------------------------------------------------------------------

TEST(AppShell, ClosingTheWindowQuitsAndQuittingSendsSigtermToTheHelper) {
    FakeHelper helper;
    KivoAppShell shell(helper.path());
    shell.window().setReduceMotion(true);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.window()));
    EXPECT_EQ(shell.window().windowTitle(), QStringLiteral("Kivo Pair"));
    shell.openLink(cloudLink("ready"));
    ASSERT_TRUE(waitUntil([&] { return shell.model().stage().kind() == Kind::waiting; }));
    ASSERT_EQ(helper.started(), 1);

    QTimer::singleShot(0, &shell.window(), &QWidget::close);
    // A watchdog, so that a window that does not quit fails the test instead of hanging it.
    bool timedOut = false;
    QTimer::singleShot(10000, qApp, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    QApplication::exec();
    ASSERT_FALSE(timedOut) << "closing the window did not quit";
    // The app does not wait: the helper is still on its way out, or already gone.
    EXPECT_EQ(shell.model().stage().kind(), Kind::idle);
    EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }, 5000));
}

// The keys Linux desktop programs take: Ctrl+W closes the window as its close
// button does, Ctrl+Q quits; either way the running helper gets SIGTERM. In
// the help sheet, Ctrl+W closes the sheet only.
TEST(AppShell, CtrlWClosesTheWindowAndCtrlQQuitsStoppingTheHelper) {
    struct Row {
        const char* name;
        Qt::Key key;
        bool inSheet;
        bool quits;
    };
    const std::vector<Row> rows = {
        {"Ctrl+W", Qt::Key_W, false, true},
        {"Ctrl+Q", Qt::Key_Q, false, true},
        {"Ctrl+Q in the sheet", Qt::Key_Q, true, true},
        {"Ctrl+W in the sheet", Qt::Key_W, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHelper helper;
        KivoAppShell shell(helper.path());
        shell.window().setReduceMotion(true);
        shell.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&shell.window()));
        shell.openLink(cloudLink("ready"));
        ASSERT_TRUE(waitUntil([&] { return shell.model().stage().kind() == Kind::waiting; }));
        QWidget* target = &shell.window();
        if (row.inSheet) {
            shell.window().setShowSyncHelp(true);
            target = shell.window().syncHelpSheet();
            // A window manager makes the new dialog the active window; offscreen, the test does.
            target->activateWindow();
            ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == target; }));
        }

        if (!row.quits) {
            QTest::keyClick(target, row.key, Qt::ControlModifier);
            EXPECT_TRUE(waitUntil([&] { return !shell.window().showSyncHelp(); }, 5000));
            QTest::qWait(50);
            EXPECT_TRUE(shell.window().isVisible());
            EXPECT_EQ(shell.model().stage().kind(), Kind::waiting);
            EXPECT_EQ(helper.terminated(), 0);
            shell.model().cancel();
            EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }, 5000));
            continue;
        }
        QTimer::singleShot(
            0, target, [target, &row] { QTest::keyClick(target, row.key, Qt::ControlModifier); });
        // A watchdog, so that keys that do not quit fail the test instead of hanging it.
        bool timedOut = false;
        QTimer::singleShot(10000, qApp, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        QApplication::exec();
        EXPECT_FALSE(timedOut) << "the keys did not quit";
        if (row.key == Qt::Key_W) {
            EXPECT_FALSE(shell.window().isVisible());
        }
        EXPECT_EQ(shell.model().stage().kind(), Kind::idle);
        EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }, 5000));
    }
}

// The window's icon comes from the desktop's icon theme; without one that has
// it, from the file the package installs, else from the program itself.
TEST(AppShell, TheIconComesFromTheIconThemeElseFromTheAppsOwnCopy) {
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QTemporaryDir icons;
    ASSERT_TRUE(QDir().mkpath(icons.filePath(QStringLiteral("kivo-test/48x48/apps"))));
    {
        QFile index(icons.filePath(QStringLiteral("kivo-test/index.theme")));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write(
            "[Icon Theme]\nName=kivo-test\nDirectories=48x48/apps\n\n"
            "[48x48/apps]\nSize=48\nType=Fixed\n");
    }
    QImage red(48, 48, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(icons.filePath(QStringLiteral("kivo-test/48x48/apps/KivoNimboPair.png"))));
    const auto centre = [](const QIcon& icon) {
        return icon.pixmap(48, 48).toImage().pixelColor(24, 24);
    };

    QIcon::setThemeSearchPaths({icons.path()});
    QIcon::setThemeName(QStringLiteral("kivo-test"));
    const QIcon themed = KivoAppShell::appIcon();
    EXPECT_EQ(themed.name(), QStringLiteral("KivoNimboPair"));
    EXPECT_EQ(centre(themed), QColor(Qt::red));

    // A theme without it: the app's own picture (its sand-coloured pebble).
    QIcon::setThemeSearchPaths({icons.path() + QStringLiteral("/none")});
    QIcon::setThemeName(QStringLiteral("none"));
    const QIcon own = KivoAppShell::appIcon();
    ASSERT_FALSE(own.isNull());
    ASSERT_FALSE(own.pixmap(48, 48).isNull());
    const QColor pebble = centre(own);
    EXPECT_GT(pebble.red(), 200);
    EXPECT_GT(pebble.red(), pebble.blue() + 40) << pebble.name().toStdString();

    // Every window of the app shows it.
    KivoAppShell::setUpApplication();
    FakeHelper helper;
    KivoAppShell shell(helper.path());
    EXPECT_EQ(centre(shell.window().windowIcon()), pebble);
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}

TEST(AppShell, SetUpApplicationNamesTheAppAndGivesItOneLook) {
    KivoAppShell::setUpApplication();
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("KivoNimboPair"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Kivo Pair"));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("KivoNimboPair"));
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    const QPalette palette = QApplication::palette();
    const QPalette light = KivoTheme::lightPalette();
    for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                            QPalette::Button, QPalette::Highlight}) {
        EXPECT_EQ(palette.color(role), light.color(role)) << role;
    }
}

// Two real processes: the installed layout with a fake helper beside the app.
class TwoLaunches : public ::testing::Test {
  protected:
    void SetUp() override {
        const QString bin = root.path() + QStringLiteral("/bin");
        const QString libexec = root.path() + QStringLiteral("/libexec/KivoNimboPair");
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QDir().mkpath(libexec));
        app = bin + QStringLiteral("/KivoNimboPair");
        ASSERT_TRUE(QFile::copy(QStringLiteral(KIVO_APP_BINARY), app));
        ASSERT_TRUE(QFile::copy(helper.path(), libexec + QStringLiteral("/kivoseltra-pair")));
        QFile::setPermissions(libexec + QStringLiteral("/kivoseltra-pair"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        runtime = root.path() + QStringLiteral("/run");
        ASSERT_TRUE(QDir().mkdir(runtime));
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KIVO_FAKE_HELPER_DIR"), helper.recordDir());
    }
    void TearDown() override {
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(5000);
        }
        if (background > 0) {
            ::kill(static_cast<pid_t>(background), SIGKILL);
        }
        // The killed app could not stop its helper; do it here.
        for (const QString& file :
             QDir(helper.recordDir()).entryList({QStringLiteral("started.*")})) {
            ::kill(file.section(QLatin1Char('.'), 1).toInt(), SIGTERM);
        }
    }
    QString socket() const {
        return runtime + QStringLiteral("/kivonimbo-pair-%1.sock").arg(::getuid());
    }

    FakeHelper helper;
    QTemporaryDir root;
    QString app;
    QString runtime;
    QProcessEnvironment env;
    QProcess first;
    // A window that a background launch left running (its pid), if any.
    qint64 background = 0;
};

TEST_F(TwoLaunches, TheSecondLaunchHandsItsLinkToTheFirstAndExits) {
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(app, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(socket()); }));
    EXPECT_EQ(helper.started(), 0);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(app, {cloudLink("ready")});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    // The running window started the helper for the handed-over link.
    ASSERT_TRUE(waitUntil([&] { return helper.started() == 1; }));
    EXPECT_EQ(first.state(), QProcess::Running);
    QDir records(helper.recordDir());
    const QStringList started = records.entryList({QStringLiteral("started.*")});
    ASSERT_EQ(started.size(), 1);
    QFile record(records.filePath(started[0]));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_EQ(record.readAll().trimmed(), QByteArray("cloud ready"));
}

// What /proc shows of a process's command line: its arguments, empty ones
// (overwritten bytes) left out. Empty when the process has gone.
QStringList commandLine(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList words;
    for (const QByteArray& word : file.readAll().split('\0')) {
        if (!word.isEmpty()) {
            words << QString::fromLocal8Bit(word);
        }
    }
    return words;
}

TEST_F(TwoLaunches, TheLinkIsGoneFromTheAppsCommandLine) {
    first.setProcessEnvironment(env);
    first.start(app, {cloudLink("hold")});
    ASSERT_TRUE(first.waitForStarted(5000));
    // The helper runs: the app is well past its start-up.
    ASSERT_TRUE(waitUntil([&] { return helper.started() == 1; }));
    ASSERT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(commandLine(first.processId()), QStringList{app});
}

TEST_F(TwoLaunches, TheLinkIsGoneFromTheCommandLineOfALaunchThatHandsItOver) {
    // This test plays the running instance, so it can look at the second launch
    // while that waits for the hand-over to be taken.
    QLocalServer running;
    running.setSocketOptions(QLocalServer::UserAccessOption);
    ASSERT_TRUE(running.listen(socket()));
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(app, {cloudLink("hold")});
    ASSERT_TRUE(running.waitForNewConnection(15000));
    QLocalSocket* connection = running.nextPendingConnection();
    QByteArray line;
    while (!line.contains('\n') && connection->waitForReadyRead(10000)) {
        line += connection->readAll();
    }
    const QStringList words = commandLine(second.processId());
    connection->abort();
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);

    EXPECT_EQ(line, cloudLink("hold").toUtf8() + '\n');
    EXPECT_EQ(words, QStringList{app});
    EXPECT_EQ(helper.started(), 0);
}

// The parent process of `pid`, from /proc; 0 when it has gone.
qint64 parentOf(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // "pid (name) state ppid ...": the name may hold spaces, so count from its end.
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

// What a launcher that waits for its program (xdg-open without a desktop
// environment) meets: the launched process returns at once, its output pipes
// closed, and the window goes on in its child, which took the link along
// without any new command line or environment entry.
TEST_F(TwoLaunches, ABackgroundLaunchReturnsAtOnceAndLeavesTheWindowToItsChild) {
    QProcess launched;
    launched.setProcessEnvironment(env);
    launched.start(app, {QStringLiteral("--background"), cloudLink("hold")});
    ASSERT_TRUE(launched.waitForFinished(10000)) << "the launch waits for the window";
    EXPECT_EQ(launched.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launched.exitCode(), 0);

    ASSERT_TRUE(waitUntil([&] { return helper.started() == 1; }));
    const QStringList started = QDir(helper.recordDir()).entryList({QStringLiteral("started.*")});
    ASSERT_EQ(started.size(), 1);
    const qint64 firstHelper = started[0].section(QLatin1Char('.'), 1).toLongLong();
    const qint64 window = parentOf(firstHelper);
    background = window;
    ASSERT_GT(window, 0);
    EXPECT_NE(window, launched.processId());
    EXPECT_EQ(commandLine(window), QStringList{app});
    QFile environ(QStringLiteral("/proc/%1/environ").arg(window));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    EXPECT_FALSE(environ.readAll().contains("s3cr3t-pair-value"));
    // A session of its own: the launcher's terminal and process group are not its.
    EXPECT_EQ(::getsid(static_cast<pid_t>(window)), static_cast<pid_t>(window));

    // The next link from the desktop goes to that window; this launch returns too.
    launched.start(app, {QStringLiteral("--background"), kivoTazuLink("ready000")});
    ASSERT_TRUE(launched.waitForFinished(10000));
    EXPECT_EQ(launched.exitCode(), 0);
    ASSERT_TRUE(waitUntil([&] { return helper.started() == 2 && helper.terminated() == 1; }));
    for (const QString& file : QDir(helper.recordDir()).entryList({QStringLiteral("started.*")})) {
        const qint64 pid = file.section(QLatin1Char('.'), 1).toLongLong();
        if (pid != firstHelper) {
            EXPECT_EQ(parentOf(pid), window);
        }
    }
    ::kill(static_cast<pid_t>(window), SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return parentOf(window) == 0; }));
    background = 0;
}

TEST_F(TwoLaunches, TermIntAndHupQuitTheAppWhichStopsItsHelper) {
    first.setProcessEnvironment(env);
    int n = 0;
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        ++n;
        first.start(app, {cloudLink("ready")});
        ASSERT_TRUE(first.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return helper.started() == n; }));
        ::kill(static_cast<pid_t>(first.processId()), signo);
        ASSERT_TRUE(first.waitForFinished(10000));
        // An orderly quit, not death by the signal.
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 128 + signo);
        EXPECT_TRUE(waitUntil([&] { return helper.terminated() == n; }));
    }
}

TEST_F(TwoLaunches, TheHelperGetsSigtermWhenTheAppDiesWithoutQuitting) {
    first.setProcessEnvironment(env);
    first.start(app, {cloudLink("ready")});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return helper.started() == 1; }));
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }));
}

TEST_F(TwoLaunches, ALaunchWithoutALinkOnlyRaisesTheWindow) {
    // The running instance in this process, wired as the app wires it.
    KivoAppShell shell(helper.path());
    KivoSingleInstance instance(socket());
    ASSERT_TRUE(instance.listen());
    shell.serve(instance);
    shell.window().setReduceMotion(true);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.window()));
    auto* field = shell.window().findChild<QLineEdit*>(QStringLiteral("unifiedInput"));
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("kbst_typedbefore"));
    shell.window().setWindowState(Qt::WindowMinimized);
    QSignalSpy raised(&shell.window(), &PairView::raised);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(app, {});
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(waitUntil([&] { return raised.count() == 1; }));
    EXPECT_EQ(field->text(), QStringLiteral("kbst_typedbefore"));
    EXPECT_FALSE(shell.window().isMinimized());
    EXPECT_EQ(shell.model().stage().kind(), Kind::idle);

    // A link handed over still replaces what was typed.
    second.start(app, {kivoTazuLink("ready000")});
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }));
    ASSERT_TRUE(waitUntil([&] { return shell.model().stage().kind() == Kind::waiting; }));
    EXPECT_EQ(shell.window().unifiedInput(), QString());
    shell.model().cancel();
    EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }));
}

// With no runtime directory, the shared temporary directory used to hold the
// fallback of the channel: another user who made that name first kept every
// later launch from finding the running window. Now the channel lies below
// the user's home, where no one else can make anything.
TEST_F(TwoLaunches, WithoutARuntimeDirectoryAnotherUsersDirectoriesCannotSplitTheApp) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make directories of another user";
    }
    const QString tmp = root.path() + QStringLiteral("/tmp");
    const QString home = root.path() + QStringLiteral("/home");
    ASSERT_TRUE(QDir().mkpath(tmp));
    ASSERT_TRUE(QDir().mkpath(home));
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    // What another user could have made before this user's first launch.
    for (const QString& name :
         {QStringLiteral("kivonimbo-pair-%1").arg(::getuid()), QStringLiteral("runtime-root")}) {
        const QByteArray path = QFile::encodeName(tmp + QLatin1Char('/') + name);
        ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
        ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    }
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.remove(QStringLiteral("XDG_CACHE_HOME"));
    env.insert(QStringLiteral("TMPDIR"), tmp);
    env.insert(QStringLiteral("HOME"), home);

    first.setProcessEnvironment(env);
    first.start(app, {cloudLink("hold")});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return helper.started() == 1; }));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(app, {cloudLink("ready")});
    const bool handedOver = second.waitForFinished(10000);
    if (!handedOver) {
        second.kill();
        second.waitForFinished(5000);
    }
    ASSERT_TRUE(handedOver) << "the second launch opened a window of its own";
    EXPECT_EQ(second.exitCode(), 0);
    // The running window took the link and replaced its helper.
    EXPECT_TRUE(waitUntil([&] { return helper.started() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }));
    const QString channel = home + QStringLiteral("/.cache/KivoNimboPair");
    EXPECT_TRUE(QFile::exists(channel + QStringLiteral("/kivonimbo-pair-%1.sock").arg(::getuid())));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(channel).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A fresh secret of lower-case letters and digits, so that a lower-cased copy
// of the link holds it as it is.
QByteArray freshSecret(const char* prefix) {
    QByteArray secret(prefix);
    for (int i = 0; i < 24; ++i) {
        secret += "0123456789abcdefghijklmnopqrstuvwxyz"[QRandomGenerator::global()->bounded(36)];
    }
    return secret;
}

// The app holds the pair secret, or the SDK token, only until the helper has
// it: after that no readable memory of the app (its heap, freed blocks
// included, its stack) holds it. Not dumpable and without core files, the app
// keeps other programs of the user from its memory in the meantime.
TEST_F(TwoLaunches, TheSecretIsGoneFromTheAppsMemoryOnceTheHelperHasIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reading a process's memory needs root here";
    }
    const struct {
        const char* name;
        bool handedOver;  // by a second launch, rather than on the command line
        bool qr;
    } rows[] = {
        {"cloud link on the command line", false, false},
        {"QR handoff link on the command line", false, true},
        {"cloud link handed over by a second launch", true, false},
        {"QR handoff link handed over by a second launch", true, true},
    };
    int started = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake helper holds on for a pair code or token beginning "hold".
        const QByteArray secret = freshSecret(row.qr ? "hold" : "");
        const QString link = row.qr
                                 ? QStringLiteral("kivotazu-pair://pair?sdk_token=kbst_") +
                                       QString::fromLatin1(secret)
                                 : QStringLiteral(
                                       "kivonimbo-pair://pair?url=https://cloud.kivonimbo.example"
                                       "&code=hold&secret=") +
                                       QString::fromLatin1(secret);
        first.setProcessEnvironment(env);
        first.setChildProcessModifier(KivoProcessMemory::dropPtraceFromBoundingSet);
        first.start(app, row.handedOver ? QStringList() : QStringList{link});
        ASSERT_TRUE(first.waitForStarted(5000));
        if (row.handedOver) {
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(socket()); }));
            QProcess second;
            second.setProcessEnvironment(env);
            second.start(app, {link});
            ASSERT_TRUE(second.waitForFinished(10000));
            ASSERT_EQ(second.exitCode(), 0);
        }
        // The helper has read its standard input to the end.
        ASSERT_TRUE(waitUntil([&] { return helper.started() == started + 1; }));
        ++started;

        const auto pid = static_cast<pid_t>(first.processId());
        EXPECT_EQ(KivoProcessMemory::coreLimits(pid),
                  (std::pair<std::string, std::string>("0", "0")));
        EXPECT_EQ(KivoProcessMemory::sameUserCanOpen(pid), false);
        // Buffers the window drops later in its event loop get a moment.
        EXPECT_TRUE(
            kHeapKeepsFreedBlocks ||
            waitUntil([&] { return KivoProcessMemory::holds(pid, secret.toStdString()) == false; },
                      5000))
            << "the app still holds the secret";

        first.terminate();
        ASSERT_TRUE(first.waitForFinished(10000));
        ASSERT_TRUE(waitUntil([&] { return helper.terminated() == started; }));
        QFile::remove(socket());
    }
}

TEST(LaunchArguments, OverwritesTheOriginalsAndStartsQtOnCopies) {
    std::array<std::string, 3> originals = {"/usr/bin/KivoNimboPair", "-platform",
                                            cloudLink("hold").toStdString()};
    std::array<char*, 4> argv = {originals[0].data(), originals[1].data(), originals[2].data(),
                                 nullptr};
    const std::array<std::string, 3> expected = originals;
    {
        KivoLaunchArguments arguments(3, argv.data());
        EXPECT_EQ(std::string(argv[0]), expected[0]);
        for (std::size_t i = 1; i < originals.size(); ++i) {
            EXPECT_EQ(originals[i], std::string(expected[i].size(), '\0')) << i;
        }
        ASSERT_EQ(arguments.argc(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::string(arguments.argv()[i]), expected[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(arguments.argv()[3], nullptr);
        char* copy = arguments.argv()[2];
        const std::size_t size = expected[2].size();
        arguments.wipe();
        EXPECT_EQ(std::string(copy, size), std::string(size, '\0'));
        EXPECT_EQ(std::string(arguments.argv()[0]), expected[0]);
    }
}

TEST(LaunchArguments, TakeAnOptionOutOfWhatQtIsGiven) {
    std::array<std::string, 3> originals = {"/usr/bin/KivoNimboPair", "--background",
                                            cloudLink("hold").toStdString()};
    std::array<char*, 4> argv = {originals[0].data(), originals[1].data(), originals[2].data(),
                                 nullptr};
    const std::string link = originals[2];
    KivoLaunchArguments arguments(3, argv.data());
    EXPECT_FALSE(arguments.takeOption("--foreground"));
    EXPECT_TRUE(arguments.takeOption("--background"));
    EXPECT_FALSE(arguments.takeOption("--background"));
    ASSERT_EQ(arguments.argc(), 2);
    EXPECT_EQ(std::string(arguments.argument(0)), "/usr/bin/KivoNimboPair");
    EXPECT_EQ(std::string(arguments.argument(1)), link);
    EXPECT_EQ(arguments.argument(2), nullptr);
    EXPECT_EQ(arguments.argv()[2], nullptr);
    // The program name is never an option.
    EXPECT_FALSE(arguments.takeOption("/usr/bin/KivoNimboPair"));
    // The original stays overwritten all the same.
    EXPECT_EQ(originals[2], std::string(link.size(), '\0'));
}

TEST(QuitSignals, EndTheEventLoopWith128PlusTheSignalAndRestoreTheDefaultAfterwards) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        {
            KivoQuitSignals quitSignals;
            ASSERT_TRUE(quitSignals.isActive());
            QSignalSpy received(&quitSignals, &KivoQuitSignals::received);
            bool quitting = false;
            QMetaObject::Connection c =
                QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitting = true; });
            QTimer::singleShot(0, [signo] { ::raise(signo); });
            QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
            EXPECT_EQ(QApplication::exec(), 128 + signo);
            QObject::disconnect(c);
            EXPECT_TRUE(quitting);
            ASSERT_EQ(received.count(), 1);
            EXPECT_EQ(received.at(0).at(0).toInt(), signo);
        }
        struct sigaction current {};
        ::sigaction(signo, nullptr, &current);
        EXPECT_EQ(current.sa_handler, SIG_DFL);
    }
}

TEST(DesktopEntry, RegistersBothLinkSchemesAndPassesTheLink) {
    QFile file(QStringLiteral(KIVO_DESKTOP_FILE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    // A launcher that waits for the program it started must not wait for the window.
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=KivoNimboPair --background %u")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Icon=KivoNimboPair")));
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "MimeType=x-scheme-handler/kivonimbo-pair;x-scheme-handler/kivotazu-pair;")));
    // The window's desktop-file name must match the entry's file name.
    EXPECT_TRUE(
        QStringLiteral(KIVO_DESKTOP_FILE).endsWith(QStringLiteral("/KivoNimboPair.desktop")));
}

}  // namespace

KIVO_UI_TEST_MAIN()
