#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// The Bluetooth name the phone finds the computer by. The helper prints it in
// its readiness line; it may come from the backend's ticket, so it is outside
// text and is made fit to show before the window names it.
namespace KivoDeviceName {

// What the helper advertises unless told otherwise.
QString defaultName();

// Longest name shown, in characters (grapheme clusters); a longer one is cut
// and ends in "…".
inline constexpr qsizetype maxShownCharacters = 32;

// The name in a line that begins with "READY ble_name=": the text up to the
// last " node_id=" (the helper's next field), else up to the first space. None
// when the line is no readiness line.
std::optional<QString> fromReadyLine(QStringView line);

// The name as the window shows it: white space of any kind (tabs, line breaks,
// separators) made one space and trimmed, other control and format characters
// (bidi controls, zero-width and invisible marks) dropped, at most
// maxShownCharacters. Empty when nothing visible is left.
QString shown(QStringView name);

}  // namespace KivoDeviceName
