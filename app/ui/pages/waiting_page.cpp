#include "ui/pages/waiting_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <chrono>

#include "model/pair_model.h"
#include "ui/accessibility.h"
#include "ui/pages/page_parts.h"
#include "ui/theme.h"

using KivoTheme::css;
using KivoTheme::ink;
using KivoTheme::iris;

namespace {

struct PhoneStep {
    const char* title;
    const char* detail;
};

// The second step's title names the device; it is made from the name at run time.
constexpr PhoneStep kPhoneSteps[] = {
    {"Kivo アプリを開き、左上の「＝」→ ⚙「設定」", "スマホ（iPhone / Android）の公式 Kivo アプリ"},
    {nullptr, "初回のみ「デベロッパーモード」→「コミュニティデバイスを許可」をオン"},
    {"Wi-Fi 画面で Use current connection をタップ", "パスワード不要・そのまま進むと接続完了"},
};

}  // namespace

QString KivoWaitingPage::deviceStepText(const QString& deviceName) {
    return QStringLiteral("「デバイス」→ 右上の「＋」→ ") + deviceName + QStringLiteral(" を選ぶ");
}

KivoWaitingPage::KivoWaitingPage(const PairModel& model, KivoAnnouncer* announcer, QWidget* parent)
    : KivoStagePage(parent), model_(model), announcer_(announcer) {
    addTitle(QStringLiteral("スマホの Kivo アプリで操作しよう"));
    addBackendHost(model);
    addPhoneSteps();
    addCountdownArea();
    finish();
}

void KivoWaitingPage::addPhoneSteps() {
    auto* box = new QFrame(this);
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
        QLabel* title = KivoParts::label(
            step.title ? QString::fromUtf8(step.title) : deviceStepText(model_.deviceName()),
            KivoTheme::font(13, QFont::Bold), ink(), box, Qt::AlignLeft | Qt::AlignVCenter);
        if (!step.title) {
            title->setObjectName(QStringLiteral("deviceStep"));
            deviceStep_ = title;
        }
        lines->addWidget(title);
        lines->addWidget(KivoParts::label(
            QString::fromUtf8(step.detail), KivoTheme::font(11, QFont::Medium),
            KivoTheme::withOpacity(ink(), 0.68), box, Qt::AlignLeft | Qt::AlignVCenter));
        row->addLayout(lines, 1);
        steps->addLayout(row);
    }
    column()->addWidget(box);
}

void KivoWaitingPage::addCountdownArea() {
    auto* area = new QVBoxLayout;
    area->setSpacing(6);
    helpTip_ = KivoParts::rowButton(this);
    helpTip_->setObjectName(QStringLiteral("helpTip"));
    {
        auto* row = static_cast<QHBoxLayout*>(helpTip_->layout());
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(5);
        row->addStretch(1);
        row->addWidget(KivoParts::symbol(KivoIcons::Symbol::warningTriangle, iris(), 12, helpTip_));
        QLabel* text =
            KivoParts::label(QStringLiteral("見つからない・すぐ切れるときは？（直し方を見る ›）"),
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
    connect(helpTip_, &QPushButton::clicked, this, &KivoStagePage::syncHelpRequested);
    area->addWidget(helpTip_);

    auto* countdownRow = new QHBoxLayout;
    countdownRow->setSpacing(12);
    auto* timerLabel = new QHBoxLayout;
    timerLabel->setSpacing(5);
    timerLabel->addWidget(KivoParts::symbol(KivoIcons::Symbol::timer, iris(), 13, this));
    countdown_ = KivoParts::label(QString(), KivoTheme::monoFont(12, QFont::DemiBold), iris(), this,
                                  Qt::AlignLeft | Qt::AlignVCenter);
    countdown_->setWordWrap(false);
    countdown_->setObjectName(QStringLiteral("countdown"));
    timerLabel->addWidget(countdown_);
    countdownRow->addLayout(timerLabel);
    countdownRow->addStretch(1);
    QPushButton* trouble = KivoParts::linkButton(QStringLiteral("繋がらないとき"), 11.5,
                                                 KivoTheme::withOpacity(ink(), 0.68), this);
    trouble->setObjectName(QStringLiteral("troubleLink"));
    trouble->setAccessibleName(QStringLiteral("繋がらないときの直し方を見る"));
    connect(trouble, &QPushButton::clicked, this, &KivoStagePage::syncHelpRequested);
    countdownRow->addWidget(trouble);
    countdownRow->addWidget(makeCancelButton(true));
    area->addLayout(countdownRow);
    column()->addLayout(area);
}

void KivoWaitingPage::showDeviceName(const QString& deviceName) {
    deviceStep_->setText(deviceStepText(deviceName));
}

void KivoWaitingPage::tick(PairStage::Deadline deadline, PairStage::Deadline now,
                           bool bleWaiting20S) {
    using namespace std::chrono;
    const auto left = deadline - now;
    const long long remaining = ceil<seconds>(left).count();
    const long long shown = remaining < 1 ? 0 : remaining;
    countdown_->setText(QString::asprintf("残り %02lld:%02lld", shown / 60, shown % 60));
    countdown_->setAccessibleName(
        QStringLiteral("残り時間 %1 分 %2 秒").arg(shown / 60).arg(shown % 60));
    const bool tip = remaining < kHelpTipBelowSeconds || bleWaiting20S;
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
