#pragma once

#include <QPointer>
#include <QString>
#include <optional>

#include "requests/kivotazu_request.h"
#include "ui/pages/stage_page.h"

class QFrame;
class QLabel;
class QLineEdit;

// The first screen: a way to the SDK token page and one masked field that takes
// a token, a QR handoff link or a cloud pairing link or command.
class KivoIdlePage : public KivoStagePage {
    Q_OBJECT
  public:
    explicit KivoIdlePage(QWidget* parent = nullptr);

    // The QR handoff request `text` holds, if any (blanks at both ends ignored).
    static std::optional<KivoTazuRequest> kivoTazuRequestIn(const QString& text);
    // Whether `text` holds something that can be started.
    static bool isStartable(const QString& text);

    QLineEdit* input() const { return input_; }
    QWidget* preferredFocus() const override;

  signals:
    // The start button, or Return in the field.
    void startRequested();
    void tokenPageRequested();
    // The hint under the field has just appeared.
    void hintShown(const QString& text);

  private:
    void addTokenPageButton();
    void addInputs();
    void updateInputState();

    QLineEdit* input_ = nullptr;
    QLabel* inputSymbol_ = nullptr;
    QFrame* inputRow_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QLabel* hint_ = nullptr;
};
