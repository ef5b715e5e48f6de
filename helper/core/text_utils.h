#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// "~" or "~/..." becomes the user's home; "~name/..." that user's home.
std::string expandTilde(const std::string& path);

}  // namespace KivoText
