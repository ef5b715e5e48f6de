#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The behaviour of kivo-cloud-sim, apart from sockets and process control: which
// answer each request gets, and how requests are recorded and summarised.
namespace KivoCloudSim {

using Json = nlohmann::json;

enum class Endpoint { ticket, submit, tokenCheck, other };

enum class TokenCheck { normal, unauthorized, emptyBody };

struct Config {
    std::string pairCode;
    std::string pairSecret;
    // The ticket's sdkToken; absent: the ticket carries none.
    std::optional<std::string> sdkToken;
    std::optional<std::string> bleName;
    std::optional<std::string> kivoName;
    std::optional<std::string> identityMac;
    std::optional<std::string> identityNodeId;
    // Refusals: {"ok":false,"error":...} with the given status.
    std::optional<std::string> ticketError;
    int ticketErrorStatus = 400;
    std::optional<std::string> submitError;
    std::optional<std::string> submitMessage;
    int submitErrorStatus = 400;
    // The one access token the token check accepts; absent: any bearer token.
    std::optional<std::string> accessToken;
    TokenCheck tokenCheck = TokenCheck::normal;
    std::set<Endpoint> nonJSON;   // answer 200 with a body that is not JSON
    std::set<Endpoint> noAnswer;  // accept and never answer
    std::chrono::milliseconds delay{0};
};

struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool never = false;
    std::chrono::milliseconds delay{0};
};

// Endpoints are matched by the end of the path, so any base path works.
Endpoint classify(const std::string& path);
// Parses an endpoint name for the command line: "ticket", "submit", "token";
// "all" gives all three.
std::optional<std::set<Endpoint>> parseEndpoints(const std::string& name);

Reply respond(const Config& config, const Request& request);

// Random values of the form the pairing link allows.
std::string randomPairCode();    // [A-Za-z0-9-]{4,32}
std::string randomPairSecret();  // [A-Za-z0-9_-]{8,128}
std::string randomSDKToken();    // "kbst_" + letters and digits

std::string percentEncode(const std::string& text);
std::string pairingLink(const std::string& baseURL, const std::string& code,
                        const std::string& secret);

// One JSON line per request, as received.
Json record(const Request& request, const Reply& reply);
// The same with every secret the simulator knows of, and every credential-like
// member, replaced by "[REDACTED]".
Json redacted(const Config& config, const Json& record);
std::string summaryLine(const Json& redactedRecord);

}  // namespace KivoCloudSim
