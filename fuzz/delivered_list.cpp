// The notification center's stored list of shown notifications. Properties: a
// list that reads holds at most the cap, no identifier or server id twice and no
// server id 0; written back, it reads again equal and encodes to the same bytes.

#include "support/FuzzSupport.h"

#include "presentation/FreedesktopNotificationCenter.h"

#include <QSet>

using namespace ombrix;

using Center = FreedesktopNotificationCenter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const auto list = Center::readDeliveredList(fuzz::bytes(data, size));
    if (!list)
        return 0;
    QSet<QString> identifiers;
    QSet<uint> serverIDs;
    for (const auto &shown : list->shown) {
        identifiers.insert(shown.request.identifier);
        serverIDs.insert(shown.serverID);
        if (shown.serverID == 0)
            fuzz::propertyFailed("a list with server id 0 was read");
    }
    if (list->shown.size() > Center::maximumShown || identifiers.size() != list->shown.size()
        || serverIDs.size() != list->shown.size())
        fuzz::propertyFailed("a list over the cap or with an entry twice was read");

    const QByteArray encoded = Center::encodeDeliveredList(*list);
    const auto again = Center::readDeliveredList(encoded);
    if (!again)
        fuzz::propertyFailed("a list that was read cannot be read again", QString::fromUtf8(encoded));
    if (*again != *list)
        fuzz::propertyFailed("a list that was read reads again different", QString::fromUtf8(encoded));
    if (Center::encodeDeliveredList(*again) != encoded)
        fuzz::propertyFailed("a list that was read encodes differently the second time", QString::fromUtf8(encoded));
    return 0;
}
