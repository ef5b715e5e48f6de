#pragma once

#include <QString>

// Advice for a helper's failure and redaction of secrets from text.
namespace PairAdvice {

// The Japanese advice for a helper line that begins with "ERROR:". The line is
// redacted first; the result never contains any part of the line.
QString recovery(const QString& errorLine);

// The text with QR payloads, SDK tokens, secret JSON string values, secret link
// query values and secret command-line option values replaced.
QString redact(const QString& text);

}  // namespace PairAdvice
