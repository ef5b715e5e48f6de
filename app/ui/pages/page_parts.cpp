#include "ui/pages/page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/accessibility.h"
#include "ui/phrase_label.h"
#include "ui/theme.h"

using KivoTheme::css;

namespace KivoParts {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
              Qt::Alignment alignment) {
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

QPushButton* rowButton(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(b);
    row->setSpacing(6);
    return b;
}

}  // namespace KivoParts
