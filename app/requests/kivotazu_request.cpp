/*
 * Turns a bare token or a pairing link into a request, or into nothing when the input breaks a
 * rule. Both factories pass a token through isValidSDKToken before calling the private
 * constructor, which checks nothing itself. An empty outer optional means refusal, while an empty
 * sdkToken_ inside a request means that no token was given.
 */
#include "requests/kivotazu_request.h"

#include "requests/helper_process.h"
#include "requests/link_components.h"

KivoTazuRequest::KivoTazuRequest(std::optional<QString> sdkToken)
    : sdkToken_(std::move(sdkToken)) {}

bool KivoTazuRequest::isValidSDKToken(const QString& text) {
    const QString prefix = QStringLiteral("kbst_");
    if (!text.startsWith(prefix, Qt::CaseSensitive)) {
        return false;
    }
    // The limits include the five-character prefix: 5 + 8 = 13 and 5 + 256 = 261.
    if (text.size() < 13 || text.size() > 261) {
        return false;
    }
    for (qsizetype i = prefix.size(); i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool allowed = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                             (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' || c == u'_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::optional<KivoTazuRequest> KivoTazuRequest::fromSdkToken(const std::optional<QString>& text) {
    if (!text) {
        return KivoTazuRequest(std::nullopt);
    }
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) {
        return KivoTazuRequest(std::nullopt);
    }
    if (!isValidSDKToken(trimmed)) {
        return std::nullopt;
    }
    return KivoTazuRequest(trimmed);
}

std::optional<KivoTazuRequest> KivoTazuRequest::fromUrlString(const QString& text) {
    // Measured before trimming, so surrounding blanks count towards the limit too.
    if (LinkComponents::exceedsBytes(text, maxInputBytes)) {
        return std::nullopt;
    }
    const QString scheme = QStringLiteral("kivotazu-pair");
    const QString trimmed = text.trimmed();
    if (!trimmed.toLower().startsWith(scheme + QStringLiteral("://"))) {
        return std::nullopt;
    }
    const auto url = LinkComponents::parsePairLink(trimmed, scheme);
    if (!url) {
        return std::nullopt;
    }
    const auto items = LinkComponents::queryItems(*url);
    if (!items) {
        return KivoTazuRequest(std::nullopt);
    }
    if (items->size() != 1) {
        return std::nullopt;
    }
    const auto& item = items->front();
    if (item.name != QStringLiteral("sdk_token") || !item.value || !isValidSDKToken(*item.value)) {
        return std::nullopt;
    }
    return KivoTazuRequest(*item.value);
}

std::unique_ptr<QProcess> KivoTazuRequest::helper(const QString& executable) const {
    // The token goes through standard input only, never arguments or environment.
    return HelperProcess::make(
        executable,
        {QStringLiteral("--kivotazu-qr"), QStringLiteral("--sdk-token-file"), QStringLiteral("-")});
}
