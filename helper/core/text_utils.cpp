#include "core/text_utils.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace KivoText {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t sequenceLength(std::string_view text, size_t i, char32_t* scalar) {
    const auto byte = [&](size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    size_t length;
    char32_t value;
    if (b0 < 0x80) {
        *scalar = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *scalar = value;
    return length;
}

// Length of the maximal prefix of an invalid sequence (at least 1), so that one
// replacement character stands for it, as common decoders do.
size_t invalidLength(std::string_view text, size_t i) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    size_t expected = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                      : b0 >= 0xE0 && b0 <= 0xEF ? 3
                      : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                 : 1;
    size_t k = 1;
    while (k < expected && i + k < text.size() &&
           (static_cast<std::uint8_t>(text[i + k]) & 0xC0) == 0x80) {
        ++k;
    }
    return k;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    char32_t scalar;
    for (size_t i = 0; i < bytes.size();) {
        // Eight ASCII bytes at a time: records are mostly JSON punctuation and letters.
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const size_t length = sequenceLength(bytes, i, &scalar);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string lossyUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    char32_t scalar;
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = sequenceLength(bytes, i, &scalar);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            i += invalidLength(bytes, i);
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    char32_t scalar = 0;
    while (begin < end) {
        const size_t length = sequenceLength(text, begin, &scalar);
        if (length == 0 || !isWhitespaceOrNewline(scalar))
            break;
        begin += length;
    }
    while (end > begin) {
        // Step back to the start of the last sequence.
        size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const size_t length = sequenceLength(text, start, &scalar);
        if (length == 0 || start + length != end || !isWhitespaceOrNewline(scalar))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~')
        return path;
    const size_t slash = path.find('/');
    const std::string name =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (name.empty()) {
        if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
            home = env;
        } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr) {
            home = entry->pw_dir;
        }
    } else if (const passwd* entry = getpwnam(name.c_str()); entry != nullptr) {
        home = entry->pw_dir;
    }
    if (home.empty())
        return path;
    if (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return slash == std::string::npos ? home : home + path.substr(slash);
}

namespace {

bool isContinuationByte(char c) {
    return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

// Appends the printable form of text (see printableLine), one character or
// escape at a time, as long as out stays within maxBytes. True when all of
// text fitted.
bool appendPrintable(std::string& out, std::string_view text, std::size_t maxBytes) {
    static const char* digits = "0123456789abcdef";
    char piece[8];
    const auto escape = [&](const char* prefix, std::uint32_t value, int width) {
        std::size_t n = 0;
        for (; prefix[n] != '\0'; ++n) piece[n] = prefix[n];
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
            piece[n++] = digits[(value >> shift) & 0xF];
        return n;
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        std::size_t consumed = 1;
        std::string_view unit;
        if (byte < 0x20 || byte == 0x7F) {
            unit = std::string_view(piece, escape("\\x", byte, 2));
        } else {
            char32_t scalar = 0;
            const size_t length = sequenceLength(text, i, &scalar);
            if (length == 0) {
                unit = text.substr(i, 1);  // not UTF-8: a reader shows a replacement character
            } else if ((scalar >= 0x80 && scalar <= 0x9F) || scalar == 0x2028 || scalar == 0x2029) {
                unit = std::string_view(piece, escape("\\u", scalar, 4));
                consumed = length;
            } else {
                unit = text.substr(i, length);
                consumed = length;
            }
        }
        if (out.size() + unit.size() > maxBytes)
            return false;
        out.append(unit);
        i += consumed;
    }
    return true;
}

constexpr std::string_view kMark = "[REDACTED]";
// How much of a server's text is searched for secrets at most. A run of
// overlapping secrets longer than this shows as one mark and the ellipsis.
constexpr std::size_t kServerTextScanLimit = 16 * 1024;

// End of the longest secret that starts at text[at]; at itself when none does.
std::size_t matchEnd(std::string_view text, std::size_t at,
                     const std::vector<std::string_view>& secrets) {
    const std::string_view rest = text.substr(at);
    std::size_t longest = 0;
    for (const std::string_view secret : secrets) {
        if (secret.size() > longest && rest.starts_with(secret))
            longest = secret.size();
    }
    return at + longest;
}

// Appends the redaction of text to out. Stops, at the start of a character,
// once out holds more than maxOut bytes or scanLimit bytes of text have been
// looked at; true when all of text was done. Nothing appended is looked at
// again, so a secret found inside a mark cannot make the text grow.
bool appendRedacted(std::string& out, std::string_view text,
                    const std::vector<std::string>& secrets, std::size_t maxOut,
                    std::size_t scanLimit) {
    std::vector<std::string_view> search;
    for (const std::string& secret : secrets) {
        if (!secret.empty())
            search.emplace_back(secret);
    }
    std::size_t pastLimit = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (out.size() > maxOut || i >= scanLimit) {
            // Never inside a character, and never more than one character on.
            if (!isContinuationByte(text[i]) || ++pastLimit > 3)
                return false;
        }
        std::size_t end = matchEnd(text, i, search);
        if (end == i) {
            out += text[i];
            ++i;
            continue;
        }
        // A secret that starts inside this one widens the hidden run.
        for (std::size_t j = i + 1; j < end; ++j) {
            if (j >= scanLimit) {
                out += kMark;
                return false;
            }
            end = std::max(end, matchEnd(text, j, search));
        }
        out += kMark;
        i = end;
    }
    return true;
}

}  // namespace

std::string printableLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendPrintable(out, text, std::string::npos);
    return out;
}

std::string redacted(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out;
    out.reserve(text.size());
    appendRedacted(out, text, secrets, std::string::npos, std::string::npos);
    return out;
}

std::string serverLine(std::string_view text, const std::vector<std::string>& secrets) {
    std::string cleaned;
    const bool whole =
        appendRedacted(cleaned, text, secrets, kServerTextLimit, kServerTextScanLimit);
    std::string line;
    const bool fits = appendPrintable(line, cleaned, kServerTextLimit);
    if (!whole || !fits)
        line += "…";
    return line;
}

}  // namespace KivoText
