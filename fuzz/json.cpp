// The JSON reader every answer and stored file goes through. Property: a document
// it accepts is written back (as the applet writes JSON) and read again equal.

#include "support/FuzzSupport.h"

#include "core/Errors.h"
#include "protocol/Json.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    QJsonDocument document;
    try {
        document = json::read(fuzz::bytes(data, size), json::From::storage);
    } catch (const JsonReadError &) {
        return 0;
    }
    if (!document.isObject() && !document.isArray())
        fuzz::propertyFailed("the reader accepted a top level that is neither object nor array");
    const QByteArray written = document.isObject() ? json::write(document.object()) : json::write(document.array());
    QJsonDocument again;
    try {
        again = json::read(written, json::From::storage);
    } catch (const JsonReadError &) {
        fuzz::propertyFailed("an accepted document cannot be read after writing", QString::fromUtf8(written));
    }
    if (again != document)
        fuzz::propertyFailed("an accepted document reads back different", QString::fromUtf8(written));
    return 0;
}
