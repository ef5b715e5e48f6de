#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <Qt>

#include "ui/icons.h"

class QLabel;
class QPushButton;
class QWidget;

// Small widgets the window and its pages are made of.
namespace KivoParts {

// Wrapped plain text in `color`, drawn on the card's background.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
              Qt::Alignment alignment = Qt::AlignCenter);
// A symbol `pixels` wide, kept from screen readers and mouse clicks.
QLabel* symbol(KivoIcons::Symbol s, const QColor& color, int pixels, QWidget* parent);
// Underlined text that acts as a link.
QPushButton* linkButton(const QString& text, qreal pixels, const QColor& color, QWidget* parent);
// A button laid out from its own row of labels (symbols around a text).
QPushButton* rowButton(QWidget* parent);

}  // namespace KivoParts
