// The pairing values and the approval-page rule. Input: the page's text, then
// optionally "|" and the reference (a fixed valid reference otherwise).
// Properties: an accepted page is exactly https://ombrix.test/notification-applet/connect#REFERENCE
// as written, and the URL handed on names that host and fragment; the value rules
// accept exactly their shapes.

#include "support/FuzzSupport.h"

#include "pairing/PairingValues.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString input = fuzz::inputText(data, size);
    const QString host = QStringLiteral("ombrix.test");
    const qsizetype bar = input.lastIndexOf(u'|');
    const QString text = bar < 0 ? input : input.left(bar);
    const QString reference = bar < 0 ? QStringLiteral("Ref_0123456789-abcdefghijklmnopqrstuvwxyzAB") : input.mid(bar + 1);

    if (pairing::isPairingValue(text) != (text.size() == 43 && fuzz::isTokenText(text)))
        fuzz::propertyFailed("pairing value rule", text);
    if (pairing::isReceiverIdentifier(text) != (text.size() >= 16 && text.size() <= 128 && fuzz::isTokenText(text)))
        fuzz::propertyFailed("receiver identifier rule", text);

    const auto page = pairing::approvalPage(QJsonValue(text), host, reference);
    if (!page)
        return 0;
    if (text != QStringLiteral("https://ombrix.test/notification-applet/connect#") + reference)
        fuzz::propertyFailed("an approval page other than the expected one was accepted", text);
    if (page->scheme() != QLatin1String("https") || page->host() != host || page->port() != -1
        || page->path() != QLatin1String("/notification-applet/connect") || page->hasQuery()
        || page->fragment(QUrl::FullyDecoded) != reference)
        fuzz::propertyFailed("the accepted page's URL names another place", page->toString());
    return 0;
}
