#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "model/pair_stage.h"

class PairModel;
class PairView;

// Tells the user that a pairing has ended while they look at the phone: when a
// run ends by itself (paired, the QR code ready, failed or timed out) and the
// window is not the active one, a desktop notification goes to the session's
// notification service (org.freedesktop.Notifications) and the window asks for
// attention. Clicking the notification brings the window back. The texts are
// the window's own fixed sentences: no link, token, payload or helper text.
class KivoDesktopNotifier : public QObject {
    Q_OBJECT
  public:
    struct Notice {
        QString summary;
        QString body;
        bool operator==(const Notice&) const = default;
    };
    // What is said of a run that ended in `stage`; none for a stage that is no end.
    static std::optional<Notice> noticeFor(const PairStage& stage);

    KivoDesktopNotifier(PairModel& model, PairView& window, QObject* parent = nullptr);

  signals:
    // A notification was handed to the service, which gave it this id.
    void notified(uint id);

  private:
    void runFinished(const PairStage& stage);
    void send(const Notice& notice);
    Q_SLOT void actionInvoked(uint id, const QString& action);

    PairView& window_;
    // The last notification's id, so that the next one replaces it.
    uint shown_ = 0;
    bool listening_ = false;
};
