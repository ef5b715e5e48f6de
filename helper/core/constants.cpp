#include "core/constants.h"

#include <cstdlib>

namespace KivoPindoConstants {
namespace {

std::string setting(const char* variable, const char* builtIn) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string(builtIn);
}

bool isHostLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool isBareHostName(const std::string& value) {
    if (value.empty() || value.size() > 253)
        return false;
    size_t labelLength = 0;
    for (char c : value) {
        if (c == '.') {
            if (labelLength == 0)
                return false;
            labelLength = 0;
        } else if (isHostLabelChar(c)) {
            if (++labelLength > 63)
                return false;
        } else {
            return false;
        }
    }
    return labelLength > 0;
}

bool isHttpsOrigin(const std::string& value) {
    const std::string scheme = "https://";
    if (value.rfind(scheme, 0) != 0)
        return false;
    std::string authority = value.substr(scheme.size());
    const auto colon = authority.find(':');
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5)
            return false;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
        }
        const long number = std::strtol(port.c_str(), nullptr, 10);
        if (number < 1 || number > 65535)
            return false;
        authority.resize(colon);
    }
    return isBareHostName(authority);
}

const std::string& defaultAPIBase() {
    static const std::string value = setting("KIVO_API_BASE", KIVO_DEFAULT_API_BASE);
    return value;
}

const std::string& alternativeAPIBase() {
    static const std::string value = setting("KIVO_API_BASE_ALT", KIVO_ALT_API_BASE);
    return value;
}

const std::string& defaultNoiseHost() {
    static const std::string value = setting("KIVO_NOISE_HOST", KIVO_DEFAULT_NOISE_HOST);
    return value;
}

const std::set<std::string>& allowedAPIURLs() {
    static const std::set<std::string> urls{defaultAPIBase(), alternativeAPIBase()};
    return urls;
}

const std::set<std::string>& allowedNoiseHosts() {
    static const std::set<std::string> hosts{defaultNoiseHost()};
    return hosts;
}

std::optional<std::string> invalidDeploymentSetting() {
    if (!isHttpsOrigin(defaultAPIBase()))
        return "KIVO_API_BASE";
    if (!isHttpsOrigin(alternativeAPIBase()))
        return "KIVO_API_BASE_ALT";
    if (!isBareHostName(defaultNoiseHost()))
        return "KIVO_NOISE_HOST";
    return std::nullopt;
}

}  // namespace KivoPindoConstants

namespace KivoServerHosts {

bool apiAllowed(const std::string& value) {
    return value.empty() || KivoPindoConstants::allowedAPIURLs().count(value) > 0;
}

bool noiseAllowed(const std::string& value) {
    return value.empty() || KivoPindoConstants::allowedNoiseHosts().count(value) > 0;
}

std::string apiRoot(const std::string& value) {
    std::string root = (!value.empty() && KivoPindoConstants::allowedAPIURLs().count(value) > 0)
                           ? value
                           : KivoPindoConstants::defaultAPIBase();
    if (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string sanitizePreferredVM(const Json* value) {
    if (value == nullptr || !value->is_string())
        return {};
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > 64)
        return {};
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E)
            return {};
    }
    return text;
}

}  // namespace KivoServerHosts
