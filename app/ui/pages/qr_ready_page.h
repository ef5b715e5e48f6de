#pragma once

#include <QString>

#include "ui/pages/stage_page.h"

// QR handoff done: the code for the phone to scan (and, when no code can be
// drawn, a button that copies its content), with what to do on the phone.
class KivoQrReadyPage : public KivoStagePage {
    Q_OBJECT
  public:
    explicit KivoQrReadyPage(const QString& payload, QWidget* parent = nullptr);

    // The payload the copy button hands over: empty unless the code could not be drawn.
    const QString& payloadToCopy() const { return copyable_; }
    // The first control in reading order (the copy button when there is one),
    // though Return presses 完了 wherever no other button has focus.
    QWidget* preferredFocus() const override { return nullptr; }

  signals:
    void copyRequested();

  private:
    QString copyable_;
};
