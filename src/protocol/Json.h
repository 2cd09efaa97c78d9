#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <initializer_list>
#include <optional>

namespace ombrix::json {

// Reads a JSON text whose top level is an object or an array. Anything else
// (empty input, a bare value, invalid UTF-8, nesting beyond Qt's fixed limit)
// throws JsonReadError. Numbers are never booleans.
QJsonDocument read(const QByteArray &bytes);

// Reads a JSON text and insists on an object at top level; an array is a
// JsonReadError-free "not an object" and is reported as std::nullopt.
std::optional<QJsonObject> readObject(const QByteArray &bytes);

// True when `object` has exactly the members `names`, no more and no fewer.
bool hasExactly(const QJsonObject &object, std::initializer_list<const char *> names);

// Compact UTF-8 JSON of an object whose members are all strings.
QByteArray writeStrings(const QMap<QString, QString> &members);
// Compact UTF-8 JSON of an object (QJsonObject keeps its keys sorted).
QByteArray write(const QJsonObject &object);

// The number of Unicode code points of a text (not of UTF-16 units).
qsizetype codePoints(const QString &text);

} // namespace ombrix::json
