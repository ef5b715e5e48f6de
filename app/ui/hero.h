#pragma once

#include <QImage>
#include <QSize>

// The app's mascot: a small island pebble with a sprout, drawn with QPainter
// so it scales to any size and needs no bitmap artwork.
namespace KivoHero {

// The mascot on a transparent background, `size` logical pixels at
// `devicePixelRatio`.
QImage image(QSize size = QSize(144, 152), qreal devicePixelRatio = 2.0);

}  // namespace KivoHero
