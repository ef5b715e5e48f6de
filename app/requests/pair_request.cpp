/*
 * Accepts a pairing link or a copied command line and reduces both to the same map of url, code
 * and secret, so that one set of checks in from() decides for both. The origin has to equal the
 * form rebuilt from its parsed parts, and code and secret have to match fixed patterns, before the
 * private constructor stores the texts. host() and helper() check nothing again and rely on from()
 * having done so.
 */
#include "requests/pair_request.h"

#include <arpa/inet.h>

#include <QMap>
#include <QRegularExpression>
#include <QUrl>

#include "requests/helper_process.h"
#include "requests/link_components.h"

namespace {

const QString linkScheme = QStringLiteral("kivonimbo-pair");

// Patterns have to bring their own \A and \z, because match() is also content with a hit inside a
// longer text.
bool matchesWhole(const QString& pattern, const QString& text) {
    const QRegularExpression re(pattern);
    return re.match(text).hasMatch();
}

bool validHost(const QString& host) {
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        // An IPv6 literal is tested without its brackets: "[::1]" reaches inet_pton as "::1".
        const QByteArray inner = host.mid(1, host.size() - 2).toUtf8();
        in6_addr address{};
        return inet_pton(AF_INET6, inner.constData(), &address) == 1;
    }
    if (host.toUtf8().size() > 253) {
        return false;
    }
    // A label has 1 to 63 characters (1 + 61 + 1) and a hyphen only inside. Capitals do not match,
    // so the host has to arrive in lower case.
    static const QRegularExpression label(
        QStringLiteral("\\A[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\z"));
    // Keeping empty parts makes "a..b" and a trailing dot fail, since an empty label does not
    // match.
    const QStringList labels = host.split(u'.', Qt::KeepEmptyParts);
    for (const QString& part : labels) {
        if (!label.match(part).hasMatch()) {
            return false;
        }
    }
    return true;
}

// An https origin, or plain http only towards this machine, written exactly as
// the URL parser reads it.
bool validOrigin(const QString& origin) {
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    // The encoded form: QUrl shows an internationalised name in Unicode for some
    // top-level domains, which would never equal the ASCII text of the origin.
    const QString parsedHost = url.host(QUrl::FullyEncoded).toLower();
    if (scheme.isEmpty() || parsedHost.isEmpty()) {
        return false;
    }
    if (url.isRelative()) {
        return false;
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        return false;
    }
    const QString path = url.path();
    if (!path.isEmpty() && path != QStringLiteral("/")) {
        return false;
    }
    if (origin.contains(u'%') || origin.contains(u'\\')) {
        return false;
    }
    const int port = url.port();
    // Port -1 means that none was given; an explicit port 0 is refused.
    if (port != -1 && (port < 1 || port > 65535)) {
        return false;
    }
    // QUrl reports an IPv6 literal without its brackets.
    const QString host = parsedHost.contains(u':') ? u'[' + parsedHost + u']' : parsedHost;
    QString rebuilt = scheme + QStringLiteral("://") + host;
    if (port != -1) {
        rebuilt += u':' + QString::number(port);
    }
    rebuilt += path;
    if (origin.toLower() != rebuilt) {
        return false;
    }
    if (!validHost(host)) {
        return false;
    }
    if (scheme == QStringLiteral("https")) {
        return true;
    }
    if (scheme == QStringLiteral("http")) {
        return host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost");
    }
    return false;
}

using Fields = QMap<QString, QString>;

std::optional<Fields> linkFields(const QString& text) {
    const auto url = LinkComponents::parsePairLink(text, linkScheme);
    if (!url) {
        return std::nullopt;
    }
    // Three items with distinct names are required here, but the names themselves are not checked:
    // an unknown one leaves url, code or secret missing, which from() notices.
    const auto items = LinkComponents::queryItems(*url);
    if (!items || items->size() != 3) {
        return std::nullopt;
    }
    Fields fields;
    for (const auto& item : *items) {
        if (!item.value || fields.contains(item.name)) {
            return std::nullopt;
        }
        fields.insert(item.name, *item.value);
    }
    return fields;
}

std::optional<Fields> commandFields(const QString& text) {
    const QStringList words = LinkComponents::words(text);
    // The program name and three option-value pairs make seven words, in this order only. Quotes
    // are not interpreted, so a quoted URL keeps its quotes and fails validOrigin.
    if (words.size() != 7) {
        return std::nullopt;
    }
    if (words[0] != QStringLiteral("./kivoseltra-pair") &&
        words[0] != QStringLiteral("kivoseltra-pair")) {
        return std::nullopt;
    }
    if (words[1] != QStringLiteral("--cloud-url") || words[3] != QStringLiteral("--pair-code") ||
        words[5] != QStringLiteral("--pair-secret")) {
        return std::nullopt;
    }
    return Fields{{QStringLiteral("url"), words[2]},
                  {QStringLiteral("code"), words[4]},
                  {QStringLiteral("secret"), words[6]}};
}

}  // namespace

PairRequest::PairRequest(QString origin, QString code, QString secret)
    : origin_(std::move(origin)), code_(std::move(code)), secret_(std::move(secret)) {}

std::optional<PairRequest> PairRequest::from(const QString& text) {
    if (LinkComponents::exceedsBytes(text, maxInputBytes)) {
        return std::nullopt;
    }
    const QString trimmed = text.trimmed();
    const bool isLink = trimmed.toLower().startsWith(linkScheme + QStringLiteral("://"));
    const auto fields = isLink ? linkFields(trimmed) : commandFields(trimmed);
    if (!fields) {
        return std::nullopt;
    }
    const auto origin = fields->constFind(QStringLiteral("url"));
    // The cend() test has to stay first, because a missing key leaves nothing to dereference.
    if (origin == fields->cend() || !validOrigin(*origin)) {
        return std::nullopt;
    }
    const auto code = fields->constFind(QStringLiteral("code"));
    if (code == fields->cend() ||
        !matchesWhole(QStringLiteral("\\A[A-Za-z0-9-]{4,32}\\z"), *code)) {
        return std::nullopt;
    }
    const auto secret = fields->constFind(QStringLiteral("secret"));
    if (secret == fields->cend() ||
        !matchesWhole(QStringLiteral("\\A[A-Za-z0-9_-]{8,128}\\z"), *secret)) {
        return std::nullopt;
    }
    // The origin is stored as written, with its capitals and any final "/".
    return PairRequest(*origin, *code, *secret);
}

QString PairRequest::host() const {
    const QUrl url(origin_, QUrl::StrictMode);
    const QString name = url.host(QUrl::FullyEncoded).toLower();
    QString text = name.contains(u':') ? u'[' + name + u']' : name;
    if (url.port() != -1) {
        text += u':' + QString::number(url.port());
    }
    return text;
}

std::unique_ptr<QProcess> PairRequest::helper(const QString& executable) const {
    // The secret goes through standard input: arguments are readable by every
    // local user in /proc/<pid>/cmdline.
    return HelperProcess::make(
        executable, {QStringLiteral("--cloud-url"), origin_, QStringLiteral("--pair-code"), code_,
                     QStringLiteral("--pair-secret-file"), QStringLiteral("-")});
}
