#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto_helpers.h"
#include "core/json.h"
#include "core/secure_bytes.h"

// The error of the cloud client: one text, shown to the user unchanged behind
// "ERROR: ". It never names the host, the pair code, the
// pair secret or any token.
class KivoCloudError : public std::runtime_error {
  public:
    explicit KivoCloudError(std::string message)
        : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

// The conversation with the KivoNimbo backend in cloud auto-pairing mode: the
// base URL check, the ticket for a pair code and secret, the identity the
// ticket suggests, and the submission of the saved pairing state.
namespace KivoCloudClient {

inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr const char* kUserAgent = "kivo-pindo/0.1.0";
inline constexpr const char* kTicketPath = "api/kivo/pair/ticket";
inline constexpr const char* kSubmitPath = "api/kivo/pair/submit";

// What a ticket suggests; each text trimmed, absent when empty.
struct TicketResponse {
    std::optional<SecureString> sdkToken;
    std::optional<std::string> bleName;  // controls escaped, secrets of the run hidden
    std::optional<std::string> kivoName;
    std::optional<std::string> identityMac;
    std::optional<std::string> identityNodeId;
};

struct PostResult {
    long statusCode = 0;  // 0 when the answer was not HTTP
    Json json;            // the answer's JSON object, or {} for anything else
};

// The checked base URL: blanks and trailing "/" removed; http or https; a host
// and no user name or password; http only for "127.0.0.1" and "localhost"; with
// requireLocalhost only those two hosts. Port, path, query and fragment kept.
std::optional<std::string> validateCloudBaseURL(std::string_view raw, bool requireLocalhost);

// The URL's host ("" when it has none or does not parse).
std::string urlHost(const std::string& url);
// The URL's path as written ("" when it does not parse).
std::string urlPath(const std::string& url);
// The base URL with relativePath appended as path components after its own
// path; its query and fragment stay. Absent when the base does not parse.
std::optional<std::string> endpointURL(const std::string& baseURL, std::string_view relativePath);

// "xx:xx:xx:xx:xx:xx" in hex digits of either case.
bool isValidMac(std::string_view text);
// Lower-case ASCII letters, "-", six lower-case hex digits.
bool isValidNodeId(std::string_view text);

// The identity a ticket suggests; invalid parts count as absent; with neither a
// fresh one.
KivoIdentity resolveIdentity(const std::optional<std::string>& mac,
                             const std::optional<std::string>& nodeId);

// POSTs body as compact sorted JSON. Throws KivoCloudError for transport
// failures, the request's time-out included ("クラウドサーバーへの接続に失敗しました
// (" + path + "): " + a text naming no host); a serialisation error of the body
// is thrown as is.
// The status is not judged here.
PostResult postJSON(const std::string& url, const Json& body, std::chrono::milliseconds timeout);

// alsoHidden: secrets of this run besides the pair code and secret (the local
// SDK token); no server text that reaches a message or line shows any of them.
TicketResponse fetchTicket(const std::string& baseURL, const std::string& pairCode,
                           const std::string& pairSecret,
                           std::chrono::milliseconds timeout = kRequestTimeout,
                           const std::vector<std::string>& alsoHidden = {});

// Sends "identity.json" and "pairing.json" of stateDir; kivoName only when not blank.
// The phone's tokens in the state, the pair code and secret and alsoHidden (the
// SDK token) never appear in the error message.
void submitPairing(const std::string& baseURL, const std::string& pairCode,
                   const std::string& pairSecret, const std::optional<std::string>& kivoName,
                   const std::filesystem::path& stateDir,
                   std::chrono::milliseconds timeout = kRequestTimeout,
                   const std::vector<std::string>& alsoHidden = {});

}  // namespace KivoCloudClient
