/*
 * Checks the QR generator on its own and then the card widget that shows its image. The generator
 * tests cover inputs that must give no image, the pixel geometry of a good one, and a round trip
 * through a decoder. The card tests draw the widget off screen with renderCard at pixel ratios 1
 * and 2, then decode the shot or look at its colours. One JSON payload with a non-ASCII name
 * serves both groups, so the decoded text can be compared with what went in.
 */
#include <QLabel>
#include <QPainter>
#include <QSet>

#include "ui/qr_card.h"
#include "ui/qr_code_generator.h"
#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

using KivoQRCodeGenerator::kQuietZoneModules;
using KivoQRCodeGenerator::makeImage;
using KivoQRCodeGenerator::moduleCount;

// Shaped like the helper's payload line: compact JSON, sorted keys, credentials.
const QString kPayload = QStringLiteral(
    R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJicmljay0wMDAxIiwiZXhwIjoxOTAwMDAwMDAwfQ.)"
    R"(c2lnbmF0dXJlLXZhbHVlLWZvci10ZXN0cw","api_url":"https://api.kivonimbo.example",)"
    R"("api_url_v2":"https://api-v2.kivonimbo.example","node_id":"brick-0a1b2c",)"
    R"("noise_host":"noise.kivonimbo.example","preferred_vm_id":"vm-77",)"
    R"("refresh_token":"rt_9f8e7d6c5b4a39281706f5e4d3c2b1a0","sdk_token":"kbst_AbCdEf0123456789",)"
    R"("username":"みなと"})");

TEST(QRCodeGenerator, EmptyTextGivesNoImage) {
    EXPECT_FALSE(makeImage(QString()).has_value());
    EXPECT_EQ(moduleCount(QString()), 0);
}

TEST(QRCodeGenerator, TextThatIsNotValidUnicodeGivesNoImage) {
    // A high surrogate with no partner has no UTF-8 form. The JSON around it is well formed, so
    // the surrogate alone is the reason for refusal.
    const QString loneSurrogate =
        QStringLiteral("{\"a\":\"") + QChar(0xD800) + QStringLiteral("\"}");
    EXPECT_FALSE(makeImage(loneSurrogate).has_value());
}

TEST(QRCodeGenerator, TextTooLongForAnyVersionGivesNoImage) {
    // In byte mode the largest QR version holds 2953 bytes, so 3000 one-byte letters are past it.
    // Alphanumeric mode, which also covers "A", can hold more at low error correction, so a change
    // of mode or level may affect this case.
    EXPECT_FALSE(makeImage(QString(3000, QLatin1Char('A'))).has_value());
}

TEST(QRCodeGenerator, ScaleBelowOneGivesNoImage) {
    EXPECT_FALSE(makeImage(kPayload, 0).has_value());
}

TEST(QRCodeGenerator, SizeIsModulesWithQuietZoneTimesScale) {
    const int modules = moduleCount(kPayload);
    // 21 modules a side is version 1, the smallest QR code; the payload must need a larger one.
    ASSERT_GT(modules, 21);
    for (int scale : {1, 3, 6}) {
        const auto image = makeImage(kPayload, scale);
        ASSERT_TRUE(image.has_value()) << scale;
        EXPECT_EQ(image->width(), (modules + 2 * kQuietZoneModules) * scale);
        EXPECT_EQ(image->height(), image->width());
    }
    // The default scale has to give the same size as scale 6.
    EXPECT_EQ(makeImage(kPayload)->size(), makeImage(kPayload, 6)->size());
}

TEST(QRCodeGenerator, ModulesArePureSquaresInsideAWhiteQuietZone) {
    const auto image = makeImage(kPayload, 6);
    ASSERT_TRUE(image.has_value());
    const int scale = 6;
    const int side = image->width() / scale;
    for (int my = 0; my < side; ++my) {
        for (int mx = 0; mx < side; ++mx) {
            // The top-left pixel stands for its module: it must be pure black or white, and the
            // inner loops hold the other 35 pixels to it.
            const QRgb first = image->pixel(mx * scale, my * scale);
            ASSERT_TRUE(first == qRgb(0, 0, 0) || first == qRgb(255, 255, 255));
            const bool quiet = mx < kQuietZoneModules || my < kQuietZoneModules ||
                               mx >= side - kQuietZoneModules || my >= side - kQuietZoneModules;
            if (quiet) {
                ASSERT_EQ(first, qRgb(255, 255, 255)) << mx << "," << my;
            }
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx) {
                    ASSERT_EQ(image->pixel(mx * scale + dx, my * scale + dy), first);
                }
            }
        }
    }
}

TEST(QRCodeGenerator, SameTextGivesTheSameImage) {
    EXPECT_EQ(*makeImage(kPayload), *makeImage(kPayload));
}

TEST(QRCodeGenerator, DecodesBackToTheUtf8Payload) {
    const auto image = makeImage(kPayload, 4);
    ASSERT_TRUE(image.has_value());
    const auto found = decodeQR(*image);
    ASSERT_EQ(found.size(), 1u);
    // fromStdString reads the bytes as UTF-8, so the Japanese user name would come back changed if
    // it had been encoded otherwise.
    EXPECT_EQ(QString::fromStdString(found[0]), kPayload);
}

QImage renderCard(KivoTazuQRCard& card, qreal devicePixelRatio) {
    card.ensurePolished();
    card.adjustSize();
    QImage out((QSizeF(card.size()) * devicePixelRatio).toSize(), QImage::Format_RGB32);
    // With the ratio set, painting uses logical coordinates; without it, a card drawn at ratio 2
    // would fill only a quarter of the image.
    out.setDevicePixelRatio(devicePixelRatio);
    // The card sits on the window's light background.
    out.fill(QColor::fromRgbF(1, 0.95f, 0.87f));
    // DrawChildren without DrawWindowBackground keeps the fill above visible wherever the card
    // itself paints nothing.
    card.render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
    return out;
}

// Expects the code centred in the card. Call it after renderCard, whose adjustSize settles the
// card's size.
QRect codeRectInCard(const KivoTazuQRCard& card, qreal devicePixelRatio) {
    const int side = KivoTazuQRCard::kCodeSide;
    const QRect logical((card.width() - side) / 2, (card.height() - side) / 2, side, side);
    return QRect((QPointF(logical.topLeft()) * devicePixelRatio).toPoint(),
                 (QSizeF(logical.size()) * devicePixelRatio).toSize());
}

TEST(QRCard, ShowsTheCodeAt212AndItScansBackToThePayload) {
    KivoTazuQRCard card(kPayload, makeImage(kPayload, 6));
    ASSERT_TRUE(card.hasImage());
    EXPECT_EQ(card.failureLabel(), nullptr);
    EXPECT_EQ(card.json(), kPayload);
    // On a standard and a high-density screen.
    for (qreal dpr : {1.0, 2.0}) {
        const QImage shot = renderCard(card, dpr);
        const auto found = decodeQR(shot);
        ASSERT_EQ(found.size(), 1u) << "dpr " << dpr;
        EXPECT_EQ(QString::fromStdString(found[0]), kPayload);
    }
}

TEST(QRCard, StretchesTheCodeWithoutSmoothing) {
    KivoTazuQRCard card(kPayload, makeImage(kPayload, 6));
    for (qreal dpr : {1.0, 2.0}) {
        const QImage shot = renderCard(card, dpr);
        const QRect code = codeRectInCard(card, dpr);
        QSet<QRgb> colours;
        for (int y = code.top(); y <= code.bottom(); ++y) {
            for (int x = code.left(); x <= code.right(); ++x) {
                // The mask drops the alpha byte, which is 0xFF for an RGB32 image, so black
                // compares as 0x000000.
                colours.insert(shot.pixel(x, y) & 0xFFFFFF);
            }
        }
        // Interpolation would leave greys between the modules.
        EXPECT_EQ(colours, (QSet<QRgb>{0x000000, 0xFFFFFF})) << "dpr " << dpr;
    }
}

TEST(QRCard, WithoutAnImageShowsTheOrangeFailureText) {
    KivoTazuQRCard card(QString(), makeImage(QString(), 6));
    ASSERT_FALSE(card.hasImage());
    ASSERT_NE(card.failureLabel(), nullptr);
    EXPECT_EQ(
        card.failureLabel()->text(),
        QStringLiteral("QR コードの生成に失敗しました。\n下の「JSON をコピー」をご利用ください。"));
    EXPECT_TRUE(card.failureLabel()->styleSheet().contains(KivoTheme::css(KivoTheme::orange())));
    // Nothing of the payload is drawn as text.
    KivoTazuQRCard failed(QStringLiteral("x") + QString(3000, QLatin1Char('A')),
                          makeImage(QString(3000, QLatin1Char('A'))));
    ASSERT_FALSE(failed.hasImage());
    // The card's text is "x" and 3000 letters, so four in a row are enough to reveal it in a
    // label, even if shortened.
    for (const QLabel* label : failed.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("AAAA")));
    }
}

}  // namespace

KIVO_UI_TEST_MAIN()
