#pragma once

// A delivery worker whose HTTP client is a script: every call is answered at once,
// by the fuzz program's own answer where it has one and otherwise the way a
// well-behaved service answers. Nothing ever waits, so every operation of the
// worker ends within the call that started it.

#include "support/FuzzSupport.h"

#include "delivery/NotificationDeliveryWorker.h"
#include "protocol/http/HttpSession.h"

#include <QJsonObject>
#include <QList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace ombrix::fuzz {

// The rig's receiver and the moment its clock tells (2026-01-01T00:00:00Z).
inline const QString rigReceiver = QStringLiteral("rcv_0123456789ABCDEF");
inline constexpr double rigNow = 1767225600.0;

// The success envelope around `data`.
QByteArray envelope(const QString &schema, const QJsonObject &data);
// A JSON answer; `noStore` adds "Cache-Control: no-store".
http::Response jsonAnswer(int status, QByteArray body, bool noStore = true);
// An answer whose status and Cache-Control the first byte picks and whose body
// is the rest (a first byte of 0: 200 with "no-store").
http::Response answerFrom(const QByteArray &bytes);

class WorkerRig {
public:
    // The fuzz program's answer to a call, or nullopt for the standard one.
    std::function<std::optional<http::Response>(const http::Request &)> answer;
    // The live stream's head and the pieces its body arrives in.
    http::ResponseHead streamHead;
    QList<QByteArray> streamChunks;

    // What the worker did: the calls it made ("METHOD path"), what it applied.
    QStringList calls;
    QList<NotificationDeliveryChange> applied;
    QList<NotificationBadge> badges;
    int readies = 0;

    WorkerRig();
    ~WorkerRig();
    // A worker over this rig; with `withBadge` it fetches the badge too.
    std::unique_ptr<NotificationDeliveryWorker> makeWorker(bool withBadge = false);
    // The answer of a well-behaved service.
    http::Response standardAnswer(const http::Request &request) const;

    http::Client &client();

private:
    class Client;
    std::unique_ptr<Client> m_client;
};

} // namespace ombrix::fuzz
