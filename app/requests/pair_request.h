#pragma once

#include <QProcess>
#include <QString>
#include <memory>
#include <optional>

// A validated cloud auto-pairing request: the cloud origin, the one-time pair
// code and the one-time pair secret, taken from a "kivonimbo-pair://pair?..."
// link or from the helper command line that the browser shows for copying.
// Construction gives no reason for a rejection; the caller picks the message.
class PairRequest {
  public:
    // Inputs longer than this many UTF-8 bytes are rejected before parsing.
    static constexpr qsizetype maxInputBytes = 4096;

    static std::optional<PairRequest> from(const QString& text);

    const QString& origin() const { return origin_; }
    // Where the credentials go, as the window names it: the origin's host in
    // ASCII (punycode stays punycode, lower case, an IPv6 literal in brackets)
    // and ":port" when the origin gives one.
    QString host() const;
    const QString& code() const { return code_; }
    // Never shown or logged; it reaches the helper only through its standard input.
    const QString& secret() const { return secret_; }

    // The helper process for this request, configured but not started:
    // "--cloud-url" origin "--pair-code" code "--pair-secret-file" "-",
    // standard input a pipe (the caller writes secretInput() to it and closes
    // it), standard output and error merged, the app's environment without the
    // SDK token variables.
    std::unique_ptr<QProcess> helper(const QString& executable) const;

    // The bytes the caller writes to the helper's standard input: the secret in
    // UTF-8, without a line end.
    QByteArray secretInput() const { return secret_.toUtf8(); }

  private:
    PairRequest(QString origin, QString code, QString secret);

    QString origin_;
    QString code_;
    QString secret_;
};
