/*
 * Drives a real pairing window and its model against a fake helper, and checks what the user meets
 * on the way: texts, steps, keys, focus, links, countdown, clipboard and animation. Input goes in
 * through the window, or directly into the model, and the code inside a test link picks how the
 * run goes, such as waiting, connected or failed. The window follows the model with a delay, so
 * the tests wait for the stage it shows before they look up widgets. Stage tests that loop over a
 * table share one window, and cancel back to idle before each row.
 */
#include <QAccessible>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>

#include "model/pair_model.h"
#include "model/pair_texts.h"
#include "ui/pair_view.h"
#include "ui/phrase_label.h"
#include "ui/portrait.h"
#include "ui/step_indicator.h"
#include "ui/sync_help_sheet.h"
#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

using Kind = PairStage::Kind;
using Step = KivoStepIndicator::State;
using Badge = KivoPortrait::Badge;
using namespace std::chrono_literals;

// Takes the place of the browser: while it is registered with QDesktopServices, a URL that the app
// opens lands in urls instead of leaving the process. As a Q_OBJECT class in a .cpp file it needs
// the include of pair_view_test.moc at the end.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public slots:
    // Registered by the string "open" and called through the meta-object, so a rename here would
    // still compile and fail only at run time.
    void open(const QUrl& url) { urls.append(url); }
};

// The framework builds a new fixture for each test, so no stage, clock change or helper count
// passes from one test to the next. Inside one test they do add up, and loops have to allow for
// that.
class PairViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With motion reduced a stage change runs no animation, so the new screen can be checked
        // as soon as its stage is shown. StageChangesAnimateUnlessMotionIsReduced turns motion
        // back on for itself.
        view.setReduceMotion(true);
        view.show();
        // Qt reports no focus widget while none of the application's windows is active, and
        // press() relies on the focus to find its target.
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    void TearDown() override {
        // Ends a run that the test left open, before the members are destroyed.
        model.cancel();
        if (!waitUntil([&] { return helper.terminated() >= runningAtEnd(); }, 5000)) {
            ADD_FAILURE() << "a helper did not receive SIGTERM";
        }
    }
    int runningAtEnd() const { return 0; }

    // Waits on the stage that the view shows, not on the model's. The model can be ahead: after
    // Escape it is idle at once, while the view may still show the old screen. False means the
    // wait ran out, so callers wrap it in an assertion.
    bool reach(Kind kind) {
        return waitUntil([&] { return view.shownStage().kind() == kind; });
    }
    // Returns the first descendant with this object name that belongs to the current screen, or
    // null. isVisibleTo ignores whether the window itself is shown, so the lookup also works when
    // the window is hidden. Null is a normal answer here, and tests use it to prove that a control
    // is absent.
    template <class T>
    T* find(const char* name) {
        for (T* w : view.findChildren<T*>(QString::fromLatin1(name))) {
            if (w->isVisibleTo(&view)) {
                return w;
            }
        }
        return nullptr;
    }
    // Gives an empty string when the screen has no title, so that a comparison fails with a
    // readable message instead of crashing on null.
    QString titleText() {
        auto* l = find<QLabel>("stageTitle");
        return l ? l->text() : QString();
    }
    QString countdownText() {
        auto* l = find<QLabel>("countdown");
        return l ? l->text() : QString();
    }
    bool helpTipShown() { return find<QPushButton>("helpTip") != nullptr; }
    // Puts the text in as one piece rather than key by key, then sends a real Return. The
    // assertion inside returns only from this helper, not from the test that called it.
    void typeAndReturn(const QString& text) {
        QLineEdit* field = find<QLineEdit>("unifiedInput");
        ASSERT_NE(field, nullptr);
        field->setFocus();
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    // Sends the key where a real one would go, to the focused widget, and falls back to the window
    // when nothing has the focus.
    void press(Qt::Key key) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &view, key);
    }

    // The order of these four members matters. The model is built from the helper's path and the
    // clock, and the view from the model, and destruction runs the other way round: view, model,
    // clock, helper.
    FakeHelper helper;
    // The model and the view read the same clock, so setting clock.now moves the deadline
    // arithmetic of both together.
    FakeClock clock;
    PairModel model{helper.path(), clock.function()};
    PairView view{model, clock.function()};
};

// --- every stage: title, step indicator, badge ---------------------------------

struct StageRow {
    const char* name;
    // Brings the stage about, starting from idle. It gets the model as well as the view, because
    // bad input is handed straight to the model while links go through the window.
    std::function<void(PairView&, PairModel&)> reach;
    Kind kind;
    QString title;
    // Expected states of steps 1 to 3, kept at indexes 0 to 2.
    std::array<Step, 3> steps;
    Badge badge;
};

TEST_F(PairViewTest, EveryStageShowsItsTitleStepsAndBadge) {
    // Some stages appear twice because they can be reached in two ways. The authenticating rows
    // differ in their title between a cloud run and a QR run; the failed rows must look alike
    // whether a helper failed or the input was refused before any run.
    const std::vector<StageRow> rows = {
        {"idle",
         [](PairView&, PairModel&) {},
         Kind::idle,
         "Kivo とつなぐ",
         {Step::pending, Step::pending, Step::pending},
         Badge::none},
        {"authenticating (cloud)",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("hold")); },
         Kind::authenticating,
         "認証を確認中…",
         {Step::current, Step::pending, Step::pending},
         Badge::none},
        {"authenticating (QR)",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("hold0000")); },
         Kind::authenticating,
         "Bluetooth を準備中…",
         {Step::current, Step::pending, Step::pending},
         Badge::none},
        {"waiting",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("ready")); },
         Kind::waiting,
         "スマホの Kivo アプリで操作しよう",
         {Step::done, Step::current, Step::pending},
         Badge::none},
        {"submitting",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("submit")); },
         Kind::submitting,
         "島に接続中…",
         {Step::done, Step::current, Step::pending},
         Badge::none},
        {"connected",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("done")); },
         Kind::connected,
         "🎉 接続完了！",
         {Step::done, Step::done, Step::done},
         Badge::success},
        {"kivoTazuReady",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrok0000")); },
         Kind::kivoTazuReady,
         "🎉 ペアリング完了！",
         {Step::done, Step::done, Step::done},
         Badge::success},
        {"failed (helper)",
         [](PairView& v, PairModel&) { v.openLink(cloudLink("fail")); },
         Kind::failed,
         "接続できませんでした",
         {Step::pending, Step::pending, Step::pending},
         Badge::failure},
        {"failed (input)",
         [](PairView&, PairModel& m) { m.start(QStringLiteral("not a link")); },
         Kind::failed,
         "接続できませんでした",
         {Step::pending, Step::pending, Step::pending},
         Badge::failure},
    };
    for (const StageRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The way through idle keeps a row from passing on the screen of the row before. The last
        // two rows both expect failed, so without it the second would be satisfied by the first
        // one's result.
        model.cancel();
        ASSERT_TRUE(reach(Kind::idle));
        row.reach(view, model);
        ASSERT_TRUE(reach(row.kind));
        EXPECT_EQ(titleText(), row.title);
        for (int n = 1; n <= 3; ++n) {
            // The indicator counts steps from 1 and the array from 0, so state(1) is compared with
            // steps[0].
            EXPECT_EQ(view.stepIndicator()->state(n), row.steps[n - 1]) << "step " << n;
        }
        EXPECT_EQ(view.portrait()->badge(), row.badge);
        // The portrait gives way to the QR card on the finished QR screen.
        EXPECT_EQ(view.portrait()->isVisible(), row.kind != Kind::kivoTazuReady);
        // The waiting footer shows only while waiting.
        EXPECT_EQ(find<QWidget>("waitingFooter") != nullptr, row.kind == Kind::waiting);
    }
}

TEST_F(PairViewTest, ACloudRunNamesItsBackendUnderTheTitleWhileBusyAndWhenItFailed) {
    struct Row {
        const char* name;
        QString link;
        Kind kind;
        QString line;  // empty: no line
    };
    // Tests that the host is shown in the form the link has it. The xn-- spelling must not be
    // decoded, and the port must stay, which gives xn--r8jz45g.jp:8443.
    const QString punycode = QStringLiteral(
        "kivonimbo-pair://pair?url=https://xn--r8jz45g.jp:8443&code=ready&secret=s3cr3t-pair");
    // The host line belongs to cloud runs while they are busy or after they failed. It goes away
    // on success, and QR runs have none in any of their three rows.
    const std::vector<Row> rows = {
        {"authenticating", cloudLink("hold"), Kind::authenticating,
         "接続先: cloud.kivonimbo.example"},
        {"waiting", cloudLink("ready"), Kind::waiting, "接続先: cloud.kivonimbo.example"},
        {"submitting", cloudLink("submit"), Kind::submitting, "接続先: cloud.kivonimbo.example"},
        {"punycode with a port", punycode, Kind::waiting, "接続先: xn--r8jz45g.jp:8443"},
        {"connected", cloudLink("done"), Kind::connected, ""},
        // Which host could not be reached, or refused.
        {"failed", cloudLink("fail"), Kind::failed, "接続先: cloud.kivonimbo.example"},
        {"failed at once", cloudLink("perm"), Kind::failed, "接続先: cloud.kivonimbo.example"},
        {"QR failed", kivoTazuLink("fail0000"), Kind::failed, ""},
        {"QR authenticating", kivoTazuLink("hold0000"), Kind::authenticating, ""},
        {"QR waiting", kivoTazuLink("ready000"), Kind::waiting, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.cancel();
        ASSERT_TRUE(reach(Kind::idle));
        // The idle screen must have dropped the line, also when the row before left it on a failed
        // screen.
        EXPECT_EQ(find<QLabel>("backendHost"), nullptr);
        view.openLink(row.link);
        ASSERT_TRUE(reach(row.kind));
        auto* line = find<QLabel>("backendHost");
        // For these rows the absence of the label is the whole check; the ones below would use a
        // null pointer.
        if (row.line.isEmpty()) {
            EXPECT_EQ(line, nullptr);
            continue;
        }
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text(), row.line);
        EXPECT_EQ(line->font().pixelSize(), 11);
        // The colour is set through the style sheet and not the palette, so the check looks for
        // the theme's own text for it. On failure the whole sheet is printed.
        EXPECT_TRUE(line->styleSheet().contains(KivoTheme::css(KivoTheme::ink(), 0.68)))
            << line->styleSheet().toStdString();
        // Right under the title, above everything else of the screen.
        auto* title = find<QLabel>("stageTitle");
        ASSERT_NE(title, nullptr);
        // The two labels need not share a parent, so both positions are turned into window
        // coordinates before they are compared.
        const QPoint lineTop = line->mapTo(&view, QPoint(0, 0));
        const QPoint titleBottom = title->mapTo(&view, QPoint(0, title->height()));
        EXPECT_GE(lineTop.y(), titleBottom.y());
        // Together with the check above this allows a gap of 0 to 4 pixels: with the title ending
        // at y 200, the line may start at 200 to 204.
        EXPECT_LE(lineTop.y(), titleBottom.y() + 4);
    }
}

// The phone finds the computer by the name the helper advertises, which the
// backend may choose: the second step names it, whole and cleaned.
TEST_F(PairViewTest, TheSecondStepNamesTheDeviceTheHelperAdvertises) {
    struct Row {
        const char* name;
        QString link;
        QString device;
    };
    // The named rows expect the cleaned name, and the renamed row expects the last name advertised
    // in the run, not the first.
    const std::vector<Row> rows = {
        {"the default", cloudLink("ready"), "KB-mac"},
        {"the backend's, cleaned", cloudLink("named"), "Kivo Box 2"},
        {"in QR handoff", kivoTazuLink("named000"), "Kivo Box 2"},
        {"advertised anew", cloudLink("renamed"), "Kivo Box 3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.cancel();
        ASSERT_TRUE(reach(Kind::idle));
        view.openLink(row.link);
        ASSERT_TRUE(reach(Kind::waiting));
        const QString expected =
            QStringLiteral("「デバイス」→ 右上の「＋」→ ") + row.device + QStringLiteral(" を選ぶ");
        // The waiting stage alone is not enough to wait for, because a name advertised anew can
        // arrive after the screen is up. Polling the text lets the label settle on Kivo Box 3.
        ASSERT_TRUE(waitUntil([&] {
            auto* step = find<KivoPhraseLabel>("deviceStep");
            return step && step->text() == expected;
        }));
        auto* step = find<KivoPhraseLabel>("deviceStep");
        // What a screen reader reads is the same text.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(step)->text(QAccessible::Name), expected);
        // The name never breaks across lines, whatever the width.
        const QString piece = row.device + QStringLiteral(" を");
        // The splitter must keep the name and the particle after it as one piece, even though the
        // name has spaces in it: "Kivo Box 2 を" has three, and none may become a break.
        ASSERT_TRUE(KivoPhrases::pieces(expected).contains(piece));
        // The narrowest width at which the piece fits on one line, rounded up because label widths
        // are whole pixels. Below it no layout could keep the name together.
        const int narrowest =
            static_cast<int>(std::ceil(QFontMetricsF(step->font()).horizontalAdvance(piece)));
        // Tries a sample of widths, 7 pixels apart, instead of only the one the window happens to
        // give the label.
        for (int width = narrowest; width <= 400; width += 7) {
            const QStringList lines = step->linesFor(width);
            EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                                    [&](const QString& line) { return line.contains(row.device); }))
                << width << " " << lines.join(u'|').toStdString();
        }
    }
}

// Every text of every screen that takes more than one line breaks at the
// points listed for it, and shows all its lines inside its label.
TEST_F(PairViewTest, TextsThatWrapBreakBetweenPhrasesOnEveryScreen) {
    using Reach = std::function<void(PairView&, PairModel&)>;
    // Each entry leads to one screen from idle. The first two stay on the idle screen, with and
    // without the hint, which the waits below have to take into account.
    const std::vector<std::pair<const char*, Reach>> screens = {
        {"idle", [](PairView&, PairModel&) {}},
        {"hint", [](PairView& v, PairModel&) { v.setUnifiedInput(QStringLiteral("KBST_x")); }},
        {"waiting", [](PairView& v, PairModel&) { v.openLink(cloudLink("wait20")); }},
        {"connected", [](PairView& v, PairModel&) { v.openLink(cloudLink("done")); }},
        {"QR", [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrok0000")); }},
        {"QR without a code",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrhuge00")); }},
        {"timed out", [](PairView& v, PairModel&) { v.openLink(cloudLink("fail")); }},
        {"no permission", [](PairView& v, PairModel&) { v.openLink(cloudLink("perm")); }},
        {"no Bluetooth", [](PairView& v, PairModel&) { v.openLink(cloudLink("nobt")); }},
        {"bad input", [](PairView&, PairModel& m) { m.start(QStringLiteral("garbage")); }},
        {"no token", [](PairView&, PairModel& m) { m.startKivoTazu(std::optional<QString>()); }},
    };
    int wrapped = 0;
    for (const auto& [name, reach] : screens) {
        SCOPED_TRACE(name);
        model.cancel();
        // Spelled out because the structured binding named reach hides the fixture's method of
        // that name inside this loop.
        ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::idle; }));
        reach(view, model);
        // Waits until the run has left idle. The idle and hint entries never leave it, so they are
        // let through by name.
        ASSERT_TRUE(waitUntil([&] {
            return view.shownStage().kind() != Kind::idle || QString(name) == "idle" ||
                   QString(name) == "hint";
        }));
        // Lets passing stages such as authenticating go by. Waiting counts as busy too, but the
        // run rests there, so it is accepted as an end point.
        ASSERT_TRUE(waitUntil([&] {
            return !view.shownStage().isBusy() || view.shownStage().kind() == Kind::waiting;
        }));
        // Runs the event loop for a moment, so that pending layout work is done before labels are
        // measured.
        QTest::qWait(20);
        for (const KivoPhraseLabel* label : view.findChildren<KivoPhraseLabel*>()) {
            if (!label->isVisibleTo(&view) || !label->wordWrap()) {
                continue;
            }
            // Uses the lines as the label draws them at its present width, so the check covers the
            // real layout and not a computed one.
            const QStringList lines = label->shownLines();
            const int lineHeight =
                static_cast<int>(std::ceil(QFontMetricsF(label->font()).lineSpacing()));
            // The label must be high enough for all its lines. With two lines of 18 pixels each,
            // its contents need at least 36.
            EXPECT_GE(label->contentsRect().height(), lines.size() * lineHeight)
                << label->text().toStdString();
            if (lines.size() > 1) {
                ++wrapped;
                // A text that wraps must have its break points listed. One that fits on a single
                // line needs no entry, and is not checked.
                EXPECT_TRUE(KivoPhrases::isListed(label->text())) << label->text().toStdString();
            }
        }
    }
    // Guards the test against passing for nothing: if the labels stopped wrapping, the checks
    // inside the loop would no longer run.
    EXPECT_GE(wrapped, 5);
}

TEST_F(PairViewTest, FailedScreenShowsTheModelsMessageVerbatim) {
    model.start(QStringLiteral("garbage"));
    ASSERT_TRUE(reach(Kind::failed));
    auto* message = find<QLabel>("failureMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QString::fromUtf8(PairTexts::invalidLinkOrCommand));
    // A timed-out helper run shows the advice for its error line.
    model.cancel();
    view.openLink(cloudLink("fail"));
    ASSERT_TRUE(reach(Kind::failed));
    EXPECT_EQ(find<QLabel>("failureMessage")->text(),
              QStringLiteral("10分が経過しました。もう一度ペアリングを開始してください。"));
}

// --- input field ---------------------------------------------------------------

TEST_F(PairViewTest, StartabilityAndHintFollowTheInput) {
    struct Row {
        QString input;
        bool startable;
    };
    // Blank input counts as startable, because it asks for a QR handoff without a token, which the
    // model then refuses. The token prefix is matched by case, so KBST_ is refused, and so is a
    // token with a space. Eight characters after the prefix are enough in these rows, five are
    // not.
    const std::vector<Row> rows = {
        {"", true},
        {"   \n\t", true},
        {"  " + cloudLink("ready") + "\n", true},
        {"kivoseltra-pair --cloud-url https://cloud.kivonimbo.example --pair-code abcd "
         "--pair-secret abcdefgh",
         true},
        {kivoTazuLink("abcdefgh"), true},
        {"kbst_abcdefgh", true},
        {"  kbst_abcdefgh\n", true},
        {"kivotazu-pair://pair", false},
        {"kivotazu-pair://pair?sdk_token=kbst_short", false},
        {"KBST_abcdefgh", false},
        {"kbst_abc defgh", false},
        {"https://cloud.kivonimbo.example", false},
        {"hello", false},
    };
    QLineEdit* field = find<QLineEdit>("unifiedInput");
    ASSERT_NE(field, nullptr);
    // The field takes tokens and links with secrets, so what is typed must not be readable on the
    // screen.
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("kbst_…"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input.toStdString());
        field->setText(row.input);
        EXPECT_EQ(view.canStartFromInput(), row.startable);
        auto* start = find<QPushButton>("startButton");
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->text(), QStringLiteral("ペアリングをはじめる"));
        EXPECT_EQ(start->isEnabled(), row.startable);
        const bool blank = row.input.trimmed().isEmpty();
        auto* hint = find<QLabel>("inputHint");
        // The hint needs both conditions. "hello" is not blank and cannot start, so it shows; "
        // \n\t" trims to nothing and can start, so it does not.
        EXPECT_EQ(hint != nullptr, !blank && !row.startable);
        if (hint) {
            EXPECT_EQ(hint->text(),
                      QStringLiteral("kbst_ で始まる SDK トークンを確認してください"));
        }
    }
}

// Tells three results apart. A link with a token gives a request that holds it, a blank field
// gives a request without a token, and a link that names no token gives no request at all. Spaces
// around the link are ignored.
TEST_F(PairViewTest, DetectedKivoTazuPrefersALinkWithAToken) {
    view.setUnifiedInput(QStringLiteral(" ") + kivoTazuLink("abcdefgh") + QStringLiteral(" "));
    ASSERT_TRUE(view.detectedKivoTazu().has_value());
    EXPECT_EQ(view.detectedKivoTazu()->sdkToken(), QStringLiteral("kbst_abcdefgh"));
    view.setUnifiedInput(QStringLiteral(" "));
    ASSERT_TRUE(view.detectedKivoTazu().has_value());
    EXPECT_FALSE(view.detectedKivoTazu()->sdkToken().has_value());
    view.setUnifiedInput(QStringLiteral("kivotazu-pair://pair"));
    EXPECT_FALSE(view.detectedKivoTazu().has_value());
}

// The text goes in with spaces and a line break around it, as a pasted link may have, and must
// still start a cloud run.
TEST_F(PairViewTest, ReturnInTheFieldStartsTheTrimmedCloudLinkAndEmptiesTheField) {
    typeAndReturn(QStringLiteral("  ") + cloudLink("ready") + QStringLiteral("\n"));
    // Checked before any wait, so the field must be emptied by the start itself and not by a later
    // change of stage.
    EXPECT_TRUE(view.unifiedInput().isEmpty());
    ASSERT_TRUE(reach(Kind::waiting));
    EXPECT_EQ(model.mode(), PairMode::kivoNimbo);
    // A count of one shows that a single Return did not start the run twice.
    EXPECT_EQ(helper.started(), 1);
}

// A token alone, without any link around it, selects the QR mode. The spaces around it are
// dropped.
TEST_F(PairViewTest, StartButtonStartsQrHandoffFromABareToken) {
    QLineEdit* field = find<QLineEdit>("unifiedInput");
    field->setText(QStringLiteral(" kbst_ready000 "));
    QTest::mouseClick(find<QPushButton>("startButton"), Qt::LeftButton);
    ASSERT_TRUE(reach(Kind::waiting));
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
}

TEST_F(PairViewTest, EmptyFieldStartsQrHandoffWithoutATokenWhichTheModelRejects) {
    QTest::mouseClick(find<QPushButton>("startButton"), Qt::LeftButton);
    ASSERT_TRUE(reach(Kind::failed));
    // The mode has changed although the start failed: the request was accepted as a QR handoff and
    // refused only for want of a token.
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
    EXPECT_EQ(find<QLabel>("failureMessage")->text(),
              QString::fromUtf8(PairTexts::sdkTokenRequired));
    // The model refuses before it launches anything, so no helper process may have been counted.
    EXPECT_EQ(helper.started(), 0);
}

TEST_F(PairViewTest, ReturnOnInputThatIsNotStartableOnlyEmptiesTheField) {
    for (const QString& input :
         {QStringLiteral("kivotazu-pair://pair"), QStringLiteral("KBST_abcdefgh")}) {
        typeAndReturn(input);
        EXPECT_TRUE(view.unifiedInput().isEmpty());
        // Gives a wrong start time to show up. Idle right after the key press would prove nothing,
        // since the view follows the model late.
        QTest::qWait(50);
        EXPECT_EQ(view.shownStage().kind(), Kind::idle);
    }
    EXPECT_EQ(helper.started(), 0);
}

// --- keyboard ------------------------------------------------------------------

TEST_F(PairViewTest, EscapeCancelsEveryBusyStage) {
    for (const char* code : {"hold", "ready", "submit"}) {
        SCOPED_TRACE(code);
        // The counts add up over the three rounds, so each round compares with the value it
        // started from.
        const int terminatedBefore = helper.terminated();
        view.openLink(cloudLink(QString::fromLatin1(code)));
        // Waits for the helper itself and not only for the busy stage, because the SIGTERM counted
        // below needs a running process. In the second round one helper has ended already, so the
        // wait is for a second start.
        ASSERT_TRUE(waitUntil(
            [&] { return view.shownStage().isBusy() && helper.started() > terminatedBefore; }));
        // The "hold" run stays in authenticating. The other two must have moved on, or Escape
        // would be tried three times on the same stage.
        if (QString::fromLatin1(code) != QStringLiteral("hold")) {
            ASSERT_TRUE(
                waitUntil([&] { return view.shownStage().kind() != Kind::authenticating; }));
        }
        ASSERT_NE(find<QPushButton>("cancelButton"), nullptr);
        EXPECT_EQ(find<QPushButton>("cancelButton")->text(), QStringLiteral("キャンセル"));
        press(Qt::Key_Escape);
        // The model must be idle as soon as the key press returns; the view and the helper's end
        // are waited for afterwards.
        EXPECT_EQ(model.stage().kind(), Kind::idle);
        ASSERT_TRUE(reach(Kind::idle));
        // An exact count, so that a cancel which ended no helper would time out here.
        ASSERT_TRUE(waitUntil([&] { return helper.terminated() == terminatedBefore + 1; }));
    }
}

TEST_F(PairViewTest, ReturnRetriesFromFailed) {
    model.start(QStringLiteral("garbage"));
    ASSERT_TRUE(reach(Kind::failed));
    EXPECT_EQ(find<QPushButton>("actionButton")->text(), QStringLiteral("やり直す"));
    // Retry leads back to the idle screen. It does not repeat the failed run by itself.
    press(Qt::Key_Return);
    EXPECT_TRUE(reach(Kind::idle));
}

// Outside a dialog Qt's buttons take only Space: Return and the keypad's Enter
// must press whichever button has the focus, on every screen.
TEST_F(PairViewTest, ReturnAndEnterPressTheFocusedButtonOnEveryStage) {
    struct Row {
        const char* name;
        std::function<void(PairView&)> reach;
        Kind kind;
        const char* button;
    };
    // The wait20 runs are used where the help tip is needed, since their notice brings it up
    // without moving the clock. The qrhuge00 runs give the QR screen that has a copy button,
    // because their payload does not fit a code.
    const std::vector<Row> rows = {
        {"idle: start", [](PairView&) {}, Kind::idle, "startButton"},
        {"idle: token page", [](PairView&) {}, Kind::idle, "tokenPageButton"},
        {"authenticating", [](PairView& v) { v.openLink(cloudLink("hold")); }, Kind::authenticating,
         "cancelButton"},
        {"waiting: cancel", [](PairView& v) { v.openLink(cloudLink("wait20")); }, Kind::waiting,
         "cancelButton"},
        {"waiting: help tip", [](PairView& v) { v.openLink(cloudLink("wait20")); }, Kind::waiting,
         "helpTip"},
        {"waiting: trouble link", [](PairView& v) { v.openLink(cloudLink("wait20")); },
         Kind::waiting, "troubleLink"},
        {"waiting: footer link", [](PairView& v) { v.openLink(cloudLink("wait20")); },
         Kind::waiting, "footerHelp"},
        {"submitting", [](PairView& v) { v.openLink(cloudLink("submit")); }, Kind::submitting,
         "cancelButton"},
        {"connected", [](PairView& v) { v.openLink(cloudLink("done")); }, Kind::connected,
         "actionButton"},
        {"QR ready: 完了", [](PairView& v) { v.openLink(kivoTazuLink("qrok0000")); },
         Kind::kivoTazuReady, "doneButton"},
        {"QR ready: copy", [](PairView& v) { v.openLink(kivoTazuLink("qrhuge00")); },
         Kind::kivoTazuReady, "copyJsonButton"},
        {"QR ready without a code: 完了", [](PairView& v) { v.openLink(kivoTazuLink("qrhuge00")); },
         Kind::kivoTazuReady, "doneButton"},
        {"failed", [](PairView& v) { v.openLink(cloudLink("fail")); }, Kind::failed,
         "actionButton"},
    };
    UrlRecorder recorder;
    // The token page button opens an https address, which must reach the recorder and not a real
    // browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    for (const Row& row : rows) {
        // A real keypad Enter carries KeypadModifier, so a handler that accepts only keys without
        // modifiers would miss it.
        for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                             std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            SCOPED_TRACE(std::string(row.name) + (key == Qt::Key_Enter ? " (Enter)" : " (Return)"));
            model.cancel();
            ASSERT_TRUE(reach(Kind::idle));
            // The button of the connected stage closes the window, so the next round has to show
            // and activate it again before anything can take the focus.
            view.show();
            view.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
            row.reach(view);
            ASSERT_TRUE(reach(row.kind));
            // The tip arrives with the helper's notice, some time after the stage. Looking for it
            // too early would give null.
            if (row.kind == Kind::waiting) {
                ASSERT_TRUE(waitUntil([&] { return helpTipShown(); }));
            }
            auto* button = find<QPushButton>(row.button);
            ASSERT_NE(button, nullptr);
            QSignalSpy clicked(button, &QPushButton::clicked);
            button->setFocus(Qt::TabFocusReason);
            // Without this check the key could be handled elsewhere, and a missing click would
            // point to the wrong cause.
            ASSERT_EQ(QApplication::focusWidget(), button);
            QTest::keyClick(button, key, modifiers);
            EXPECT_EQ(clicked.count(), 1);
            // The help controls open a modal sheet, which would block the window for the next
            // round.
            if (view.showSyncHelp()) {
                view.setShowSyncHelp(false);
            }
        }
    }
    // The handler holds for the whole process, while the recorder lives only as long as this test.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // Two in total, because only the token page row opens a URL, once for Return and once for
    // Enter.
    EXPECT_EQ(recorder.urls.size(), 2);
    // The copy row filled the clipboard, so it is left empty for the tests that follow.
    QGuiApplication::clipboard()->clear();
}

TEST_F(PairViewTest, EscapeDoesNothingWhereThereIsNoCancel) {
    model.start(QStringLiteral("garbage"));
    ASSERT_TRUE(reach(Kind::failed));
    press(Qt::Key_Escape);
    // Lets a late reaction arrive before the stage is found unchanged.
    QTest::qWait(20);
    EXPECT_EQ(model.stage().kind(), Kind::failed);
}

TEST_F(PairViewTest, ReturnOnConnectedClosesTheWindowAndKeepsTheStage) {
    view.openLink(cloudLink("done"));
    ASSERT_TRUE(reach(Kind::connected));
    EXPECT_EQ(find<QPushButton>("actionButton")->text(), QStringLiteral("ウィンドウを閉じる"));
    // press() needs the focus to be inside an active window, or the Return would not reach the
    // button.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    press(Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !view.isVisible(); }));
    // Closing only hides the window; the finished pairing stays in the model.
    EXPECT_EQ(model.stage().kind(), Kind::connected);
}

TEST_F(PairViewTest, DoneOnTheQrScreenReturnsToIdle) {
    view.openLink(kivoTazuLink("qrok0000"));
    ASSERT_TRUE(reach(Kind::kivoTazuReady));
    auto* done = find<QPushButton>("doneButton");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), QStringLiteral("完了"));
    QTest::mouseClick(done, Qt::LeftButton);
    EXPECT_TRUE(reach(Kind::idle));
}

// --- countdown -----------------------------------------------------------------

TEST_F(PairViewTest, CountdownStartsAtTenMinutesShowsTheTipFrom0940AndStopsAtZero) {
    view.openLink(cloudLink("ready"));
    ASSERT_TRUE(reach(Kind::waiting));
    // The tip can also come from the 20-second notice. This run must not have had it, or the rows
    // below would not show what the clock alone does.
    ASSERT_FALSE(model.bleWaiting20S());
    EXPECT_TRUE(view.countdownTimer()->isActive());
    EXPECT_EQ(view.countdownTimer()->interval(), 1000);

    // Taken from the stage, so the table can be written as time left, whatever the clock stood at
    // when the run began.
    const auto deadline = *view.shownStage().deadline();
    struct Tick {
        std::chrono::milliseconds beforeDeadline;
        const char* text;
        bool tip;
    };
    // Time left is rounded up to whole seconds: 580500 ms counts as 581 s, shown as 09:41, and 500
    // ms still shows 00:01. Past the deadline the text stays at 00:00. The tip appears at 580 s,
    // which is 20 seconds into the 600.
    const Tick ticks[] = {
        {600s, "残り 10:00", false}, {581s, "残り 09:41", false}, {580500ms, "残り 09:41", false},
        {580s, "残り 09:40", true},  {61s, "残り 01:01", true},   {500ms, "残り 00:01", true},
        {0s, "残り 00:00", true},    {-1s, "残り 00:00", true},   {-3600s, "残り 00:00", true},
    };
    for (const Tick& t : ticks) {
        // A negative entry puts the clock behind the deadline: -1s sets it one second after. The
        // tick is then called by hand, so the test does not wait for the timer.
        clock.now = deadline - t.beforeDeadline;
        view.tickCountdown();
        EXPECT_EQ(countdownText(), QString::fromUtf8(t.text)) << t.beforeDeadline.count();
        EXPECT_EQ(helpTipShown(), t.tip) << t.beforeDeadline.count();
    }
    // An hour past the deadline the stage is still waiting: the countdown only shows the time and
    // does not end the run.
    EXPECT_EQ(view.shownStage().kind(), Kind::waiting);
}

TEST_F(PairViewTest, TheTwentySecondNoticeShowsTheTipAtOnce) {
    view.openLink(cloudLink("wait20"));
    ASSERT_TRUE(reach(Kind::waiting));
    ASSERT_TRUE(waitUntil([&] { return model.bleWaiting20S(); }));
    // By the clock the tip would be due only at 09:40. The countdown still stands at 10:00, so the
    // notice alone has brought it up.
    EXPECT_EQ(countdownText(), QStringLiteral("残り 10:00"));
    EXPECT_TRUE(helpTipShown());
}

TEST_F(PairViewTest, TheTimerTicksTheCountdown) {
    view.openLink(cloudLink("ready"));
    ASSERT_TRUE(reach(Kind::waiting));
    clock.now += 125s;
    // 600 s less 125 s leaves 475 s, which is 07:55. Nothing calls the tick here, so the text can
    // change only through the real one-second timer, and the limit of 3 s leaves room for more
    // than one tick.
    EXPECT_TRUE(waitUntil([&] { return countdownText() == QStringLiteral("残り 07:55"); }, 3000));
}

// --- sync-help sheet -------------------------------------------------------------

TEST_F(PairViewTest, EachOfTheThreeControlsOpensTheSheetAndLeavesTheStage) {
    view.openLink(cloudLink("wait20"));
    ASSERT_TRUE(reach(Kind::waiting));
    ASSERT_TRUE(waitUntil([&] { return helpTipShown(); }));
    // A copy taken before the sheet opens, compared with both the model and the view after each
    // closing, so that help can be read without touching the run.
    const PairStage before = model.stage();
    for (const char* control : {"helpTip", "troubleLink", "footerHelp"}) {
        SCOPED_TRACE(control);
        auto* button = find<QPushButton>(control);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(view.showSyncHelp());
        KivoSyncHelpSheet* sheet = view.syncHelpSheet();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        // While the sheet is open the window behind it must take no input, or its cancel button
        // could still be pressed.
        EXPECT_TRUE(sheet->isModal());
        QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
        EXPECT_FALSE(view.showSyncHelp());
        EXPECT_EQ(model.stage(), before);
        EXPECT_EQ(view.shownStage(), before);
    }
    EXPECT_EQ(find<QPushButton>("troubleLink")->text(), QStringLiteral("繋がらないとき"));
    EXPECT_EQ(find<QPushButton>("footerHelp")->text(), QStringLiteral("すぐ切れるときの直し方"));
    EXPECT_EQ(find<QLabel>("footerNote")->text(),
              QStringLiteral("※ 通常の PC＋スマホならそのまま繋がります。"));
}

TEST_F(PairViewTest, EscapeInTheSheetClosesOnlyTheSheet) {
    view.openLink(cloudLink("ready"));
    ASSERT_TRUE(reach(Kind::waiting));
    view.setShowSyncHelp(true);
    KivoSyncHelpSheet* sheet = view.syncHelpSheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // In the window itself Escape cancels a waiting run, so the sheet has to use up the key and
    // must not pass it on.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !view.showSyncHelp(); }));
    EXPECT_EQ(model.stage().kind(), Kind::waiting);
}

// --- token page ------------------------------------------------------------------

TEST_F(PairViewTest, TokenPageButtonOpensTheConfiguredPage) {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    auto* button = find<QPushButton>("tokenPageButton");
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    // Removed before the count is checked, so that a failure there cannot leave the process with a
    // handler that points to a local object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl(QStringLiteral(KIVO_SDK_TOKEN_PAGE)));
    // The comparison above holds for whatever page the macro names. The scheme and the path are
    // checked on their own, so that a wrong setting is noticed too.
    EXPECT_EQ(recorder.urls[0].scheme(), QStringLiteral("https"));
    EXPECT_EQ(recorder.urls[0].path(), QStringLiteral("/settings/sdk-tokens"));
    EXPECT_EQ(model.stage().kind(), Kind::idle);
}

// --- links -----------------------------------------------------------------------

TEST_F(PairViewTest, LinksStartWhatTheyNameAndAlwaysRaiseTheWindow) {
    // Counts over the whole test, so the expected numbers rise by one with each link, whether or
    // not it starts anything.
    QSignalSpy raised(&view, &PairView::raised);

    view.openLink(QStringLiteral("https://cloud.kivonimbo.example/pair"));
    EXPECT_EQ(raised.count(), 1);
    EXPECT_EQ(model.stage().kind(), Kind::idle);

    // A QR link without a token clears what was typed before, but starts nothing and leaves the
    // mode as it was.
    find<QLineEdit>("unifiedInput")->setText(QStringLiteral("kbst_typedbefore"));
    view.openLink(QStringLiteral("kivotazu-pair://pair"));
    EXPECT_EQ(raised.count(), 2);
    EXPECT_TRUE(view.unifiedInput().isEmpty());
    EXPECT_EQ(model.stage().kind(), Kind::idle);
    EXPECT_EQ(model.mode(), PairMode::kivoNimbo);

    // A new link must work from the failed screen directly, without a retry first.
    model.start(QStringLiteral("garbage"));
    ASSERT_TRUE(reach(Kind::failed));
    view.openLink(kivoTazuLink("ready000"));
    EXPECT_EQ(raised.count(), 3);
    EXPECT_EQ(model.mode(), PairMode::kivoTazu);
    ASSERT_TRUE(reach(Kind::waiting));

    // Opened while the QR run is still waiting: the new link replaces that run and switches the
    // mode at once.
    view.openLink(cloudLink("ready"));
    EXPECT_EQ(raised.count(), 4);
    EXPECT_EQ(model.mode(), PairMode::kivoNimbo);
    // Both counts are needed before the next check. The old run was in the waiting stage too, so
    // reach() alone could be satisfied by its screen.
    ASSERT_TRUE(waitUntil([&] { return helper.terminated() == 1 && helper.started() == 2; }));
    ASSERT_TRUE(reach(Kind::waiting));
}

// A link of the app's own schemes that names nothing to start comes from the
// browser all the same: the user is told so instead of seeing the first screen.
TEST_F(PairViewTest, AnUnusableLinkOfOurSchemesSaysSoAndOtherLinksAreIgnored) {
    struct Row {
        const char* name;
        QString link;
        std::optional<QString> failure;  // none: the window stays at the start
    };
    const QString unusable = QString::fromUtf8(PairTexts::invalidLinkOrCommand);
    // The scheme is recognised in capitals and without slashes, so those links count as the app's
    // own and are answered. It must match as a whole: kivonimbo-pairing only begins the same way
    // and is ignored, as is the name without a colon.
    const std::vector<Row> rows = {
        {"pairing link without its secret", "kivonimbo-pair://pair?url=https://a.example&code=abcd",
         unusable},
        {"pairing link with a bad origin",
         "kivonimbo-pair://pair?url=http://a.example&code=abcd&secret=abcdefgh", unusable},
        {"bare pairing link", "kivonimbo-pair://pair", unusable},
        {"pairing scheme in capitals", "KIVONIMBO-PAIR://PAIR?code=abcd", unusable},
        {"pairing scheme without slashes", "kivonimbo-pair:pair", unusable},
        {"QR link with a bad token", "kivotazu-pair://pair?sdk_token=kbst_?", unusable},
        {"QR link with another item", "kivotazu-pair://pair?token=kbst_abcdefgh", unusable},
        // A QR link without a query names a request, without a token.
        {"QR link without a query", "kivotazu-pair://pair", std::nullopt},
        {"a web page", "https://cloud.kivonimbo.example/pair?secret=abcdefgh", std::nullopt},
        {"another app's scheme", "kivonimbo-pairing://pair?code=abcd", std::nullopt},
        {"not a link", "kivonimbo-pair", std::nullopt},
    };
    QSignalSpy raised(&view, &PairView::raised);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.cancel();
        ASSERT_TRUE(reach(Kind::idle));
        // Selects the mode that a pairing link would change, so that an unusable one which still
        // switched it to kivoNimbo would be caught.
        model.selectMode(PairMode::kivoTazu);
        // Clears the count here, as this test looks at one signal for each row and not at a
        // running total.
        raised.clear();
        view.openLink(row.link);
        EXPECT_EQ(raised.count(), 1);
        EXPECT_EQ(model.mode(), PairMode::kivoTazu);
        // Never reset between rows, so it also shows that no earlier row started a helper late.
        EXPECT_EQ(helper.started(), 0);
        if (!row.failure) {
            // An error would appear with a delay, so idle is checked only after the event loop has
            // run.
            QTest::qWait(20);
            EXPECT_EQ(view.shownStage().kind(), Kind::idle);
            continue;
        }
        ASSERT_TRUE(reach(Kind::failed));
        EXPECT_EQ(find<QLabel>("failureMessage")->text(), *row.failure);
    }

    // While a helper runs, an unusable link changes nothing.
    model.cancel();
    view.openLink(cloudLink("ready"));
    ASSERT_TRUE(reach(Kind::waiting));
    // A copy of the whole stage, so the comparison below notices more than a change of kind.
    const PairStage waiting = model.stage();
    view.openLink(QStringLiteral("kivonimbo-pair://pair?code=abcd"));
    QTest::qWait(20);
    EXPECT_EQ(model.stage(), waiting);
    EXPECT_TRUE(model.isHelperRunning());
}

// --- QR screen -------------------------------------------------------------------

TEST_F(PairViewTest, QrScreenShowsAScannableCodeAndNoCopyControl) {
    view.openLink(kivoTazuLink("qrok0000"));
    ASSERT_TRUE(reach(Kind::kivoTazuReady));
    const QString payload = *model.stage().qrPayload();
    EXPECT_EQ(find<QPushButton>("copyJsonButton"), nullptr);
    // Reads the code back from a picture of the window, which tests the payload, the drawing and
    // the size on screen together. There must be exactly one code in it.
    const auto found = decodeQR(view.grab().toImage());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(QString::fromStdString(found[0]), payload);
    // Unlike find(), this takes in hidden labels too, so the token may not sit in a label that is
    // merely out of view.
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("kbst_qrok0000")));
        EXPECT_FALSE(label->text().contains(QStringLiteral("access_token")));
    }
}

TEST_F(PairViewTest, PayloadTooBigForAQrCodeOffersCopyWithoutShowingIt) {
    view.openLink(kivoTazuLink("qrhuge00"));
    ASSERT_TRUE(reach(Kind::kivoTazuReady));
    const QString payload = *model.stage().qrPayload();
    // A message takes the place of the code, so the user learns why there is nothing to scan.
    ASSERT_TRUE(find<QLabel>("qrFailure") != nullptr);
    auto* copy = find<QPushButton>("copyJsonButton");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), QStringLiteral("JSON をコピー"));
    // Emptied first, so that a match can come only from the click.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), payload);
    // Again with hidden labels included: offering the copy must not put the payload or its token
    // into any text.
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("AAAA")));
        EXPECT_FALSE(label->text().contains(QStringLiteral("kbst_")));
    }
    QGuiApplication::clipboard()->clear();
}

// The credentials leave the clipboard with the screen that put them there, but
// only while the clipboard still holds them.
TEST_F(PairViewTest, CopiedPayloadLeavesTheClipboardOnDoneCancelAndQuit) {
    struct Row {
        const char* name;
        // The way in which the user leaves the QR screen after copying.
        std::function<void(PairView&, PairModel&)> leave;
        // Whether the user copies something else before leaving, in which case the clipboard must
        // be left alone.
        bool copyOtherFirst;
        Kind after;
    };
    const std::vector<Row> rows = {
        {"完了",
         [](PairView& v, PairModel&) {
             QTest::mouseClick(v.findChild<QPushButton*>("doneButton"), Qt::LeftButton);
         },
         false, Kind::idle},
        {"cancel", [](PairView&, PairModel& m) { m.cancel(); }, false, Kind::idle},
        {"a new link", [](PairView& v, PairModel&) { v.openLink(cloudLink("hold")); }, false,
         Kind::authenticating},
        {"quit",
         [](PairView&, PairModel&) {
             // quit() has no effect before the event loop runs, so it is queued to fire once
             // exec() has started. exec() then returns after the application has announced its
             // end, and the test can go on.
             QTimer::singleShot(0, qApp, &QCoreApplication::quit);
             QApplication::exec();
         },
         false, Kind::kivoTazuReady},
        {"完了 after the user copied something else",
         [](PairView& v, PairModel&) {
             QTest::mouseClick(v.findChild<QPushButton*>("doneButton"), Qt::LeftButton);
         },
         true, Kind::idle},
    };
    QClipboard* clipboard = QGuiApplication::clipboard();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.cancel();
        ASSERT_TRUE(reach(Kind::idle));
        view.openLink(kivoTazuLink("qrhuge00"));
        ASSERT_TRUE(reach(Kind::kivoTazuReady));
        const QString payload = *model.stage().qrPayload();
        // Known text is put there first, so finding the payload afterwards proves that the button
        // copied it.
        clipboard->setText(QStringLiteral("before"));
        QTest::mouseClick(find<QPushButton>("copyJsonButton"), Qt::LeftButton);
        ASSERT_EQ(clipboard->text(), payload);
        if (row.copyOtherFirst) {
            clipboard->setText(QStringLiteral("the user's own text"));
        }
        row.leave(view, model);
        EXPECT_TRUE(reach(row.after));
        // Leaving empties the clipboard and does not bring back "before". Text that the user
        // copied in the meantime stays as it is.
        EXPECT_EQ(clipboard->text(),
                  row.copyOtherFirst ? QStringLiteral("the user's own text") : QString());
    }
    clipboard->clear();
}

TEST_F(PairViewTest, ALinkOpenedWhileMinimisedShowsTheWindow) {
    view.setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(view.isMinimized());
    QSignalSpy raised(&view, &PairView::raised);
    view.openLink(cloudLink("ready"));
    EXPECT_EQ(raised.count(), 1);
    // Raising a window does not by itself end its minimised state, so the signal counted above is
    // not enough proof.
    EXPECT_FALSE(view.isMinimized());
    EXPECT_TRUE(view.isVisible());
    ASSERT_TRUE(reach(Kind::waiting));
    // Even a link that starts nothing brings it back.
    view.setWindowState(Qt::WindowMinimized);
    view.openLink(QStringLiteral("https://cloud.kivonimbo.example/pair"));
    EXPECT_FALSE(view.isMinimized());
}

// --- reactions, motion -----------------------------------------------------------

TEST_F(PairViewTest, QuittingEmptiesTheInput) {
    // A token that was typed but never started has to go as well when the application quits.
    find<QLineEdit>("unifiedInput")->setText(QStringLiteral("kbst_notyetstarted"));
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    // The view outlives the event loop here, so its field can still be read after the quit.
    QApplication::exec();
    EXPECT_TRUE(view.unifiedInput().isEmpty());
}

TEST_F(PairViewTest, StageChangesAnimateUnlessMotionIsReduced) {
    view.setReduceMotion(false);
    // Bad input gives a change of stage at once, without a helper run.
    model.start(QStringLiteral("garbage"));
    ASSERT_TRUE(reach(Kind::failed));
    ASSERT_NE(view.stageAnimation(), nullptr);
    EXPECT_EQ(view.stageAnimation()->state(), QAbstractAnimation::Running);
    // The accessor gives null once the animation has ended, so it is asked anew on each poll and
    // no pointer is kept.
    EXPECT_TRUE(waitUntil([&] { return view.stageAnimation() == nullptr; }, 3000));

    view.setReduceMotion(true);
    model.cancel();
    ASSERT_TRUE(reach(Kind::idle));
    // With motion reduced no animation is created at all, not even a very short one.
    EXPECT_EQ(view.stageAnimation(), nullptr);
}

TEST(ReducedMotion, FollowsTheEnvironmentSetting) {
    qputenv("KIVO_REDUCE_MOTION", "1");
    EXPECT_TRUE(PairView::systemPrefersReducedMotion(nullptr));
    // A value of 0 does not force motion on. The answer then comes from the style, where an
    // animation duration of 0 ms means that motion is reduced.
    qputenv("KIVO_REDUCE_MOTION", "0");
    const bool styleAnimates =
        QApplication::style()->styleHint(QStyle::SH_Widget_Animation_Duration) != 0;
    EXPECT_EQ(PairView::systemPrefersReducedMotion(nullptr), !styleAnimates);
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    qunsetenv("KIVO_REDUCE_MOTION");
}

// Builds its own objects instead of using the fixture, so the window is tested as constructed:
// never shown, and with the default clock.
TEST(PairViewWindow, IsAFixedLightWindowTitledKivoPair) {
    FakeHelper helper;
    PairModel model(helper.path());
    PairView view(model);
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Kivo Pair"));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(view.minimumSize(), QSize(440, 632));
    EXPECT_EQ(view.maximumSize(), QSize(440, 632));
    // grab() renders the widget even though it was never shown.
    const QImage shot = view.grab().toImage();
    // The gradient runs from a warm white at the top left to a soft peach.
    EXPECT_GT(qGray(shot.pixel(2, 2)), qGray(shot.pixel(shot.width() - 3, shot.height() - 3)));
}

}  // namespace

#include "pair_view_test.moc"

KIVO_UI_TEST_MAIN()
