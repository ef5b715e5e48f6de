// A server's text and the secrets the helper holds, on their way into one
// output line. Input: a count byte, then that many secrets (a length byte and
// the bytes each), then the text. Checks that the line stays short, printable
// and free of every secret that shares no character with the mark.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_utils.h"

namespace {

bool sharesACharacterWithTheMark(std::string_view secret) {
    return secret.find_first_of("[REDACTED]") != std::string_view::npos;
}

bool hasControl(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t count = data[0] % 8;
    std::vector<std::string> secrets;
    std::size_t at = 1;
    for (std::size_t i = 0; i < count && at < size; ++i) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        secrets.emplace_back(input.substr(at + 1, length));
        at += 1 + length;
    }
    const std::string_view text = input.substr(std::min(at, size));

    const std::string line = KivoText::serverLine(text, secrets);
    if (line.size() > KivoText::kServerTextLimit + std::string_view("…").size() || hasControl(line))
        std::abort();

    const std::string whole = KivoText::redacted(text, secrets);
    for (const std::string& secret : secrets) {
        if (!secret.empty() && !sharesACharacterWithTheMark(secret) &&
            whole.find(secret) != std::string::npos) {
            std::abort();  // a secret left in view
        }
    }
    return 0;
}
