#pragma once

#include <QColor>
#include <QPixmap>

class QPainter;
class QRectF;

// Small symbols drawn with QPainter, so that no platform artwork is needed.
namespace KivoIcons {

enum class Symbol {
    key,               // a key, for the token field and the token-page button
    arrowUpRight,      // "opens elsewhere"
    timer,             // a stopwatch, for the countdown
    warningTriangle,   // a filled triangle with an exclamation mark
    checkmark,         // a bare tick
    checkCircle,       // a filled circle with a tick cut out
    exclamationCircle  // a filled circle with an exclamation mark cut out
};

// Draws `symbol` filling `box` in `color`.
void paint(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color);

// `symbol` as a square pixmap of `pixels` logical pixels at `devicePixelRatio`.
QPixmap pixmap(Symbol symbol, const QColor& color, int pixels, qreal devicePixelRatio = 2.0);

}  // namespace KivoIcons
