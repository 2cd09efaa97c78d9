#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <initializer_list>
#include <optional>

namespace ombrix::json {

// Where a JSON text comes from; it decides what an escaped unpaired surrogate
// ("\ud800", what JavaScript writes for half a pair) does.
enum class From {
    // An answer of the service: such an escape is read, as a lone UTF-16 unit, and
    // the value rules decide what it does to its value (a title or body is mended,
    // a sender name dropped, anything with a fixed pattern or that gets stored
    // refused). People's texts must never make a whole answer unreadable.
    service,
    // A file or keyring item this program wrote: its texts were whole when written,
    // so such an escape is damage and the document is refused.
    storage,
};

// Reads a JSON text whose top level is an object or an array. Anything else
// (empty input, a bare value, invalid UTF-8, nesting beyond Qt's fixed limit, and
// from storage an escaped unpaired surrogate in a string or member name) throws
// JsonReadError. A raw U+FEFF in a string or member name is read as written,
// wherever it stands; before the document it is skipped as a byte order mark, and
// anywhere else outside a string it is an error. Numbers are never booleans.
QJsonDocument read(const QByteArray &bytes, From from);

// Reads a JSON text and insists on an object at top level; an array is a
// JsonReadError-free "not an object" and is reported as std::nullopt.
std::optional<QJsonObject> readObject(const QByteArray &bytes, From from);

// True when `object` has exactly the members `names`, no more and no fewer.
bool hasExactly(const QJsonObject &object, std::initializer_list<const char *> names);

// Compact UTF-8 JSON of an object whose members are all strings.
QByteArray writeStrings(const QMap<QString, QString> &members);
// Compact UTF-8 JSON of an object (QJsonObject keeps its keys sorted) or of an
// array. U+FEFF is written escaped, as every reader (an older version of this
// program included) takes it back as it was. An unpaired surrogate is written as
// its escape, which read() refuses from storage: what is stored must be whole.
QByteArray write(const QJsonObject &object);
QByteArray write(const QJsonArray &array);

// The number of Unicode code points of a text (not of UTF-16 units).
qsizetype codePoints(const QString &text);

} // namespace ombrix::json
