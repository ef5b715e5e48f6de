#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;

// The white card that shows the QR code on the finished screen, or a short
// failure text when no image could be made. It never shows the payload as text.
class KivoTazuQRCard : public QWidget {
    Q_OBJECT
  public:
    // The side of the drawn code, whatever the image's own size.
    static constexpr int kCodeSide = 212;
    static constexpr int kPadding = 14;

    KivoTazuQRCard(QString json, std::optional<QImage> qrImage, QWidget* parent = nullptr);
    ~KivoTazuQRCard() override;

    static QString failureText();

    const QString& json() const { return json_; }
    bool hasImage() const { return qrImage_.has_value(); }
    // The failure label, or nullptr while an image is shown.
    QLabel* failureLabel() const { return failureLabel_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QRect cardRect() const;

    QString json_;
    std::optional<QImage> qrImage_;
    QLabel* failureLabel_ = nullptr;
};
