/*
 * Settles in the constructor on one of two forms. With an image the widget has a fixed size and
 * paintEvent() draws shadow, card and code; without one it holds a label and paints only a white
 * rounded background behind it. The image is not replaced later, so cardRect() and paintEvent()
 * can test qrImage_ and agree with the layout. The JSON is kept only for json() and is not drawn.
 */
#include "ui/qr_card.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/accessibility.h"
#include "ui/theme.h"

namespace {

// Room left around the card for its soft shadow.
constexpr int kShadowRoom = 10;

// The rings overlap, so the shadow darkens towards the card: the outermost has an alpha of 0.08 /
// 8 / 2.2, about 0.005, the innermost about 0.036. The radius grows with each ring to keep the
// corners concentric.
void paintSoftShadow(QPainter& p, const QRectF& card, qreal radius) {
    // A blur of radius 8 at 8 % black, offset 3 down, approximated by rings
    // of falling opacity.
    constexpr int kRings = 8;
    p.setPen(Qt::NoPen);
    for (int i = kRings; i >= 1; --i) {
        const qreal grow = i;
        const qreal alpha = 0.08 * (1.0 - static_cast<qreal>(i - 1) / kRings) / 2.2;
        p.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(alpha)));
        p.drawRoundedRect(card.adjusted(-grow, -grow, grow, grow).translated(0, 3), radius + grow,
                          radius + grow);
    }
}

}  // namespace

KivoTazuQRCard::KivoTazuQRCard(QString json, std::optional<QImage> qrImage, QWidget* parent)
    : QWidget(parent), json_(std::move(json)), qrImage_(std::move(qrImage)) {
    setObjectName(QStringLiteral("qrCard"));
    auto* layout = new QVBoxLayout(this);
    if (qrImage_) {
        // 212 + 2 * 14 + 2 * 10 = 260 px; cardRect() takes the shadow room off again, which leaves
        // a card of 240.
        const int side = kCodeSide + 2 * kPadding + 2 * kShadowRoom;
        setFixedSize(side, side);
        layout->setContentsMargins(0, 0, 0, 0);
        // Readers learn what the code is for; its content stays in the picture.
        KivoAccessibility::setRole(this, QAccessible::Graphic);
        setAccessibleName(QStringLiteral("KivoTazu アプリで読み取る QR コード"));
        setAccessibleDescription(
            QStringLiteral("iPhone の KivoTazu アプリで「QRコードをスキャン」を選び、この QR "
                           "コードを読み取ります"));
        return;
    }
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    failureLabel_ = new QLabel(failureText(), this);
    failureLabel_->setObjectName(QStringLiteral("qrFailure"));
    failureLabel_->setFont(KivoTheme::font(12));
    failureLabel_->setAlignment(Qt::AlignCenter);
    failureLabel_->setStyleSheet(
        QStringLiteral("color: %1;").arg(KivoTheme::css(KivoTheme::orange())));
    layout->addWidget(failureLabel_);
    // No size is set in this form: it follows from the layout, the label plus its padding.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

KivoTazuQRCard::~KivoTazuQRCard() = default;

QString KivoTazuQRCard::failureText() {
    return QStringLiteral(
        "QR コードの生成に失敗しました。\n下の「JSON をコピー」をご利用ください。");
}

QRect KivoTazuQRCard::cardRect() const {
    if (qrImage_) {
        const int side = kCodeSide + 2 * kPadding;
        return QRect(kShadowRoom, kShadowRoom, side, side);
    }
    return rect();
}

void KivoTazuQRCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    if (!qrImage_) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(card, 14, 14);
        return;
    }
    // This call also leaves the painter without a pen, which the card's fill below relies on to
    // have no outline.
    paintSoftShadow(p, card, 16);
    p.setBrush(Qt::white);
    p.drawRoundedRect(card, 16, 16);
    // Modules must stay sharp squares when stretched to the code's side.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // With the card at (10, 10) the code starts at (24, 24).
    const QRect code(card.toRect().topLeft() + QPoint(kPadding, kPadding),
                     QSize(kCodeSide, kCodeSide));
    p.drawImage(code, *qrImage_);
}
