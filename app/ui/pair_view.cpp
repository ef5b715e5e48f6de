#include "ui/pair_view.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "requests/pair_request.h"
#include "ui/accessibility.h"
#include "ui/hero.h"
#include "ui/icons.h"
#include "ui/phrase_label.h"
#include "ui/portrait.h"
#include "ui/qr_card.h"
#include "ui/qr_code_generator.h"
#include "ui/step_indicator.h"
#include "ui/sync_help_sheet.h"
#include "ui/theme.h"

#ifndef KIVO_SDK_TOKEN_PAGE
#define KIVO_SDK_TOKEN_PAGE "https://kivo.example/settings/sdk-tokens"
#endif

using KivoTheme::css;
using KivoTheme::ink;
using KivoTheme::iris;
using KivoTheme::jade;
using Kind = PairStage::Kind;

namespace {

struct PhoneStep {
    const char* title;
    const char* detail;
};

constexpr PhoneStep kPhoneSteps[] = {
    {"Kivo アプリを開き、左上の「＝」→ ⚙「設定」", "スマホ（iPhone / Android）の公式 Kivo アプリ"},
    {"「デバイス」→ 右上の「＋」→ KB-mac を選ぶ",
     "初回のみ「デベロッパーモード」→「コミュニティデバイスを許可」をオン"},
    {"Wi-Fi 画面で Use current connection をタップ", "パスワード不要・そのまま進むと接続完了"},
};

QString trimmed(const QString& text) {
    // QString::trimmed drops Unicode white space and line breaks at both ends.
    return text.trimmed();
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
              Qt::Alignment alignment = Qt::AlignCenter) {
    auto* l = new KivoPhraseLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(font);
    l->setAlignment(alignment);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    return l;
}

QLabel* symbol(KivoIcons::Symbol s, const QColor& color, int pixels, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(KivoIcons::pixmap(s, color, pixels));
    l->setFixedSize(pixels, pixels);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setStyleSheet(QStringLiteral("background: transparent;"));
    KivoAccessibility::hideFromReader(l);
    return l;
}

QPushButton* linkButton(const QString& text, qreal pixels, const QColor& color, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    QFont f = KivoTheme::font(pixels, QFont::DemiBold);
    f.setUnderline(true);
    b->setFont(f);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                       "padding: 0; }")
            .arg(css(color)));
    return b;
}

// A button laid out from its own row of labels (symbols around a text).
QPushButton* rowButton(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(b);
    row->setSpacing(6);
    return b;
}

}  // namespace

QUrl PairView::sdkTokenPage() {
    return QUrl(QStringLiteral(KIVO_SDK_TOKEN_PAGE));
}

bool PairView::systemPrefersReducedMotion(const QWidget* widget) {
    const QByteArray env = qgetenv("KIVO_REDUCE_MOTION");
    if (!env.isEmpty() && env != "0") {
        return true;
    }
    const QStyle* style = widget ? widget->style() : QApplication::style();
    return style && style->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, widget) == 0;
}

PairView::PairView(PairModel& model, QWidget* parent)
    : PairView(
          model, [] { return PairStage::Clock::now(); }, parent) {}

PairView::PairView(PairModel& model, Clock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)), shown_(model.stage()) {
    setObjectName(QStringLiteral("pairView"));
    setWindowTitle(QStringLiteral("Kivo Pair"));
    setFixedSize(kSize);
    // Light appearance whatever the desktop's theme.
    setPalette(KivoTheme::lightPalette());
    setAutoFillBackground(false);
    reduceMotion_ = systemPrefersReducedMotion(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 24, 0, 0);
    column->setSpacing(0);

    appTitle_ = label(QStringLiteral("Kivo Pair"), KivoTheme::font(17, QFont::Bold), ink(), this);
    appTitle_->setObjectName(QStringLiteral("appTitle"));
    column->addWidget(appTitle_, 0, Qt::AlignHCenter);

    portrait_ = new KivoPortrait(this);
    portrait_->setHero(KivoHero::image());
    column->addWidget(portrait_, 0, Qt::AlignHCenter);
    portraitSpacer_ = new QWidget(this);
    portraitSpacer_->setFixedHeight(12);
    KivoAccessibility::hideFromReader(portraitSpacer_);
    column->addWidget(portraitSpacer_);

    steps_ = new KivoStepIndicator(this);
    column->addWidget(steps_, 0, Qt::AlignHCenter);
    column->addSpacing(14);

    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("card"));
    card_->setFont(KivoTheme::font(13.5, QFont::Medium));
    card_->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border: 1px solid %2; "
                                        "border-radius: 24px; }")
                             .arg(css(Qt::white, 0.62), css(Qt::white, 0.88)));
    cardLayout_ = new QVBoxLayout(card_);
    cardLayout_->setContentsMargins(20, 16, 20, 16);
    cardLayout_->setSpacing(0);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(20, 0, 20, 26);
    cardRow->addWidget(card_);
    column->addLayout(cardRow, 1);

    footer_ = new QWidget(this);
    footer_->setObjectName(QStringLiteral("waitingFooter"));
    {
        auto* row = new QHBoxLayout(footer_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        auto* note =
            new QLabel(QStringLiteral("※ 通常の PC＋スマホならそのまま繋がります。"), footer_);
        note->setObjectName(QStringLiteral("footerNote"));
        note->setStyleSheet(
            QStringLiteral("color: %1; background: transparent;").arg(css(ink(), 0.72)));
        auto* link = linkButton(QStringLiteral("すぐ切れるときの直し方"), 10.5, iris(), footer_);
        link->setObjectName(QStringLiteral("footerHelp"));
        link->setAccessibleDescription(QStringLiteral("直し方の説明を開きます"));
        connect(link, &QPushButton::clicked, this, [this] { setShowSyncHelp(true); });
        // One line: shrink the type down to 82 % of 10.5 px when it does not fit.
        for (int step = 0; 10.5 - 0.25 * step >= 10.5 * 0.82; ++step) {
            const qreal px = 10.5 - 0.25 * step;
            note->setFont(KivoTheme::font(px));
            QFont lf = KivoTheme::font(px, QFont::DemiBold);
            lf.setUnderline(true);
            link->setFont(lf);
            if (footer_->sizeHint().width() <= kSize.width() - 24) {
                break;
            }
        }
        row->addWidget(note);
        row->addWidget(link);
    }
    footer_->hide();

    announcer_ = new KivoAnnouncer(this);
    focusRing_ = new KivoFocusRing(this);

    countdownTimer_ = new QTimer(this);
    countdownTimer_->setInterval(1000);
    connect(countdownTimer_, &QTimer::timeout, this, &PairView::tickCountdown);

    connect(&model_, &PairModel::stageChanged, this, &PairView::onStageChanged);
    connect(&model_, &PairModel::modeChanged, this, [this] {
        if (shown_.kind() == Kind::authenticating) {
            rebuildDetails();
        }
    });
    connect(&model_, &PairModel::bleWaiting20SChanged, this, [this] {
        if (shown_.kind() == Kind::waiting) {
            tickCountdown();
        }
    });
    // Nothing typed should outlive the app.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &PairView::clearInput);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &PairView::forgetCopiedPayload);

    steps_->setStage(shown_);
    portrait_->setBadge(KivoPortrait::badgeFor(shown_));
    rebuildDetails();
}

PairView::~PairView() = default;

// --- input -------------------------------------------------------------------

QString PairView::unifiedInput() const {
    return input_ ? input_->text() : QString();
}

void PairView::setUnifiedInput(const QString& text) {
    if (input_) {
        input_->setText(text);
    }
}

void PairView::clearInput() {
    if (input_) {
        input_->clear();
    }
}

std::optional<KivoTazuRequest> PairView::detectedKivoTazu() const {
    const QString t = trimmed(unifiedInput());
    if (auto link = KivoTazuRequest::fromUrlString(t); link && link->sdkToken()) {
        return link;
    }
    return KivoTazuRequest::fromSdkToken(t);
}

bool PairView::canStartFromInput() const {
    return PairRequest::from(trimmed(unifiedInput())).has_value() || detectedKivoTazu().has_value();
}

void PairView::startFromUnifiedInput() {
    const QString t = trimmed(unifiedInput());
    clearInput();
    if (PairRequest::from(t)) {
        model_.start(t);
        return;
    }
    if (auto link = KivoTazuRequest::fromUrlString(t); link && link->sdkToken()) {
        model_.startKivoTazu(*link);
        return;
    }
    if (auto token = KivoTazuRequest::fromSdkToken(t)) {
        model_.startKivoTazu(*token);
    }
}

void PairView::updateInputState() {
    if (!input_) {
        return;
    }
    const bool startable = canStartFromInput();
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
    const bool hint = !trimmed(input_->text()).isEmpty() && !startable;
    if (hint && !hint_->isVisibleTo(this) && isVisible()) {
        announcer_->announce(hint_->text());
    }
    hint_->setVisible(hint);
}

// --- links -------------------------------------------------------------------

void PairView::openLink(const QString& link) {
    clearInput();
    if (auto request = KivoTazuRequest::fromUrlString(link); request && request->sdkToken()) {
        model_.startKivoTazu(*request);
    } else if (PairRequest::from(link)) {
        model_.start(link);
    }
    raiseWindow();
}

void PairView::raiseWindow() {
    QWidget* w = window();
    // A minimised window would stay an icon while the countdown runs.
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->show();
    w->raise();
    w->activateWindow();
    emit raised();
}

// --- stage -------------------------------------------------------------------

void PairView::onStageChanged(const PairStage& stage) {
    const PairStage previous = shown_;
    shown_ = stage;
    steps_->setStage(stage);
    portrait_->setBadge(KivoPortrait::badgeFor(stage));
    if (stage.kind() == Kind::idle) {
        clearInput();
    }
    if (stage.kind() != Kind::kivoTazuReady) {
        forgetCopiedPayload();
    }
    if (stage.kind() == Kind::waiting && previous.kind() == Kind::waiting) {
        // A new deadline: same screen, new countdown.
        tickCountdown();
        return;
    }
    rebuildDetails();
    animateStageChange();
    announceStage();
}

void PairView::rebuildDetails() {
    if (details_) {
        cardLayout_->removeWidget(details_);
        details_->hide();
        details_->setParent(nullptr);
        details_->deleteLater();
        details_ = nullptr;
    }
    defaultButton_ = nullptr;
    cancelButton_ = nullptr;
    input_ = nullptr;
    inputSymbol_ = nullptr;
    inputRow_ = nullptr;
    startButton_ = nullptr;
    hint_ = nullptr;
    helpTip_ = nullptr;
    countdown_ = nullptr;
    countdownTimer_->stop();
    payload_.clear();

    const bool ready = shown_.kind() == Kind::kivoTazuReady;
    portrait_->setVisible(!ready);
    portraitSpacer_->setVisible(ready);

    switch (shown_.kind()) {
        case Kind::idle:
            details_ = buildIdle();
            break;
        case Kind::authenticating:
        case Kind::submitting:
            details_ = buildBusy();
            break;
        case Kind::waiting:
            details_ = buildWaiting();
            break;
        case Kind::connected:
            details_ = buildConnected();
            break;
        case Kind::kivoTazuReady:
            details_ = buildKivoTazuReady(shown_.qrPayload().value_or(QString()));
            break;
        case Kind::failed:
            details_ = buildFailed(shown_.failureMessage().value_or(QString()));
            break;
    }
    details_->setObjectName(QStringLiteral("details"));
    KivoAccessibility::filterChildren(details_);
    cardLayout_->addWidget(details_);
    details_->show();
    footer_->setVisible(shown_.kind() == Kind::waiting);
    placeFooter();
    focusStage();
}

void PairView::focusStage() {
    // Tab runs through the screen's controls, then the footer's link.
    QWidget* last = nullptr;
    for (QWidget* w : details_->findChildren<QWidget*>()) {
        if (w->focusPolicy() & Qt::TabFocus) {
            last = w;
        }
    }
    if (auto* link = footer_->findChild<QPushButton*>(QStringLiteral("footerHelp")); last && link) {
        QWidget::setTabOrder(last, link);
    }
    // The control a keyboard user most likely wants next.
    QWidget* first = input_ ? static_cast<QWidget*>(input_.data()) : nullptr;
    if (!first && defaultButton_) {
        first = defaultButton_;
    }
    if (!first && cancelButton_) {
        first = cancelButton_;
    }
    if (!first && details_) {
        first = KivoAccessibility::focusChain(details_).value(0);
    }
    if (first) {
        first->setFocus(Qt::OtherFocusReason);
    }
}

void PairView::announceStage() {
    const auto* heading =
        details_ ? details_->findChild<QLabel*>(QStringLiteral("stageTitle")) : nullptr;
    if (!heading) {
        return;
    }
    QString text = heading->text();
    if (const auto message = shown_.failureMessage()) {
        text += QStringLiteral("。") + *message;
    }
    announcer_->announce(text);
}

void PairView::animateStageChange() {
    if (animation_) {
        animation_->stop();
        delete animation_;
    }
    if (reduceMotion_ || !details_) {
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(details_);
    effect->setOpacity(0.0);
    details_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(450);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> target = details_;
    connect(fade, &QPropertyAnimation::finished, this, [target] {
        if (target) {
            target->setGraphicsEffect(nullptr);
        }
    });
    animation_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- screens -----------------------------------------------------------------

QLabel* PairView::title(const QString& text, QWidget* parent) const {
    QLabel* l = label(text, KivoTheme::font(19, QFont::Bold), ink(), parent);
    l->setObjectName(QStringLiteral("stageTitle"));
    l->setAccessibleName(KivoAccessibility::spokenText(text));
    return l;
}

void PairView::addBackendHost(QVBoxLayout* column, QWidget* page) {
    // A link from any web page can name any https backend: say which one gets
    // the device's tokens before the user confirms on the phone.
    if (model_.mode() != PairMode::kivoNimbo || model_.backendHost().isEmpty()) {
        return;
    }
    // ink at 60 % would read at 3.7:1 on the card; 68 % is the least that reaches 4.5:1.
    QLabel* line = label(QStringLiteral("接続先: ") + model_.backendHost(), KivoTheme::font(11),
                         KivoTheme::withOpacity(ink(), 0.68), page);
    line->setObjectName(QStringLiteral("backendHost"));
    line->setWordWrap(false);
    // Close under the title: one small line, the rest of the screen as it was.
    column->addSpacing(-9);
    column->addWidget(line);
}

QPushButton* PairView::action(const QString& text, QWidget* parent, std::function<void()> perform) {
    auto* b = new QPushButton(text, parent);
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

QPushButton* PairView::cancelButton(QWidget* parent, bool small) {
    auto* b = new QPushButton(QStringLiteral("キャンセル"), parent);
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
    connect(b, &QPushButton::clicked, this, &PairView::cancelFromView);
    cancelButton_ = b;
    return b;
}

void PairView::cancelFromView() {
    clearInput();
    model_.cancel();
}

QWidget* PairView::buildIdle() {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(11);
    col->addStretch(1);
    col->addWidget(title(QStringLiteral("Kivo とつなぐ"), page));
    col->addWidget(label(QStringLiteral("SDK トークン（kbst_…）を発行して、下に貼り付けてください"),
                         KivoTheme::font(12.5, QFont::Medium), KivoTheme::withOpacity(ink(), 0.78),
                         page));

    QPushButton* tokenPage = rowButton(page);
    tokenPage->setObjectName(QStringLiteral("tokenPageButton"));
    {
        auto* row = static_cast<QHBoxLayout*>(tokenPage->layout());
        row->setContentsMargins(12, 10, 12, 10);
        row->addStretch(1);
        row->addWidget(symbol(KivoIcons::Symbol::key, iris(), 13, tokenPage));
        QLabel* text = label(QStringLiteral("SDK トークンを発行する"),
                             KivoTheme::font(13.5, QFont::Bold), iris(), tokenPage);
        text->setWordWrap(false);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(text);
        row->addWidget(symbol(KivoIcons::Symbol::arrowUpRight, iris(), 11, tokenPage));
        row->addStretch(1);
    }
    tokenPage->setStyleSheet(
        QStringLiteral("QPushButton#tokenPageButton { background: %1; border: 1.2px solid %2; "
                       "border-radius: 19px; }"
                       "QPushButton#tokenPageButton:pressed { background: %3; }")
            .arg(css(iris(), 0.11), css(iris(), 0.32), css(iris(), 0.2)));
    tokenPage->setMinimumHeight(tokenPage->layout()->sizeHint().height());
    KivoAccessibility::makeLeafButton(tokenPage, QStringLiteral("SDK トークンを発行する"));
    tokenPage->setAccessibleDescription(
        QStringLiteral("ブラウザで SDK トークンの発行ページを開きます"));
    connect(tokenPage, &QPushButton::clicked, this, &PairView::openTokenPage);
    col->addWidget(tokenPage);

    auto* inputs = new QVBoxLayout;
    inputs->setSpacing(10);
    inputs->setContentsMargins(0, 4, 0, 0);

    inputRow_ = new QFrame(page);
    inputRow_->setObjectName(QStringLiteral("inputRow"));
    auto* row = new QHBoxLayout(inputRow_);
    row->setContentsMargins(14, 11, 14, 11);
    row->setSpacing(8);
    inputSymbol_ = symbol(KivoIcons::Symbol::key, jade(), 12, inputRow_);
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

    startButton_ = new QPushButton(QStringLiteral("ペアリングをはじめる"), page);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setFont(KivoTheme::font(14.5, QFont::Bold));
    startButton_->setCursor(Qt::PointingHandCursor);
    connect(startButton_, &QPushButton::clicked, this, &PairView::startFromUnifiedInput);
    inputs->addWidget(startButton_);
    defaultButton_ = startButton_;

    hint_ = label(QStringLiteral("kbst_ で始まる SDK トークンを確認してください"),
                  KivoTheme::font(11.5, QFont::Medium), KivoTheme::orange(), page);
    hint_->setObjectName(QStringLiteral("inputHint"));
    inputs->addWidget(hint_);
    col->addLayout(inputs);
    col->addStretch(1);

    connect(input_, &QLineEdit::textChanged, this, &PairView::updateInputState);
    // Return in the field starts whatever the field holds; a text that is not
    // startable only empties it.
    connect(input_, &QLineEdit::returnPressed, this, &PairView::startFromUnifiedInput);
    updateInputState();
    return page;
}

QWidget* PairView::buildBusy() {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(11);
    col->addStretch(1);
    QString text;
    if (shown_.kind() == Kind::submitting) {
        text = QStringLiteral("島に接続中…");
    } else if (model_.mode() == PairMode::kivoTazu) {
        text = QStringLiteral("Bluetooth を準備中…");
    } else {
        text = QStringLiteral("認証を確認中…");
    }
    col->addWidget(title(text, page));
    addBackendHost(col, page);
    auto* progress = new QProgressBar(page);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(120, 6);
    progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(css(ink(), 0.10), css(iris())));
    col->addWidget(progress, 0, Qt::AlignHCenter);
    col->addWidget(cancelButton(page, false), 0, Qt::AlignHCenter);
    col->addStretch(1);
    return page;
}

QWidget* PairView::buildWaiting() {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(11);
    col->addStretch(1);
    col->addWidget(title(QStringLiteral("スマホの Kivo アプリで操作しよう"), page));
    addBackendHost(col, page);

    auto* box = new QFrame(page);
    box->setObjectName(QStringLiteral("phoneSteps"));
    box->setStyleSheet(QStringLiteral("QFrame#phoneSteps { background: %1; border: 1px solid %2; "
                                      "border-radius: 16px; }")
                           .arg(css(Qt::white, 0.88), css(iris(), 0.16)));
    auto* steps = new QVBoxLayout(box);
    steps->setContentsMargins(12, 12, 12, 12);
    steps->setSpacing(9);
    int number = 1;
    for (const PhoneStep& step : kPhoneSteps) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* disc = new QLabel(QString::number(number++), box);
        disc->setFixedSize(22, 22);
        disc->setAlignment(Qt::AlignCenter);
        disc->setFont(KivoTheme::font(11.5, QFont::Bold));
        disc->setStyleSheet(
            QStringLiteral("color: white; background: %1; border-radius: 11px;").arg(css(iris())));
        auto* discColumn = new QVBoxLayout;
        discColumn->setContentsMargins(0, 1, 0, 0);
        discColumn->addWidget(disc);
        discColumn->addStretch(1);
        row->addLayout(discColumn);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        lines->addWidget(label(QString::fromUtf8(step.title), KivoTheme::font(13, QFont::Bold),
                               ink(), box, Qt::AlignLeft | Qt::AlignVCenter));
        lines->addWidget(label(QString::fromUtf8(step.detail), KivoTheme::font(11, QFont::Medium),
                               KivoTheme::withOpacity(ink(), 0.68), box,
                               Qt::AlignLeft | Qt::AlignVCenter));
        row->addLayout(lines, 1);
        steps->addLayout(row);
    }
    col->addWidget(box);

    auto* area = new QVBoxLayout;
    area->setSpacing(6);
    helpTip_ = rowButton(page);
    helpTip_->setObjectName(QStringLiteral("helpTip"));
    {
        auto* row = static_cast<QHBoxLayout*>(helpTip_->layout());
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(5);
        row->addStretch(1);
        row->addWidget(symbol(KivoIcons::Symbol::warningTriangle, iris(), 12, helpTip_));
        QLabel* text = label(QStringLiteral("見つからない・すぐ切れるときは？（直し方を見る ›）"),
                             KivoTheme::font(11, QFont::Bold), iris(), helpTip_);
        text->setWordWrap(false);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(text);
        row->addStretch(1);
    }
    helpTip_->setStyleSheet(QStringLiteral("QPushButton#helpTip { background: %1; border: none; "
                                           "border-radius: 10px; }")
                                .arg(css(KivoTheme::orange(), 0.14)));
    // A button's size hint ignores its own layout; take the layout's.
    helpTip_->setMinimumHeight(helpTip_->layout()->sizeHint().height());
    KivoAccessibility::makeLeafButton(
        helpTip_, QStringLiteral("見つからない・すぐ切れるときは？（直し方を見る）"));
    connect(helpTip_, &QPushButton::clicked, this, [this] { setShowSyncHelp(true); });
    area->addWidget(helpTip_);

    auto* countdownRow = new QHBoxLayout;
    countdownRow->setSpacing(12);
    auto* timerLabel = new QHBoxLayout;
    timerLabel->setSpacing(5);
    timerLabel->addWidget(symbol(KivoIcons::Symbol::timer, iris(), 13, page));
    countdown_ = label(QString(), KivoTheme::monoFont(12, QFont::DemiBold), iris(), page,
                       Qt::AlignLeft | Qt::AlignVCenter);
    countdown_->setWordWrap(false);
    countdown_->setObjectName(QStringLiteral("countdown"));
    timerLabel->addWidget(countdown_);
    countdownRow->addLayout(timerLabel);
    countdownRow->addStretch(1);
    QPushButton* trouble = linkButton(QStringLiteral("繋がらないとき"), 11.5,
                                      KivoTheme::withOpacity(ink(), 0.68), page);
    trouble->setObjectName(QStringLiteral("troubleLink"));
    trouble->setAccessibleName(QStringLiteral("繋がらないときの直し方を見る"));
    connect(trouble, &QPushButton::clicked, this, [this] { setShowSyncHelp(true); });
    countdownRow->addWidget(trouble);
    countdownRow->addWidget(cancelButton(page, true));
    area->addLayout(countdownRow);
    col->addLayout(area);
    col->addStretch(1);

    lastShownSeconds_ = -1;
    helpTipAnnounced_ = false;
    tickCountdown();
    countdownTimer_->start();
    return page;
}

void PairView::tickCountdown() {
    if (!countdown_ || !helpTip_) {
        return;
    }
    const auto deadline = shown_.deadline();
    if (!deadline) {
        return;
    }
    using namespace std::chrono;
    const auto left = *deadline - clock_();
    const long long remaining = ceil<seconds>(left).count();
    const long long shown = remaining < 1 ? 0 : remaining;
    countdown_->setText(QString::asprintf("残り %02lld:%02lld", shown / 60, shown % 60));
    countdown_->setAccessibleName(
        QStringLiteral("残り時間 %1 分 %2 秒").arg(shown / 60).arg(shown % 60));
    const bool tip = remaining < kHelpTipBelowSeconds || model_.bleWaiting20S();
    helpTip_->setVisible(tip);

    // Readers hear the time only at a few marks, never every second; the first
    // reading of a wait comes with the stage's own announcement.
    const long long previous = lastShownSeconds_;
    lastShownSeconds_ = shown;
    if (previous < 0) {
        helpTipAnnounced_ = tip;
        return;
    }
    if (tip && !helpTipAnnounced_) {
        helpTipAnnounced_ = true;
        announcer_->announce(helpTip_->accessibleName());
        return;
    }
    helpTipAnnounced_ = tip;  // a tip hidden by a new deadline is announced again
    for (const long long minutes : {1LL, 5LL}) {
        if (previous > minutes * 60 && shown <= minutes * 60 && shown > 0) {
            announcer_->announce(QStringLiteral("残り %1 分です").arg(minutes));
            break;
        }
    }
}

QWidget* PairView::buildConnected() {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(11);
    col->addStretch(1);
    col->addWidget(title(QStringLiteral("🎉 接続完了！"), page));
    col->addWidget(
        label(QStringLiteral("ブラウザ画面が自動で切り替わります。"), card_->font(), ink(), page));
    col->addWidget(action(QStringLiteral("ウィンドウを閉じる"), page, [this] { closeKeyWindow(); }),
                   0, Qt::AlignHCenter);
    col->addStretch(1);
    return page;
}

void PairView::closeKeyWindow() {
    if (QWidget* key = QApplication::activeWindow()) {
        key->close();
    }
}

QWidget* PairView::buildKivoTazuReady(const QString& payload) {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(11);
    col->addStretch(1);
    col->addWidget(title(QStringLiteral("🎉 ペアリング完了！"), page));

    // Made afresh from the payload every time the screen is built; nothing cached.
    auto* card = new KivoTazuQRCard(payload, KivoQRCodeGenerator::makeImage(payload, 6), page);
    col->addWidget(card, 0, Qt::AlignHCenter);
    if (!card->hasImage()) {
        // The card's failure text points here. The payload goes to the
        // clipboard only; it is never shown.
        payload_ = payload;
        QPushButton* copy = linkButton(QStringLiteral("JSON をコピー"), 12, iris(), page);
        copy->setObjectName(QStringLiteral("copyJsonButton"));
        copy->setAccessibleDescription(QStringLiteral(
            "QR コードの内容をクリップボードにコピーします（画面には表示しません）"));
        connect(copy, &QPushButton::clicked, this, &PairView::copyPayload);
        col->addWidget(copy, 0, Qt::AlignHCenter);
    }

    auto* box = new QFrame(page);
    box->setObjectName(QStringLiteral("qrInstructions"));
    box->setStyleSheet(
        QStringLiteral("QFrame#qrInstructions { background: %1; border-radius: 12px; }")
            .arg(css(Qt::white, 0.84)));
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(12, 8, 12, 8);
    lines->setSpacing(4);
    for (const char* text :
         {"① iPhone の KivoTazu アプリに戻る", "②「QRコードをスキャン」でこのQRを読み取る"}) {
        lines->addWidget(label(QString::fromUtf8(text), KivoTheme::font(12, QFont::DemiBold),
                               KivoTheme::withOpacity(ink(), 0.84), box,
                               Qt::AlignLeft | Qt::AlignVCenter));
    }
    col->addWidget(box);

    auto* done = new QPushButton(QStringLiteral("完了"), page);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setFont(KivoTheme::font(14, QFont::Bold));
    done->setCursor(Qt::PointingHandCursor);
    done->setMaximumWidth(180);
    done->setMinimumWidth(180);
    done->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                                       "border-radius: 19px; padding: 10px 0; }")
                            .arg(css(iris())));
    connect(done, &QPushButton::clicked, this, &PairView::cancelFromView);
    col->addWidget(done, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return page;
}

void PairView::copyPayload() {
    if (payload_.isEmpty()) {
        return;
    }
    auto* data = new QMimeData;
    data->setText(payload_);
    // Asks clipboard managers not to keep a history of a secret.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
    copied_ = payload_;
}

void PairView::forgetCopiedPayload() {
    if (copied_.isEmpty()) {
        return;
    }
    // Only while the clipboard still holds the credentials: whatever the user
    // copied since is theirs. Clearing also gives up the selection, so a
    // clipboard manager is not handed the payload when the app quits.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->text() == copied_) {
        clipboard->clear();
    }
    copied_.fill(u'\0');
    copied_.clear();
}

QWidget* PairView::buildFailed(const QString& message) {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(11);
    col->addStretch(1);
    col->addWidget(title(QStringLiteral("接続できませんでした"), page));
    QLabel* text = label(message, card_->font(), ink(), page);
    text->setObjectName(QStringLiteral("failureMessage"));
    col->addWidget(text);
    col->addWidget(action(QStringLiteral("やり直す"), page, [this] { cancelFromView(); }), 0,
                   Qt::AlignHCenter);
    col->addStretch(1);
    return page;
}

// --- sheet, token page ---------------------------------------------------------

void PairView::setShowSyncHelp(bool show) {
    if (show == showSyncHelp()) {
        return;
    }
    if (!show) {
        sheet_->accept();
        return;
    }
    // Focus goes into the sheet and comes back to where it was.
    sheetReturnFocus_ =
        isAncestorOf(QApplication::focusWidget()) ? QApplication::focusWidget() : nullptr;
    sheet_ = new KivoSyncHelpSheet(this);
    connect(sheet_, &QDialog::finished, this, [this] {
        if (sheet_) {
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
        if (sheetReturnFocus_ && sheetReturnFocus_->isVisible()) {
            sheetReturnFocus_->setFocus(Qt::OtherFocusReason);
        } else if (details_) {
            focusStage();
        }
    });
    sheet_->open();
    sheet_->closeButton()->setFocus(Qt::OtherFocusReason);
}

void PairView::openTokenPage() {
    const QUrl url = sdkTokenPage();
    QDesktopServices::openUrl(url);
    emit tokenPageOpened(url);
}

// --- painting and keys ---------------------------------------------------------

void PairView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QLinearGradient g(rect().topLeft(), rect().bottomRight());
    g.setColorAt(0.0, QColor::fromRgbF(1.0f, 0.99f, 0.96f));
    g.setColorAt(0.5, QColor::fromRgbF(1.0f, 0.95f, 0.87f));
    g.setColorAt(1.0, QColor::fromRgbF(0.98f, 0.88f, 0.83f));
    p.fillRect(rect(), g);
}

void PairView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The field handles its own Return (returnPressed) and passes the key on.
            if (input_ && input_->hasFocus()) {
                event->accept();
                return;
            }
            if (defaultButton_ && defaultButton_->isVisible() && defaultButton_->isEnabled()) {
                defaultButton_->click();
                event->accept();
                return;
            }
            break;
        case Qt::Key_Escape:
            if (cancelButton_ && cancelButton_->isVisible() && cancelButton_->isEnabled()) {
                cancelButton_->click();
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    QWidget::keyPressEvent(event);
}

void PairView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFooter();
}

void PairView::placeFooter() {
    if (!footer_) {
        return;
    }
    footer_->adjustSize();
    const QSize s = footer_->sizeHint();
    footer_->setGeometry((width() - s.width()) / 2, height() - 7 - s.height(), s.width(),
                         s.height());
    footer_->raise();
}
