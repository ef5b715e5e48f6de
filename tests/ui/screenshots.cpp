// kivo-ui-screenshots DIR: drives the real window through every stage with a
// fake helper and writes one PNG per stage (and one of the help sheet) into DIR.
// Run it through scripts/screenshots.sh.
#include <string>

#include <QDir>
#include <QLineEdit>
#include <QTextStream>

#include "model/pair_model.h"
#include "ui/pair_view.h"
#include "ui/sync_help_sheet.h"
#include "ui_test_support.h"

namespace {

using Kind = PairStage::Kind;

// One picture: `reach` drives the view to the state, and `kind` is the stage that must be on
// screen before the grab, so a wrong stage is counted as a failure instead of being saved under
// the wrong name.
struct Shot {
    const char* file;
    std::function<void(PairView&, PairModel&)> reach;
    Kind kind;
};

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication exists, because its constructor picks the platform plugin; a value
    // already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: kivo-ui-screenshots DIR\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        err << "cannot create " << out.path() << "\n";
        return 1;
    }

    // The order matters: FakeHelper puts its folder into the environment that started processes
    // inherit, and clock.function() captures the address of `clock`, so both must outlive the
    // model and the view.
    FakeHelper helper;
    FakeClock clock;
    PairModel model(helper.path(), clock.function());
    PairView view(model, clock.function());
    view.setReduceMotion(true);
    view.show();

    using namespace std::chrono_literals;
    // Numbers 12 and 15 have no row, because those pictures need other windows and are taken after
    // the loop.
    const std::vector<Shot> shots = {
        {"01-idle.png", [](PairView&, PairModel&) {}, Kind::idle},
        {"02-idle-hint.png",
         [](PairView& v, PairModel&) { v.setUnifiedInput(QStringLiteral("KBST_notatoken")); },
         Kind::idle},
        {"03-authenticating.png", [](PairView& v, PairModel&) { v.openLink(cloudLink("hold")); },
         Kind::authenticating},
        {"04-authenticating-qr.png",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("hold0000")); },
         Kind::authenticating},
        {"05-waiting.png", [](PairView& v, PairModel&) { v.openLink(cloudLink("ready")); },
         Kind::waiting},
        {"06-waiting-help-tip.png",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("wait20")); }, Kind::waiting},
        {"07-submitting.png", [](PairView& v, PairModel&) { v.openLink(cloudLink("submit")); },
         Kind::submitting},
        {"08-connected.png", [](PairView& v, PairModel&) { v.openLink(cloudLink("done")); },
         Kind::connected},
        {"09-kivotazu-ready.png",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrok0000")); },
         Kind::kivoTazuReady},
        {"10-kivotazu-ready-no-qr.png",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrhuge00")); },
         Kind::kivoTazuReady},
        {"11-failed.png", [](PairView& v, PairModel&) { v.openLink(cloudLink("fail")); },
         Kind::failed},
        // The longest advice texts, for their line breaks.
        {"13-failed-permission.png", [](PairView& v, PairModel&) { v.openLink(cloudLink("perm")); },
         Kind::failed},
        {"14-failed-no-bluetooth.png",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("nobt")); }, Kind::failed},
        // The phone step names the device the backend chose for the helper to advertise.
        {"16-waiting-named-device.png",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("named")); }, Kind::waiting},
    };
    int failures = 0;
    for (const Shot& shot : shots) {
        // Back to idle first: rows 05 and 06 both expect waiting, so without this the second wait
        // would be met at once by the stage left from the first.
        model.cancel();
        waitUntil([&] { return view.shownStage().kind() == Kind::idle; });
        shot.reach(view, model);
        if (!waitUntil([&] { return view.shownStage().kind() == shot.kind; })) {
            err << "did not reach the stage for " << shot.file << "\n";
            ++failures;
            continue;
        }
        if (shot.kind == Kind::waiting) {
            // Give the 20-second notice its moment, then show a countdown in progress:
            // before the help tip for the plain shot, past it for the other.
            QTest::qWait(100);
            // The clock is never set back, so the steps add up over the rows. The name is wrapped
            // in std::string because == on two char pointers would compare addresses, not text.
            clock.now += std::string(shot.file) == "05-waiting.png" ? 5s : 42s;
            view.tickCountdown();
        }
        // qWait runs the event loop, so pending layout and paint events are handled before the
        // grab.
        QTest::qWait(50);
        if (!view.grab().save(out.filePath(QString::fromLatin1(shot.file)))) {
            ++failures;
        }
    }

    view.setShowSyncHelp(true);
    if (!QTest::qWaitForWindowExposed(view.syncHelpSheet())) {
        ++failures;
    }
    QTest::qWait(50);
    if (!view.syncHelpSheet()->grab().save(out.filePath(QStringLiteral("12-sync-help.png")))) {
        ++failures;
    }
    view.setShowSyncHelp(false);
    model.cancel();

    // A window whose helper is missing, as after a broken installation.
    {
        // Nothing here creates this path inside DIR, so opening a link has no helper to start. The
        // stage is checked after a fixed 50 ms, so the failure has to show by then.
        PairModel missing(out.filePath(QStringLiteral("no-such-helper")), clock.function());
        PairView broken(missing, clock.function());
        broken.setReduceMotion(true);
        broken.show();
        broken.openLink(cloudLink("hold"));
        QTest::qWait(50);
        if (broken.shownStage().kind() != Kind::failed ||
            !broken.grab().save(out.filePath(QStringLiteral("15-failed-missing-helper.png")))) {
            ++failures;
        }
    }
    // The helper records its SIGTERM itself, in a folder that goes away with `helper`; this gives
    // it up to 2 seconds. One record is enough, and a timeout does not change the exit status.
    waitUntil([&] { return helper.terminated() >= 1; }, 2000);
    err << "screenshots in " << out.absolutePath() << "\n";
    return failures == 0 ? 0 : 1;
}
