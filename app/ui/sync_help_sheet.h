#pragma once

#include <QDialog>

class QPushButton;

// The modal panel that explains why a computer and a phone sharing one account
// may connect and then drop the Bluetooth link at once, and how to fix it.
// It holds no state: every opening shows the same fixed texts.
class KivoSyncHelpSheet : public QDialog {
    Q_OBJECT
  public:
    explicit KivoSyncHelpSheet(QWidget* parent = nullptr);

    QPushButton* closeButton() const { return closeButton_; }

  private:
    QPushButton* closeButton_ = nullptr;
};
