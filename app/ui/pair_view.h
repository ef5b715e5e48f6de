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
#include "ui/sync_help_sheet.h"

class QTimer;
class QVBoxLayout;
class KivoAnnouncer;
class KivoFocusRing;
class KivoPortrait;
class KivoStepIndicator;

// The app's only window: a fixed 440 x 632 panel that shows how far the pairing
// has come, tells the user what to do on the phone, and offers the controls to
// start, cancel, retry and close. Everything it shows follows the model's mode,
// stage and bleWaiting20S; it never talks to the helper itself.
class PairView : public QWidget {
    Q_OBJECT
  public:
    using Clock = std::function<PairStage::Deadline()>;
    static constexpr QSize kSize{440, 632};
    // The help tip shows once fewer seconds than this remain (20 s into the wait).
    static constexpr int kHelpTipBelowSeconds = 581;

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
    // Starts what it names, ignores anything else, and always raises the window.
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
    void animateStageChange();
    void clearInput();
    void updateInputState();
    void placeFooter();
    void cancelFromView();
    void closeKeyWindow();
    void openTokenPage();
    void copyPayload();
    // Clears the clipboard if it still holds the payload copied from here.
    void forgetCopiedPayload();
    void announceStage();
    void focusStage();

    QWidget* buildIdle();
    QWidget* buildBusy();
    QWidget* buildWaiting();
    QWidget* buildConnected();
    QWidget* buildKivoTazuReady(const QString& payload);
    QWidget* buildFailed(const QString& message);

    QLabel* title(const QString& text, QWidget* parent) const;
    // "接続先: host" under the title of a cloud run's busy screens.
    void addBackendHost(QVBoxLayout* column, QWidget* page);
    QPushButton* action(const QString& title, QWidget* parent, std::function<void()> perform);
    QPushButton* cancelButton(QWidget* parent, bool small);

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
    QWidget* details_ = nullptr;
    QWidget* footer_ = nullptr;
    QPointer<KivoSyncHelpSheet> sheet_;
    QPointer<QPropertyAnimation> animation_;

    // Controls of the current screen (nullptr when the screen has none).
    QPointer<QPushButton> defaultButton_;
    QPointer<QPushButton> cancelButton_;
    QPointer<QLineEdit> input_;
    QPointer<QLabel> inputSymbol_;
    QPointer<QFrame> inputRow_;
    QPointer<QPushButton> startButton_;
    QPointer<QLabel> hint_;
    QPointer<QPushButton> helpTip_;
    QPointer<QLabel> countdown_;
    QTimer* countdownTimer_ = nullptr;
    QString payload_;
    QString copied_;

    KivoAnnouncer* announcer_ = nullptr;
    KivoFocusRing* focusRing_ = nullptr;
    // The countdown's previous reading (-1 before the first tick of a wait).
    long long lastShownSeconds_ = -1;
    bool helpTipAnnounced_ = false;
    QPointer<QWidget> sheetReturnFocus_;
};
