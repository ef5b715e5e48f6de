#pragma once

#include "model/pair_stage.h"
#include "ui/pages/stage_page.h"

class QLabel;
class KivoAnnouncer;

// Advertising: the three steps on the phone, the time left and, 20 seconds into
// the wait, a tip that opens the help on dropped connections.
class KivoWaitingPage : public KivoStagePage {
    Q_OBJECT
  public:
    // The help tip shows once fewer seconds than this remain (20 s into the wait).
    static constexpr int kHelpTipBelowSeconds = 581;

    KivoWaitingPage(const PairModel& model, KivoAnnouncer* announcer, QWidget* parent = nullptr);

    // The second phone step: where to pick the device the helper advertises.
    static QString deviceStepText(const QString& deviceName);
    // Names another device in the second step (the helper advertised anew).
    void showDeviceName(const QString& deviceName);

    // Redraws the time left until `deadline` at `now`, and the tip (shown early
    // when the helper says no phone came in 20 seconds). Screen readers hear the
    // time only at a few marks.
    void tick(PairStage::Deadline deadline, PairStage::Deadline now, bool bleWaiting20S);

  private:
    void addPhoneSteps();
    void addCountdownArea();

    const PairModel& model_;
    KivoAnnouncer* announcer_;
    QLabel* deviceStep_ = nullptr;
    QPushButton* helpTip_ = nullptr;
    QLabel* countdown_ = nullptr;
    // The previous reading (-1 before the first tick).
    long long lastShownSeconds_ = -1;
    bool helpTipAnnounced_ = false;
};
