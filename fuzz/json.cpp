// The JSON reader every answer and stored file goes through. Properties:
// - as a service answer, a text is read exactly when Qt's own reader reads it with
//   each raw U+FEFF (but one before the document) made U+2060, a character Qt
//   keeps wherever it stands, and to the same document with the U+2060 made U+FEFF
//   again: so a raw U+FEFF is read as written, and the reader's rewrite of the
//   bytes never makes invalid JSON valid;
// - from storage, the same text is read to the same document unless a text of it
//   holds an unpaired surrogate, and then refused;
// - an accepted document is written back (as the applet writes JSON) and read
//   again equal.

#include "support/FuzzSupport.h"

#include "core/Errors.h"
#include "protocol/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <optional>

using namespace ombrix;

namespace {

const QByteArray mark("\xef\xbb\xbf");   // U+FEFF
const QByteArray joiner("\xe2\x81\xa0"); // U+2060

QJsonValue marked(const QJsonValue &value);

QString marked(QString text) { return text.replace(QChar(0x2060), QChar(0xfeff)); }

QJsonObject marked(const QJsonObject &object) {
    QJsonObject result;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        result.insert(marked(it.key()), marked(it.value()));
    return result;
}

QJsonArray marked(const QJsonArray &array) {
    QJsonArray result;
    for (const auto &element : array)
        result.append(marked(element));
    return result;
}

QJsonValue marked(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return marked(value.toString());
    case QJsonValue::Object:
        return marked(value.toObject());
    case QJsonValue::Array:
        return marked(value.toArray());
    default:
        return value;
    }
}

QJsonDocument marked(const QJsonDocument &document) {
    return document.isObject() ? QJsonDocument(marked(document.object())) : QJsonDocument(marked(document.array()));
}

bool allWhole(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().isValidUtf16();
    case QJsonValue::Object: {
        const auto object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!it.key().isValidUtf16() || !allWhole(it.value()))
                return false;
        }
        return true;
    }
    case QJsonValue::Array:
        for (const auto &element : value.toArray()) {
            if (!allWhole(element))
                return false;
        }
        return true;
    default:
        return true;
    }
}

std::optional<QJsonDocument> tryRead(const QByteArray &bytes, json::From from) {
    try {
        return json::read(bytes, from);
    } catch (const JsonReadError &) {
        return std::nullopt;
    }
}

void readsBackEqual(const QJsonDocument &document, json::From from) {
    const QByteArray written = document.isObject() ? json::write(document.object()) : json::write(document.array());
    const auto again = tryRead(written, from);
    if (!again)
        fuzz::propertyFailed("an accepted document cannot be read after writing", QString::fromUtf8(written));
    if (*again != document)
        fuzz::propertyFailed("an accepted document reads back different", QString::fromUtf8(written));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytes(data, size);
    const auto answer = tryRead(input, json::From::service);
    const auto stored = tryRead(input, json::From::storage);

    // Qt's own verdict, on the text with the marks made characters it keeps.
    if (!input.contains(joiner)) {
        QByteArray substituted = input.startsWith(mark) ? input.mid(3) : input;
        substituted.replace(mark, joiner);
        QJsonParseError error{};
        const auto qt = QJsonDocument::fromJson(substituted, &error);
        const bool qtRead = error.error == QJsonParseError::NoError && !qt.isNull();
        if (qtRead != answer.has_value())
            fuzz::propertyFailed(answer ? "the reader accepted what Qt refuses" : "the reader refused what Qt reads",
                                 QString::fromUtf8(input));
        if (answer && marked(qt) != *answer)
            fuzz::propertyFailed("the reader did not read a text as written", QString::fromUtf8(input));
    }

    if (!answer) {
        if (stored)
            fuzz::propertyFailed("a stored file was read that an answer could not be");
        return 0;
    }
    if (!answer->isObject() && !answer->isArray())
        fuzz::propertyFailed("the reader accepted a top level that is neither object nor array");
    const bool whole = allWhole(answer->isObject() ? QJsonValue(answer->object()) : QJsonValue(answer->array()));
    if (stored.has_value() != whole)
        fuzz::propertyFailed(whole ? "a stored file of whole text was refused"
                                   : "a stored file with an unpaired surrogate was read",
                             QString::fromUtf8(input));
    if (stored && *stored != *answer)
        fuzz::propertyFailed("a stored file reads different from an answer", QString::fromUtf8(input));

    readsBackEqual(*answer, json::From::service);
    if (stored)
        readsBackEqual(*stored, json::From::storage);
    return 0;
}
