#include "cloud/cloud_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "cloud/http_client.h"
#include "core/output_texts.h"
#include "core/text_utils.h"
#include "state/state_store.h"

namespace KivoCloudClient {
namespace {

// Secrets that a server text must not show.
using Hidden = std::vector<std::string>;

void wipeAll(Hidden& texts) {
    for (std::string& text : texts) {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
    texts.clear();
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlFree>;

CurlUrl parseURL(const std::string& text) {
    CurlUrl url(curl_url());
    if (!url)
        throw std::bad_alloc();
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return nullptr;
    }
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lowerASCII(c);
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowered(a) == lowered(b);
}

bool isHex(char c, bool lowerOnly) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
}

// The host as typed in the authority (the part between "//" and the first "/",
// "?" or "#"), without the port.
std::string_view typedHost(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// ---- messages ---------------------------------------------------------------

// libcurl's detailed text names the host or its address for most failures; only
// certificate problems are worth the detail and never carry either.
std::string safeDescription(const KivoHTTP::TransportError& error, const std::string& host) {
    const std::string& detail = error.description();
    const bool certificateProblem = detail.rfind("SSL certificate problem: ", 0) == 0;
    if (certificateProblem &&
        (host.empty() || lowered(detail).find(lowered(host)) == std::string::npos)) {
        return detail;
    }
    return error.genericDescription();
}

// A text from the server goes into one output line: every secret the helper
// holds that the server echoes is hidden, controls are shown escaped, and a
// long text is cut short.
std::string serverText(const std::string& text, const Hidden& hidden) {
    return KivoText::serverLine(text, hidden);
}

// ---- JSON helpers -------------------------------------------------------------

using KivoJson::member;
using KivoJson::stringMember;

bool okIsTrue(const Json& object) {
    const Json* ok = member(object, "ok");
    return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

std::optional<std::string> trimmedOrAbsent(const std::string* text) {
    if (text == nullptr)
        return std::nullopt;
    std::string trimmed = KivoText::trimWhitespaceAndNewlines(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

std::string endpointOrThrow(const std::string& baseURL, const char* relativePath) {
    auto url = endpointURL(baseURL, relativePath);
    if (!url) {
        throw KivoCloudError(KivoTexts::cloudConnectFailed(
            "/" + std::string(relativePath), curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    }
    return *url;
}

std::string errorCode(const Json& answer, long status, const Hidden& hidden) {
    if (const std::string* error = stringMember(answer, "error")) {
        return serverText(*error, hidden);
    }
    return "http_" + std::to_string(status);
}

TicketResponse ticketFrom(const Json& answer, Hidden hidden) {
    TicketResponse ticket;
    if (auto token = trimmedOrAbsent(stringMember(answer, "sdkToken"))) {
        ticket.sdkToken = SecureString(std::move(*token));
        hidden.push_back(ticket.sdkToken->str());
    }
    // The name is advertised and printed: it must neither break a line nor
    // carry a secret of this run.
    if (auto name = trimmedOrAbsent(stringMember(answer, "bleName")))
        ticket.bleName = serverText(*name, hidden);
    wipeAll(hidden);
    ticket.kivoName = trimmedOrAbsent(stringMember(answer, "kivoName"));
    static const Json kNoIdentity = Json::object();
    const Json* identity = member(answer, "identity");
    const Json& identityObject = identity != nullptr ? *identity : kNoIdentity;
    ticket.identityMac = trimmedOrAbsent(stringMember(identityObject, "mac"));
    const std::string* nodeId = stringMember(identityObject, "node_id");
    if (nodeId == nullptr)
        nodeId = stringMember(identityObject, "nodeId");
    if (nodeId == nullptr)
        nodeId = stringMember(answer, "node_id");
    if (nodeId == nullptr)
        nodeId = stringMember(answer, "nodeId");
    ticket.identityNodeId = trimmedOrAbsent(nodeId);
    return ticket;
}

}  // namespace

std::optional<std::string> validateCloudBaseURL(std::string_view raw, bool requireLocalhost) {
    std::string text = KivoText::trimWhitespaceAndNewlines(raw);
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty())
        return std::nullopt;

    // "scheme://authority...": libcurl would also take "https:/host" and
    // "https:///host", which have no host as written.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text.compare(colon + 1, 2, "//") != 0) {
        return std::nullopt;
    }
    const std::size_t authorityStart = colon + 3;
    const std::size_t authorityEnd =
        std::min(text.find_first_of("/?#", authorityStart), text.size());
    const std::string_view authority =
        std::string_view(text).substr(authorityStart, authorityEnd - authorityStart);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;

    const CurlUrl url = parseURL(text);
    if (!url)
        return std::nullopt;
    const std::string scheme = lowered(part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "https" && scheme != "http")
        return std::nullopt;
    const std::string host = part(url.get(), CURLUPART_HOST).value_or("");
    if (host.empty())
        return std::nullopt;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD))
        return std::nullopt;
    // libcurl rewrites some hosts ("127.1", percent escapes); the rules below
    // apply to the host as typed, so a rewritten one is refused.
    const std::string_view typed = typedHost(authority);
    if (host.front() != '[' && !equalsIgnoringCase(typed, host))
        return std::nullopt;

    const std::string lowerHost = lowered(host);
    const bool loopback = lowerHost == "127.0.0.1" || lowerHost == "localhost";
    if (requireLocalhost && !loopback)
        return std::nullopt;
    if (scheme == "http" && !loopback)
        return std::nullopt;

    std::string result = text.substr(0, colon) + "://" + host;
    if (auto port = part(url.get(), CURLUPART_PORT))
        result += ":" + *port;
    // libcurl reports "/" for an empty path; keep the path only when one was written.
    if (authorityEnd < text.size() && text[authorityEnd] == '/') {
        result += part(url.get(), CURLUPART_PATH).value_or("");
    }
    if (auto query = part(url.get(), CURLUPART_QUERY))
        result += "?" + *query;
    if (auto fragment = part(url.get(), CURLUPART_FRAGMENT))
        result += "#" + *fragment;
    return result;
}

std::string urlHost(const std::string& url) {
    const CurlUrl parsed = parseURL(url);
    return parsed ? part(parsed.get(), CURLUPART_HOST).value_or("") : "";
}

std::string urlPath(const std::string& url) {
    const CurlUrl parsed = parseURL(url);
    return parsed ? part(parsed.get(), CURLUPART_PATH).value_or("") : "";
}

std::optional<std::string> endpointURL(const std::string& baseURL, std::string_view relativePath) {
    const CurlUrl url = parseURL(baseURL);
    if (!url)
        return std::nullopt;
    std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    if (path.empty() || path.back() != '/')
        path += '/';
    path += relativePath;
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return part(url.get(), CURLUPART_URL);
}

bool isValidMac(std::string_view text) {
    if (text.size() != 17)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok = i % 3 == 2 ? text[i] == ':' : isHex(text[i], false);
        if (!ok)
            return false;
    }
    return true;
}

bool isValidNodeId(std::string_view text) {
    if (text.size() < 8)
        return false;
    const std::size_t dash = text.size() - 7;
    if (text[dash] != '-')
        return false;
    for (std::size_t i = 0; i < dash; ++i) {
        if (text[i] < 'a' || text[i] > 'z')
            return false;
    }
    for (std::size_t i = dash + 1; i < text.size(); ++i) {
        if (!isHex(text[i], true))
            return false;
    }
    return true;
}

KivoIdentity resolveIdentity(const std::optional<std::string>& mac,
                             const std::optional<std::string>& nodeId) {
    const std::optional<std::string> keptMac =
        mac && isValidMac(*mac) ? std::optional(lowered(*mac)) : std::nullopt;
    const std::optional<std::string> keptNode =
        nodeId && isValidNodeId(*nodeId) ? nodeId : std::nullopt;

    if (keptMac && keptNode)
        return KivoIdentity{*keptMac, *keptNode, "ostra-link:" + *keptMac};
    if (keptMac) {
        std::string digits;
        for (char c : *keptMac) {
            if (c != ':')
                digits.push_back(c);
        }
        return KivoIdentity{*keptMac, "brick-" + digits.substr(digits.size() - 6),
                            "ostra-link:" + *keptMac};
    }
    if (keptNode) {
        const std::string h = lowered(keptNode->substr(keptNode->size() - 6));
        const std::string derived =
            "02:4b:53:" + h.substr(0, 2) + ":" + h.substr(2, 2) + ":" + h.substr(4, 2);
        return KivoIdentity{derived, *keptNode, "ostra-link:" + derived};
    }
    return KivoCryptoHelpers::generateFreshIdentity();
}

PostResult postJSON(const std::string& url, const Json& body, std::chrono::milliseconds timeout) {
    const std::string path = urlPath(url);
    KivoHTTP::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", SecureString("application/json")});
    request.headers.push_back({"Accept", SecureString("application/json")});
    request.headers.push_back({"User-Agent", SecureString(kUserAgent)});
    request.body = SecureString(body.dump());
    request.timeout = timeout;

    KivoHTTP::Response response;
    try {
        response = KivoHTTP::perform(request);
    } catch (const KivoHTTP::TransportError& error) {
        // libcurl ends the transfer at the request's deadline, so a time-out is a
        // failed request like any other, told by libcurl's fixed text.
        throw KivoCloudError(
            KivoTexts::cloudConnectFailed(path, safeDescription(error, urlHost(url))));
    }

    PostResult result;
    result.statusCode = response.status;
    Json parsed = KivoJson::parseLimited(response.body.str());
    if (parsed.is_object()) {
        result.json = std::move(parsed);
    } else {
        KivoJson::wipeStrings(parsed);
        result.json = Json::object();
    }
    return result;
}

TicketResponse fetchTicket(const std::string& baseURL, const std::string& pairCode,
                           const std::string& pairSecret, std::chrono::milliseconds timeout,
                           const std::vector<std::string>& alsoHidden) {
    const std::string url = endpointOrThrow(baseURL, kTicketPath);
    Json body = {{"pairCode", pairCode}, {"pairSecret", pairSecret}};
    const KivoJsonWipe bodyWiper(&body);

    PostResult result = postJSON(url, body, timeout);
    const KivoJsonWipe answerWiper(&result.json);
    Hidden hidden = alsoHidden;
    hidden.push_back(pairCode);
    hidden.push_back(pairSecret);
    if (result.statusCode == 200 && okIsTrue(result.json))
        return ticketFrom(result.json, std::move(hidden));

    const std::string status = std::to_string(result.statusCode);
    const std::string error = errorCode(result.json, result.statusCode, hidden);
    wipeAll(hidden);
    throw KivoCloudError(KivoTexts::ticketRejected(status, error));
}

void submitPairing(const std::string& baseURL, const std::string& pairCode,
                   const std::string& pairSecret, const std::optional<std::string>& kivoName,
                   const std::filesystem::path& stateDir, std::chrono::milliseconds timeout,
                   const std::vector<std::string>& alsoHidden) {
    std::optional<Json> pairing = KivoStateStore::readObject(stateDir, "pairing.json");
    if (!pairing)
        throw KivoCloudError(KivoTexts::kPairingUnreadable);
    const KivoJsonWipe pairingWiper(&*pairing);
    std::optional<Json> identity = KivoStateStore::readObject(stateDir, "identity.json");
    if (!identity)
        throw KivoCloudError(KivoTexts::kIdentityUnreadable);

    const std::string url = endpointOrThrow(baseURL, kSubmitPath);
    Json body = {{"pairCode", pairCode},
                 {"pairSecret", pairSecret},
                 {"pairingJson", {{"identity", *identity}, {"pairing", *pairing}}}};
    const KivoJsonWipe bodyWiper(&body);
    if (kivoName) {
        std::string name = KivoText::trimWhitespaceAndNewlines(*kivoName);
        if (!name.empty())
            body["kivoName"] = std::move(name);
    }

    PostResult result = postJSON(url, body, timeout);
    const KivoJsonWipe answerWiper(&result.json);
    if (result.statusCode == 200 && okIsTrue(result.json))
        return;

    // The phone's tokens are in the state sent; the server must not echo them either.
    Hidden hidden = alsoHidden;
    hidden.push_back(pairCode);
    hidden.push_back(pairSecret);
    for (const char* key : {"access_token", "refresh_token"}) {
        if (const std::string* token = stringMember(*pairing, key))
            hidden.push_back(*token);
    }
    std::string detail = "error=" + errorCode(result.json, result.statusCode, hidden);
    if (const std::string* message = stringMember(result.json, "message");
        message && !message->empty()) {
        detail += ", " + serverText(*message, hidden);
    }
    wipeAll(hidden);
    throw KivoCloudError(KivoTexts::submissionRejected(result.statusCode, detail));
}

}  // namespace KivoCloudClient
