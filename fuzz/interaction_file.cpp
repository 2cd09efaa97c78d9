// The interaction file. Property: interactions that are read are written back to
// bytes that read again equal.

#include "support/FuzzSupport.h"

#include "core/Errors.h"
#include "presentation/FileInteractionStore.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    QList<DonatedInteraction> interactions;
    try {
        interactions = FileInteractionStore::read(fuzz::bytes(data, size));
    } catch (const PlatformError &) {
        return 0;
    }
    const QByteArray written = FileInteractionStore::encode(interactions);
    try {
        if (FileInteractionStore::read(written) != interactions)
            fuzz::propertyFailed("interactions read back different", QString::fromUtf8(written));
    } catch (const PlatformError &) {
        fuzz::propertyFailed("interactions that were read cannot be read after writing", QString::fromUtf8(written));
    }
    return 0;
}
