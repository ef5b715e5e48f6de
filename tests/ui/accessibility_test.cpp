// What a screen reader and a keyboard user get from the window: the focus chain
// of every stage, the accessible names and roles, the announcements, and the
// contrast of every text against what is actually painted behind it.
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <iostream>
#include <map>

#include "model/pair_model.h"
#include "ui/accessibility.h"
#include "ui/pair_view.h"
#include "ui/portrait.h"
#include "ui/step_indicator.h"
#include "ui/sync_help_sheet.h"
#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

using Kind = PairStage::Kind;
using namespace std::chrono_literals;

// One reachable screen of the window.
struct Screen {
    // Also the key into the tables of expected results; kind would not do, as two screens share
    // kivoTazuReady.
    const char* name;
    // Starts from the idle stage and only sets the run going; the fixture's reach() does the
    // waiting.
    std::function<void(PairView&, PairModel&)> reach;
    Kind kind;
};

// Some tests pick a screen by position (0 is idle, 2 is waiting), so a new entry goes at the end
// or those indexes change with it.
const std::vector<Screen>& screens() {
    static const std::vector<Screen> all = {
        {"idle", [](PairView&, PairModel&) {}, Kind::idle},
        {"authenticating", [](PairView& v, PairModel&) { v.openLink(cloudLink("hold")); },
         Kind::authenticating},
        {"waiting", [](PairView& v, PairModel&) { v.openLink(cloudLink("wait20")); },
         Kind::waiting},
        {"submitting", [](PairView& v, PairModel&) { v.openLink(cloudLink("submit")); },
         Kind::submitting},
        {"connected", [](PairView& v, PairModel&) { v.openLink(cloudLink("done")); },
         Kind::connected},
        {"kivoTazuReady", [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrok0000")); },
         Kind::kivoTazuReady},
        {"kivoTazuReady without a code",
         [](PairView& v, PairModel&) { v.openLink(kivoTazuLink("qrhuge00")); },
         Kind::kivoTazuReady},
        {"failed", [](PairView& v, PairModel&) { v.openLink(cloudLink("fail")); }, Kind::failed},
    };
    return all;
}

// Drives a real window and model against a fake helper and a fake clock. The members depend on one
// another in the order declared: the model needs the helper's path and the clock, the view needs
// the model, and destruction runs the other way round.
class AccessibilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        view.setReduceMotion(true);
        // Every announcement at once; the settling itself is tested on its own.
        view.announcer()->setSettleDelay(0);
        view.show();
        view.activateWindow();
        // Without an active window the application has no focus widget, and the tests send their
        // keys to that widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    }
    void TearDown() override { model.cancel(); }
    // Brings the window to a screen by way of idle, so that no screen depends on the one before
    // it. False means a stage did not appear in time; the tests assert on it.
    bool reach(const Screen& screen) {
        model.cancel();
        // Waits on the stage the view shows, not on the model's, because the tests look at the
        // widgets.
        if (!waitUntil([&] { return view.shownStage().kind() == Kind::idle; })) {
            return false;
        }
        screen.reach(view, model);
        if (!waitUntil([&] { return view.shownStage().kind() == screen.kind; })) {
            return false;
        }
        // The waiting stage gains its help tip with the 20 second notice. The expected focus chain
        // and names include that tip, so reaching the stage alone is not enough.
        if (screen.kind == Kind::waiting) {
            return waitUntil([&] { return model.bleWaiting20S(); });
        }
        return true;
    }
    // Losing the focus gives "(none)", which then shows up in the compared list instead of
    // crashing the test.
    QString focusName() const {
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName() : QStringLiteral("(none)");
    }

    FakeHelper helper;
    FakeClock clock;
    PairModel model{helper.path(), clock.function()};
    PairView view{model, clock.function()};
};

// --- keyboard ----------------------------------------------------------------------

TEST_F(AccessibilityTest, TabWalksEveryStageInReadingOrderAndBackToTheStart) {
    // The controls of each screen in the order Tab should visit them; the first one is also where
    // the focus has to be on arrival.
    const std::map<std::string, QStringList> chains = {
        {"idle", {"unifiedInput", "startButton", "tokenPageButton"}},
        {"authenticating", {"cancelButton"}},
        {"waiting", {"cancelButton", "footerHelp", "helpTip", "troubleLink"}},
        {"submitting", {"cancelButton"}},
        {"connected", {"actionButton"}},
        {"kivoTazuReady", {"doneButton"}},
        {"kivoTazuReady without a code", {"copyJsonButton", "doneButton"}},
        {"failed", {"actionButton"}},
    };
    for (const Screen& screen : screens()) {
        SCOPED_TRACE(screen.name);
        ASSERT_TRUE(reach(screen));
        const QStringList& expected = chains.at(screen.name);
        // The stage's first control has focus; Tab visits the rest and wraps.
        QStringList visited{focusName()};
        // As many presses as there are stops, so visited ends up one longer than expected. For
        // idle, three presses give four names: the three controls and unifiedInput again. With a
        // single control, one press has to leave the focus where it was.
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << focusName();
        }
        EXPECT_EQ(visited.mid(0, expected.size()), expected);
        EXPECT_EQ(visited.last(), expected.first()) << "Tab does not come back round";

        for (QWidget* stop : KivoAccessibility::focusChain(&view)) {
            SCOPED_TRACE(stop->objectName().toStdString());
            // Every stop says what it does, and the focus ring shows where it is.
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(stop);
            ASSERT_NE(iface, nullptr);
            EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty());
            // The Tab reason makes this count as keyboard focus, for which the ring is drawn.
            stop->setFocus(Qt::TabFocusReason);
            QWidget* outlined = view.focusRing()->outlined();
            ASSERT_NE(outlined, nullptr);
            // The ring may go round a container of the control, such as a framed field, so an
            // ancestor is accepted too.
            EXPECT_TRUE(outlined == stop || outlined->isAncestorOf(stop));
            // Mapped to the view's coordinates, in which the ring's rectangle is compared.
            const QRect target(outlined->mapTo(&view, QPoint(0, 0)), outlined->size());
            EXPECT_TRUE(view.focusRing()->ringRect().contains(target));
        }
    }
}

TEST_F(AccessibilityTest, TheFocusRingHidesOnAClickAndReturnsWithTheKeyboard) {
    ASSERT_TRUE(reach(screens().at(0)));
    // A key press first, so that the ring is there to be hidden.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_NE(view.focusRing()->outlined(), nullptr);
    auto* start = view.findChild<QPushButton*>(QStringLiteral("startButton"));
    // A press outside any control keeps the stage; the ring goes away.
    QTest::mousePress(view.stepIndicator(), Qt::LeftButton);
    QTest::mouseRelease(view.stepIndicator(), Qt::LeftButton);
    EXPECT_EQ(view.focusRing()->outlined(), nullptr);
    start->setFocus(Qt::OtherFocusReason);
    // Shift alone moves no focus. It only tells the window that the keyboard is in use again, and
    // the ring has to come back on the control focused meanwhile.
    QTest::keyClick(start, Qt::Key_Shift);
    EXPECT_EQ(view.focusRing()->outlined(), start);
}

TEST_F(AccessibilityTest, TheSheetTakesFocusAndGivesItBack) {
    // Position 2 is the waiting screen, reached with its help tip showing.
    ASSERT_TRUE(reach(screens().at(2)));
    auto* tip = view.findChild<QPushButton*>(QStringLiteral("helpTip"));
    ASSERT_NE(tip, nullptr);
    tip->setFocus(Qt::TabFocusReason);
    // The sheet is opened from the tip by keyboard, so the tip is the widget that has to get the
    // focus back.
    QTest::keyClick(tip, Qt::Key_Space);
    ASSERT_TRUE(view.showSyncHelp());
    KivoSyncHelpSheet* sheet = view.syncHelpSheet();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    // Asks the sheet for its own focus widget, which does not depend on which window the
    // application regards as active.
    EXPECT_EQ(sheet->focusWidget(), sheet->closeButton());
    QTest::keyClick(sheet->closeButton(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !view.showSyncHelp(); }));
    // The window's focus is back on the tip (it has it again once the window is active).
    EXPECT_EQ(view.focusWidget(), tip) << focusName().toStdString();
    // Escape closes the sheet only; the pairing run behind it must go on.
    EXPECT_EQ(model.stage().kind(), Kind::waiting);

    // Return closes it too.
    view.setShowSyncHelp(true);
    // Fetched again, so the test does not rely on the first sheet object outliving its closing.
    sheet = view.syncHelpSheet();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    EXPECT_EQ(sheet->focusWidget(), sheet->closeButton());
    QTest::keyClick(sheet->closeButton(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !view.showSyncHelp(); }));
    EXPECT_EQ(model.stage().kind(), Kind::waiting);
}

// --- names and roles -----------------------------------------------------------------

// Every interface under `root`, depth first.
void collect(QAccessibleInterface* root, std::vector<QAccessibleInterface*>& out) {
    out.push_back(root);
    for (int i = 0; i < root->childCount(); ++i) {
        if (QAccessibleInterface* child = root->child(i)) {
            collect(child, out);
        }
    }
}

// The interfaces belong to Qt and must not be deleted; they are good only as long as their widgets
// exist.
std::vector<QAccessibleInterface*> tree(QWidget* window) {
    std::vector<QAccessibleInterface*> all;
    collect(QAccessible::queryAccessibleInterface(window), all);
    return all;
}

TEST_F(AccessibilityTest, ControlsHaveNamesAndRolesAndDecorationsAreHidden) {
    // What a reader should be told about one widget: object is its object name, name the exact
    // accessible name.
    struct Expected {
        const char* object;
        QAccessible::Role role;
        QString name;
    };
    // Screens without a row, such as authenticating, still go through the general checks below;
    // only the comparison of names and roles is left out for them.
    const std::map<std::string, std::vector<Expected>> rows = {
        {"idle",
         {{"tokenPageButton", QAccessible::Button, QStringLiteral("SDK トークンを発行する")},
          {"unifiedInput", QAccessible::EditableText, QStringLiteral("SDK トークン")},
          {"startButton", QAccessible::Button, QStringLiteral("ペアリングをはじめる")},
          {"stepIndicator", QAccessible::StaticText, QStringLiteral("手順 0/3: 未開始")}}},
        {"waiting",
         {{"helpTip", QAccessible::Button,
           QStringLiteral("見つからない・すぐ切れるときは？（直し方を見る）")},
          {"troubleLink", QAccessible::Button, QStringLiteral("繋がらないときの直し方を見る")},
          {"footerHelp", QAccessible::Button, QStringLiteral("すぐ切れるときの直し方")},
          {"cancelButton", QAccessible::Button, QStringLiteral("キャンセル")},
          {"stepIndicator", QAccessible::StaticText, QStringLiteral("手順 2/3: Bluetooth")}}},
        {"connected",
         {{"actionButton", QAccessible::Button, QStringLiteral("ウィンドウを閉じる")},
          {"stageTitle", QAccessible::StaticText, QStringLiteral("接続完了！")},
          {"stepIndicator", QAccessible::StaticText, QStringLiteral("手順 3/3: 完了")}}},
        {"kivoTazuReady",
         {{"qrCard", QAccessible::Graphic, QStringLiteral("KivoTazu アプリで読み取る QR コード")},
          {"doneButton", QAccessible::Button, QStringLiteral("完了")}}},
        {"kivoTazuReady without a code",
         {{"copyJsonButton", QAccessible::Button, QStringLiteral("JSON をコピー")}}},
        {"failed", {{"actionButton", QAccessible::Button, QStringLiteral("やり直す")}}},
    };
    for (const Screen& screen : screens()) {
        SCOPED_TRACE(screen.name);
        ASSERT_TRUE(reach(screen));
        const auto all = tree(&view);
        std::map<QString, QAccessibleInterface*> byName;
        for (QAccessibleInterface* iface : all) {
            // The cast gives null for an interface that is not backed by a widget, so this also
            // requires that each node of the tree is one.
            const QWidget* w = qobject_cast<QWidget*>(iface->object());
            ASSERT_NE(w, nullptr);
            // Nothing painted for decoration reaches the reader.
            EXPECT_FALSE(qobject_cast<const KivoPortrait*>(w));
            EXPECT_FALSE(KivoAccessibility::isHiddenFromReader(w)) << w->objectName().toStdString();
            // A label that carries a pixmap is a symbol; the reader should meet only labels with
            // text.
            if (const auto* label = qobject_cast<const QLabel*>(w)) {
                EXPECT_TRUE(label->pixmap().isNull()) << "a symbol is exposed";
            }
            // Hidden widgets are left out, so a row matches what is on screen. If two visible
            // widgets share an object name, emplace keeps the first in tree order.
            if (w->isVisible() && !w->objectName().isEmpty()) {
                byName.emplace(w->objectName(), iface);
            }
        }
        // The lookup is by screen name, so the two kivoTazuReady screens can expect different
        // controls.
        if (const auto row = rows.find(screen.name); row != rows.end()) {
            for (const Expected& e : row->second) {
                SCOPED_TRACE(e.object);
                ASSERT_TRUE(byName.count(QString::fromLatin1(e.object)));
                QAccessibleInterface* iface = byName.at(QString::fromLatin1(e.object));
                EXPECT_EQ(iface->role(), e.role);
                EXPECT_EQ(iface->text(QAccessible::Name), e.name);
            }
        }
        if (screen.kind == Kind::idle) {
            QAccessibleInterface* field = byName.at(QStringLiteral("unifiedInput"));
            // This state tells the reader to treat the content as a password and not speak it.
            EXPECT_TRUE(field->state().passwordEdit);
            EXPECT_FALSE(field->text(QAccessible::Description).isEmpty());
            // The button is a single node: whatever it is built from must not be read separately.
            EXPECT_EQ(byName.at(QStringLiteral("tokenPageButton"))->childCount(), 0);
        }
        // Runs for both kivoTazuReady screens, with and without a QR code, since a payload exists
        // in either case.
        if (screen.kind == Kind::kivoTazuReady) {
            // The payload's parts appear in no name, description or value.
            const QString payload = *model.stage().qrPayload();
            for (QAccessibleInterface* iface : all) {
                // A secret could leak through any of these four texts, not just the name, so each
                // is checked on each interface.
                for (const auto t : {QAccessible::Name, QAccessible::Description,
                                     QAccessible::Value, QAccessible::Help}) {
                    const QString text = iface->text(t);
                    EXPECT_FALSE(text.contains(QStringLiteral("kbst_")));
                    EXPECT_FALSE(text.contains(QStringLiteral("access_token")));
                    EXPECT_FALSE(text.contains(QStringLiteral("AAAA")));
                    // Catches pieces of the payload that the fixed strings above miss. Texts of up
                    // to 8 characters are let through, because a short label can occur in the
                    // payload by chance.
                    EXPECT_FALSE(!text.isEmpty() && payload.contains(text) && text.size() > 8);
                }
            }
        }
    }
}

// Checks the spoken forms straight from a stage, with no window. Waiting and submitting are the
// same step to the listener, and a failed run reads like one not started.
TEST(StepIndicatorSpeech, SaysTheCurrentStepAndEachStepsState) {
    struct Row {
        PairStage stage;
        QString summary;
        QString detail;
    };
    // Waiting needs some deadline to be built; the expected texts do not depend on it.
    const auto deadline = PairStage::Clock::now();
    const Row rows[] = {
        {PairStage::idle(), QStringLiteral("手順 0/3: 未開始"),
         QStringLiteral("1 準備: 未完了、2 Bluetooth: 未完了、3 完了: 未完了")},
        {PairStage::authenticating(), QStringLiteral("手順 1/3: 準備"),
         QStringLiteral("1 準備: 進行中、2 Bluetooth: 未完了、3 完了: 未完了")},
        {PairStage::waiting(deadline), QStringLiteral("手順 2/3: Bluetooth"),
         QStringLiteral("1 準備: 済み、2 Bluetooth: 進行中、3 完了: 未完了")},
        {PairStage::submitting(), QStringLiteral("手順 2/3: Bluetooth"),
         QStringLiteral("1 準備: 済み、2 Bluetooth: 進行中、3 完了: 未完了")},
        {PairStage::connected(), QStringLiteral("手順 3/3: 完了"),
         QStringLiteral("1 準備: 済み、2 Bluetooth: 済み、3 完了: 済み")},
        {PairStage::failed(QStringLiteral("x")), QStringLiteral("手順 0/3: 未開始"),
         QStringLiteral("1 準備: 未完了、2 Bluetooth: 未完了、3 完了: 未完了")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KivoStepIndicator::spokenSummary(row.stage), row.summary);
        EXPECT_EQ(KivoStepIndicator::spokenDetail(row.stage), row.detail);
    }
}

// Besides the pictograph, the blank it leaves at the start goes too. Arrows, digits and
// punctuation stay, as the last line shows, so removing every symbol would be too much.
TEST(SpokenText, DropsPictographsAndKeepsTheWords) {
    EXPECT_EQ(KivoAccessibility::spokenText(QStringLiteral("🎉 接続完了！")),
              QStringLiteral("接続完了！"));
    EXPECT_EQ(KivoAccessibility::spokenText(QStringLiteral("💡 別の端末 ⚙️「設定」")),
              QStringLiteral("別の端末 「設定」"));
    EXPECT_EQ(KivoAccessibility::spokenText(QStringLiteral("残り 09:40 → 次へ")),
              QStringLiteral("残り 09:40 → 次へ"));
}

// --- announcements ---------------------------------------------------------------------

TEST_F(AccessibilityTest, StageChangesAnnounceTheirTitleAndAFailureItsMessage) {
    QSignalSpy spoken(view.announcer(), &KivoAnnouncer::announced);
    // Returns what was announced since the last call and empties the spy, so each expectation
    // covers one stretch of the run. Calling it without using the result throws that stretch away.
    const auto heard = [&spoken] {
        QStringList said;
        for (const auto& args : spoken) {
            said << args.at(0).toString();
        }
        spoken.clear();
        return said;
    };
    // A cloud run says who receives the device's credentials with each busy
    // stage, and with its failure which host it could not reach.
    const QString host = QStringLiteral("接続先: cloud.kivonimbo.example");
    view.openLink(cloudLink("submit"));
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::submitting; }));
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::idle; }));
    // Four texts in order: the three busy stages with the host appended, then the idle title after
    // the cancel, which names no host.
    EXPECT_EQ(heard(),
              (QStringList{"認証を確認中…。" + host, "スマホの Kivo アプリで操作しよう。" + host,
                           "島に接続中…。" + host, QStringLiteral("Kivo とつなぐ")}));
    view.openLink(cloudLink("fail"));
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::failed; }));
    // The failure is the third text of this run, after authenticating and waiting. value() gives
    // an empty string when there are fewer, so the comparison fails instead of the index.
    EXPECT_EQ(heard().value(2),
              QStringLiteral("接続できませんでした。10分が経過しました。もう一度ペアリングを開始"
                             "してください。") +
                  host);
    // A QR handoff run names no backend.
    model.cancel();
    // Discards what the cancel announced, so the next list begins with the handoff run.
    heard();
    view.openLink(kivoTazuLink("ready000"));
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::waiting; }));
    EXPECT_EQ(heard(), (QStringList{QStringLiteral("Bluetooth を準備中…"),
                                    QStringLiteral("スマホの Kivo アプリで操作しよう")}));
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::idle; }));

    spoken.clear();
    // Unusable input fails before any busy stage is announced, so exactly one text is expected,
    // and it names no host as no cloud was contacted.
    model.start(QStringLiteral("garbage"));
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::failed; }));
    ASSERT_EQ(spoken.size(), 1);
    const QString message = *model.stage().failureMessage();
    EXPECT_EQ(spoken.at(0).at(0).toString(), QStringLiteral("接続できませんでした。") + message);
    // The reader's live region holds what was said last.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view.announcer())->role(),
              QAccessible::Notification);
    // A reader that asks the announcer later must find the same text that the signal carried.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view.announcer())->text(QAccessible::Name),
              spoken.at(0).at(0).toString());
}

// Each new text replaces the one still waiting and only the survivor is spoken, without its
// pictograph. An empty text must neither replace nor clear the pending one.
TEST(Announcer, SaysOnlyTheLastOfABurstOnceItSettles) {
    QWidget window;
    KivoAnnouncer announcer(&window);
    announcer.setSettleDelay(50);
    window.show();
    QSignalSpy spoken(&announcer, &KivoAnnouncer::announced);
    announcer.announce(QStringLiteral("認証を確認中…"));
    announcer.announce(QStringLiteral("🎉 接続完了！"));
    announcer.announce(QString());  // nothing to say changes nothing
    // 5000 ms is only the upper limit; the wait ends with the first announcement.
    ASSERT_TRUE(spoken.wait(5000));
    // More than twice the settle delay, so a wrongly kept earlier text would have had time to be
    // spoken and counted.
    QTest::qWait(120);
    ASSERT_EQ(spoken.size(), 1);
    EXPECT_EQ(spoken.at(0).at(0).toString(), QStringLiteral("接続完了！"));
    EXPECT_EQ(announcer.accessibleName(), QStringLiteral("接続完了！"));
    EXPECT_TRUE(announcer.isVisible());
    // A later text is said on its own.
    announcer.announce(QStringLiteral("キャンセル"));
    ASSERT_TRUE(spoken.wait(5000));
    EXPECT_EQ(spoken.size(), 2);
    EXPECT_EQ(announcer.lastAnnouncement(), QStringLiteral("キャンセル"));
}

TEST_F(AccessibilityTest, TheInputHintIsAnnouncedWhenItAppears) {
    QSignalSpy spoken(view.announcer(), &KivoAnnouncer::announced);
    // "k" brings the hint up and "kb" leaves it there without repeating it; the empty input clears
    // it, so "x" makes it appear a second time.
    for (const char* typed : {"k", "kb", "kbst_abc", "", "x"}) {
        view.setUnifiedInput(QString::fromLatin1(typed));
    }
    const QString hint = QStringLiteral("kbst_ で始まる SDK トークンを確認してください");
    // Once when it appears, again only after it went away ("" is startable).
    ASSERT_EQ(spoken.size(), 2);
    EXPECT_EQ(spoken.at(0).at(0).toString(), hint);
    EXPECT_EQ(spoken.at(1).at(0).toString(), hint);
}

TEST_F(AccessibilityTest, TheCountdownIsReadableButAnnouncedOnlyAtItsMarks) {
    // This link leaves the run waiting without the notice from the helper, so the tip at 20
    // seconds below comes from the clock alone.
    view.openLink(cloudLink("ready"));
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::waiting; }));
    QSignalSpy spoken(view.announcer(), &KivoAnnouncer::announced);
    auto* countdown = view.findChild<QLabel*>(QStringLiteral("countdown"));
    ASSERT_NE(countdown, nullptr);
    // The fake clock has not moved yet, so the full ten minutes remain.
    EXPECT_EQ(countdown->accessibleName(), QStringLiteral("残り時間 10 分 0 秒"));
    // Ten minutes and a bit, second by second.
    std::vector<std::pair<int, QString>> heard;
    // Ten seconds longer than the countdown, to show that nothing more is said once it has run
    // out.
    for (int elapsed = 1; elapsed <= 610; ++elapsed) {
        clock.now += 1s;
        view.tickCountdown();
        // Takes one text per second. A second one in the same tick would be recorded a second
        // later and break the comparison.
        if (!spoken.isEmpty()) {
            heard.emplace_back(elapsed, spoken.takeFirst().at(0).toString());
        }
        // 600 - 220 = 380 seconds, which is 6 minutes 20. The name follows the clock on each tick
        // even though nothing is announced.
        if (elapsed == 220) {
            EXPECT_EQ(countdown->accessibleName(), QStringLiteral("残り時間 6 分 20 秒"));
        }
    }
    // Seconds elapsed, not remaining: 5 minutes are left at 300 and 1 minute at 540.
    const std::vector<std::pair<int, QString>> expected = {
        {20, QStringLiteral("見つからない・すぐ切れるときは？（直し方を見る）")},
        {300, QStringLiteral("残り 5 分です")},
        {540, QStringLiteral("残り 1 分です")},
    };
    EXPECT_EQ(heard, expected);
}

TEST_F(AccessibilityTest, TheTwentySecondNoticeAnnouncesTheTipOnce) {
    view.openLink(cloudLink("ready"));
    ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == Kind::waiting; }));
    // Attached after the first run reached waiting, so that run's own stage titles are not in the
    // list.
    QSignalSpy spoken(view.announcer(), &KivoAnnouncer::announced);
    view.openLink(cloudLink("wait20"));
    ASSERT_TRUE(waitUntil([&] { return model.bleWaiting20S(); }));
    ASSERT_TRUE(waitUntil([&] { return !spoken.isEmpty(); }));
    // The clock moves on by only 5 seconds; the tick is there to show that a countdown update does
    // not repeat the tip.
    clock.now += 5s;
    view.tickCountdown();
    QStringList heard;
    for (const auto& args : spoken) {
        heard << args.at(0).toString();
    }
    // Counts this one text, because the second run's stage titles are in the list as well.
    EXPECT_EQ(heard.count(QStringLiteral("見つからない・すぐ切れるときは？（直し方を見る）")), 1)
        << heard.join(QLatin1Char('|')).toStdString();
}

// --- contrast --------------------------------------------------------------------------

// The text colour a widget's own style sheet sets, or its palette's.
QColor textColour(const QWidget* w) {
    // Requires the start, a blank, a semicolon or a brace before "color:", so "background-color:"
    // and "border-color:" do not match. The first match in the style sheet is used.
    static const QRegularExpression colour(
        QStringLiteral(R"((?:^|[\s;{])color:\s*(rgba\([^)]*\)|[#\w]+))"));
    const auto match = colour.match(w->styleSheet());
    if (!match.hasMatch()) {
        return w->palette().color(w->foregroundRole());
    }
    const QString value = match.captured(1);
    static const QRegularExpression rgba(
        QStringLiteral(R"(rgba\((\d+),\s*(\d+),\s*(\d+),\s*(\d+)\))"));
    if (const auto m = rgba.match(value); m.hasMatch()) {
        // The fourth number is an alpha from 0 to 255. It is kept in the result, and the callers
        // blend the colour with the background before measuring.
        return QColor(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                      m.captured(4).toInt());
    }
    return QColor(value);
}

// The colour that fills most of `rect` in the painted window. Gradients vary by
// a few levels across a widget, so nearby colours count together; the result is
// the mean of the largest group.
QColor background(const QImage& image, const QRect& rect) {
    struct Group {
        int n = 0;
        long long r = 0, g = 0, b = 0;
    };
    std::map<int, Group> groups;
    // Clipped because a widget may reach beyond the image, where pixel() has nothing to read.
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            // Dropping the low three bits of each channel leaves 32 levels: reds 248 and 255 both
            // give 31 and share a group, 247 gives 30. The three 5-bit values are packed into one
            // key.
            Group& group = groups[(qRed(p) >> 3) << 10 | (qGreen(p) >> 3) << 5 | (qBlue(p) >> 3)];
            ++group.n;
            group.r += qRed(p);
            group.g += qGreen(p);
            group.b += qBlue(p);
        }
    }
    const Group* best = nullptr;
    for (const auto& [key, group] : groups) {
        // Glyphs normally cover fewer pixels than what lies behind them, so the largest group is
        // taken for the background. On a tie the smaller key stays.
        if (!best || group.n > best->n) {
            best = &group;
        }
    }
    // No pixel was counted, as the rectangle is empty or lies outside the image.
    if (!best) {
        return Qt::white;
    }
    return QColor(static_cast<int>(best->r / best->n), static_cast<int>(best->g / best->n),
                  static_cast<int>(best->b / best->n));
}

// 18.66 px bold or 24 px regular and up is large text (3:1); anything else 4.5:1.
double requiredRatio(const QFont& font) {
    // Qt gives -1 when the size was set in points, and the stricter 4.5 then applies.
    const int px = font.pixelSize();
    // Whole pixels, so 18.66 becomes 19: 20 px bold needs 3.0, 20 px regular 4.5, 24 px regular
    // 3.0.
    const bool large = px >= 24 || (px >= 19 && font.weight() >= QFont::Bold);
    return large ? 3.0 : 4.5;
}

// One text on one background. The tests collect these first and judge them together at the end;
// where names the screen, the widget and the start of the text.
struct Measure {
    std::string where;
    double ratio;
    double required;
    // fg is the colour as declared, perhaps translucent, while ratio was worked out after blending
    // it onto bg.
    QColor fg, bg;
};

void measureTexts(QWidget* window, const std::string& screen, std::vector<Measure>& out) {
    // Painted once for the whole window, so all widgets are measured against the same picture.
    const QImage painted = window->grab().toImage();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // The last condition leaves out child windows such as the sheet: findChildren() returns
        // their widgets too, but they are not in this picture. Disabled controls have no contrast
        // requirement in WCAG.
        if (!w->isVisible() || !w->isEnabled() || w->window() != window) {
            continue;
        }
        QString text;
        // A label showing a pixmap leaves text empty and is dropped below, as is any widget that
        // is neither a label nor a push button.
        if (const auto* label = qobject_cast<const QLabel*>(w); label && label->pixmap().isNull()) {
            text = label->text();
        } else if (const auto* button = qobject_cast<const QPushButton*>(w)) {
            text = button->text();
        }
        if (text.trimmed().isEmpty()) {
            continue;
        }
        const QRect rect(w->mapTo(window, QPoint(0, 0)), w->size());
        const QColor bg = background(painted, rect);
        // A translucent text looks different on each background, so what counts is the blended
        // colour.
        const QColor fg = KivoTheme::over(textColour(w), bg);
        out.push_back({screen + " " + w->objectName().toStdString() + " \"" +
                           text.left(14).toStdString() + "\"",
                       KivoTheme::contrastRatio(fg, bg), requiredRatio(w->font()), textColour(w),
                       bg});
    }
}

TEST_F(AccessibilityTest, EveryTextMeetsWcagAaOnWhatIsPaintedBehindIt) {
    std::vector<Measure> measured;
    for (const Screen& screen : screens()) {
        SCOPED_TRACE(screen.name);
        ASSERT_TRUE(reach(screen));
        if (screen.kind == Kind::idle) {
            // The hint shows only for text that cannot be started.
            view.setUnifiedInput(QStringLiteral("kbst"));
            measureTexts(&view, screen.name, measured);
            // Cleared again, both to bring the placeholder back and so that the general
            // measurement below sees the plain idle screen.
            view.setUnifiedInput(QString());
            // The placeholder is text too.
            auto* field = view.findChild<QLineEdit*>(QStringLiteral("unifiedInput"));
            // A new picture is needed because the input changed since the last one.
            const QImage painted = view.grab().toImage();
            const QColor bg =
                background(painted, QRect(field->mapTo(&view, QPoint(0, 0)), field->size()));
            const QColor fg =
                KivoTheme::over(field->palette().color(QPalette::PlaceholderText), bg);
            // The placeholder is no widget of its own, so measureTexts() does not see it; it is
            // held to the ratio for small text.
            measured.push_back({"idle placeholder", KivoTheme::contrastRatio(fg, bg), 4.5,
                                field->palette().color(QPalette::PlaceholderText), bg});
        }
        measureTexts(&view, screen.name, measured);
        // The painted step labels, on the window behind the indicator.
        const QImage painted = view.grab().toImage();
        KivoStepIndicator* steps = view.stepIndicator();
        const QColor bg =
            background(painted, QRect(steps->mapTo(&view, QPoint(0, 0)), steps->size()));
        // These labels are painted by the indicator and are not QLabels, so their colours come
        // from the state of each step.
        for (int n = 1; n <= 3; ++n) {
            const QColor fg = KivoTheme::over(KivoStepIndicator::labelColor(steps->state(n)), bg);
            measured.push_back({std::string(screen.name) + " step " + std::to_string(n),
                                KivoTheme::contrastRatio(fg, bg), 4.5,
                                KivoStepIndicator::labelColor(steps->state(n)), bg});
        }
        if (screen.kind == Kind::waiting) {
            // The sheet is a window of its own, measured on its own picture and closed again
            // before the next screen is reached.
            view.setShowSyncHelp(true);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(view.syncHelpSheet()));
            measureTexts(view.syncHelpSheet(), "sheet", measured);
            view.setShowSyncHelp(false);
        }
    }
    // Guards against passing with next to nothing measured, for example if the widgets were no
    // longer found.
    ASSERT_GT(measured.size(), 30u);
    for (const Measure& m : measured) {
        std::cout << "contrast " << m.ratio << " (needs " << m.required << ")  " << m.where
                  << "  text " << m.fg.name(QColor::HexArgb).toStdString() << " on "
                  << m.bg.name().toStdString() << "\n";
        // Does not stop at the first miss, so one run lists every text below its ratio.
        EXPECT_GE(m.ratio, m.required) << m.where;
    }
}

}  // namespace

KIVO_UI_TEST_MAIN()
