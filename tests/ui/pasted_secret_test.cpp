// A link pasted into the window's field: once the helper has its secret, no
// memory of the app holds it, neither the field's text nor the clipboard's nor
// any freed buffer. The app's heap (app/ui/wiped_heap.cpp, linked into this
// test as into the app) overwrites what is freed; the field goes with its page.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/process_memory.h"
#include "ui/app_shell.h"
#include "ui_test_support.h"

namespace {

using Kind = PairStage::Kind;

// The secret is kept masked: this process is what gets searched.
constexpr char kMask = 0x5a;

std::string masked(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(c ^ kMask);
    return out;
}

// A fresh secret of lower-case letters and digits, masked.
std::string freshMaskedSecret() {
    std::string secret;
    for (int i = 0; i < 24; ++i) {
        secret += masked(std::string(
            1, "0123456789abcdefghijklmnopqrstuvwxyz"[QRandomGenerator::global()->bounded(36)]));
    }
    return secret;
}

// Pastes the link with the masked secret into the field and starts the pairing.
void pasteAndStart(KivoAppShell& shell, const std::string& maskedSecret, bool qr) {
    const QString secret = QString::fromStdString(masked(maskedSecret));
    const QString link =
        qr ? QStringLiteral("kivotazu-pair://pair?sdk_token=kbst_hold") + secret
           : QStringLiteral(
                 "kivonimbo-pair://pair?url=https://cloud.kivonimbo.example&code=hold"
                 "&secret=") +
                 secret;
    QGuiApplication::clipboard()->setText(link);
    auto* field = shell.window().findChild<QLineEdit*>(QStringLiteral("unifiedInput"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->paste();
    QTest::keyClick(field, Qt::Key_Return);
}

TEST(PastedSecret, IsGoneFromTheAppsMemoryOnceTheHelperHasIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reading a process's memory needs root here";
    }
    if (kHeapKeepsFreedBlocks) {
        GTEST_SKIP() << "AddressSanitizer keeps freed blocks on purpose";
    }
    for (const bool qr : {false, true}) {
        SCOPED_TRACE(qr ? "QR handoff link" : "cloud link");
        FakeHelper helper;
        KivoAppShell shell(helper.path());
        shell.window().setReduceMotion(true);
        shell.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.window()));
        const std::string maskedSecret = freshMaskedSecret();
        pasteAndStart(shell, maskedSecret, qr);
        ASSERT_TRUE(waitUntil([&] { return helper.started() == 1; }));
        ASSERT_EQ(shell.model().stage().kind(), Kind::authenticating);
        // The user's clipboard is the user's; here it is the test's own.
        QGuiApplication::clipboard()->clear();
        // The idle page, with the field, goes in the event loop.
        QTest::qWait(200);

        // A snapshot of this process, taken while the plain secret is nowhere
        // but where the app may have left it, is searched for it.
        const pid_t snapshot = ::fork();
        ASSERT_GE(snapshot, 0);
        if (snapshot == 0) {
            ::pause();
            ::_exit(0);
        }
        const std::string secret = masked(maskedSecret);
        const std::optional<bool> held = KivoProcessMemory::holds(snapshot, secret);
        ::kill(snapshot, SIGKILL);
        ::waitpid(snapshot, nullptr, 0);
        ASSERT_TRUE(held.has_value()) << "cannot read the snapshot's memory";
        EXPECT_FALSE(*held) << "the app still holds the pasted secret";

        shell.model().cancel();
        EXPECT_TRUE(waitUntil([&] { return helper.terminated() == 1; }));
    }
}

// The app's realloc moves blocks itself, so that the old one is overwritten:
// what the block held must come along whatever the sizes.
TEST(AppHeap, ReallocKeepsWhatFitsWhateverTheSizes) {
    const struct {
        std::size_t from;
        std::size_t to;
    } rows[] = {{16, 17},     {16, 8}, {100, 100000}, {1 << 20, 100}, {1 << 20, (1 << 20) - 1},
                {5000, 3000}, {0, 64}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
        auto* block = static_cast<unsigned char*>(std::malloc(row.from));
        ASSERT_TRUE(block != nullptr || row.from == 0);
        for (std::size_t i = 0; i < row.from; ++i) block[i] = static_cast<unsigned char>(i * 7);
        auto* moved = static_cast<unsigned char*>(std::realloc(block, row.to));
        ASSERT_NE(moved, nullptr);
        for (std::size_t i = 0; i < std::min(row.from, row.to); ++i) {
            ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7)) << i;
        }
        std::free(moved);
    }
    void* fresh = std::realloc(nullptr, 32);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(std::realloc(fresh, 0), nullptr);  // freed, as glibc does
}

}  // namespace

KIVO_UI_TEST_MAIN()
