#include "model/device_name.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace KivoDeviceName {

namespace {

const QString readyPrefix = QStringLiteral("READY ble_name=");
const QString nextField = QStringLiteral(" node_id=");

// Characters that draw nothing of their own or steer how the text around them
// is drawn: controls, bidi embeddings, overrides, isolates and marks, zero-width
// spaces, the byte order mark. The joiners (U+200C, U+200D) stay: emoji
// sequences are built with them.
bool invisible(char32_t c) {
    if (c == 0x200C || c == 0x200D) {
        return false;
    }
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
            return true;
        default:
            return false;
    }
}

}  // namespace

QString defaultName() {
    return QStringLiteral("KB-mac");
}

std::optional<QString> fromReadyLine(QStringView line) {
    if (!line.startsWith(readyPrefix)) {
        return std::nullopt;
    }
    const QStringView rest = line.sliced(readyPrefix.size());
    qsizetype end = rest.lastIndexOf(nextField);
    if (end < 0) {
        end = rest.indexOf(u' ');
    }
    return (end < 0 ? rest : rest.first(end)).toString();
}

QString shown(QStringView name) {
    QString visible;
    visible.reserve(name.size());
    for (const char32_t c : name.toUcs4()) {
        if (QChar::isSpace(c)) {
            visible += u' ';
        } else if (!invisible(c)) {
            visible += QString::fromUcs4(&c, 1);
        }
    }
    visible = visible.simplified();

    // Cut between characters, never inside one (an emoji sequence, a letter
    // with its marks), leaving room for the ellipsis.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, visible);
    qsizetype characters = 0;
    qsizetype cut = 0;
    while (finder.toNextBoundary() != -1) {
        if (++characters == maxShownCharacters - 1) {
            cut = finder.position();
        }
        if (characters > maxShownCharacters) {
            return visible.first(cut).trimmed() + QStringLiteral("…");
        }
    }
    return visible;
}

}  // namespace KivoDeviceName
