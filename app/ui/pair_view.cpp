#include "ui/pair_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "requests/pair_request.h"
#include "ui/accessibility.h"
#include "ui/hero.h"
#include "ui/pages/busy_page.h"
#include "ui/pages/connected_page.h"
#include "ui/pages/failed_page.h"
#include "ui/pages/idle_page.h"
#include "ui/pages/page_parts.h"
#include "ui/pages/qr_ready_page.h"
#include "ui/pages/waiting_page.h"
#include "ui/portrait.h"
#include "ui/step_indicator.h"
#include "ui/sync_help_sheet.h"
#include "ui/theme.h"

#ifndef KIVO_SDK_TOKEN_PAGE
#define KIVO_SDK_TOKEN_PAGE "https://kivo.example/settings/sdk-tokens"
#endif

using KivoTheme::css;
using KivoTheme::ink;
using KivoTheme::iris;
using Kind = PairStage::Kind;

using KivoParts::label;
using KivoParts::linkButton;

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

    announcer_ = new KivoAnnouncer(this);
    focusRing_ = new KivoFocusRing(this);
    addWindowKeys(this, [this] { close(); });

    countdownTimer_ = new QTimer(this);
    countdownTimer_->setInterval(1000);
    connect(countdownTimer_, &QTimer::timeout, this, &PairView::tickCountdown);

    connect(&model_, &PairModel::stageChanged, this, &PairView::onStageChanged);
    connect(&model_, &PairModel::modeChanged, this, [this] {
        if (shown_.kind() == Kind::authenticating) {
            rebuildDetails();
        }
    });
    connect(&model_, &PairModel::deviceNameChanged, this, [this](const QString& name) {
        if (auto* waiting = qobject_cast<KivoWaitingPage*>(page_.data())) {
            waiting->showDeviceName(name);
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

void PairView::addWindowKeys(QWidget* window, const std::function<void()>& closeWindow) {
    // Ctrl+W closes this window as its close button does; Ctrl+Q quits. Either
    // way the app's quit path ends a running helper.
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window);
    close->setObjectName(QStringLiteral("closeShortcut"));
    connect(close, &QShortcut::activated, window, closeWindow);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window);
    quit->setObjectName(QStringLiteral("quitShortcut"));
    connect(quit, &QShortcut::activated, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// Built when the first wait is shown: nothing else needs its type measured.
void PairView::buildFooter() {
    footer_ = new QWidget(this);
    footer_->setObjectName(QStringLiteral("waitingFooter"));
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* note = new QLabel(QStringLiteral("※ 通常の PC＋スマホならそのまま繋がります。"), footer_);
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

// --- input -------------------------------------------------------------------

QLineEdit* PairView::input() const {
    auto* idle = qobject_cast<KivoIdlePage*>(page_.data());
    return idle ? idle->input() : nullptr;
}

QString PairView::unifiedInput() const {
    QLineEdit* field = input();
    return field ? field->text() : QString();
}

void PairView::setUnifiedInput(const QString& text) {
    if (QLineEdit* field = input()) {
        field->setText(text);
    }
}

void PairView::clearInput() {
    if (QLineEdit* field = input()) {
        field->clear();
    }
}

std::optional<KivoTazuRequest> PairView::detectedKivoTazu() const {
    return KivoIdlePage::kivoTazuRequestIn(unifiedInput());
}

bool PairView::canStartFromInput() const {
    return KivoIdlePage::isStartable(unifiedInput());
}

void PairView::startFromUnifiedInput() {
    // QString::trimmed drops Unicode white space and line breaks at both ends.
    const QString t = unifiedInput().trimmed();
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

// --- links -------------------------------------------------------------------

namespace {

// Whether the link is of a scheme the desktop hands to this app.
bool isOwnScheme(const QString& link) {
    const QString trimmed = link.trimmed();
    const qsizetype colon = trimmed.indexOf(u':');
    if (colon < 0) {
        return false;
    }
    const QString scheme = trimmed.left(colon).toLower();
    return scheme == QStringLiteral("kivonimbo-pair") || scheme == QStringLiteral("kivotazu-pair");
}

}  // namespace

void PairView::openLink(const QString& link) {
    clearInput();
    const auto kivoTazu = KivoTazuRequest::fromUrlString(link);
    if (kivoTazu && kivoTazu->sdkToken()) {
        model_.startKivoTazu(*kivoTazu);
    } else if (PairRequest::from(link)) {
        model_.start(link);
    } else if (!kivoTazu && isOwnScheme(link)) {
        // Meant for this app but unusable (a secret cut off, say): say so
        // rather than show the first screen as if nothing had come.
        model_.rejectLink();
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
    if (page_) {
        cardLayout_->removeWidget(page_);
        page_->hide();
        page_->setParent(nullptr);
        page_->deleteLater();
        page_ = nullptr;
    }
    countdownTimer_->stop();

    const bool ready = shown_.kind() == Kind::kivoTazuReady;
    portrait_->setVisible(!ready);
    portraitSpacer_->setVisible(ready);

    page_ = buildPage();
    page_->setObjectName(QStringLiteral("details"));
    connect(page_, &KivoStagePage::cancelRequested, this, &PairView::cancelFromView);
    connect(page_, &KivoStagePage::syncHelpRequested, this, [this] { setShowSyncHelp(true); });
    KivoAccessibility::filterChildren(page_);
    cardLayout_->addWidget(page_);
    page_->show();
    const bool waiting = shown_.kind() == Kind::waiting;
    if (waiting && !footer_) {
        buildFooter();
    }
    if (footer_) {
        footer_->setVisible(waiting);
    }
    placeFooter();
    focusStage();
}

// Each page is made inside the card: made elsewhere and moved in, every widget
// of it would take the card's font and style a second time (and the line edit
// would first load the application's default font, which nothing shows).
KivoStagePage* PairView::buildPage() {
    switch (shown_.kind()) {
        case Kind::idle: {
            auto* idle = new KivoIdlePage(card_);
            connect(idle, &KivoIdlePage::startRequested, this, &PairView::startFromUnifiedInput);
            connect(idle, &KivoIdlePage::tokenPageRequested, this, &PairView::openTokenPage);
            connect(idle, &KivoIdlePage::hintShown, announcer_, &KivoAnnouncer::announce);
            return idle;
        }
        case Kind::authenticating:
        case Kind::submitting:
            return new KivoBusyPage(shown_.kind(), model_, card_);
        case Kind::waiting: {
            auto* waiting = new KivoWaitingPage(model_, announcer_, card_);
            tick(waiting);
            countdownTimer_->start();
            return waiting;
        }
        case Kind::connected:
            return new KivoConnectedPage(card_->font(), card_);
        case Kind::kivoTazuReady: {
            auto* ready = new KivoQrReadyPage(shown_.qrPayload().value_or(QString()), card_);
            connect(ready, &KivoQrReadyPage::copyRequested, this, &PairView::copyPayload);
            return ready;
        }
        case Kind::failed:
            break;
    }
    return new KivoFailedPage(shown_.failureMessage().value_or(QString()), model_, card_->font(),
                              card_);
}

void PairView::focusStage() {
    // Tab runs through the screen's controls, then the footer's link.
    QWidget* last = nullptr;
    for (QWidget* w : page_->findChildren<QWidget*>()) {
        if (w->focusPolicy() & Qt::TabFocus) {
            last = w;
        }
    }
    auto* link = footer_ ? footer_->findChild<QPushButton*>(QStringLiteral("footerHelp")) : nullptr;
    if (last && link) {
        QWidget::setTabOrder(last, link);
    }
    // The control a keyboard user most likely wants next.
    QWidget* first = page_->preferredFocus();
    if (!first) {
        first = KivoAccessibility::focusChain(page_).value(0);
    }
    if (first) {
        first->setFocus(Qt::OtherFocusReason);
    }
}

void PairView::announceStage() {
    const auto* heading = page_ ? page_->findChild<QLabel*>(QStringLiteral("stageTitle")) : nullptr;
    if (!heading) {
        return;
    }
    // One utterance: the title, a failure's advice, then who receives the
    // device's credentials (or could not be reached).
    QString text = heading->text();
    const auto add = [&text](const QString& part) {
        if (!text.endsWith(u'。')) {
            text += u'。';
        }
        text += part;
    };
    if (const auto message = shown_.failureMessage()) {
        add(*message);
    }
    if (const auto* host = page_->findChild<QLabel*>(QStringLiteral("backendHost"))) {
        add(host->text());
    }
    announcer_->announce(text);
}

void PairView::animateStageChange() {
    if (animation_) {
        animation_->stop();
        delete animation_;
    }
    if (reduceMotion_ || !page_) {
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(page_);
    effect->setOpacity(0.0);
    page_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(450);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> target = page_.data();
    connect(fade, &QPropertyAnimation::finished, this, [target] {
        if (target) {
            target->setGraphicsEffect(nullptr);
        }
    });
    animation_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- countdown, cancel, clipboard ----------------------------------------------

void PairView::tickCountdown() {
    tick(qobject_cast<KivoWaitingPage*>(page_.data()));
}

void PairView::tick(KivoWaitingPage* waiting) {
    const auto deadline = shown_.deadline();
    if (!waiting || !deadline) {
        return;
    }
    waiting->tick(*deadline, clock_(), model_.bleWaiting20S());
}

void PairView::cancelFromView() {
    clearInput();
    model_.cancel();
}

void PairView::copyPayload() {
    auto* ready = qobject_cast<KivoQrReadyPage*>(page_.data());
    if (!ready || ready->payloadToCopy().isEmpty()) {
        return;
    }
    const QString& payload = ready->payloadToCopy();
    auto* data = new QMimeData;
    data->setText(payload);
    // Asks clipboard managers not to keep a history of a secret.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
    copied_ = payload;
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
    addWindowKeys(sheet_, [sheet = sheet_.data()] { sheet->reject(); });
    connect(sheet_, &QDialog::finished, this, [this] {
        if (sheet_) {
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
        if (sheetReturnFocus_ && sheetReturnFocus_->isVisible()) {
            sheetReturnFocus_->setFocus(Qt::OtherFocusReason);
        } else if (page_) {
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
            if (QLineEdit* field = input(); field && field->hasFocus()) {
                event->accept();
                return;
            }
            // Buttons outside a dialog take only Space themselves; Return and
            // the keypad's Enter press the focused one as well.
            if (auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
                focused && isAncestorOf(focused) && focused->isVisible() && focused->isEnabled()) {
                focused->click();
                event->accept();
                return;
            }
            if (QPushButton* button = page_ ? page_->defaultButton() : nullptr;
                button && button->isVisible() && button->isEnabled()) {
                button->click();
                event->accept();
                return;
            }
            break;
        case Qt::Key_Escape:
            if (QPushButton* button = page_ ? page_->cancelButton() : nullptr;
                button && button->isVisible() && button->isEnabled()) {
                button->click();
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
