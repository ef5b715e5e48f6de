/*
 * Checks the parts of the pairing window that need no helper process: the theme colours, the
 * portrait with its badge, and the sync-help sheet. Badge selection is tested directly on stage
 * values, while drawing is tested by rendering the portrait into an image and searching its pixels
 * for the theme colours. The sheet is compared by the texts of its labels, and only the closing
 * test opens it as a real window.
 */
#include <QLabel>
#include <QPushButton>

#include "ui/hero.h"
#include "ui/portrait.h"
#include "ui/sync_help_sheet.h"
#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

using Badge = KivoPortrait::Badge;
using namespace std::chrono_literals;

// --- theme -----------------------------------------------------------------------

TEST(Theme, ColoursAreTheSharedSrgbValues) {
    struct Row {
        const QColor& colour;
        float r, g, b;
    };
    // ink and jade a shade darker than first drawn, for WCAG AA contrast.
    const Row rows[] = {{KivoTheme::ink(), 0.25f, 0.18f, 0.15f},
                        {KivoTheme::iris(), 0.58f, 0.29f, 0.17f},
                        {KivoTheme::jade(), 0.058f, 0.498f, 0.374f}};
    for (const Row& row : rows) {
        // The tolerance of 0.003 is a little below one 8-bit step (1/255, about 0.0039), so
        // rounding to whole steps passes: 0.25 becomes 64/255, about 0.251.
        EXPECT_NEAR(row.colour.redF(), row.r, 0.003);
        EXPECT_NEAR(row.colour.greenF(), row.g, 0.003);
        EXPECT_NEAR(row.colour.blueF(), row.b, 0.003);
        EXPECT_EQ(row.colour.alphaF(), 1.0f);
    }
    // Created once and reused.
    EXPECT_EQ(&KivoTheme::ink(), &KivoTheme::ink());
}

// --- portrait --------------------------------------------------------------------

TEST(Portrait, BadgeFollowsTheStageOnly) {
    const auto deadline = PairStage::Clock::now();
    struct Row {
        PairStage stage;
        Badge badge;
    };
    // The paired waiting and failed rows differ only in deadline or message, which must not
    // influence the badge.
    const Row rows[] = {
        {PairStage::idle(), Badge::none},
        {PairStage::authenticating(), Badge::none},
        {PairStage::waiting(deadline), Badge::none},
        {PairStage::waiting(deadline + 3600s), Badge::none},
        {PairStage::submitting(), Badge::none},
        {PairStage::connected(), Badge::success},
        {PairStage::kivoTazuReady(QStringLiteral("{}")), Badge::success},
        {PairStage::failed(QStringLiteral("a")), Badge::failure},
        {PairStage::failed(QStringLiteral("another message")), Badge::failure},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KivoPortrait::badgeFor(row.stage), row.badge);
    }
}

QImage render(KivoPortrait& portrait) {
    QImage out(portrait.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is filled before the widget draws on it.
    out.fill(Qt::white);
    portrait.render(&out);
    return out;
}

// True when one single pixel matches in all three channels, each at most 5 of 255 steps away. For
// jade, about (15, 127, 95), a red of 10 to 20 would pass.
bool hasColourNear(const QImage& image, const QColor& colour) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) < 6 && qAbs(c.green() - colour.green()) < 6 &&
                qAbs(c.blue() - colour.blue()) < 6) {
                return true;
            }
        }
    }
    return false;
}

TEST(Portrait, WithoutAPictureShowsTheGroundShadowAndTheBadge) {
    KivoPortrait portrait;
    portrait.setHero(std::nullopt);
    EXPECT_FALSE(portrait.hasHero());
    EXPECT_LT(portrait.height(), 60);

    portrait.setBadge(Badge::none);
    const QImage plain = render(portrait);
    // Without a badge there must be no jade at all; only then does finding it below prove that the
    // badge was drawn.
    EXPECT_FALSE(hasColourNear(plain, KivoTheme::jade()));
    // The blurred ellipse darkens the white ground somewhere.
    bool shaded = false;
    for (int y = 0; y < plain.height() && !shaded; ++y) {
        for (int x = 0; x < plain.width() && !shaded; ++x) {
            shaded = plain.pixelColor(x, y) != QColor(Qt::white);
        }
    }
    EXPECT_TRUE(shaded);

    portrait.setBadge(Badge::success);
    EXPECT_TRUE(hasColourNear(render(portrait), KivoTheme::jade()));
    portrait.setBadge(Badge::failure);
    const QImage failed = render(portrait);
    EXPECT_TRUE(hasColourNear(failed, KivoTheme::orange()));
    // The success badge drawn before must be gone, not merely covered in part.
    EXPECT_FALSE(hasColourNear(failed, KivoTheme::jade()));
}

TEST(Portrait, WithThePictureTakesItsFrame) {
    KivoPortrait portrait;
    portrait.setHero(KivoHero::image());
    EXPECT_TRUE(portrait.hasHero());
    EXPECT_EQ(portrait.height(), 152 + 2 * 8);
    // A null image counts as missing.
    portrait.setHero(QImage());
    // The argument is an engaged optional holding a null image, and a real picture was set before,
    // so the old one must be dropped as well.
    EXPECT_FALSE(portrait.hasHero());
}

// --- sync-help sheet -------------------------------------------------------------

QStringList texts(const QWidget& w) {
    QStringList out;
    // findChildren follows the order of the child objects, not their place on screen. Buttons are
    // not labels, so the close button is checked separately.
    for (const QLabel* label : w.findChildren<QLabel*>()) {
        out << label->text();
    }
    return out;
}

TEST(SyncHelpSheet, ShowsTheFixedTextsInOrder) {
    KivoSyncHelpSheet sheet;
    const QStringList expected = {
        QStringLiteral("PC ＋ スマホがすぐ切れるときの直し方"),
        QStringLiteral("以前のペアリング情報が片方の端末にだけ残っていると、接続してすぐに切れるこ"
                       "とがあります（通常の環境ならそのまま一発で繋がります）。"),
        QStringLiteral("1. Bluetooth の古い登録を削除"),
        // How to find the phone's address comes first.
        QStringLiteral(
            "スマホの「設定 ＞ Bluetooth」にこの PC "
            "が表示されていれば登録を解除し、PC でも「bluetoothctl devices」でスマホの"
            "アドレスを調べて、「bluetoothctl remove <スマホのアドレス>」で削除します。"),
        QStringLiteral("2. Bluetooth サービスを再起動（重要）"),
        QStringLiteral("PC で「sudo systemctl restart bluetooth」を実行し、スマホの Bluetooth "
                       "も一度オフ → 10秒待ってオンに戻します。"),
        QStringLiteral("3. Bluetooth をオフ → 両端末を再起動 → オン"),
        QStringLiteral("設定画面から Bluetooth "
                       "をオフにして両端末を再起動し、再度オンにして接続をお試しください。"),
        QStringLiteral("💡 別の端末を使わない回避策：この PC "
                       "の別のユーザーアカウントからアプリを開くか、Windows・Android "
                       "端末のアプリからもペアリングできます。"),
    };

    EXPECT_EQ(texts(sheet), expected);
    EXPECT_EQ(sheet.closeButton()->text(), QStringLiteral("閉じる"));
    EXPECT_EQ(sheet.width(), 390);
}

TEST(SyncHelpSheet, CloseButtonClosesAndAReopenedSheetIsTheSame) {
    KivoSyncHelpSheet first;
    first.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    QTest::mouseClick(first.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(first.isVisible());
    // A dialog's result starts as Rejected, so Accepted shows that the button ended the dialog
    // with acceptance rather than just hiding it.
    EXPECT_EQ(first.result(), QDialog::Accepted);
    EXPECT_EQ(first.width(), 390);
    KivoSyncHelpSheet second;
    EXPECT_EQ(texts(second), texts(first));
}

}  // namespace

KIVO_UI_TEST_MAIN()
