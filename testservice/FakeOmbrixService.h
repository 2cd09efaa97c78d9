#pragma once

// A stateful stand-in for the Ombrix service, end to end, on the local TLS test
// service: pairing (start, claim, browser approval), receiver activation and
// refresh, worker sessions, the live event stream with its heartbeats, the
// delivery change feed with receipts, and the badge. It checks what it receives
// (proofs, bearer tokens, idempotency keys, headers, bodies) the way the real
// service does and refuses with the service's error envelope otherwise.
//
// A driver (a test, or the ombrix-test-service program) plays the person and the
// senders: it approves a pending pairing, queues messages and withdrawals (each
// followed by a delivery hint on the live streams), closes streams, revokes a
// receiver, makes calls fail, and reads back what happened.
//
// Thread-safe: requests are served on the service's threads, the control calls
// may come from any thread.

#include "TestService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace ombrix::testservice {

class FakeOmbrixService {
public:
    struct Options {
        // The host the service stands for (its certificate, the approval URL).
        QByteArray host = TestService::host;
        // Lifetime of a receiver credential after activation or refresh. Under 30
        // days, the applet renews it at its next start.
        std::chrono::seconds receiverLifetime = std::chrono::hours(24 * 90);
        std::chrono::seconds workerSessionLifetime = std::chrono::minutes(15);
        // Time between heartbeat events on a live stream (0: none).
        std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(20);
        // Time a pairing may wait for approval.
        std::chrono::seconds pairingLifetime = std::chrono::minutes(10);
        // Time a page of changes may be acknowledged in.
        std::chrono::seconds pageLifetime = std::chrono::minutes(5);
        // The organization of every receiver, and the authorization revision it
        // starts at (each refresh adds one).
        QString organizationID = QStringLiteral("org_test_organization");
        quint64 firstAuthorizationRevision = 1;
    };

    // What a queued message looks like; empty fields get made-up values.
    struct Message {
        QString title;
        QString body;
        QString groupKey;          // 64 lower-case hex digits, or any text naming the conversation;
                                   // empty: the conversation is the sender, else the title
        QString senderName;        // empty: no sender
        QJsonObject target;        // empty: a "communication" target of a made-up thread
        QString notificationID;    // empty: a new notification; else a new revision of that one
        QString receiverID;        // empty: every active receiver
        bool audible = true;
    };

    struct ReceiverSummary {
        QString receiverID;
        QString organizationID;
        QString authorizationRevision;
        QString expiresAt;
        bool active = false;
        int refreshes = 0;
        int workerSessions = 0;
        int liveStreams = 0;
        int pendingChanges = 0;     // queued and not yet acknowledged
        int heartbeatsAnswered = 0;
    };

    FakeOmbrixService();
    explicit FakeOmbrixService(Options options);
    ~FakeOmbrixService();
    FakeOmbrixService(const FakeOmbrixService &) = delete;
    FakeOmbrixService &operator=(const FakeOmbrixService &) = delete;

    TestService &server() { return m_server; }
    quint16 port() const { return m_server.port(); }
    QString caFile() const { return m_server.caFile(); }
    // The HTTPS origin it stands for ("https://" + host).
    QString origin() const;

    // --- Playing the person ------------------------------------------------

    // References of pairings waiting for approval, oldest first.
    QStringList pendingPairings() const;
    // Approves a pending pairing, given its reference or its approval URL, or the
    // newest pending one when empty. Answers the approved reference, or nothing
    // when there was no such pending pairing.
    std::optional<QString> approve(const QString &referenceOrUrl = {});
    // Declines a pending pairing: its claims then answer with status "declined".
    bool decline(const QString &referenceOrUrl = {});

    // --- Playing the senders -----------------------------------------------

    // Queues an available change for each addressed receiver and hints the live
    // streams. Answers the notification identifier.
    QString queueMessage(Message message, bool hint = true);
    // Queues a withdrawal of a notification and hints the live streams.
    bool withdraw(const QString &notificationID, bool hint = true);
    // Sends a delivery hint on every live stream.
    void sendDeliveryHint();
    // Ends every live stream with a "closed" event.
    void closeStreams();
    // Ends every live stream without a clean end (as a broken connection).
    void dropStreams();
    // Refuses the receiver from now on (401 to its refresh, sessions and calls).
    void revoke(const QString &receiverID = {});
    // The next `count` calls whose path ends with `pathSuffix` (e.g. "/activation",
    // "/worker-sessions", "/stream", "/delivery-changes") answer `status` with an
    // error envelope; with status 0 they drop the connection instead.
    void failNext(const QString &pathSuffix, int status, int count = 1);
    // Sets the unread count the badge reports.
    void setUnreadCount(qint64 count);

    // --- Reading back --------------------------------------------------------

    QList<ReceiverSummary> receivers() const;
    // "notificationId:revision" of every acknowledged change, in order.
    QStringList acknowledged() const;
    // One line per thing that happened ("pairing_started", "receiver_activated",
    // "stream_opened generation=1", "refused /path status=401 code=…", …).
    QStringList events() const;
    // Every identifier, proof and token the service handed out (pairing references
    // and proofs, receiver, notification, connection, heartbeat and batch
    // identifiers, activation, refresh and receipt proofs, access tokens, cursors,
    // canonical sender identifiers), for tests that hold logs against them.
    QStringList issued() const;
    // A JSON summary of all of the above (for the control port).
    QJsonObject state() const;

private:
    struct Impl;
    // The state outlives the server, whose threads may be serving from it until it stops.
    std::unique_ptr<Impl> d;
    TestService m_server;
};

} // namespace ombrix::testservice
