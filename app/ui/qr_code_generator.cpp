/*
 * Encodes the text into a libqrencode symbol and, for makeImage(), paints its dark modules onto a
 * white image. Both public functions go through encode(), so they agree on the module count and on
 * which texts fail. Nothing is kept between calls.
 */
#include "ui/qr_code_generator.h"

#include <qrencode.h>

#include <QByteArray>
#include <QPainter>
#include <QStringEncoder>
#include <memory>

namespace KivoQRCodeGenerator {

namespace {

// QRcode_free also releases the module data the struct points to.
struct QRcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

QRcodePtr encode(const QString& text) {
    if (text.isEmpty()) {
        return nullptr;
    }
    // Stateless makes a high surrogate at the very end an error too, not state held for a next
    // call.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray bytes = utf8.encode(text);
    if (utf8.hasError()) {
        return nullptr;
    }
    // Version 0 lets the library choose the smallest version that fits.
    QRcodePtr code(QRcode_encodeData(static_cast<int>(bytes.size()),
                                     reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                                     QR_ECLEVEL_L));
    // The bytes may hold credentials; do not leave them in freed memory.
    bytes.fill('\0');
    return code;
}

}  // namespace

std::optional<QImage> makeImage(const QString& text, int scale) {
    if (scale < 1) {
        return std::nullopt;
    }
    const QRcodePtr code = encode(text);
    if (!code) {
        return std::nullopt;
    }
    const int modules = code->width;
    // A 21-module code at scale 6 gives (21 + 4) * 6 = 150 px, its first module at pixel 12.
    const int side = (modules + 2 * kQuietZoneModules) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each byte is the module's colour (1 = dark).
            if (code->data[y * modules + x] & 1) {
                painter.drawRect((x + kQuietZoneModules) * scale, (y + kQuietZoneModules) * scale,
                                 scale, scale);
            }
        }
    }
    // The painter must let go of the image before it is moved into the result.
    painter.end();
    return image;
}

int moduleCount(const QString& text) {
    const QRcodePtr code = encode(text);
    return code ? code->width : 0;
}

}  // namespace KivoQRCodeGenerator
