/*
 * Shared support for the UI tests: it runs the event loop until a condition holds, reads QR codes
 * back out of rendered images, and builds links whose code steers the fake helper. FakeHelper
 * passes its folder to the helper through an environment variable and learns what happened by
 * counting the files that appear there. runUiTests fixes the environment before it creates the
 * application.
 */
#include "ui_test_support.h"

#include <zbar.h>

#include <QDir>
#include <QFontDatabase>
#include <QUrlQuery>
#include <memory>

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    return QTest::qWaitFor(done, timeoutMs);
}

std::vector<std::string> decodeQR(const QImage& source) {
    const QImage gray = source.convertToFormat(QImage::Format_Grayscale8);
    const int w = gray.width();
    const int h = gray.height();
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        // QImage pads each row to a multiple of 4 bytes, while Y800 data is packed: at width 150 a
        // row takes 152 bytes, so rows are copied one by one.
        std::memcpy(pixels.data() + static_cast<size_t>(y) * w, gray.constScanLine(y), w);
    }
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // Keep the raw bytes: the payload is UTF-8 and must come back unchanged.
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::Image image(w, h, "Y800", pixels.data(), pixels.size());
    scanner.scan(image);
    std::vector<std::string> found;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol) {
        found.push_back(symbol->get_data());
    }
    // The zbar image only borrowed `pixels`, so it lets go of the buffer here.
    image.set_data(nullptr, 0);
    return found;
}

QString cloudLink(const QString& code) {
    return QStringLiteral(
               "kivonimbo-pair://pair?url=https://cloud.kivonimbo.example&code=%1"
               "&secret=s3cr3t-pair-value")
        .arg(code);
}

QString kivoTazuLink(const QString& behaviour) {
    return QStringLiteral("kivotazu-pair://pair?sdk_token=kbst_%1").arg(behaviour);
}

FakeHelper::FakeHelper() {
    qputenv("KIVO_FAKE_HELPER_DIR", QFile::encodeName(dir_.path()));
}

FakeHelper::~FakeHelper() {
    // Unset, not restored, so two of these must not overlap.
    qunsetenv("KIVO_FAKE_HELPER_DIR");
}

QString FakeHelper::path() const {
    return QStringLiteral(KIVO_FAKE_HELPER);
}

int FakeHelper::count(const QString& prefix) const {
    return static_cast<int>(
        QDir(dir_.path()).entryList({prefix + QStringLiteral(".*")}, QDir::Files).size());
}

int FakeHelper::started() const {
    return count(QStringLiteral("started"));
}

int FakeHelper::terminated() const {
    return count(QStringLiteral("term"));
}

int runUiTests(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qunsetenv("KIVO_REDUCE_MOTION");
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argv.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
