#pragma once

#include <QProcess>
#include <QString>
#include <memory>
#include <optional>

// A QR handoff request for the KivoTazu phone app: an optional SDK token, from a
// "kivotazu-pair://pair?sdk_token=..." link or from a pasted bare token. A
// present token always passes isValidSDKToken. The token is a secret: it reaches
// the helper only through its standard input.
class KivoTazuRequest {
  public:
    static constexpr qsizetype maxInputBytes = 4096;

    // "kbst_" followed by 8 to 256 ASCII letters, digits, "-", "." or "_".
    static bool isValidSDKToken(const QString& text);

    // No text or a blank one: a request without a token; a trimmed valid token:
    // a request with it; anything else: none.
    static std::optional<KivoTazuRequest> fromSdkToken(const std::optional<QString>& text);
    // A "kivotazu-pair://pair" link: without a query a request without a token;
    // with exactly one "sdk_token" item holding a valid token a request with it;
    // anything else: none.
    static std::optional<KivoTazuRequest> fromUrlString(const QString& text);

    const std::optional<QString>& sdkToken() const { return sdkToken_; }

    // The helper process, configured but not started: "--kivotazu-qr"
    // "--sdk-token-file" "-", standard input a pipe (the caller writes
    // tokenInput() to it and closes it), standard output and error merged, the
    // app's environment without the SDK token variables.
    std::unique_ptr<QProcess> helper(const QString& executable) const;

    // The token's UTF-8 bytes without a line end (empty without a token).
    QByteArray tokenInput() const { return sdkToken_ ? sdkToken_->toUtf8() : QByteArray(); }

    bool operator==(const KivoTazuRequest& other) const = default;

  private:
    explicit KivoTazuRequest(std::optional<QString> sdkToken);

    std::optional<QString> sdkToken_;
};
