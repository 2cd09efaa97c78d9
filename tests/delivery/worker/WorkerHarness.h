/*
 * Builds the JSON answers and stream lines a delivery worker reads, and a Harness that records
 * what the worker does with them. Small functions make the data objects, envelope() wraps them,
 * and the functions ending in Answer turn the result into something the test service can send.
 * Harness owns the service, client, clock and credential, and makeWorker() hands them to a worker
 * by reference or through callbacks that point back to the harness. A worker must therefore be
 * destroyed before its harness, and the harness must stay at one address. The presenter and
 * renewer at the end serve tests that drive the worker through a supervisor instead.
 */
#pragma once

// A worker wired to the local test service over TLS on loopback, with a fixed
// clock, a credential the test can replace, and callbacks that record what they get.

#include "TestService.h"
#include "protocol/Json.h"
#include "delivery/NotificationDeliveryWorker.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace ombrix::workertest {

using testservice::Answer;
using testservice::StreamFeed;
using testservice::TestService;

// Time stands still until a test assigns `at`. Uptime stays 0 whatever `at` holds, so moving the
// wall clock does not move it.
class FixedClock final : public Clock {
public:
    // 2026-01-01T00:00:00Z
    double at = 1767225600.0;
    double now() const override { return at; }
    double uptime() const override { return 0; }
};

// receiverPath spells this identifier out again, so the two change together.
inline const QString receiverID = QStringLiteral("rcv_0123456789ABCDEF");
inline const QString receiverPath = QStringLiteral("/api/v2/notification-receivers/rcv_0123456789ABCDEF");
inline const QString refreshProof = QString(43, QLatin1Char('r'));
// 4 + 39 = 43 characters, as long as the proofs.
inline const QString accessToken = QStringLiteral("tok_") + QString(39, QLatin1Char('t'));
// One hour after the time FixedClock starts with, and `earlier` is one hour before it, so the pair
// gives an expiry on either side of now.
inline const QString later = QStringLiteral("2026-01-01T01:00:00Z");
inline const QString earlier = QStringLiteral("2025-12-31T23:00:00Z");
// These paths read receiverPath while static variables are initialized, so they must stay below
// its definition.
inline const QByteArray streamPath = (receiverPath + QStringLiteral("/stream")).toUtf8();
inline const QByteArray sessionsPath = (receiverPath + QStringLiteral("/worker-sessions")).toUtf8();
inline const QByteArray changesPath = (receiverPath + QStringLiteral("/delivery-changes")).toUtf8();
inline const QByteArray acknowledgmentsPath = (receiverPath + QStringLiteral("/delivery-acknowledgments")).toUtf8();
inline const QByteArray badgePath = (receiverPath + QStringLiteral("/badge")).toUtf8();

// The compact form has no line breaks, which keeps an event on a single data line.
inline QByteArray compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The success envelope around `data`.
inline QByteArray envelope(const QString &schema, const QJsonObject &data) {
    return compact({{"success", true}, {"meta", QJsonObject{{"schema", schema}}}, {"data", data}});
}

// The defaults agree with Harness::credential: the same receiver and revision "7". Tests pass
// another receiver, or `earlier`, to get a session that does not fit.
inline QJsonObject workerSession(const QString &receiver = receiverID, const QString &expiresAt = later) {
    return {{"receiverId", receiver}, {"accessToken", accessToken}, {"expiresAt", expiresAt},
            {"authorizationRevision", "7"}};
}

inline Answer sessionAnswer(const QJsonObject &session = workerSession()) {
    return Answer::json(200, envelope("notification_worker_session.v2", {{"workerSession", session}}));
}

// A change that shows a notification; `n` makes its identifiers distinct.
inline QJsonObject availableChange(int n, const QString &revision = QStringLiteral("1")) {
    // Pads to six digits: 1 gives notification_000001.
    const QString id = QStringLiteral("notification_%1").arg(n, 6, 10, QLatin1Char('0'));
    return {{"notificationId", id},
            {"notificationRevision", revision},
            {"state", "available"},
            {"presentation",
             QJsonObject{{"title", QStringLiteral("Title %1").arg(n)},
                         {"body", "Body"},
                         {"target", QJsonObject{{"kind", "communication"},
                                                {"communicationId", "communication_0001"},
                                                {"channelThreadId", "channel_thread_01"}}},
                         {"attention", QJsonObject{{"policyVersion", "notification-attention.v1"},
                                                   {"groupKey", QString(64, QLatin1Char('a'))},
                                                   {"audible", true}}}}}};
}

inline QString batchID(int n) { return QStringLiteral("batch_%1").arg(n, 12, 10, QLatin1Char('0')); }
// 7 + 36 = 43 characters; cursorText(1) is 35 zeros and a 1 behind the prefix.
inline QString cursorText(int n) { return QStringLiteral("cursor_%1").arg(n, 36, 10, QLatin1Char('0')); }
inline const QString receiptProof = QString(43, QLatin1Char('p'));

// By default nextCursor is written as null, not left out, which makes this the last page. Pass
// cursorText(n) to announce another one.
inline QJsonObject page(int batch, QJsonArray changes, QJsonValue nextCursor = QJsonValue::Null) {
    return {{"batchId", batchID(batch)},
            {"receiptProof", receiptProof},
            {"changes", changes},
            {"nextCursor", nextCursor},
            {"expiresAt", later}};
}

inline Answer pageAnswer(const QJsonObject &data) {
    return Answer::json(200, envelope("notification_delivery_changes.v2", data));
}

// Acknowledges whatever batch the request names, for this receiver.
inline testservice::Handler acknowledgeEverything() {
    // The batch identifier is read back from the request, so one handler serves any number of
    // batches. A body that cannot be parsed yields an empty object, and the answer then has no
    // batchId member although its status is still 200.
    return [](const testservice::RecordedRequest &request) {
        const auto body = QJsonDocument::fromJson(request.body).object();
        return Answer::json(200, envelope("notification_delivery_acknowledged.v2",
                                          {{"acknowledgment", QJsonObject{{"receiverId", receiverID},
                                                                          {"batchId", body.value("batchId")}}}}));
    };
}

// Takes the members by value and adds the version to that copy. The returned bytes hold no line
// end.
inline QByteArray event(QJsonObject members) {
    members.insert("version", "linux-notification-stream.v1");
    return "data: " + compact(members);
}
// The connection identifier appears again in heartbeatsPath and answerHeartbeats(). The generation
// is a text, and a test with two streams gives the second another one to tell their requests
// apart.
inline QByteArray readyEvent(const QString &generation = QStringLiteral("42")) {
    return event({{"type", "ready"}, {"receiverId", receiverID}, {"connectionId", "connection_000001"},
                  {"generation", generation}});
}
inline QByteArray hintEvent(const QString &generation = QStringLiteral("42")) {
    return event({{"type", "delivery_hint"}, {"generation", generation}});
}
inline QByteArray heartbeatEvent(const QString &generation = QStringLiteral("42")) {
    return event({{"type", "heartbeat"}, {"generation", generation}, {"heartbeatId", "heartbeat_0000001"}});
}
inline QByteArray closedEvent() { return event({{"type", "closed"}}); }

// The answer shares the feed with the test, which keeps its own pointer to push lines through.
inline Answer streamAnswer(std::shared_ptr<StreamFeed> feed) {
    return Answer::streamed(std::move(feed), "text/event-stream").withHeader("Cache-Control", "no-store");
}

// Answers heartbeats for the ready connection.
inline testservice::Handler answerHeartbeats() {
    // Echoes the generation the request names, so it fits streams of any generation, while the
    // connection is fixed to the one in readyEvent().
    return [](const testservice::RecordedRequest &request) {
        const auto body = QJsonDocument::fromJson(request.body).object();
        return Answer::json(200, envelope("linux_notification_heartbeat.v1",
                                          {{"connectionId", "connection_000001"},
                                           {"generation", body.value("generation")}}));
    };
}
inline const QByteArray heartbeatsPath =
    (receiverPath + QStringLiteral("/streams/connection_000001/heartbeats")).toUtf8();

// The order of the members matters: the client is made by the service, so the service is declared
// first and destroyed after it.
struct Harness {
    TestService service;
    std::unique_ptr<http::QtHttpClient> client = service.makeClient();
    FixedClock clock;
    // Ends one day (86400 s) after the clock's starting time. A test may assign a new credential
    // at any time, and the next credential callback returns it.
    NotificationWorkerCredential credential{receiverID, refreshProof, QStringLiteral("7"), 1767225600.0 + 86400};

    int credentialCalls = 0;
    QList<QList<NotificationDeliveryChange>> applied;
    QList<NotificationBadge> badges;
    int readyCalls = 0;
    // Runs inside the apply callback (after the batch was recorded), e.g. to renew the credential.
    std::function<void()> duringApply;
    // Runs inside the credential callback before it answers, with the number of this call.
    std::function<void(int)> duringCredential;

    // Without withBadge the worker gets a default-constructed badge callback, so nothing reaches
    // `badges`. The lambdas only forward to static coroutines.
    std::unique_ptr<NotificationDeliveryWorker> makeWorker(bool withBadge = false) {
        BadgeCallback badge;
        if (withBadge)
            badge = [this](NotificationBadge record, CancellationToken) { return recordBadge(this, record); };
        return std::make_unique<NotificationDeliveryWorker>(
            *client, clock, QUrl(TestService::origin()),
            [this](CancellationToken) { return currentCredential(this); },
            [this](QString receiver, QList<NotificationDeliveryChange> changes, CancellationToken) {
                return recordChanges(this, receiver, changes);
            },
            badge);
    }

    ReadyCallback onReady() {
        return [this] { return countReady(this); };
    }

    // Every request that reached the service, as "METHOD path".
    QStringList traffic() const {
        QStringList lines;
        for (const auto &request : service.requests())
            lines << QString::fromUtf8(request.method + ' ' + request.path);
        return lines;
    }

private:
    // Static, with the harness as a parameter: parameters are copied into the coroutine's frame,
    // whereas a lambda's captures live in the lambda object and could be gone when the coroutine
    // resumes.
    static QCoro::Task<NotificationWorkerCredential> currentCredential(Harness *self) {
        // Counted before the hook runs, so the first call passes 1. The copy is made after the
        // hook, so a credential replaced there is already the one returned.
        ++self->credentialCalls;
        if (self->duringCredential)
            self->duringCredential(self->credentialCalls);
        // A copy: QCoro moves from an lvalue given to co_return.
        co_return NotificationWorkerCredential(self->credential);
    }
    static QCoro::Task<void> recordChanges(Harness *self, QString receiver,
                                           QList<NotificationDeliveryChange> changes) {
        // EXPECT rather than ASSERT, because ASSERT contains a plain return, which a coroutine may
        // not have.
        EXPECT_EQ(receiver, receiverID);
        // Adds one entry for each call, so the outer size counts batches, and an empty batch still
        // shows.
        self->applied.append(changes);
        if (self->duringApply)
            self->duringApply();
        // With no co_await in the body, this statement is what makes the function a coroutine.
        co_return;
    }
    static QCoro::Task<void> recordBadge(Harness *self, NotificationBadge badge) {
        self->badges.append(badge);
        co_return;
    }
    static QCoro::Task<void> countReady(Harness *self) {
        ++self->readyCalls;
        co_return;
    }
};

// Counts the changes it is given and shows none.
class CountingPresenter final : public DeliveryPresenter {
public:
    // The count lives in the test because the presenter is created by a factory and handed away.
    // The integer must outlive the presenter.
    explicit CountingPresenter(int *applied) : m_applied(applied) {}
    QCoro::Task<void> apply(QString, QList<NotificationDeliveryChange> changes, CancellationToken) override {
        *m_applied += static_cast<int>(changes.size());
        co_return;
    }

private:
    int *m_applied;
};

// Hands out the same credential, never renewing it.
class StoredRenewer final : public CredentialRenewer {
public:
    // Copies the credential when constructed, so a later change to Harness::credential does not
    // reach it, unlike the harness's own callback.
    explicit StoredRenewer(NotificationWorkerCredential credential) : m_credential(std::move(credential)) {}
    QCoro::Task<NotificationWorkerCredential> ensureFresh(CancellationToken) override {
        // The explicit copy leaves m_credential whole for the next call.
        co_return NotificationWorkerCredential(m_credential);
    }
    QCoro::Task<NotificationWorkerCredential> current(CancellationToken) override {
        co_return NotificationWorkerCredential(m_credential);
    }

private:
    NotificationWorkerCredential m_credential;
};

// The failure kind of an outcome, or nullopt when it did not fail with one.
template<typename T>
std::optional<NotificationDeliveryFailure> deliveryFailure(const Outcome<T> &outcome) {
    return test::failureAs<NotificationDeliveryFailure>(outcome);
}

// What an outcome failed with, for test output: the failure's kind and code, or
// the error's type (never a message that could carry a value from the wire).
template<typename T>
std::string failureText(const Outcome<T> &outcome) {
    // Checked first, because rethrow_exception needs a non-null exception pointer.
    if (outcome.succeeded())
        return "succeeded";
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr; the handlers below
        // then sort it.
        std::rethrow_exception(outcome.error());
    } catch (const NotificationDeliveryFailure &failure) {
        return failure.what();
    } catch (const http::HttpClientError &error) {
        // Prints the kind as its number in the enumeration.
        return "HttpClientError kind " + std::to_string(static_cast<int>(error.kind()));
    } catch (const CancellationError &) {
        return "CancellationError";
    } catch (const JsonReadError &) {
        return "JsonReadError";
    } catch (...) {
        return "another error";
    }
}

} // namespace ombrix::workertest

namespace ombrix {
// Readable failures in test output.
inline void PrintTo(const NotificationDeliveryFailure &failure, std::ostream *out) {
    *out << failure.what();
}
} // namespace ombrix
