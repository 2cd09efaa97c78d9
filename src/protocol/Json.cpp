#include "protocol/Json.h"

#include "core/Errors.h"

#include <QJsonArray>
#include <QJsonParseError>

namespace ombrix::json {

namespace {

// Qt's reader turns an escaped unpaired surrogate ("\ud800") into a lone UTF-16
// unit. Such a text is no Unicode text; a file this program wrote never holds one.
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
// (its UTF-8 decoder takes it for a byte order mark) but keeps its escape.
constexpr char byteOrderMark[] = "\xef\xbb\xbf";
constexpr char escapedMark[] = "\\ufeff";

bool markAt(const QByteArray &bytes, qsizetype at) {
    return QByteArrayView(bytes).sliced(at).startsWith(QByteArrayView(byteOrderMark, 3));
}

// The text with every raw U+FEFF inside a string (member names included) written
// as its escape. Only a character that JSON allows raw in a string becomes its
// own escape, and the strings begin and end where they did, so the result reads
// exactly when the text does (to the same values, every U+FEFF kept) and a rewrite
// never makes invalid JSON valid: the byte after a backslash is never
// touched (a backslash and a raw U+FEFF stay an invalid escape), nor is anything
// outside a string (a U+FEFF there stays an error, except before the document,
// where Qt skips it as a byte order mark).
QByteArray withMarksEscaped(const QByteArray &bytes) {
    if (!bytes.contains(QByteArrayView(byteOrderMark, 3)))
        return bytes;
    QByteArray out;
    out.reserve(bytes.size() + 16);
    bool inString = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (!inString) {
            inString = c == '"';
        } else if (c == '\\') {
            out += c;
            if (++i == bytes.size())
                break;
            out += bytes.at(i);
            continue;
        } else if (c == '"') {
            inString = false;
        } else if (markAt(bytes, i)) {
            out += escapedMark;
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

QByteArray escapeByteOrderMarks(QByteArray written) {
    return written.replace(QByteArrayView(byteOrderMark, 3), QByteArrayView(escapedMark));
}

} // namespace

QJsonDocument read(const QByteArray &bytes, From from) {
    QJsonParseError error{};
    auto document = QJsonDocument::fromJson(withMarksEscaped(bytes), &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        throw JsonReadError(error.errorString());
    if (from == From::storage
        && !(document.isObject() ? allTextWhole(document.object()) : allTextWhole(document.array())))
        throw JsonReadError(QStringLiteral("a text holds an unpaired surrogate"));
    return document;
}

std::optional<QJsonObject> readObject(const QByteArray &bytes, From from) {
    auto document = read(bytes, from);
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
