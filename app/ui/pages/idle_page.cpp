#include "ui/pages/idle_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "requests/pair_request.h"
#include "ui/accessibility.h"
#include "ui/pages/page_parts.h"
#include "ui/theme.h"

using KivoTheme::css;
using KivoTheme::ink;
using KivoTheme::iris;
using KivoTheme::jade;

std::optional<KivoTazuRequest> KivoIdlePage::kivoTazuRequestIn(const QString& text) {
    // QString::trimmed drops Unicode white space and line breaks at both ends.
    const QString t = text.trimmed();
    if (auto link = KivoTazuRequest::fromUrlString(t); link && link->sdkToken()) {
        return link;
    }
    return KivoTazuRequest::fromSdkToken(t);
}

bool KivoIdlePage::isStartable(const QString& text) {
    return PairRequest::from(text.trimmed()).has_value() || kivoTazuRequestIn(text).has_value();
}

KivoIdlePage::KivoIdlePage(QWidget* parent) : KivoStagePage(parent) {
    addTitle(QStringLiteral("Kivo とつなぐ"));
    column()->addWidget(KivoParts::label(
        QStringLiteral("SDK トークン（kbst_…）を発行して、下に貼り付けてください"),
        KivoTheme::font(12.5, QFont::Medium), KivoTheme::withOpacity(ink(), 0.78), this));
    addTokenPageButton();
    addInputs();
    finish();

    connect(input_, &QLineEdit::textChanged, this, &KivoIdlePage::updateInputState);
    // Return in the field starts whatever the field holds; a text that is not
    // startable only empties it.
    connect(input_, &QLineEdit::returnPressed, this, &KivoIdlePage::startRequested);
    updateInputState();
}

QWidget* KivoIdlePage::preferredFocus() const {
    return input_;
}

void KivoIdlePage::addTokenPageButton() {
    QPushButton* tokenPage = KivoParts::rowButton(this);
    tokenPage->setObjectName(QStringLiteral("tokenPageButton"));
    auto* row = static_cast<QHBoxLayout*>(tokenPage->layout());
    row->setContentsMargins(12, 10, 12, 10);
    row->addStretch(1);
    row->addWidget(KivoParts::symbol(KivoIcons::Symbol::key, iris(), 13, tokenPage));
    QLabel* text = KivoParts::label(QStringLiteral("SDK トークンを発行する"),
                                    KivoTheme::font(13.5, QFont::Bold), iris(), tokenPage);
    text->setWordWrap(false);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(text);
    row->addWidget(KivoParts::symbol(KivoIcons::Symbol::arrowUpRight, iris(), 11, tokenPage));
    row->addStretch(1);
    tokenPage->setStyleSheet(
        QStringLiteral("QPushButton#tokenPageButton { background: %1; border: 1.2px solid %2; "
                       "border-radius: 19px; }"
                       "QPushButton#tokenPageButton:pressed { background: %3; }")
            .arg(css(iris(), 0.11), css(iris(), 0.32), css(iris(), 0.2)));
    tokenPage->setMinimumHeight(tokenPage->layout()->sizeHint().height());
    KivoAccessibility::makeLeafButton(tokenPage, QStringLiteral("SDK トークンを発行する"));
    tokenPage->setAccessibleDescription(
        QStringLiteral("ブラウザで SDK トークンの発行ページを開きます"));
    connect(tokenPage, &QPushButton::clicked, this, &KivoIdlePage::tokenPageRequested);
    column()->addWidget(tokenPage);
}

void KivoIdlePage::addInputs() {
    auto* inputs = new QVBoxLayout;
    inputs->setSpacing(10);
    inputs->setContentsMargins(0, 4, 0, 0);

    inputRow_ = new QFrame(this);
    inputRow_->setObjectName(QStringLiteral("inputRow"));
    auto* row = new QHBoxLayout(inputRow_);
    row->setContentsMargins(14, 11, 14, 11);
    row->setSpacing(8);
    inputSymbol_ = KivoParts::symbol(KivoIcons::Symbol::key, jade(), 12, inputRow_);
    row->addWidget(inputSymbol_);
    input_ = new QLineEdit(inputRow_);
    input_->setObjectName(QStringLiteral("unifiedInput"));
    input_->setEchoMode(QLineEdit::Password);
    input_->setPlaceholderText(QStringLiteral("kbst_…"));
    input_->setFont(KivoTheme::monoFont(13.5, QFont::Medium));
    input_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    input_->setFrame(false);
    // The text colour comes from the palette (ink): a style-sheet colour would
    // make Qt derive a fainter placeholder than the palette's.
    input_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    QPalette field = input_->palette();
    field.setColor(QPalette::Text, ink());
    field.setColor(QPalette::PlaceholderText,
                   KivoTheme::lightPalette().color(QPalette::PlaceholderText));
    input_->setPalette(field);
    row->addWidget(input_, 1);
    inputs->addWidget(inputRow_);
    KivoAccessibility::filterChildren(inputRow_);
    input_->setAccessibleName(QStringLiteral("SDK トークン"));
    input_->setAccessibleDescription(
        QStringLiteral("kbst_ で始まる SDK トークン、またはペアリングのリンクを貼り付けます"));
    KivoFocusRing::setFocusRingTarget(input_, inputRow_);

    startButton_ = new QPushButton(QStringLiteral("ペアリングをはじめる"), this);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setFont(KivoTheme::font(14.5, QFont::Bold));
    startButton_->setCursor(Qt::PointingHandCursor);
    connect(startButton_, &QPushButton::clicked, this, &KivoIdlePage::startRequested);
    inputs->addWidget(startButton_);
    setDefaultButton(startButton_);

    hint_ = KivoParts::label(QStringLiteral("kbst_ で始まる SDK トークンを確認してください"),
                             KivoTheme::font(11.5, QFont::Medium), KivoTheme::orange(), this);
    hint_->setObjectName(QStringLiteral("inputHint"));
    inputs->addWidget(hint_);
    column()->addLayout(inputs);
}

void KivoIdlePage::updateInputState() {
    const bool startable = isStartable(input_->text());
    inputSymbol_->setPixmap(KivoIcons::pixmap(
        KivoIcons::Symbol::key, startable ? jade() : KivoTheme::withOpacity(iris(), 0.65), 12));
    inputRow_->setStyleSheet(
        QStringLiteral("QFrame#inputRow { background: %1; border: 1.2px solid %2; "
                       "border-radius: 14px; }")
            .arg(css(Qt::white, 0.95), startable ? css(jade(), 0.55) : css(ink(), 0.14)));
    startButton_->setEnabled(startable);
    startButton_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                       "border-radius: 19px; padding: 11px 0; }")
            .arg(startable ? css(iris()) : css(iris(), 0.32)));
    const bool hint = !input_->text().trimmed().isEmpty() && !startable;
    if (hint && !hint_->isVisibleTo(this) && isVisible()) {
        emit hintShown(hint_->text());
    }
    hint_->setVisible(hint);
}
