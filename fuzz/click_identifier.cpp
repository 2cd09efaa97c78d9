// The notification identifier a click carries back from the notification server.
// Properties: a page is made only for a text of 16 to 128 of A-Z a-z 0-9 _ -,
// and it is https://ombrix.test/conversations/?notificationID=THAT-TEXT exactly;
// an identifier that is not text (bytes) opens nothing.

#include "support/FuzzSupport.h"

#include "presentation/DeliveredNotification.h"
#include "shell/ClickRouting.h"

#include <QUrlQuery>

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytes(data, size);
    const QString identifier = fuzz::text(input);
    const QString host = QStringLiteral("ombrix.test");

    if (clicks::conversationPage(host, {{delivered::notificationKey, input}}))
        fuzz::propertyFailed("an identifier given as bytes opened a page", identifier);

    const auto page = clicks::conversationPage(host, {{delivered::notificationKey, identifier}});
    const bool shaped = identifier.size() >= 16 && identifier.size() <= 128 && fuzz::isTokenText(identifier);
    if (page.has_value() != shaped)
        fuzz::propertyFailed("the click identifier rule", identifier);
    if (page && page->toString(QUrl::FullyEncoded)
                    != QStringLiteral("https://ombrix.test/conversations/?notificationId=") + identifier)
        fuzz::propertyFailed("a click opens another page", page->toString());
    return 0;
}
