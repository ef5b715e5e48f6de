/*
 * Supplies the app's colours, fonts and light palette, and the arithmetic for judging how well a
 * colour reads on a background. The named colours are the base: lightPalette builds on them, and
 * withOpacity and css derive translucent forms. For a translucent text colour, over gives the
 * opaque result that contrastRatio needs. The only state is constants built on first use, so the
 * functions can be called in any order.
 */
#include "ui/theme.h"

#include <QFontDatabase>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace KivoTheme {

// ink, jade and orange are a shade darker than the original palette (0.26, 0.19,
// 0.16), (0.06, 0.52, 0.39) and (1, 0.58, 0): just enough for ink at 68 %, jade
// and orange text to reach 4.5:1 on the window's and the card's backgrounds.
const QColor& ink() {
    // Built on the first call and then kept, so callers may hold on to the returned reference.
    static const QColor c = QColor::fromRgbF(0.25f, 0.18f, 0.15f);
    return c;
}

const QColor& iris() {
    static const QColor c = QColor::fromRgbF(0.58f, 0.29f, 0.17f);
    return c;
}

const QColor& jade() {
    static const QColor c = QColor::fromRgbF(0.058f, 0.498f, 0.374f);
    return c;
}

const QColor& orange() {
    static const QColor c = QColor::fromRgbF(0.652f, 0.378f, 0.0f);
    return c;
}

const QColor& brown() {
    static const QColor c = QColor::fromRgbF(0.64f, 0.52f, 0.37f);
    return c;
}

const QColor& focusRing() {
    return ink();
}

namespace {

// Turns one sRGB channel (0...1) into linear light, since luminance cannot be summed from
// gamma-coded values: 0.5 becomes about 0.214.
double linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so white gives 1 and black 0. Alpha is ignored.
double luminance(const QColor& c) {
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Sorting the two makes the argument order irrelevant, and 0.05 keeps the divisor above zero.
    // Black on white gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& color, const QColor& background) {
    const double a = color.alphaF();
    // A channel of 0.25 at alpha 0.67 over 1.0 becomes 0.1675 + 0.33 = 0.4975. The result is
    // opaque.
    auto mix = [a](double f, double b) { return a * f + (1.0 - a) * b; };
    return QColor::fromRgbF(static_cast<float>(mix(color.redF(), background.redF())),
                            static_cast<float>(mix(color.greenF(), background.greenF())),
                            static_cast<float>(mix(color.blueF(), background.blueF())));
}

QPalette lightPalette() {
    QPalette light;
    // Without a colour group, setColor covers active, inactive and disabled alike, so these
    // colours stay when the window loses focus.
    light.setColor(QPalette::Window, QColor::fromRgbF(1, 0.99f, 0.96f));
    light.setColor(QPalette::WindowText, ink());
    light.setColor(QPalette::Text, ink());
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::AlternateBase, QColor::fromRgbF(1, 0.97f, 0.92f));
    light.setColor(QPalette::Button, Qt::white);
    light.setColor(QPalette::ButtonText, ink());
    light.setColor(QPalette::Highlight, iris());
    light.setColor(QPalette::HighlightedText, Qt::white);
    light.setColor(QPalette::ToolTipBase, Qt::white);
    light.setColor(QPalette::ToolTipText, ink());
    // Placeholder text is text: 67 % is the least that reads at 4.5:1 on the field.
    light.setColor(QPalette::PlaceholderText, withOpacity(ink(), 0.67));
    light.setColor(QPalette::Link, iris());
    return light;
}

QColor withOpacity(const QColor& color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

QString css(const QColor& color, qreal opacity) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(qRound(color.alphaF() * opacity * 255.0));
}

namespace {

QFont make(qreal pixels, QFont::Weight weight, const QStringList& families) {
    QFont f;
    f.setFamilies(families);
    // Pixel sizes are whole numbers and must be above zero. Halves round up, so 11.5 and 12 both
    // give 12, and 12.5 gives 13.
    f.setPixelSize(qMax(1, qRound(pixels)));
    f.setWeight(weight);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

}  // namespace

QFont font(qreal pixels, QFont::Weight weight) {
    // Families are tried in order, so a character the first one lacks, such as an emoji, can come
    // from a later one.
    static const QStringList families{
        QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans"),
        QStringLiteral("Noto Color Emoji"), QStringLiteral("sans-serif")};
    return make(pixels, weight, families);
}

QFont monoFont(qreal pixels, QFont::Weight weight) {
    static const QStringList families{QStringLiteral("Noto Sans Mono CJK JP"),
                                      QStringLiteral("Noto Sans Mono"),
                                      QStringLiteral("monospace")};
    QFont f = make(pixels, weight, families);
    // Steers font matching towards a fixed-width face if none of the named families is installed.
    f.setStyleHint(QFont::Monospace);
    return f;
}

}  // namespace KivoTheme
