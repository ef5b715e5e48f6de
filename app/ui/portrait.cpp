/*
 * Lays the picture out around one rectangle, the stack, and paints from back to front: ground
 * shadow, hero with its drop shadow, badge. Both the widget's size and the painting start from
 * stackSize(), which depends on whether a hero is set, so setHero() must fix the size anew while
 * setBadge() only repaints. badgeFor() just maps a stage to a badge; nothing on screen changes
 * until the result goes to setBadge().
 */
#include "ui/portrait.h"

#include <QPainter>

#include "ui/accessibility.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace {

constexpr int kPadding = 8;
constexpr QSize kHeroFrame(144, 152);
constexpr QSize kGround(102, 9);
constexpr int kBadgeSymbol = 30;
constexpr int kBadgeDisc = 34;

// Each layer gets a sixth of the colour's alpha times 1.4, so 0.18 gives 0.042; the middle, where
// all six overlap, ends darkest. The growth falls from the full blur to a sixth of it, and is
// halved vertically to keep the shadow flat.
void paintBlurredEllipse(QPainter& p, const QRectF& box, const QColor& color, qreal blur) {
    // A blur of `blur` pixels approximated by stacked, growing translucent ellipses.
    constexpr int kLayers = 6;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < kLayers; ++i) {
        const qreal grow = blur * (1.0 - static_cast<qreal>(i) / kLayers);
        p.setBrush(KivoTheme::withOpacity(color, color.alphaF() / kLayers * 1.4));
        p.drawEllipse(box.adjusted(-grow, -grow / 2, grow, grow / 2));
    }
}

}  // namespace

KivoPortrait::Badge KivoPortrait::badgeFor(const PairStage& stage) {
    switch (stage.kind()) {
        case PairStage::Kind::connected:
        case PairStage::Kind::kivoTazuReady:
            return Badge::success;
        case PairStage::Kind::failed:
            return Badge::failure;
        default:
            return Badge::none;
    }
}

KivoPortrait::KivoPortrait(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("portrait"));
    KivoAccessibility::hideFromReader(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(KivoPortrait::sizeHint());
}

void KivoPortrait::setBadge(Badge badge) {
    if (badge_ == badge) {
        return;
    }
    badge_ = badge;
    update();
}

void KivoPortrait::setHero(std::optional<QImage> hero) {
    // A null image counts as no hero, so hasHero(), the size and the painting agree.
    if (hero && hero->isNull()) {
        hero.reset();
    }
    hero_ = std::move(hero);
    setFixedSize(sizeHint());
    update();
}

QSize KivoPortrait::stackSize() const {
    return hero_ ? kHeroFrame.expandedTo(kGround) : kGround;
}

QSize KivoPortrait::sizeHint() const {
    // The badge may reach past a small stack; keep room for it.
    const QSize stack = stackSize().expandedTo(QSize(kGround.width(), kBadgeDisc));
    // The badge sticks out 34 / 4 = 8.5 px to the right of the stack. The stack is centred, so
    // that room is needed on both sides, 17 px in all: 161 x 168 with a hero, 119 x 50 without.
    return QSize(stack.width() + kBadgeDisc / 2, stack.height() + 2 * kPadding);
}

void KivoPortrait::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    // Must match the stack in sizeHint(), or the badge would leave the room kept for it.
    const QSize stack = stackSize().expandedTo(QSize(kGround.width(), kBadgeDisc));
    const QRectF stackRect((width() - stack.width()) / 2.0, kPadding, stack.width(),
                           stack.height());

    const QRectF ground(stackRect.center().x() - kGround.width() / 2.0,
                        stackRect.bottom() - kGround.height(), kGround.width(), kGround.height());
    paintBlurredEllipse(p, ground, KivoTheme::withOpacity(KivoTheme::brown(), 0.18), 5);

    if (hero_) {
        // Fits the picture into the frame with its proportions kept, enlarging a small one: 100 x
        // 200 becomes 76 x 152, centred and standing on the stack's bottom edge.
        const QSizeF fitted = QSizeF(hero_->size() / hero_->devicePixelRatio())
                                  .scaled(QSizeF(kHeroFrame), Qt::KeepAspectRatio);
        const QRectF frame(stackRect.center().x() - fitted.width() / 2.0,
                           stackRect.bottom() - fitted.height(), fitted.width(), fitted.height());
        // Soft drop shadow of the picture: its own silhouette, tinted and offset.
        QImage shadow = hero_->copy();
        {
            // SourceIn keeps the copy's alpha and replaces its colour. The inner block ends this
            // painter before the copy is drawn.
            QPainter tint(&shadow);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(shadow.rect(), KivoTheme::withOpacity(KivoTheme::brown(), 0.09));
        }
        for (int dx = -2; dx <= 2; dx += 2) {
            p.drawImage(frame.translated(dx, 4), shadow);
        }
        p.drawImage(frame, *hero_);
    }

    if (badge_ == Badge::none) {
        return;
    }
    const QRectF disc(stackRect.right() - kBadgeDisc + kBadgeDisc / 4.0,
                      stackRect.bottom() - kBadgeDisc, kBadgeDisc, kBadgeDisc);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(disc);
    const QRectF symbol(disc.center().x() - kBadgeSymbol / 2.0,
                        disc.center().y() - kBadgeSymbol / 2.0, kBadgeSymbol, kBadgeSymbol);
    if (badge_ == Badge::success) {
        KivoIcons::paint(p, KivoIcons::Symbol::checkCircle, symbol, KivoTheme::jade());
    } else {
        KivoIcons::paint(p, KivoIcons::Symbol::exclamationCircle, symbol, KivoTheme::orange());
    }
}
