/*
 * Works out the simulated backend's answers and turns each exchange into something that can be
 * logged, without touching a socket. respond() picks the endpoint from the path, checks the
 * method, and lets a configured failure take precedence over the endpoint's own handler. record()
 * keeps the exchange raw, redacted() masks a copy of it, and summaryLine() formats that masked
 * copy. Nothing is remembered between requests, so a submission is accepted without an earlier
 * ticket.
 */
#include "cloud_sim.h"

#include "common/http_capture.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace KivoCloudSim {
namespace {

const std::string kRedacted = "[REDACTED]";

// The size test must come first: with a text shorter than the suffix, the unsigned subtraction
// would wrap round and compare() would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using KivoHTTPCapture::sameHeaderName;

// The first match wins when a header is repeated. An absent header gives nullopt, which differs
// from one sent with an empty value.
std::optional<std::string> header(const Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (sameHeaderName(key, name))
            return value;
    }
    return std::nullopt;
}

Reply json(int status, const Json& body) {
    return Reply{status, body.dump(), "application/json"};
}

Reply refusal(int status, const std::string& error) {
    return json(status, {{"ok", false}, {"error", error}});
}

// A missing member and one of another type both read as empty, so a pairCode of 5 is compared as
// an empty string instead of raising a type error.
std::string stringOr(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pair code and secret guard both backend endpoints.
std::optional<Reply> checkPairCredentials(const Config& config, const Json& body) {
    // Parsing without exceptions yields a discarded value for malformed text. That is not an
    // object either, so broken JSON and a valid [] both get this 400.
    if (!body.is_object())
        return refusal(400, "invalid_json");
    // One error covers both members, so the answer does not tell which of them was wrong.
    if (stringOr(body, "pairCode") != config.pairCode ||
        stringOr(body, "pairSecret") != config.pairSecret) {
        return refusal(403, "invalid_pair_credentials");
    }
    return std::nullopt;
}

// Credentials are checked before the configured refusal, so ticketError reaches only a caller that
// sent the right pair code and secret.
Reply ticket(const Config& config, const Request& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (auto refused = checkPairCredentials(config, body))
        return *refused;
    if (config.ticketError)
        return refusal(config.ticketErrorStatus, *config.ticketError);
    Json answer = {{"ok", true}};
    if (config.sdkToken)
        answer["sdkToken"] = *config.sdkToken;
    if (config.bleName)
        answer["bleName"] = *config.bleName;
    if (config.kivoName)
        answer["kivoName"] = *config.kivoName;
    // The identity member is left out altogether when neither part is configured; with one part
    // set, the object holds just that one.
    if (config.identityMac || config.identityNodeId) {
        Json identity = Json::object();
        if (config.identityMac)
            identity["mac"] = *config.identityMac;
        if (config.identityNodeId)
            identity["node_id"] = *config.identityNodeId;
        answer["identity"] = identity;
    }
    return json(200, answer);
}

Reply submit(const Config& config, const Request& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (auto refused = checkPairCredentials(config, body))
        return *refused;
    // The configured refusal comes before the pairingJson check, so it applies whatever the
    // submission holds. submitMessage has no effect without submitError.
    if (config.submitError) {
        Json answer = {{"ok", false}, {"error", *config.submitError}};
        if (config.submitMessage)
            answer["message"] = *config.submitMessage;
        return json(config.submitErrorStatus, answer);
    }
    // The order of these tests matters: the iterator is compared with end() before it is used, and
    // contains() comes before operator[], which on a const object requires the key to exist.
    const auto pairingJson = body.find("pairingJson");
    if (pairingJson == body.end() || !pairingJson->is_object() ||
        !pairingJson->contains("identity") || !(*pairingJson)["identity"].is_object() ||
        !pairingJson->contains("pairing") || !(*pairingJson)["pairing"].is_object()) {
        return json(400, {{"ok", false},
                          {"error", "invalid_pairing_json"},
                          {"message", "pairingJson must hold identity and pairing objects"}});
    }
    return json(200, {{"ok", true}});
}

// The two forced modes return before the request is looked at, so even a correct token gets the
// 401 or the empty 200.
Reply tokenCheck(const Config& config, const Request& request) {
    switch (config.tokenCheck) {
        case TokenCheck::unauthorized:
            return json(401, {{"error", "unauthorized"}});
        case TokenCheck::emptyBody:
            return Reply{200, "", "application/json"};
        case TokenCheck::normal:
            break;
    }
    const std::string authorization = header(request, "Authorization").value_or("");
    const std::string prefix = "Bearer ";
    // The scheme is matched exactly, including case and the one space: "Bearer abc" gives "abc",
    // while "bearer abc" gives an empty token and so a 401.
    const std::string token =
        authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
    // An empty token is refused even when no accessToken is configured; "any token" still means
    // one has to be sent.
    if (token.empty() || (config.accessToken && token != *config.accessToken)) {
        return json(401, {{"error", "unauthorized"}});
    }
    return json(200, {{"vms", Json::array()}});
}

// The alphabet must have 1 to 256 characters. An empty one would divide by zero, and a longer one
// would make limit 0, so the loop would reject every byte and never end.
std::string randomFrom(const std::string& alphabet, std::size_t length) {
    std::string text;
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - 256 % alphabet.size();
    while (text.size() < length) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            throw std::runtime_error("RAND_bytes failed");
        // With 62 characters limit is 256 - 8 = 248, so bytes 248 to 255 are drawn again;
        // otherwise the first 8 characters would come up more often. With 32 or 64 characters
        // limit is 256 and no byte is rejected.
        if (byte < limit)
            text.push_back(alphabet[byte % alphabet.size()]);
    }
    return text;
}

// I, O, 0 and 1 are left out, which leaves 32 characters.
const std::string kUpperDigits = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const std::string kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The search resumes after the inserted marker, so a needle such as "RED" is not found again
// inside "[REDACTED]". An empty needle would match at every position and grow the text without
// end, hence the early return.
void replaceAll(std::string& text, const std::string& needle) {
    if (needle.empty())
        return;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + kRedacted.size())) {
        text.replace(at, needle.size(), kRedacted);
    }
}

bool isCredentialKey(const std::string& key) {
    static const std::set<std::string> keys = {
        "pairCode",    "pairSecret",   "sdkToken", "sdk_token", "access_token", "refresh_token",
        "accessToken", "refreshToken", "password", "secret",    "token",        "sdk_token_hint"};
    return keys.count(key) > 0;
}

// Secrets are replaced in the order given, so the caller has to sort them with the longest first.
void scrub(std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) replaceAll(text, secret);
}

// Edits the value in place. A string under a credential key is masked whole, whatever it holds;
// other strings lose only the known secrets. An object or array under such a key is descended
// into, and numbers, booleans and null stay as they are.
void redactJSON(Json& value, const std::vector<std::string>& secrets) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isCredentialKey(it.key()) && it->is_string()) {
                *it = kRedacted;
            } else {
                redactJSON(*it, secrets);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) redactJSON(element, secrets);
    } else if (value.is_string()) {
        scrub(value.get_ref<std::string&>(), secrets);
    }
}

}  // namespace

// "/kivo/api/kivo/pair/ticket" is a ticket request, but the same path with a trailing slash is not
// and falls through to other.
Endpoint classify(const std::string& path) {
    if (endsWith(path, "/api/kivo/pair/ticket"))
        return Endpoint::ticket;
    if (endsWith(path, "/api/kivo/pair/submit"))
        return Endpoint::submit;
    if (endsWith(path, "/fetch_vms"))
        return Endpoint::tokenCheck;
    return Endpoint::other;
}

std::optional<std::set<Endpoint>> parseEndpoints(const std::string& name) {
    if (name == "ticket")
        return std::set{Endpoint::ticket};
    if (name == "submit")
        return std::set{Endpoint::submit};
    if (name == "token")
        return std::set{Endpoint::tokenCheck};
    if (name == "all")
        return std::set{Endpoint::ticket, Endpoint::submit, Endpoint::tokenCheck};
    return std::nullopt;
}

// An unknown path or wrong method is answered at once: these returns skip both the configured
// failures and the delay. An endpoint in both noAnswer and nonJSON gets no answer.
Reply respond(const Config& config, const Request& request) {
    const Endpoint endpoint = classify(request.path);
    if (endpoint == Endpoint::other)
        return refusal(404, "not_found");
    const std::string method = endpoint == Endpoint::tokenCheck ? "GET" : "POST";
    if (request.method != method)
        return refusal(405, "method_not_allowed");

    Reply reply;
    if (config.noAnswer.count(endpoint) > 0) {
        // status keeps its default of 200 here, so code that reads a Reply has to look at never
        // first, as record() does.
        reply.never = true;
    } else if (config.nonJSON.count(endpoint) > 0) {
        reply = Reply{200, "<html><body>502 Bad Gateway</body></html>", "text/html"};
    } else if (endpoint == Endpoint::ticket) {
        reply = ticket(config, request);
    } else if (endpoint == Endpoint::submit) {
        reply = submit(config, request);
    } else {
        reply = tokenCheck(config, request);
    }
    reply.delay = config.delay;
    return reply;
}

std::string randomPairCode() {
    return "SIM-" + randomFrom(kUpperDigits, 8);
}

std::string randomPairSecret() {
    return randomFrom(kAlphanumeric + "-_", 40);
}

std::string randomSDKToken() {
    return "kbst_sim" + randomFrom(kAlphanumeric, 32);
}

// Works on bytes, so "/" becomes %2F and a two-byte UTF-8 character becomes two escapes. The loop
// variable is unsigned because a negative char would give a negative index into digits.
std::string percentEncode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0x0F];
        }
    }
    return encoded;
}

// Each value is encoded on its own, so an "&" or "=" in a secret cannot end its parameter early.
std::string pairingLink(const std::string& baseURL, const std::string& code,
                        const std::string& secret) {
    return "kivonimbo-pair://pair?url=" + percentEncode(baseURL) + "&code=" + percentEncode(code) +
           "&secret=" + percentEncode(secret);
}

// The result holds secrets in the clear. For a repeated header the last value stays, and a null
// status marks a request that was never answered.
Json record(const Request& request, const Reply& reply) {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return {
        {"method", request.method}, {"path", request.path},
        {"query", request.query},   {"headers", headers},
        {"body", request.body},     {"status", reply.never ? Json(nullptr) : Json(reply.status)}};
}

Json redacted(const Config& config, const Json& raw) {
    std::vector<std::string> secrets;
    // Longer first, so a secret that contains a shorter one is hidden whole.
    for (const auto& value : {std::optional(config.pairSecret), std::optional(config.pairCode),
                              config.sdkToken, config.accessToken}) {
        // Tokens that are not configured are skipped.
        if (value && !value->empty())
            secrets.push_back(*value);
    }
    Json result = raw;
    for (auto it = result["headers"].begin(); it != result["headers"].end(); ++it) {
        std::string name = it.key();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "authorization" && it->is_string()) {
            const std::string value = it->get<std::string>();
            const auto space = value.find(' ');
            if (space != std::string::npos && space + 1 < value.size()) {
                // For "Bearer abc" the scheme stays readable and "abc" joins the secrets, so the
                // token the client sent is also masked where it recurs in the body or query. A
                // value with nothing after a space is masked whole.
                secrets.push_back(value.substr(space + 1));
                *it = value.substr(0, space + 1) + kRedacted;
            } else {
                *it = kRedacted;
            }
        } else if (name == "cookie") {
            *it = kRedacted;
        }
    }
    // Sorting has to wait until the header loop has added its tokens. With "abc" replaced before
    // "abcdef", the text would keep "[REDACTED]def".
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

    std::string body = raw.value("body", "");
    Json parsed = Json::parse(body, nullptr, false);
    // Only objects and arrays are stored as JSON; plain text and JSON scalars are scrubbed as text
    // and stay strings.
    if (!parsed.is_discarded() && parsed.is_structured()) {
        redactJSON(parsed, secrets);
        result["body"] = parsed;
    } else {
        scrub(body, secrets);
        result["body"] = body;
    }
    std::string query = raw.value("query", "");
    scrub(query, secrets);
    result["query"] = query;
    return result;
}

// Expects the output of redacted(): status, headers and body are read with operator[] on a const
// object, so they must be present.
std::string summaryLine(const Json& redactedRecord) {
    std::string line =
        "SUMMARY " + redactedRecord.value("method", "") + " " + redactedRecord.value("path", "");
    const Json& status = redactedRecord["status"];
    line += " status=" + (status.is_number() ? std::to_string(status.get<int>()) : "none");
    for (auto it = redactedRecord["headers"].begin(); it != redactedRecord["headers"].end(); ++it) {
        if (sameHeaderName(it.key(), "Authorization") && it->is_string()) {
            line += " authorization=" + it->get<std::string>();
        }
    }
    const Json& body = redactedRecord["body"];
    if (body.is_structured()) {
        // The replace handler substitutes invalid UTF-8 where dump() would otherwise throw, and
        // dumping escapes line breaks, so the summary stays on one line.
        line += " body=" + body.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (body.is_string() && !body.get<std::string>().empty()) {
        line += " body=" + body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return line;
}

}  // namespace KivoCloudSim
