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

std::string printableLine(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    const auto hex = [](std::string& out, std::uint32_t value, int width) {
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
            out += digits[(value >> shift) & 0xF];
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            hex(out, byte, 2);
            ++i;
            continue;
        }
        char32_t scalar = 0;
        const size_t length = sequenceLength(text, i, &scalar);
        if (length == 0) {
            out += text[i];  // not UTF-8: a reader shows a replacement character
            ++i;
            continue;
        }
        if ((scalar >= 0x80 && scalar <= 0x9F) || scalar == 0x2028 || scalar == 0x2029) {
            out += "\\u";
            hex(out, scalar, 4);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> order(secrets.begin(), secrets.end());
    std::stable_sort(order.begin(), order.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    static const std::string kMark = "[REDACTED]";
    for (const std::string_view secret : order) {
        if (secret.empty())
            continue;
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kMark.size())) {
            text.replace(at, secret.size(), kMark);
        }
    }
    return text;
}

}  // namespace KivoText
