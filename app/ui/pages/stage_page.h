#pragma once

#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;
class PairModel;

// What the card shows for one stage. The window builds a page when its stage
// is shown and drops it when the stage is left, so nothing one screen held
// (a typed token, a QR payload) outlives it. Pages never talk to the model.
class KivoStagePage : public QWidget {
    Q_OBJECT
  public:
    explicit KivoStagePage(QWidget* parent = nullptr);

    // The button Return presses and the one Escape presses (nullptr: none).
    QPushButton* defaultButton() const { return defaultButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // Where keyboard focus goes when the page is shown; nullptr: its first Tab stop.
    virtual QWidget* preferredFocus() const;

  signals:
    // Cancel, retry or done: back to the first screen.
    void cancelRequested();
    // The help on connections that drop.
    void syncHelpRequested();

  protected:
    // The page's column; content sits between two equal stretches.
    QVBoxLayout* column() const { return column_; }
    void addTitle(const QString& text);
    // "接続先: host" under the title of a cloud run's screens while it runs
    // and when it failed.
    void addBackendHost(const PairModel& model);
    // The screen's main action, pressed by Return.
    QPushButton* makeAction(const QString& text, std::function<void()> perform);
    QPushButton* makeCancelButton(bool small);
    void setDefaultButton(QPushButton* button) { defaultButton_ = button; }
    // Closes the column below the content.
    void finish();

  private:
    QVBoxLayout* column_;
    QPointer<QPushButton> defaultButton_;
    QPointer<QPushButton> cancelButton_;
};
