#include "protocol/Json.h"

#include "core/Errors.h"

#include <QJsonParseError>

namespace ombrix::json {

QJsonDocument read(const QByteArray &bytes) {
    QJsonParseError error{};
    auto document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        throw JsonReadError(error.errorString());
    return document;
}

std::optional<QJsonObject> readObject(const QByteArray &bytes) {
    auto document = read(bytes);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

QByteArray writeStrings(const QMap<QString, QString> &members) {
    QJsonObject object;
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        object.insert(it.key(), it.value());
    return write(object);
}

QByteArray write(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

qsizetype codePoints(const QString &text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

bool hasExactly(const QJsonObject &object, std::initializer_list<const char *> names) {
    if (object.size() != qsizetype(names.size()))
        return false;
    for (const char *name : names) {
        if (!object.contains(QLatin1String(name)))
            return false;
    }
    return true;
}

} // namespace ombrix::json
