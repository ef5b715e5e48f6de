#pragma once

#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>

// Parsing shared by the two link kinds ("<scheme>://pair?...").
namespace LinkComponents {

// True when the UTF-8 form of text is longer than maxBytes.
bool exceedsBytes(const QString& text, qsizetype maxBytes);

// The text split at every white-space character, empty pieces dropped.
QStringList words(const QString& text);

// The link parsed strictly, or none when it does not parse, the scheme or the
// host (both compared lower-cased) differ, it carries a user, password, port or
// fragment, or its path is not empty.
std::optional<QUrl> parsePairLink(const QString& text, const QString& scheme);

// One query item: the name and, when the item has "=", its decoded value.
struct QueryItem {
    QString name;
    std::optional<QString> value;
};

// The link's query items in order (an empty query has none); none without a query.
std::optional<QList<QueryItem>> queryItems(const QUrl& url);

}  // namespace LinkComponents
