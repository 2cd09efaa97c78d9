// ombrix-test-service: the fake Ombrix service on loopback, for the demo and the
// end-to-end test.
//
//   ombrix-test-service [--host NAME] [--info-file PATH] [--control-port PORT]
//                       [--heartbeat-seconds N] [--receiver-lifetime-days N]
//                       [--organization ID] [--first-revision N]
//
// It serves HTTPS on 127.0.0.1 at a random port, with a certificate for NAME
// (default "ombrix.test") signed by a CA made at start-up, and prints, once ready,
// one "key=value" line each (to stdout, or to PATH, written whole when ready):
//
//   port=PORT                 the HTTPS port: OMBRIX_CONNECT_TO=127.0.0.1:PORT
//   ca_file=PATH              the CA certificate: OMBRIX_CA_FILE=PATH
//   control_port=PORT         the control port below
//
// The control port is plain HTTP on 127.0.0.1 (default: a random port). Every
// answer is JSON. Every POST needs a body (the server refuses one without a
// Content-Length), so send at least `-d {}`. Bodies are JSON objects; every
// member is optional:
//
//   GET  /control/state       pending pairings, receivers (revision, expiry,
//                             refreshes, worker sessions, live streams, queued
//                             changes, heartbeats answered), acknowledged
//                             "notificationId:revision" list, event lines, and
//                             every identifier, proof and token handed out ("issued")
//   POST /control/approve     {"reference": reference or approval URL}; without
//                             one, the newest pending pairing is approved.
//                             -> {"reference": ...}, or 404 when none is pending
//   POST /control/decline     the same, declining
//   POST /control/message     {"title", "body", "groupKey" (64 hex digits, or any text
//                             naming the conversation; default: the sender, else the
//                             title), "sender", "target"
//                             (object), "notificationId" (a new revision of it),
//                             "audible" (bool), "hint" (bool, default true)}
//                             -> {"notificationId": ..., "hintedAt": wall clock in
//                             microseconds since 1970, taken just before the hint}
//   POST /control/messages    {"count", "groups", "first", "hint"}: `count` messages
//                             (at most 1000) with bodies "message FIRST+i", in `groups`
//                             conversations ("group (FIRST+i) % groups"), then one
//                             hint (default true) -> {"queued": count, "hintedAt": ...}
//   POST /control/withdraw    {"notificationId", "hint"}
//   POST /control/hint        a delivery hint on every live stream
//   POST /control/close-streams   "closed" on every live stream
//   POST /control/drop-streams    break every live stream off
//   POST /control/revoke      {"receiverId"}; without one, every receiver
//   POST /control/fail        {"pathSuffix": "/activation", "status": 503,
//                             "count": 1}; status 0 drops the connection
//   POST /control/badge       {"unreadCount": N}
//   POST /control/quit        stops the service (as does SIGINT or SIGTERM)
//
// Example:
//   curl -s -d '{"title":"Ada","body":"Lunch?","sender":"Ada Lovelace"}' localhost:$CONTROL/control/message

#include "FakeOmbrixService.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <chrono>
#include <csignal>
#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <thread>

using namespace ombrix::testservice;

namespace {

QJsonObject bodyOf(const httplib::Request &request) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

void reply(httplib::Response &response, const QJsonObject &object, int status = 200) {
    response.status = status;
    response.set_content(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

qint64 wallMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int usage() {
    std::cerr << "usage: ombrix-test-service [--host NAME] [--info-file PATH] [--control-port PORT]\n"
                 "                           [--heartbeat-seconds N] [--receiver-lifetime-days N]\n"
                 "                           [--organization ID] [--first-revision N]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    FakeOmbrixService::Options options;
    QString infoFile;
    int controlPort = 0;
    const QStringList arguments = application.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &name = arguments[i];
        if (i + 1 >= arguments.size())
            return usage();
        const QString value = arguments[++i];
        bool number = false;
        const int integer = value.toInt(&number);
        if (name == QLatin1String("--host"))
            options.host = value.toLatin1();
        else if (name == QLatin1String("--info-file"))
            infoFile = value;
        else if (name == QLatin1String("--control-port") && number && integer >= 0 && integer < 65536)
            controlPort = integer;
        else if (name == QLatin1String("--heartbeat-seconds") && number && integer >= 0)
            options.heartbeatInterval = std::chrono::seconds(integer);
        else if (name == QLatin1String("--receiver-lifetime-days") && number && integer > 0)
            options.receiverLifetime = std::chrono::hours(24 * integer);
        else if (name == QLatin1String("--organization") && !value.isEmpty())
            options.organizationID = value;
        else if (name == QLatin1String("--first-revision") && value.toULongLong() > 0)
            options.firstAuthorizationRevision = value.toULongLong();
        else
            return usage();
    }

    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeOmbrixService service(options);
    httplib::Server control;

    control.Get("/control/state", [&](const httplib::Request &, httplib::Response &response) {
        reply(response, service.state());
    });
    const auto approveOrDecline = [&](bool approving) {
        return [&service, approving](const httplib::Request &request, httplib::Response &response) {
            const QString reference = bodyOf(request).value("reference").toString();
            if (approving) {
                const auto approved = service.approve(reference);
                return approved ? reply(response, {{"reference", *approved}})
                                : reply(response, {{"error", "no such pending pairing"}}, 404);
            }
            return service.decline(reference) ? reply(response, {{"declined", true}})
                                              : reply(response, {{"error", "no such pending pairing"}}, 404);
        };
    };
    control.Post("/control/approve", approveOrDecline(true));
    control.Post("/control/decline", approveOrDecline(false));
    control.Post("/control/message", [&](const httplib::Request &request, httplib::Response &response) {
        const QJsonObject body = bodyOf(request);
        FakeOmbrixService::Message message;
        message.title = body.value("title").toString();
        message.body = body.value("body").toString();
        message.groupKey = body.value("groupKey").toString();
        message.senderName = body.value("sender").toString();
        message.target = body.value("target").toObject();
        message.notificationID = body.value("notificationId").toString();
        message.receiverID = body.value("receiverId").toString();
        message.audible = body.value("audible").toBool(true);
        const qint64 hintedAt = wallMicroseconds();
        const QString id = service.queueMessage(message, body.value("hint").toBool(true));
        reply(response, {{"notificationId", id}, {"hintedAt", hintedAt}});
    });
    control.Post("/control/messages", [&](const httplib::Request &request, httplib::Response &response) {
        const QJsonObject body = bodyOf(request);
        const int count = body.value("count").toInt(0);
        const int groups = body.value("groups").toInt(1);
        const qint64 first = qint64(body.value("first").toDouble(0));
        if (count < 1 || count > 1000 || groups < 1)
            return reply(response, {{"error", "count must be 1 to 1000 and groups at least 1"}}, 400);
        for (int i = 0; i < count; ++i) {
            FakeOmbrixService::Message message;
            const qint64 n = first + i;
            message.title = QStringLiteral("Sender %1").arg(n % groups);
            message.body = QStringLiteral("message %1").arg(n);
            message.groupKey = QStringLiteral("group %1").arg(n % groups);
            message.senderName = message.title;
            service.queueMessage(message, false);
        }
        const qint64 hintedAt = wallMicroseconds();
        if (body.value("hint").toBool(true))
            service.sendDeliveryHint();
        reply(response, {{"queued", count}, {"hintedAt", hintedAt}});
    });
    control.Post("/control/withdraw", [&](const httplib::Request &request, httplib::Response &response) {
        const QJsonObject body = bodyOf(request);
        const bool any = service.withdraw(body.value("notificationId").toString(), body.value("hint").toBool(true));
        reply(response, {{"queued", any}}, any ? 200 : 404);
    });
    control.Post("/control/hint", [&](const httplib::Request &, httplib::Response &response) {
        service.sendDeliveryHint();
        reply(response, {{"ok", true}});
    });
    control.Post("/control/close-streams", [&](const httplib::Request &, httplib::Response &response) {
        service.closeStreams();
        reply(response, {{"ok", true}});
    });
    control.Post("/control/drop-streams", [&](const httplib::Request &, httplib::Response &response) {
        service.dropStreams();
        reply(response, {{"ok", true}});
    });
    control.Post("/control/revoke", [&](const httplib::Request &request, httplib::Response &response) {
        service.revoke(bodyOf(request).value("receiverId").toString());
        reply(response, {{"ok", true}});
    });
    control.Post("/control/fail", [&](const httplib::Request &request, httplib::Response &response) {
        const QJsonObject body = bodyOf(request);
        const QString suffix = body.value("pathSuffix").toString();
        if (suffix.isEmpty())
            return reply(response, {{"error", "pathSuffix is required"}}, 400);
        service.failNext(suffix, body.value("status").toInt(503), body.value("count").toInt(1));
        reply(response, {{"ok", true}});
    });
    control.Post("/control/badge", [&](const httplib::Request &request, httplib::Response &response) {
        service.setUnreadCount(qint64(bodyOf(request).value("unreadCount").toDouble()));
        reply(response, {{"ok", true}});
    });
    control.Post("/control/quit", [&](const httplib::Request &, httplib::Response &response) {
        reply(response, {{"ok", true}});
        kill(getpid(), SIGTERM);
    });

    if (controlPort == 0)
        controlPort = control.bind_to_any_port("127.0.0.1");
    else if (!control.bind_to_port("127.0.0.1", controlPort))
        controlPort = -1;
    if (controlPort <= 0) {
        std::cerr << "ombrix-test-service: the control port could not be opened\n";
        return 1;
    }
    std::thread controlThread([&] { control.listen_after_bind(); });

    const QByteArray info = "port=" + QByteArray::number(service.port()) + "\nca_file="
                            + service.caFile().toLocal8Bit() + "\ncontrol_port=" + QByteArray::number(controlPort)
                            + "\n";
    if (infoFile.isEmpty()) {
        std::fwrite(info.constData(), 1, size_t(info.size()), stdout);
        std::fflush(stdout);
    } else {
        QSaveFile file(infoFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(info) != info.size() || !file.commit()) {
            std::cerr << "ombrix-test-service: the info file could not be written\n";
            control.stop();
            controlThread.join();
            return 1;
        }
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    control.stop();
    controlThread.join();
    return 0;
}
