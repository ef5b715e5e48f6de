#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// AddressSanitizer's allocator keeps freed blocks as they were, on purpose:
// there nothing can show that the app's heap overwrites them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapKeepsFreedBlocks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kHeapKeepsFreedBlocks = true;
#else
inline constexpr bool kHeapKeepsFreedBlocks = false;
#endif
#else
inline constexpr bool kHeapKeepsFreedBlocks = false;
#endif

// Runs the Qt event loop until `done` holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000);

// Every QR code zbar finds in the image, as text.
std::vector<std::string> decodeQR(const QImage& image);

// A cloud pairing link whose pair code tells the fake helper what to do.
QString cloudLink(const QString& code);
// A QR handoff link whose token (after "kbst_") tells the fake helper what to do.
QString kivoTazuLink(const QString& behaviour);

// The fake helper script and the folder where it records starts and SIGTERMs.
// Points $KIVO_FAKE_HELPER_DIR at a fresh folder for the life of the object.
class FakeHelper {
  public:
    FakeHelper();
    ~FakeHelper();

    QString path() const;
    QString recordDir() const { return dir_.path(); }
    int started() const;
    int terminated() const;

  private:
    int count(const QString& prefix) const;
    QTemporaryDir dir_;
};

// A settable clock for the countdown and the model's deadline.
struct FakeClock {
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::function<std::chrono::system_clock::time_point()> function() {
        return [this] { return now; };
    }
};

// main() for a ui test: the offscreen platform unless another is asked for.
int runUiTests(int argc, char** argv);
#define KIVO_UI_TEST_MAIN()            \
    int main(int argc, char** argv) {  \
        return runUiTests(argc, argv); \
    }
