// The delivery ledger file. Property: a ledger that loads is encoded (whole, and
// member by member as the presenter keeps it) to bytes that load again equal;
// the kept text finds every entry as it is.

#include "support/FuzzSupport.h"

#include "core/Errors.h"
#include "presentation/DeliveryLedger.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    Ledger ledger;
    try {
        ledger = ledger::read(fuzz::bytes(data, size));
    } catch (const JsonReadError &) {
        return 0;
    }
    const QByteArray encoded = ledger::encode(ledger);
    try {
        if (ledger::read(encoded) != ledger)
            fuzz::propertyFailed("a loaded ledger reloads different", QString::fromUtf8(encoded));
    } catch (const JsonReadError &) {
        fuzz::propertyFailed("a loaded ledger cannot be reloaded", QString::fromUtf8(encoded));
    }
    // An entry updated in place gives the same bytes as the whole ledger encoded anew.
    if (!ledger.isEmpty()) {
        ledger::Text text(ledger);
        for (auto it = ledger.cbegin(); it != ledger.cend(); ++it) {
            if (text.find(it.key()) != it.value())
                fuzz::propertyFailed("the kept text finds an entry different", it.key());
        }
        const QString key = ledger.firstKey();
        LedgerEntry entry = ledger.first();
        entry.insert(QStringLiteral("revision"), QStringLiteral("1"));
        text.update(key, entry);
        ledger.insert(key, entry);
        if (text.bytes() != ledger::encode(ledger))
            fuzz::propertyFailed("an updated entry encodes differently", key);
    }
    return 0;
}
