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

// Reads a JSON text whose top level is an object or an array. Anything else
// (empty input, a bare value, invalid UTF-8, an escaped unpaired surrogate such
// as "\ud800" in a string or member name, a raw U+FEFF, which Qt would drop at
// the start of a string, nesting beyond Qt's fixed limit)
// throws JsonReadError. Numbers are never booleans. Every text of a document
// that was read is whole Unicode text, so it can be written back as it was read.
QJsonDocument read(const QByteArray &bytes);

// Reads a JSON text and insists on an object at top level; an array is a
// JsonReadError-free "not an object" and is reported as std::nullopt.
std::optional<QJsonObject> readObject(const QByteArray &bytes);

// True when `object` has exactly the members `names`, no more and no fewer.
bool hasExactly(const QJsonObject &object, std::initializer_list<const char *> names);

// Compact UTF-8 JSON of an object whose members are all strings.
QByteArray writeStrings(const QMap<QString, QString> &members);
// Compact UTF-8 JSON of an object (QJsonObject keeps its keys sorted) or of an
// array. U+FEFF is written escaped, so that read() takes it back as it was.
QByteArray write(const QJsonObject &object);
QByteArray write(const QJsonArray &array);

// The number of Unicode code points of a text (not of UTF-16 units).
qsizetype codePoints(const QString &text);

} // namespace ombrix::json
