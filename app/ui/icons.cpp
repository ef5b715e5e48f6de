/*
 * Draws the symbols as vector shapes in one colour. pixmap() prepares a transparent bitmap and
 * calls paint(), which maps the 24-unit grid onto the target box and leaves the shape to
 * paintUnit(). Filled symbols are built as paths, with their inner marks subtracted, so the
 * background shows through the cut-outs; line symbols are stroked with a pen.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace KivoIcons {

namespace {

// All symbols are designed on a 24 x 24 grid.
constexpr qreal kGrid = 24.0;

// The shaft starts at x = 11.5, inside the ring, which reaches 13, so the union joins them without
// a gap.
QPainterPath keyPath() {
    QPainterPath ring;
    ring.addEllipse(QPointF(7.5, 12), 5.5, 5.5);
    QPainterPath hole;
    hole.addEllipse(QPointF(6.5, 12), 2.0, 2.0);
    QPainterPath shaft;
    shaft.addRect(QRectF(11.5, 10.5, 11, 3));
    shaft.addRect(QRectF(17.5, 13, 2.5, 3.5));
    shaft.addRect(QRectF(20, 13, 2.5, 5));
    return ring.united(shaft).subtracted(hole);
}

// A bar from `top` to `bottom` with a dot centred 3 units below it. For (8.5, 15, 12) the dot
// spans y 16.5 to 19.5, which leaves a gap of 1.5 under the bar.
QPainterPath exclamation(qreal top, qreal bottom, qreal cx) {
    QPainterPath p;
    p.addRoundedRect(QRectF(cx - 1.3, top, 2.6, bottom - top), 1.3, 1.3);
    p.addEllipse(QPointF(cx, bottom + 3.0), 1.5, 1.5);
    return p;
}

// Returns the outline of the stroked tick, not the bare line, so that it can be filled or
// subtracted from a disc.
QPainterPath tickPath(qreal width) {
    QPainterPath line;
    line.moveTo(6.5, 12.5);
    line.lineTo(10.5, 16.5);
    line.lineTo(17.5, 8.0);
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line);
}

void paintUnit(QPainter& p, Symbol symbol, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // There is no default case: a symbol added to the enum draws nothing until it gets a case
    // here.
    switch (symbol) {
        case Symbol::key:
            p.drawPath(keyPath());
            return;
        case Symbol::arrowUpRight: {
            QPen pen(color, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawLine(QPointF(6, 18), QPointF(18, 6));
            p.drawPolyline(QPolygonF{QPointF(8.5, 6), QPointF(18, 6), QPointF(18, 15.5)});
            return;
        }
        case Symbol::timer: {
            QPen pen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(12, 13.5), 8, 8);
            p.drawLine(QPointF(12, 13.5), QPointF(12, 9));
            p.drawLine(QPointF(9.5, 2.8), QPointF(14.5, 2.8));
            p.drawLine(QPointF(12, 2.8), QPointF(12, 5.5));
            return;
        }
        case Symbol::warningTriangle: {
            QPainterPath tri;
            tri.moveTo(12, 2.5);
            tri.lineTo(22.5, 21);
            tri.lineTo(1.5, 21);
            tri.closeSubpath();
            // The stroke is centred on the edge, so a width of 2 adds 1 unit outside and rounds
            // the corners. The base moves from y = 21 to 22, still inside the grid.
            QPainterPathStroker rounder;
            rounder.setWidth(2.0);
            rounder.setJoinStyle(Qt::RoundJoin);
            p.drawPath(tri.united(rounder.createStroke(tri)).subtracted(exclamation(8.5, 15, 12)));
            return;
        }
        case Symbol::checkmark:
            p.drawPath(tickPath(3.0));
            return;
        case Symbol::checkCircle: {
            QPainterPath disc;
            disc.addEllipse(QPointF(12, 12), 11, 11);
            p.drawPath(disc.subtracted(tickPath(2.6)));
            return;
        }
        case Symbol::exclamationCircle: {
            QPainterPath disc;
            disc.addEllipse(QPointF(12, 12), 11, 11);
            p.drawPath(disc.subtracted(exclamation(5.5, 13.5, 12)));
            return;
        }
    }
}

}  // namespace

void paint(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color) {
    // paintUnit() changes pen and brush, and the mapping below changes the transform; save and
    // restore keep all that from the caller.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shorter side sets the scale and the symbol is centred: a 40 x 24 box at the origin gives
    // side 24, shifted right by 8.
    const qreal side = qMin(box.width(), box.height());
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / kGrid, side / kGrid);
    paintUnit(painter, symbol, color);
    painter.restore();
}

QPixmap pixmap(Symbol symbol, const QColor& color, int pixels, qreal devicePixelRatio) {
    // 15 logical pixels at ratio 1.5 need 22.5, so the bitmap gets 23.
    const int device = qCeil(pixels * devicePixelRatio);
    QPixmap pm(device, device);
    pm.fill(Qt::transparent);
    pm.setDevicePixelRatio(devicePixelRatio);
    QPainter p(&pm);
    paint(p, symbol, QRectF(0, 0, pixels, pixels), color);
    return pm;
}

}  // namespace KivoIcons
