/*
 * Draws a row of three numbered discs with labels, joined by short bars, and gives the same
 * progress to screen readers as text. setStage stores the stage, rebuilds the spoken texts and
 * asks for a repaint; paintEvent later reads the stored stage through state(). Picture and speech
 * both take each step's state from stateFor, so they agree. sizeHint and paintEvent add up the
 * same widths separately, so a layout change has to be made in both.
 */
#include "ui/step_indicator.h"

#include <QFontMetrics>
#include <QPainter>

#include "ui/accessibility.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace {

constexpr int kCircle = 21;
constexpr int kLabelGap = 6;
constexpr int kSpacing = 13;
constexpr QSize kConnector(25, 2);
// UTF-8 bytes, hence fromUtf8 at each use. The array counts from 0 and the steps from 1, so step n
// has kLabels[n - 1].
const char* const kLabels[] = {"準備", "Bluetooth", "完了"};

QFont labelFont() {
    return KivoTheme::font(12, QFont::DemiBold);
}

int stepWidth(const QFontMetrics& fm, int index) {
    return kCircle + kLabelGap + fm.horizontalAdvance(QString::fromUtf8(kLabels[index]));
}

}  // namespace

KivoStepIndicator::State KivoStepIndicator::stateFor(int n, const PairStage& stage) {
    const auto kind = stage.kind();
    // Tested before the step number: in a finished run step 3 must show as done, not current,
    // whatever step() returns.
    if (kind == PairStage::Kind::connected || kind == PairStage::Kind::kivoTazuReady) {
        return State::done;
    }
    // With step() at 2, step 1 is done, step 2 current and step 3 pending. At 0, all three are
    // pending.
    const int current = stage.step();
    if (n < current) {
        return State::done;
    }
    return n == current ? State::current : State::pending;
}

KivoStepIndicator::KivoStepIndicator(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stepIndicator"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // sizeHint and paintEvent measure with font(), so the label font has to be the widget's own.
    setFont(labelFont());
    KivoAccessibility::install();
    KivoAccessibility::setRole(this, QAccessible::StaticText);
    // Leaves the stage as it is, but fills in the accessible name and description before a caller
    // sets the first stage.
    setStage(stage_);
}

QString KivoStepIndicator::spokenSummary(const PairStage& stage) {
    // Ends as the highest step that is not pending: 2 while step 2 is current, 3 once the run is
    // finished, 0 when nothing has begun. The 0 is handled apart because kLabels[current - 1]
    // would read before the array.
    int current = 0;
    for (int n = 1; n <= 3; ++n) {
        if (stateFor(n, stage) != State::pending) {
            current = n;
        }
    }
    if (current == 0) {
        return QStringLiteral("手順 0/3: 未開始");
    }
    return QStringLiteral("手順 %1/3: %2")
        .arg(current)
        .arg(QString::fromUtf8(kLabels[current - 1]));
}

QString KivoStepIndicator::spokenDetail(const PairStage& stage) {
    QStringList parts;
    for (int n = 1; n <= 3; ++n) {
        QString state;
        switch (stateFor(n, stage)) {
            case State::done:
                state = QStringLiteral("済み");
                break;
            case State::current:
                state = QStringLiteral("進行中");
                break;
            case State::pending:
                state = QStringLiteral("未完了");
                break;
        }
        parts << QStringLiteral("%1 %2: %3").arg(n).arg(QString::fromUtf8(kLabels[n - 1]), state);
    }
    return parts.join(QStringLiteral("、"));
}

QColor KivoStepIndicator::labelColor(State state) {
    switch (state) {
        case State::done:
            return KivoTheme::jade();
        case State::current:
            return KivoTheme::iris();
        case State::pending:
            break;
    }
    return KivoTheme::withOpacity(KivoTheme::ink(), 0.70);
}

void KivoStepIndicator::setStage(const PairStage& stage) {
    stage_ = stage;
    setAccessibleName(spokenSummary(stage));
    setAccessibleDescription(spokenDetail(stage));
    update();
}

QSize KivoStepIndicator::sizeHint() const {
    const QFontMetrics fm(font());
    // Three steps have two connectors between them, each with a gap on both sides: 2 * (13 * 2 +
    // 25) = 102 pixels, before the steps' own widths.
    int width = 2 * (kSpacing * 2 + kConnector.width());
    for (int i = 0; i < 3; ++i) {
        width += stepWidth(fm, i);
    }
    return QSize(width, qMax(kCircle, fm.height()));
}

void KivoStepIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());
    const qreal mid = height() / 2.0;
    // Zero at the hinted width; in a wider widget half the surplus goes to the left. From here on
    // x is the left edge of the next piece, and each piece moves it on.
    qreal x = (width() - sizeHint().width()) / 2.0;
    using KivoTheme::ink;
    for (int i = 0; i < 3; ++i) {
        const int n = i + 1;
        if (i > 0) {
            x += kSpacing;
            p.setPen(Qt::NoPen);
            p.setBrush(KivoTheme::withOpacity(ink(), 0.15));
            p.drawRoundedRect(
                QRectF(x, mid - kConnector.height() / 2.0, kConnector.width(), kConnector.height()),
                1, 1);
            x += kConnector.width() + kSpacing;
        }
        const State s = state(n);
        QColor circle, mark;
        const QColor label = labelColor(s);
        switch (s) {
            case State::done:
                circle = KivoTheme::jade();
                mark = Qt::white;
                break;
            case State::current:
                circle = KivoTheme::iris();
                mark = Qt::white;
                break;
            case State::pending:
                circle = KivoTheme::withOpacity(ink(), 0.10);
                mark = ink();
                break;
        }
        const QRectF disc(x, mid - kCircle / 2.0, kCircle, kCircle);
        p.setPen(Qt::NoPen);
        p.setBrush(circle);
        p.drawEllipse(disc);
        // A finished step shows a check mark in place of its number. The inset of 4 on each side
        // leaves it 13 of the disc's 21 pixels.
        if (s == State::done) {
            KivoIcons::paint(p, KivoIcons::Symbol::checkmark, disc.adjusted(4, 4, -4, -4), mark);
        } else {
            p.setPen(mark);
            p.setFont(KivoTheme::font(11.5, QFont::Bold));
            p.drawText(disc, Qt::AlignCenter, QString::number(n));
        }
        x += kCircle + kLabelGap;
        p.setPen(label);
        // Drawing a number leaves the smaller bold font in the painter, so the label font is set
        // again for each label.
        p.setFont(font());
        const QString text = QString::fromUtf8(kLabels[i]);
        // The box is one pixel wider than the measured text, yet x advances by the measured width
        // alone, as in stepWidth, so the row still adds up to sizeHint.
        p.drawText(QRectF(x, 0, fm.horizontalAdvance(text) + 1, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text);
        x += fm.horizontalAdvance(text);
    }
}
