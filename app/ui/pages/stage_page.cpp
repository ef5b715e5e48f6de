#include "ui/pages/stage_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "model/pair_model.h"
#include "ui/accessibility.h"
#include "ui/pages/page_parts.h"
#include "ui/theme.h"

using KivoTheme::css;
using KivoTheme::ink;
using KivoTheme::iris;

KivoStagePage::KivoStagePage(QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(11);
    column_->addStretch(1);
}

QWidget* KivoStagePage::preferredFocus() const {
    if (defaultButton_) {
        return defaultButton_;
    }
    return cancelButton_;
}

void KivoStagePage::finish() {
    column_->addStretch(1);
}

void KivoStagePage::addTitle(const QString& text) {
    QLabel* l = KivoParts::label(text, KivoTheme::font(19, QFont::Bold), ink(), this);
    l->setObjectName(QStringLiteral("stageTitle"));
    l->setAccessibleName(KivoAccessibility::spokenText(text));
    column_->addWidget(l);
}

void KivoStagePage::addBackendHost(const PairModel& model) {
    // A link from any web page can name any https backend: say which one gets
    // the device's tokens before the user confirms on the phone.
    if (model.mode() != PairMode::kivoNimbo || model.backendHost().isEmpty()) {
        return;
    }
    // ink at 60 % would read at 3.7:1 on the card; 68 % is the least that reaches 4.5:1.
    QLabel* line = KivoParts::label(QStringLiteral("接続先: ") + model.backendHost(),
                                    KivoTheme::font(11), KivoTheme::withOpacity(ink(), 0.68), this);
    line->setObjectName(QStringLiteral("backendHost"));
    line->setWordWrap(false);
    // Close under the title: one small line, the rest of the screen as it was.
    column_->addSpacing(-9);
    column_->addWidget(line);
}

QPushButton* KivoStagePage::makeAction(const QString& text, std::function<void()> perform) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QStringLiteral("actionButton"));
    b->setFont(KivoTheme::font(14, QFont::DemiBold));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                                    "border-radius: 8px; padding: 7px 18px; }"
                                    "QPushButton:pressed { background: %2; }")
                         .arg(css(iris()), css(iris().darker(120))));
    connect(b, &QPushButton::clicked, this, std::move(perform));
    defaultButton_ = b;
    return b;
}

QPushButton* KivoStagePage::makeCancelButton(bool small) {
    auto* b = new QPushButton(QStringLiteral("キャンセル"), this);
    b->setObjectName(QStringLiteral("cancelButton"));
    b->setFont(KivoTheme::font(small ? 11 : 13, QFont::Medium));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: white; border: 1px solid %2; "
                       "border-radius: 6px; padding: %3; }"
                       "QPushButton:pressed { background: %4; }")
            .arg(css(ink()), css(ink(), 0.22),
                 small ? QStringLiteral("2px 10px") : QStringLiteral("4px 16px"),
                 css(ink(), 0.08)));
    b->setAccessibleDescription(QStringLiteral("ペアリングを中止して最初の画面に戻ります"));
    connect(b, &QPushButton::clicked, this, &KivoStagePage::cancelRequested);
    cancelButton_ = b;
    return b;
}
