#include "ui/pages/failed_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/pages/page_parts.h"
#include "ui/theme.h"

KivoFailedPage::KivoFailedPage(const QString& message, const PairModel& model,
                               const QFont& textFont, QWidget* parent)
    : KivoStagePage(parent) {
    addTitle(QStringLiteral("接続できませんでした"));
    addBackendHost(model);
    QLabel* text = KivoParts::label(message, textFont, KivoTheme::ink(), this);
    text->setObjectName(QStringLiteral("failureMessage"));
    column()->addWidget(text);
    column()->addWidget(makeAction(QStringLiteral("やり直す"), [this] { emit cancelRequested(); }),
                        0, Qt::AlignHCenter);
    finish();
}
