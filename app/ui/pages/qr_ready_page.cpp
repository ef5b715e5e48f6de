#include "ui/pages/qr_ready_page.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/pages/page_parts.h"
#include "ui/qr_card.h"
#include "ui/qr_code_generator.h"
#include "ui/theme.h"

using KivoTheme::css;
using KivoTheme::iris;

KivoQrReadyPage::KivoQrReadyPage(const QString& payload, QWidget* parent) : KivoStagePage(parent) {
    addTitle(QStringLiteral("🎉 ペアリング完了！"));

    // Made afresh from the payload every time the screen is built; nothing cached.
    auto* card = new KivoTazuQRCard(payload, KivoQRCodeGenerator::makeImage(payload, 6), this);
    column()->addWidget(card, 0, Qt::AlignHCenter);
    if (!card->hasImage()) {
        // The card's failure text points here. The payload goes to the
        // clipboard only; it is never shown.
        copyable_ = payload;
        QPushButton* copy =
            KivoParts::linkButton(QStringLiteral("JSON をコピー"), 12, iris(), this);
        copy->setObjectName(QStringLiteral("copyJsonButton"));
        copy->setAccessibleDescription(QStringLiteral(
            "QR コードの内容をクリップボードにコピーします（画面には表示しません）"));
        connect(copy, &QPushButton::clicked, this, &KivoQrReadyPage::copyRequested);
        column()->addWidget(copy, 0, Qt::AlignHCenter);
    }

    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("qrInstructions"));
    box->setStyleSheet(
        QStringLiteral("QFrame#qrInstructions { background: %1; border-radius: 12px; }")
            .arg(css(Qt::white, 0.84)));
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(12, 8, 12, 8);
    lines->setSpacing(4);
    for (const char* text :
         {"① iPhone の KivoTazu アプリに戻る", "②「QRコードをスキャン」でこのQRを読み取る"}) {
        lines->addWidget(KivoParts::label(
            QString::fromUtf8(text), KivoTheme::font(12, QFont::DemiBold),
            KivoTheme::withOpacity(KivoTheme::ink(), 0.84), box, Qt::AlignLeft | Qt::AlignVCenter));
    }
    column()->addWidget(box);

    auto* done = new QPushButton(QStringLiteral("完了"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setFont(KivoTheme::font(14, QFont::Bold));
    done->setCursor(Qt::PointingHandCursor);
    done->setMaximumWidth(180);
    done->setMinimumWidth(180);
    done->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                                       "border-radius: 19px; padding: 10px 0; }")
                            .arg(css(iris())));
    connect(done, &QPushButton::clicked, this, &KivoStagePage::cancelRequested);
    setDefaultButton(done);
    column()->addWidget(done, 0, Qt::AlignHCenter);
    finish();
}
