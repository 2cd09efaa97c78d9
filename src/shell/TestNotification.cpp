#include "shell/TestNotification.h"

#include "shell/ClickRouting.h"
#include "shell/Translations.h"

#include <exception>

namespace ombrix {

QCoro::Task<void> showTestNotification(NotificationCenter &center, std::function<void(const QString &)> showMessage) {
    bool answers = false;
    try {
        auto asking = center.serverAnswers({});
        answers = co_await asking;
    } catch (const std::exception &) {
        showMessage(preview::requestFailedMessage);
        co_return;
    }
    if (!answers) {
        showMessage(preview::noNotificationServiceMessage);
        co_return;
    }

    NotificationRequest request;
    request.identifier = clicks::previewIdentifier;
    request.content.title = preview::title;
    request.content.body = translated(preview::body);
    try {
        auto post = center.show(request, {});
        co_await post;
    } catch (const std::exception &) {
        showMessage(preview::notDeliveredMessage);
    }
}

} // namespace ombrix
