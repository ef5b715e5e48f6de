/*
 * Builds a waiting page in its constructor: a title, the backend host, a moving bar and a cancel
 * button. The title is chosen once, from the stage kind and the model's mode at that moment.
 */
#include "ui/pages/busy_page.h"

#include <QProgressBar>
#include <QVBoxLayout>

#include "model/pair_model.h"
#include "ui/theme.h"

using KivoTheme::css;

KivoBusyPage::KivoBusyPage(PairStage::Kind kind, const PairModel& model, QWidget* parent)
    : KivoStagePage(parent) {
    QString text;
    // The stage is tested first, so submitting shows the same text in both modes.
    if (kind == PairStage::Kind::submitting) {
        text = QStringLiteral("島に接続中…");
    } else if (model.mode() == PairMode::kivoTazu) {
        text = QStringLiteral("Bluetooth を準備中…");
    } else {
        text = QStringLiteral("認証を確認中…");
    }
    addTitle(text);
    addBackendHost(model);
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    // An equal minimum and maximum of 0 makes Qt show a busy indicator instead of a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(120, 6);
    progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(css(KivoTheme::ink(), 0.10), css(KivoTheme::iris())));
    column()->addWidget(progress, 0, Qt::AlignHCenter);
    column()->addWidget(makeCancelButton(false), 0, Qt::AlignHCenter);
    finish();
}
