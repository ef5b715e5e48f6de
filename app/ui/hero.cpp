/*
 * Paints the mascot into a transparent image. image() sizes the pixel buffer and maps the 144 x
 * 152 design canvas onto it, then paintMascot() draws in canvas coordinates. Later shapes cover
 * earlier ones, so the drawing order is part of the design: the body hides the foot of the stem,
 * and the face lies on the body and its sheen.
 */
#include "ui/hero.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "ui/theme.h"

namespace KivoHero {

namespace {

// Designed on a 144 x 152 canvas.
void paintMascot(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // Sprout: a stem and two leaves.
    const QColor leaf = KivoTheme::jade();
    // Only the stem is stroked; the pen goes off again so that the leaves get no outline.
    p.setPen(QPen(leaf.darker(115), 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(72, 46), QPointF(72, 26));
    p.setPen(Qt::NoPen);
    QPainterPath left;
    left.moveTo(72, 30);
    left.cubicTo(60, 14, 46, 18, 44, 24);
    left.cubicTo(50, 34, 62, 36, 72, 30);
    QPainterPath right;
    right.moveTo(72, 27);
    right.cubicTo(82, 8, 100, 10, 102, 16);
    right.cubicTo(96, 30, 84, 33, 72, 27);
    p.setBrush(leaf);
    p.drawPath(left);
    p.setBrush(leaf.lighter(118));
    p.drawPath(right);

    // Body: a soft pebble.
    QPainterPath body;
    // Four curves mirrored about x = 72, from 12 to 132 at the widest anchor points. Moving a
    // point on one side needs the same move on the other.
    body.moveTo(72, 42);
    body.cubicTo(112, 42, 134, 78, 132, 108);
    body.cubicTo(130, 136, 104, 148, 72, 148);
    body.cubicTo(40, 148, 14, 136, 12, 108);
    body.cubicTo(10, 78, 32, 42, 72, 42);
    QLinearGradient sand(QPointF(40, 44), QPointF(104, 148));
    sand.setColorAt(0.0, QColor::fromRgbF(1.0f, 0.86f, 0.66f));
    sand.setColorAt(1.0, QColor::fromRgbF(0.93f, 0.66f, 0.45f));
    p.setBrush(sand);
    p.drawPath(body);

    // A light sheen on the upper left.
    QRadialGradient sheen(QPointF(50, 70), 34);
    // The gradient is fully transparent at radius 34, the ellipse's half width, so the sheen shows
    // no edge at its left and right ends.
    sheen.setColorAt(0.0, QColor(255, 255, 255, 120));
    sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setBrush(sheen);
    p.drawEllipse(QPointF(50, 70), 34, 26);

    // Face.
    p.setBrush(KivoTheme::ink());
    p.drawEllipse(QPointF(54, 98), 5.5, 6.5);
    p.drawEllipse(QPointF(90, 98), 5.5, 6.5);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(55.8, 95.8), 1.8, 1.8);
    p.drawEllipse(QPointF(91.8, 95.8), 1.8, 1.8);
    p.setBrush(QColor::fromRgbF(0.95f, 0.45f, 0.40f, 0.35f));
    p.drawEllipse(QPointF(42, 112), 8, 5);
    p.drawEllipse(QPointF(102, 112), 8, 5);
    // Without this the open smile curve would be filled as a closed shape.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(KivoTheme::ink(), 2.6, Qt::SolidLine, Qt::RoundCap));
    QPainterPath smile;
    smile.moveTo(64, 112);
    smile.quadTo(72, 120, 80, 112);
    p.drawPath(smile);

    // Radio waves beside the head: the pebble is calling out to the phone.
    p.setPen(
        QPen(KivoTheme::withOpacity(KivoTheme::iris(), 0.55), 3.0, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, so both arcs run from -60 to +60 degrees and
    // bulge to the right. Both are centred on (118, 54), which keeps them parallel.
    p.drawArc(QRectF(108, 44, 20, 20), -60 * 16, 120 * 16);
    p.drawArc(QRectF(102, 38, 32, 32), -60 * 16, 120 * 16);
}

}  // namespace

QImage image(QSize size, qreal devicePixelRatio) {
    // Rounded up so that a fractional ratio does not cut off the edge; 144 x 152 at 2.0 gives 288
    // x 304 pixels.
    QImage img(qCeil(size.width() * devicePixelRatio), qCeil(size.height() * devicePixelRatio),
               QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    img.setDevicePixelRatio(devicePixelRatio);
    QPainter p(&img);
    // Width and height scale separately, so a size with other proportions than 144:152 stretches
    // the figure.
    p.scale(size.width() / 144.0, size.height() / 152.0);
    paintMascot(p);
    return img;
}

}  // namespace KivoHero
