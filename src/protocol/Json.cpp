#include "protocol/Json.h"

#include "core/Errors.h"

#include <QJsonArray>
#include <QJsonParseError>

namespace ombrix::json {

namespace {

// Qt's reader turns an escaped unpaired surrogate ("\ud800") into a lone UTF-16
// unit. Such a text is no Unicode text: it cannot be written back as it was read,
// and a pattern cannot be matched against it. Every member name and every string
// of the document must therefore be whole.
bool allTextWhole(const QJsonValue &value);

bool allTextWhole(const QJsonObject &object) {
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!QStringView(it.key()).isValidUtf16() || !allTextWhole(it.value()))
            return false;
    }
    return true;
}

bool allTextWhole(const QJsonArray &array) {
    for (const auto &element : array) {
        if (!allTextWhole(element))
            return false;
    }
    return true;
}

bool allTextWhole(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().isValidUtf16();
    case QJsonValue::Object:
        return allTextWhole(value.toObject());
    case QJsonValue::Array:
        return allTextWhole(value.toArray());
    default:
        return true;
    }
}

// The UTF-8 form of U+FEFF. Qt's reader silently drops it at the start of a string
// (as if it were a byte order mark), so a text holding it would not read as sent;
// the writers below escape it instead.
constexpr char byteOrderMark[] = "\xef\xbb\xbf";

QByteArray escapeByteOrderMarks(QByteArray written) {
    return written.replace(QByteArrayView(byteOrderMark, 3), QByteArrayView("\\ufeff"));
}

} // namespace

QJsonDocument read(const QByteArray &bytes) {
    if (bytes.contains(QByteArrayView(byteOrderMark, 3)))
        throw JsonReadError(QStringLiteral("a raw U+FEFF would not be read as written"));
    QJsonParseError error{};
    auto document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        throw JsonReadError(error.errorString());
    const bool whole = document.isObject() ? allTextWhole(document.object()) : allTextWhole(document.array());
    if (!whole)
        throw JsonReadError(QStringLiteral("a text holds an unpaired surrogate"));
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
    return escapeByteOrderMarks(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray write(const QJsonArray &array) {
    return escapeByteOrderMarks(QJsonDocument(array).toJson(QJsonDocument::Compact));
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
