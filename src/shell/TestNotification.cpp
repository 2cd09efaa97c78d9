#include "shell/TestNotification.h"

#include "shell/ClickRouting.h"

#include <exception>

namespace ombrix {

QCoro::Task<void> showTestNotification(NotificationCenter &center, std::function<void(const QString &)> showMessage) {
    bool granted = false;
    try {
        auto ask = center.requestAuthorization({});
        granted = co_await ask;
    } catch (const std::exception &) {
        showMessage(preview::requestFailedMessage);
        co_return;
    }
    if (!granted) {
        showMessage(preview::notAllowedMessage);
        co_return;
    }

    NotificationRequest request;
    request.identifier = clicks::previewIdentifier;
    request.content.title = preview::title;
    request.content.body = preview::body;
    try {
        auto post = center.add(request, {});
        co_await post;
    } catch (const std::exception &) {
        showMessage(preview::notDeliveredMessage);
    }
}

} // namespace ombrix
