#pragma once

#include <QImage>
#include <QString>
#include <optional>

// Turns the QR payload into a QR code image (libqrencode, level L, 8-bit mode
// of the text's UTF-8 bytes). Each module is a `scale` x `scale` square of pure
// black or white, and the code is surrounded by a quiet zone of
// `kQuietZoneModules` white modules on every side, so the image is
// (modules + 2 * kQuietZoneModules) * scale pixels square. With the card's own
// white padding around it, a scanner sees at least four modules of white
// around every code this app produces.
namespace KivoQRCodeGenerator {

inline constexpr int kQuietZoneModules = 2;

// No image when the text is empty, is not valid Unicode (a lone surrogate), is
// too long for any QR version, or `scale` is below 1.
std::optional<QImage> makeImage(const QString& text, int scale = 6);

// The number of modules per side of the code `makeImage` draws for `text`, not
// counting the quiet zone; 0 when there is no image.
int moduleCount(const QString& text);

}  // namespace KivoQRCodeGenerator
