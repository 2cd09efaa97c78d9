// The receiver record kept in the secret store. Properties: an accepted record
// has a stored form, which reads again as the same record, and yields a credential.

#include "support/FuzzSupport.h"

#include "core/Errors.h"
#include "credentials/ReceiverRecord.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    ReceiverRecord record;
    try {
        record = receiver::record(fuzz::bytes(data, size));
    } catch (const NotificationDeliveryFailure &) {
        return 0;
    } catch (const JsonReadError &) {
        return 0;
    }
    QByteArray stored;
    try {
        stored = receiver::storedForm(record);
        if (receiver::record(stored) != record)
            fuzz::propertyFailed("an accepted record reads back different", QString::fromUtf8(stored));
        receiver::credential(record);
    } catch (const std::exception &error) {
        fuzz::propertyFailed("an accepted record cannot be stored and read again", QString::fromUtf8(error.what()));
    }
    return 0;
}
