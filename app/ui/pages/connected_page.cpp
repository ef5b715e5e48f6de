#include "ui/pages/connected_page.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/pages/page_parts.h"
#include "ui/theme.h"

KivoConnectedPage::KivoConnectedPage(const QFont& textFont, QWidget* parent)
    : KivoStagePage(parent) {
    addTitle(QStringLiteral("🎉 接続完了！"));
    column()->addWidget(KivoParts::label(QStringLiteral("ブラウザ画面が自動で切り替わります。"),
                                         textFont, KivoTheme::ink(), this));
    column()->addWidget(makeAction(QStringLiteral("ウィンドウを閉じる"),
                                   [] {
                                       if (QWidget* key = QApplication::activeWindow()) {
                                           key->close();
                                       }
                                   }),
                        0, Qt::AlignHCenter);
    finish();
}
