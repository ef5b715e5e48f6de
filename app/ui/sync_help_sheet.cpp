/*
 * Builds a window-modal dialog with a heading, an introduction, three repair steps, a tinted note
 * and a close button. All the work is done in the constructor: the texts go into one column, the
 * steps through a loop over kSteps, and the height is computed last from the finished column.
 * Anything added to the column therefore has to come before the final setFixedSize call.
 */
#include "ui/sync_help_sheet.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/accessibility.h"
#include "ui/phrase_label.h"
#include "ui/theme.h"

namespace {

// Both pointers refer to UTF-8 string literals, which live as long as the program, so nothing here
// owns or frees them.
struct Step {
    const char* title;
    const char* detail;
};

constexpr Step kSteps[] = {
    {"1. Bluetooth の古い登録を削除",
     "スマホの「設定 ＞ Bluetooth」にこの PC が表示されていれば登録を解除し、PC でも"
     "「bluetoothctl devices」でスマホのアドレスを調べて、「bluetoothctl remove "
     "<スマホのアドレス>」で削除します。"},
    {"2. Bluetooth サービスを再起動（重要）",
     "PC で「sudo systemctl restart bluetooth」を実行し、スマホの Bluetooth も一度オフ → "
     "10秒待ってオンに戻します。"},
    {"3. Bluetooth をオフ → 両端末を再起動 → オン",
     "設定画面から Bluetooth をオフにして両端末を再起動し、再度オンにして接続をお試しください。"},
};

// Makes a wrapping label that belongs to `parent`; the caller still has to put it into a layout.
// The colour is set by style sheet, so a later setStyleSheet call on the label replaces it.
QLabel* text(const QString& content, qreal pixels, QFont::Weight weight, qreal opacity,
             QWidget* parent) {
    auto* label = new KivoPhraseLabel(content, parent);
    label->setWordWrap(true);
    label->setFont(KivoTheme::font(pixels, weight));
    // Plain text keeps the angle brackets of "<スマホのアドレス>" visible; with automatic detection they
    // could be taken for a tag and vanish.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                             .arg(KivoTheme::css(KivoTheme::ink(), opacity)));
    return label;
}

}  // namespace

KivoSyncHelpSheet::KivoSyncHelpSheet(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("syncHelpSheet"));
    setWindowTitle(QStringLiteral("Kivo Pair"));
    setWindowModality(Qt::WindowModal);
    // setModal picks a modality only where none is set, so the window modality chosen above stays
    // in force.
    setModal(true);
    setPalette(KivoTheme::lightPalette());
    setFixedWidth(390);
    // The type selector limits the white background to the dialog; a bare rule would also apply to
    // its child widgets.
    setStyleSheet(QStringLiteral("KivoSyncHelpSheet { background: white; }"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* title =
        text(QStringLiteral("PC ＋ スマホがすぐ切れるときの直し方"), 15, QFont::Bold, 1.0, this);
    title->setObjectName(QStringLiteral("syncHelpTitle"));
    column->addWidget(title);
    column->addWidget(
        text(QStringLiteral("以前のペアリング情報が片方の端末にだけ残っていると、接続してすぐに切れ"
                            "ることがあります（通常の環境ならそのまま一発で繋がります）。"),
             12, QFont::Normal, 0.85, this));

    auto* steps = new QVBoxLayout;
    steps->setSpacing(9);
    for (const Step& step : kSteps) {
        steps->addWidget(text(QString::fromUtf8(step.title), 12.5, QFont::Bold, 1.0, this));
        steps->addWidget(text(QString::fromUtf8(step.detail), 11.5, QFont::Normal, 0.80, this));
    }
    column->addLayout(steps);

    auto* note = text(QStringLiteral("💡 別の端末を使わない回避策：この PC "
                                     "の別のユーザーアカウントからアプリを開くか、Windows・Android "
                                     "端末のアプリからもペアリングできます。"),
                      11, QFont::Normal, 0.75, this);
    // Replaces the whole style sheet set by text(), so the text colour has to be given again
    // beside the tint and padding.
    note->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 8px;")
            .arg(KivoTheme::css(KivoTheme::ink(), 0.75),
                 KivoTheme::css(KivoTheme::orange(), 0.08)));
    column->addWidget(note);

    closeButton_ = new QPushButton(QStringLiteral("閉じる"), this);
    closeButton_->setObjectName(QStringLiteral("syncHelpClose"));
    closeButton_->setFont(KivoTheme::font(13, QFont::Bold));
    closeButton_->setCursor(Qt::PointingHandCursor);
    closeButton_->setAutoDefault(false);
    // Return closes the sheet as Escape does.
    closeButton_->setDefault(true);
    closeButton_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                       "border-radius: 12px; padding: 9px 0; }")
            .arg(KivoTheme::css(KivoTheme::iris())));
    column->addWidget(closeButton_);
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::accept);
    // The spoken name is the visible heading, because the window title does not say what the sheet
    // is about.
    setAccessibleName(title->text());
    setAccessibleDescription(QStringLiteral("閉じると元の画面に戻ります"));
    new KivoFocusRing(this);
    // Fixed width; the height follows the wrapped texts.
    setFixedSize(390, column->heightForWidth(390));
}
