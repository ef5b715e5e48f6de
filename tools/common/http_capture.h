#pragma once

#include <httplib.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

// What the loopback servers of the simulators and the tests record of a request.
namespace KivoHTTPCapture {

// Header names compare without regard to letter case.
inline bool sameHeaderName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The headers the client sent; cpp-httplib adds the REMOTE_/LOCAL_ ones itself.
inline std::vector<std::pair<std::string, std::string>> clientHeaders(const httplib::Request& in) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : in.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        headers.emplace_back(name, value);
    }
    return headers;
}

// The raw query after "?", or empty.
inline std::string rawQuery(const httplib::Request& in) {
    const auto mark = in.target.find('?');
    return mark == std::string::npos ? std::string() : in.target.substr(mark + 1);
}

}  // namespace KivoHTTPCapture
