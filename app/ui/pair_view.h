#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

#include "model/pair_model.h"
#include "model/pair_stage.h"
#include "requests/kivotazu_request.h"
#include "ui/pages/waiting_page.h"
#include "ui/sync_help_sheet.h"

class QTimer;
class QVBoxLayout;
class KivoAnnouncer;
class KivoFocusRing;
class KivoPortrait;
class KivoStagePage;
class KivoStepIndicator;

// The app's only window: a fixed 440 x 632 panel that shows how far the pairing
// has come, tells the user what to do on the phone, and offers the controls to
// start, cancel, retry and close. Everything it shows follows the model's mode,
// stage and bleWaiting20S; it never talks to the helper itself. The window holds
// the title, portrait, steps, card and footer; the card shows one page per stage
// (ui/pages), built when that stage is shown.
class PairView : public QWidget {
    Q_OBJECT
  public:
    using Clock = std::function<PairStage::Deadline()>;
    static constexpr QSize kSize{440, 632};
    // The help tip shows once fewer seconds than this remain (20 s into the wait).
    static constexpr int kHelpTipBelowSeconds = KivoWaitingPage::kHelpTipBelowSeconds;

    // The web page where users issue SDK tokens (a deployment setting).
    static QUrl sdkTokenPage();
    // True when the environment asks for no animations: KIVO_REDUCE_MOTION set
    // to anything but "" or "0", or a widget style whose animation duration is 0.
    static bool systemPrefersReducedMotion(const QWidget* widget);

    explicit PairView(PairModel& model, QWidget* parent = nullptr);
    // `clock` drives the countdown (tests inject one).
    PairView(PairModel& model, Clock clock, QWidget* parent = nullptr);
    ~PairView() override;

    // The input field's content (masked on screen).
    QString unifiedInput() const;
    void setUnifiedInput(const QString& text);

    // The QR handoff request the input holds, if any.
    std::optional<KivoTazuRequest> detectedKivoTazu() const;
    // Whether the input holds something that can be started.
    bool canStartFromInput() const;
    // Starts a run from the input field, emptying it first.
    void startFromUnifiedInput();

    // A link the desktop opened with the app (argument or second launch).
    // Starts what it names; a link of the app's own schemes that names nothing
    // to start fails the flow (unless a helper runs), any other link is
    // ignored. Always raises the window.
    void openLink(const QString& link);
    // Shows the window in front, no longer minimised, and emits raised().
    void raiseWindow();

    bool showSyncHelp() const { return sheet_ != nullptr; }
    void setShowSyncHelp(bool show);
    KivoSyncHelpSheet* syncHelpSheet() const { return sheet_; }

    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    // The running stage-change animation, or nullptr.
    QPropertyAnimation* stageAnimation() const { return animation_; }

    // Redraws the countdown area as the 1-second timer does.
    void tickCountdown();
    QTimer* countdownTimer() const { return countdownTimer_; }

    KivoStepIndicator* stepIndicator() const { return steps_; }
    KivoPortrait* portrait() const { return portrait_; }
    const PairStage& shownStage() const { return shown_; }
    // What screen readers hear of stage changes, the help tip and the countdown.
    KivoAnnouncer* announcer() const { return announcer_; }
    KivoFocusRing* focusRing() const { return focusRing_; }

  signals:
    // The window was brought to the front after a link was opened.
    void raised();
    // The SDK token page was handed to the desktop to open.
    void tokenPageOpened(const QUrl& url);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void onStageChanged(const PairStage& stage);
    void rebuildDetails();
    KivoStagePage* buildPage();
    void animateStageChange();
    // The input field of the idle page, or nullptr.
    QLineEdit* input() const;
    void clearInput();
    void buildFooter();
    void placeFooter();
    void cancelFromView();
    void openTokenPage();
    void tick(KivoWaitingPage* waiting);
    void copyPayload();
    // Clears the clipboard if it still holds the payload copied from here.
    void forgetCopiedPayload();
    void announceStage();
    void focusStage();
    static void addWindowKeys(QWidget* window, const std::function<void()>& closeWindow);

    PairModel& model_;
    Clock clock_;
    bool reduceMotion_ = false;
    PairStage shown_;

    QLabel* appTitle_ = nullptr;
    KivoPortrait* portrait_ = nullptr;
    QWidget* portraitSpacer_ = nullptr;
    KivoStepIndicator* steps_ = nullptr;
    QFrame* card_ = nullptr;
    QVBoxLayout* cardLayout_ = nullptr;
    // The current stage's page, inside the card.
    QPointer<KivoStagePage> page_;
    // The note under the card while waiting (nullptr until the first wait).
    QWidget* footer_ = nullptr;
    QPointer<KivoSyncHelpSheet> sheet_;
    QPointer<QPropertyAnimation> animation_;

    QTimer* countdownTimer_ = nullptr;
    QString copied_;

    KivoAnnouncer* announcer_ = nullptr;
    KivoFocusRing* focusRing_ = nullptr;
    QPointer<QWidget> sheetReturnFocus_;
};
