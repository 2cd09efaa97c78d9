#pragma once

// A renewer on an in-memory receiver item, a fixed clock and a scripted service.

#include "ReceiverFixtures.h"

#include "core/Async.h"
#include "credentials/AppletReceiverCredentials.h"
#include "support/doubles/InMemoryItemStore.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <deque>
#include <functional>
#include <variant>

namespace ombrix::test {

inline AppIdentity testIdentity() {
    AppIdentity identity;
    identity.host = QStringLiteral("ombrix.test");
    identity.applicationID = QStringLiteral("com.quorvanta.ombrix.notifications.tests");
    return identity;
}

// The answer body of a successful refresh.
inline QJsonObject refreshedBody(const QString &revision = QStringLiteral("8"),
                                 const QString &expiresAt = timeText(january1st2025 + 90 * day)) {
    return QJsonObject{
        {"success", true},
        {"meta", QJsonObject{{"schema", "notification_receiver_refreshed.v1"},
                             {"organizationId", organizationID},
                             {"authorizationRevision", revision}}},
        {"data", QJsonObject{{"receiver", QJsonObject{{"receiverId", receiverID},
                                                      {"state", "active"},
                                                      {"platform", "macos"},
                                                      {"pushProvider", "ombrix-direct.v1"},
                                                      {"expiresAt", expiresAt}}}}},
    };
}

inline http::Response refreshed(const QJsonObject &body = refreshedBody()) {
    http::Response response;
    response.status = 200;
    response.headers = {{"Content-Type", "application/json"},
                        {"Cache-Control", "no-store"},
                        {"Ombrix-Receiver-Refresh", proofB.toUtf8()}};
    response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return response;
}

// Answers requests from a script: a response, a failure, or a wait that the
// test ends (or that a cancellation ends).
class ScriptedSend {
public:
    using Step = std::variant<http::Response, std::exception_ptr, Pending<http::Response>>;

    void then(Step step) { m_steps.push_back(std::move(step)); }
    // Runs when a request arrives, before its answer.
    std::function<void(const http::Request &)> onRequest;

    QList<http::Request> requests;

    QCoro::Task<http::Response> send(http::Request request, CancellationToken token) {
        requests.append(request);
        if (onRequest)
            onRequest(request);
        if (m_steps.empty())
            throw std::logic_error("no answer scripted");
        auto step = std::move(m_steps.front());
        m_steps.pop_front();
        if (auto *response = std::get_if<http::Response>(&step))
            co_return *response;
        if (auto *error = std::get_if<std::exception_ptr>(&step))
            std::rethrow_exception(*error);
        auto pending = std::get<Pending<http::Response>>(step);
        co_return co_await pending.wait(token);
    }

private:
    std::deque<Step> m_steps;
};

struct RenewalFixture {
    InMemoryItemStore store;
    ScriptedSend service;
    double now = january1st2025;

    AppletReceiverCredentials::Operations operations() {
        AppletReceiverCredentials::Operations ops;
        ops.send = [this](http::Request request, CancellationToken token) {
            return service.send(std::move(request), std::move(token));
        };
        ops.now = [this] { return now; };
        return ops;
    }

    std::unique_ptr<AppletReceiverCredentials> makeRenewer() {
        return std::make_unique<AppletReceiverCredentials>(QUrl(QStringLiteral("https://ombrix.test")), testIdentity(),
                                                           AppletReceiverCredentials::Collaborators{&store},
                                                           operations());
    }

    ReceiverRecord storedRecord() const { return receiver::record(*store.item); }
};

} // namespace ombrix::test
