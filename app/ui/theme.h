#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// Colours and type shared by every view of the app. Sizes are logical pixels.
namespace KivoTheme {

// Text and neutral marks (a dark brown).
const QColor& ink();
// Accent: active step, links, primary buttons.
const QColor& iris();
// Success: finished steps, valid input, the success badge.
const QColor& jade();
// Warnings and the failure badge.
const QColor& orange();
// The soft brown of the portrait's shadows.
const QColor& brown();

// The outline around the widget with keyboard focus.
const QColor& focusRing();

// WCAG 2 contrast ratio of two opaque colours (1...21).
double contrastRatio(const QColor& a, const QColor& b);
// `color` (with its alpha) laid over the opaque `background`, as the painter blends.
QColor over(const QColor& color, const QColor& background);

// The app's light appearance, whatever the desktop's colour scheme.
QPalette lightPalette();

// `color` with its alpha replaced by `opacity` (0...1).
QColor withOpacity(const QColor& color, qreal opacity);
// "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& color, qreal opacity = 1.0);

// The app's sans-serif face at `pixels` logical pixels.
QFont font(qreal pixels, QFont::Weight weight = QFont::Normal);
// The same with fixed-width digits and letters.
QFont monoFont(qreal pixels, QFont::Weight weight = QFont::Normal);

}  // namespace KivoTheme
