#include "shell/StatusKeys.h"

#include "pairing/PairingFlow.h"
#include "shell/OmbrixAppletDelivery.h"

#include <QLatin1StringView>

#include <utility>

namespace ombrix {

namespace {

// Names once given are never reused for another line: other versions read them.
const std::pair<QLatin1StringView, const QString &> names[] = {
    {QLatin1StringView("connected"), OmbrixAppletDelivery::connectedText},
    {QLatin1StringView("reconnecting"), OmbrixAppletDelivery::reconnectingText},
    {QLatin1StringView("rejected"), OmbrixAppletDelivery::rejectedText},
    {QLatin1StringView("connect-needed"), OmbrixAppletDelivery::connectText},
    {QLatin1StringView("unavailable"), OmbrixAppletDelivery::unavailableText},
    {QLatin1StringView("keyring-locked"), OmbrixAppletDelivery::lockedText},
    {QLatin1StringView("no-keyring"), OmbrixAppletDelivery::noKeyringText},
    {QLatin1StringView("no-notification-service"), OmbrixAppletDelivery::noNotificationServiceText},
    {QLatin1StringView("requesting-access"), pairing::requestingAccessText},
    {QLatin1StringView("opening-web"), pairing::openingWebText},
    {QLatin1StringView("waiting-approval"), pairing::waitingApprovalText},
    {QLatin1StringView("activating"), pairing::activatingText},
    {QLatin1StringView("not-connected"), pairing::notConnectedText},
    {QLatin1StringView("wallet-closed"), OmbrixAppletDelivery::walletClosedText},
    {QLatin1StringView("keyring-not-answering"), OmbrixAppletDelivery::notAnsweringText},
};

} // namespace

QString statusKey(const QString &line) {
    for (const auto &[key, text] : names)
        if (text == line)
            return key;
    return {};
}

QString statusLine(const QString &answer) {
    for (const auto &[key, text] : names)
        if (key == answer)
            return text;
    return answer;
}

} // namespace ombrix
