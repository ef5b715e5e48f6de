/*
 * Splits and checks the text forms that both request types accept. parsePairLink combines a strict
 * QUrl parse with a look at the raw text and hands back a URL that queryItems can take apart. No
 * state is kept between calls.
 */
#include "requests/link_components.h"

namespace LinkComponents {

bool exceedsBytes(const QString& text, qsizetype maxBytes) {
    // UTF-8 takes at most three bytes per UTF-16 unit; skip the conversion when short.
    if (text.size() * 3 <= maxBytes) {
        // With a limit of 4096, 1365 units give 4095 and return here; from 1366 units on the real
        // UTF-8 length decides.
        return false;
    }
    return text.toUtf8().size() > maxBytes;
}

QStringList words(const QString& text) {
    QStringList result;
    QString word;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!word.isEmpty()) {
                result.append(word);
                word.clear();
            }
        } else {
            word.append(c);
        }
    }
    // The last word has no white space after it to trigger the append in the loop.
    if (!word.isEmpty()) {
        result.append(word);
    }
    return result;
}

namespace {

// The authority as written: between "://" and the first "/", "?" or "#".
QString writtenAuthority(const QString& text) {
    const qsizetype start = text.indexOf(QStringLiteral("://"));
    if (start < 0) {
        return {};
    }
    qsizetype end = start + 3;
    while (end < text.size() && text[end] != u'/' && text[end] != u'?' && text[end] != u'#') {
        ++end;
    }
    return text.mid(start + 3, end - start - 3);
}

}  // namespace

std::optional<QUrl> parsePairLink(const QString& text, const QString& scheme) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    if (url.scheme().toLower() != scheme) {
        return std::nullopt;
    }
    if (url.host().toLower() != QStringLiteral("pair")) {
        return std::nullopt;
    }
    // QUrl drops an empty user or port ("@pair", "pair:"); the written authority
    // still shows them.
    const QString authority = writtenAuthority(text);
    if (authority.contains(u'@') || authority.contains(u':')) {
        return std::nullopt;
    }
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.port() != -1 ||
        url.hasFragment() || !url.path().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

std::optional<QList<QueryItem>> queryItems(const QUrl& url) {
    if (!url.hasQuery()) {
        return std::nullopt;
    }
    QList<QueryItem> items;
    // Splitting works on the encoded query and decoding follows per piece, so "%26" inside a value
    // does not start a new item.
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty()) {
        return items;
    }
    // Empty pieces are kept: "a=1&" gives two items, which matters to callers that check the
    // count.
    for (const QString& piece : query.split(u'&')) {
        const qsizetype equals = piece.indexOf(u'=');
        if (equals < 0) {
            items.append({QUrl::fromPercentEncoding(piece.toUtf8()), std::nullopt});
            continue;
        }
        // Only the first "=" separates, so "a=b=c" has the value "b=c"; a "+" stays a plus sign.
        items.append({QUrl::fromPercentEncoding(piece.left(equals).toUtf8()),
                      QUrl::fromPercentEncoding(piece.mid(equals + 1).toUtf8())});
    }
    return items;
}

}  // namespace LinkComponents
