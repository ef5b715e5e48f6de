#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KivoText {

// Trims the Unicode white-space-and-newline set (U+0009–U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from
// both ends of UTF-8 text.
std::string trimWhitespaceAndNewlines(std::string_view text);

bool isValidUTF8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossyUTF8(std::string_view bytes);
// Unicode scalar count of valid UTF-8 text.
std::size_t scalarCount(std::string_view text);

// Text from outside (a server, a phone) made safe for one output line: C0
// controls and DEL become "\xNN", C1 controls and U+2028/U+2029 "\uNNNN", so
// nothing in it can end the line or start one of its own.
std::string printableLine(std::string_view text);

// text with every occurrence of each non-empty secret hidden by "[REDACTED]".
// Occurrences that overlap (one secret inside or across another) are hidden by
// one mark together; each of two that only touch gets its own. One pass over
// text: what was put in is never searched again.
std::string redacted(std::string_view text, const std::vector<std::string>& secrets);

// The most bytes of a server's text that an output line shows.
inline constexpr std::size_t kServerTextLimit = 300;

// A server's text for one output line: redacted, made printable, and cut at
// kServerTextLimit bytes on a character boundary with "…" when longer. The work
// is bounded by the limit, not by the length of text.
std::string serverLine(std::string_view text, const std::vector<std::string>& secrets);

// "~" or "~/..." becomes the user's home; "~name/..." that user's home.
std::string expandTilde(const std::string& path);

}  // namespace KivoText
