#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/secure_bytes.h"

// Asks the backend whether a device access token is good: the pairer's one
// call to the network, kept behind this seam so that the pairer itself needs
// no HTTP stack.
class KivoTokenCheck {
  public:
    struct Request {
        std::string url;  // an absolute https URL
        SecureString accessToken;
    };
    struct Outcome {
        long status = 0;
        bool hasBody = false;
        // Set when no HTTP answer came at all.
        std::optional<std::string> transportError;
        // The URL is not one a request can be sent to; nothing was sent.
        bool malformedURL = false;
    };
    using Completion = std::function<void(const Outcome&)>;

    virtual ~KivoTokenCheck() = default;
    // Starts a check. done runs on the main queue, later or (when the check
    // cannot even start) at once.
    virtual void check(const Request& request, Completion done) = 0;
};
