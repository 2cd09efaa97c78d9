#include "FakeOmbrixService.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ombrix::testservice {

namespace {

using Clock = std::chrono::system_clock;

const QString receiversPrefix = QStringLiteral("/api/v2/notification-receivers/");
const QByteArray pairingPrefix = "/api/v2/notification-applet/pairing/";
const QString streamVersion = QStringLiteral("linux-notification-stream.v1");

// 43 characters of A-Z a-z 0-9 _ - (256 random bits).
QString newProof() {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A prefix and 24 characters of the identifier alphabet.
QString newIdentifier(const char *prefix) {
    QByteArray bytes(18, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QLatin1String(prefix) + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

QString sha256Hex(const QString &text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString isoTime(Clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

bool matches(const QString &pattern, const QString &value) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(value).hasMatch();
}

QByteArray compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The body as a JSON object whose members are all strings and are exactly `names`.
std::optional<QJsonObject> stringObject(const QByteArray &body, QStringList names) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    QStringList keys = object.keys();
    keys.sort();
    names.sort();
    if (keys != names)
        return std::nullopt;
    for (const auto &value : object) {
        if (!value.isString())
            return std::nullopt;
    }
    return object;
}

bool mediaTypeIs(const RecordedRequest &request, const char *header, const QByteArray &type) {
    const auto value = request.header(header);
    return value && value->split(';').first().trimmed().toLower() == type;
}

bool acceptsJson(const RecordedRequest &request) {
    const auto value = request.header("Accept");
    return value && value->toLower().contains("application/json");
}

Answer envelope(const QJsonObject &meta, const QJsonObject &data) {
    QJsonObject body{{"success", true}, {"meta", meta}, {"data", data}};
    return Answer::json(200, compact(body));
}

Answer envelope(const QString &schema, const QJsonObject &data) {
    return envelope(QJsonObject{{"schema", schema}}, data);
}

} // namespace

struct FakeOmbrixService::Impl {
    struct Pairing {
        enum class State { pending, approved, declined };
        QString reference, proof, installationID;
        State state = State::pending;
        Clock::time_point expiresAt;
        QString receiverID;
    };

    struct Renewal {
        QString oldProof;
        Answer answer;
    };

    struct Entry {
        qint64 seq = 0;
        QString notificationID, revision;
        QJsonObject change;
    };

    struct Batch {
        QString receiverID, receiptProof;
        QList<QPair<QString, QString>> items; // notification, revision
        Clock::time_point expiresAt;
        std::optional<Answer> acknowledgment;
    };

    struct Cursor {
        QString receiverID;
        qint64 afterSeq = 0;
    };

    struct Connection {
        QString receiverID, connectionID, generation;
        std::shared_ptr<StreamFeed> feed;
        std::chrono::steady_clock::time_point nextHeartbeat;
        QStringList outstandingHeartbeats;
        bool ended = false;

        bool live() const { return !ended && !feed->isFinished(); }
    };

    struct Receiver {
        QString id, organizationID, refreshProof;
        quint64 revision = 1;
        Clock::time_point expiresAt;
        bool activated = false;
        bool revoked = false;
        QString activationProof, activationKey;
        std::optional<Answer> activationAnswer;
        std::map<QString, Renewal> renewals;
        std::map<QString, Answer> sessionsByKey;
        int refreshes = 0, workerSessions = 0, heartbeatsAnswered = 0;
        quint64 generation = 0;
        QList<Entry> feed;
        qint64 nextSeq = 1;
        quint64 notificationRevision = 0;
        quint64 badgeRevision = 1;

        bool active() const { return activated && !revoked; }
    };

    struct WorkerSession {
        QString receiverID;
        Clock::time_point expiresAt;
    };

    struct Failure {
        int status = 0;
        int count = 0;
    };

    Options options;
    mutable std::mutex mutex;
    QList<Pairing> pairings;
    std::map<QString, Receiver> receivers;
    std::map<QString, WorkerSession> sessions; // by access token
    std::map<QString, Batch> batches;
    std::map<QString, Cursor> cursors;
    QList<std::shared_ptr<Connection>> connections;
    std::map<QString, Failure> failures; // by path suffix
    QStringList acknowledged;
    QStringList events;
    // Every identifier, proof and token handed out, for tests that hold logs against them.
    QStringList issued;
    qint64 unreadCount = 0;

    std::thread ticker;
    std::condition_variable tick;
    bool stopping = false;

    explicit Impl(Options options) : options(std::move(options)) {}

    void note(const QString &event) { events.append(event); }
    QString issue(const QString &value) {
        issued.append(value);
        return value;
    }

    Answer refuse(const RecordedRequest &request, int status, const char *code) {
        note(QStringLiteral("refused %1 %2 status=%3 code=%4")
                 .arg(QString::fromLatin1(request.method), shortPath(request.path))
                 .arg(status)
                 .arg(QLatin1String(code)));
        QJsonObject body{{"success", false}, {"error", QJsonObject{{"code", QLatin1String(code)}}}};
        return Answer::json(status, compact(body));
    }

    // The path with the receiver identifier left out (events name no identifiers).
    static QString shortPath(const QByteArray &path) {
        QString text = QString::fromLatin1(path);
        if (!text.startsWith(receiversPrefix))
            return text;
        const auto rest = text.mid(receiversPrefix.size());
        const auto slash = rest.indexOf(QLatin1Char('/'));
        return receiversPrefix + QStringLiteral("{receiver}") + (slash < 0 ? QString() : rest.mid(slash));
    }

    Pairing *findPairing(const QString &referenceOrUrl, bool newestPendingWhenEmpty) {
        QString reference = referenceOrUrl;
        if (reference.contains(QLatin1Char('#')))
            reference = QUrl(referenceOrUrl).fragment(QUrl::FullyEncoded);
        for (auto it = pairings.rbegin(); it != pairings.rend(); ++it) {
            if (reference.isEmpty() ? (newestPendingWhenEmpty && it->state == Pairing::State::pending)
                                    : it->reference == reference)
                return &*it;
        }
        return nullptr;
    }

    // ---- Pairing ---------------------------------------------------------

    Answer start(const RecordedRequest &request) {
        if (!mediaTypeIs(request, "Content-Type", "application/json"))
            return refuse(request, 415, "unsupported_media_type");
        const auto body = stringObject(request.body, {QStringLiteral("appInstallationId")});
        const QString uuid = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
        if (!body || !matches(uuid, body->value("appInstallationId").toString()))
            return refuse(request, 400, "invalid_request");
        Pairing pairing;
        pairing.reference = issue(newProof());
        pairing.proof = issue(newProof());
        pairing.installationID = body->value("appInstallationId").toString();
        pairing.expiresAt = Clock::now() + options.pairingLifetime;
        pairings.append(pairing);
        note(QStringLiteral("pairing_started"));
        const QString approvalUrl = QStringLiteral("https://%1/notification-applet/connect#%2")
                                        .arg(QString::fromLatin1(options.host), pairing.reference);
        return envelope(QStringLiteral("notification_applet_pairing_started.v1"),
                        {{"reference", pairing.reference}, {"proof", pairing.proof}, {"approvalURL", approvalUrl}});
    }

    Answer claim(const RecordedRequest &request) {
        if (!mediaTypeIs(request, "Content-Type", "application/json"))
            return refuse(request, 415, "unsupported_media_type");
        const auto body = stringObject(request.body, {QStringLiteral("reference")});
        if (!body)
            return refuse(request, 400, "invalid_request");
        Pairing *pairing = findPairing(body->value("reference").toString(), false);
        if (!pairing || body->value("reference").toString().isEmpty())
            return refuse(request, 404, "pairing_not_found");
        if (request.header("Ombrix-Applet-Pairing-Proof") != pairing->proof.toLatin1())
            return refuse(request, 403, "invalid_pairing_proof");
        if (pairing->state == Pairing::State::pending && Clock::now() >= pairing->expiresAt)
            return refuse(request, 410, "pairing_expired");
        const QString schema = QStringLiteral("notification_applet_pairing_claim.v1");
        switch (pairing->state) {
        case Pairing::State::pending:
            return envelope(schema, {{"status", "pending"}});
        case Pairing::State::declined:
            return envelope(schema, {{"status", "declined"}});
        case Pairing::State::approved:
            break;
        }
        const Receiver &receiver = receivers.at(pairing->receiverID);
        note(QStringLiteral("pairing_claimed"));
        return envelope(schema, {{"status", "approved"},
                                 {"activation", QJsonObject{{"receiverId", receiver.id},
                                                            {"proof", receiver.activationProof},
                                                            {"organizationId", receiver.organizationID},
                                                            {"authorizationRevision",
                                                             QString::number(receiver.revision)}}}});
    }

    std::optional<QString> approve(const QString &referenceOrUrl) {
        Pairing *pairing = findPairing(referenceOrUrl, true);
        if (!pairing || pairing->state != Pairing::State::pending || Clock::now() >= pairing->expiresAt)
            return std::nullopt;
        Receiver receiver;
        receiver.id = issue(newIdentifier("rcv_"));
        receiver.organizationID = options.organizationID;
        receiver.revision = options.firstAuthorizationRevision;
        receiver.activationProof = issue(newProof());
        receiver.activationKey = pairing->reference;
        pairing->state = Pairing::State::approved;
        pairing->receiverID = receiver.id;
        receivers.emplace(receiver.id, receiver);
        note(QStringLiteral("pairing_approved"));
        return pairing->reference;
    }

    // ---- Receiver credential -----------------------------------------------

    Answer receiverAnswer(const char *schema, const Receiver &receiver) {
        const QJsonObject meta{{"schema", QLatin1String(schema)},
                               {"organizationId", receiver.organizationID},
                               {"authorizationRevision", QString::number(receiver.revision)}};
        const QJsonObject data{{"receiver", QJsonObject{{"receiverId", receiver.id},
                                                        {"state", "active"},
                                                        {"platform", "macos"},
                                                        {"pushProvider", "ombrix-direct.v1"},
                                                        {"expiresAt", isoTime(receiver.expiresAt)}}}};
        return envelope(meta, data).withHeader("Ombrix-Receiver-Refresh", receiver.refreshProof.toLatin1());
    }

    Answer activate(const RecordedRequest &request, Receiver &receiver) {
        if (request.header("Ombrix-Receiver-Activation") != receiver.activationProof.toLatin1())
            return refuse(request, 403, "invalid_activation_proof");
        if (request.header("Idempotency-Key") != receiver.activationKey.toLatin1())
            return refuse(request, 409, "idempotency_key_mismatch");
        if (!request.body.isEmpty())
            return refuse(request, 400, "invalid_request");
        if (receiver.revoked)
            return refuse(request, 410, "receiver_revoked");
        if (receiver.activationAnswer)
            return *receiver.activationAnswer; // the same call again: the same answer
        receiver.activated = true;
        receiver.refreshProof = issue(newProof());
        receiver.expiresAt = Clock::now() + options.receiverLifetime;
        receiver.activationAnswer = receiverAnswer("notification_receiver_activated.v1", receiver);
        note(QStringLiteral("receiver_activated"));
        return *receiver.activationAnswer;
    }

    Answer refresh(const RecordedRequest &request, Receiver &receiver) {
        if (!acceptsJson(request))
            return refuse(request, 406, "not_acceptable");
        const QString key = QString::fromLatin1(request.header("Idempotency-Key").value_or(QByteArray()));
        if (!matches(QStringLiteral("applet_refresh_[0-9A-F]{32}"), key))
            return refuse(request, 400, "invalid_idempotency_key");
        if (!request.body.isEmpty())
            return refuse(request, 400, "invalid_request");
        if (!receiver.active())
            return refuse(request, 401, "receiver_revoked");
        const QString proof = QString::fromLatin1(request.header("Ombrix-Receiver-Refresh").value_or(QByteArray()));
        if (auto done = receiver.renewals.find(key); done != receiver.renewals.end()) {
            if (proof != done->second.oldProof)
                return refuse(request, 401, "invalid_refresh_proof");
            note(QStringLiteral("receiver_refresh_repeated"));
            return done->second.answer;
        }
        if (proof.isEmpty() || proof != receiver.refreshProof)
            return refuse(request, 401, "invalid_refresh_proof");
        receiver.refreshProof = issue(newProof());
        receiver.revision += 1;
        receiver.expiresAt = Clock::now() + options.receiverLifetime;
        receiver.refreshes += 1;
        const Answer answer = receiverAnswer("notification_receiver_refreshed.v1", receiver);
        receiver.renewals.emplace(key, Renewal{proof, answer});
        note(QStringLiteral("receiver_refreshed"));
        return answer;
    }

    Answer openWorkerSession(const RecordedRequest &request, Receiver &receiver) {
        if (!acceptsJson(request))
            return refuse(request, 406, "not_acceptable");
        const QString key = QString::fromLatin1(request.header("Idempotency-Key").value_or(QByteArray()));
        const QString uuid = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
        if (!matches(QStringLiteral("worker_(%1|[0-9A-F]{32})").arg(uuid), key))
            return refuse(request, 400, "invalid_idempotency_key");
        if (!request.body.isEmpty())
            return refuse(request, 400, "invalid_request");
        if (!receiver.active())
            return refuse(request, 401, "receiver_revoked");
        if (request.header("Ombrix-Receiver-Refresh") != receiver.refreshProof.toLatin1())
            return refuse(request, 401, "invalid_refresh_proof");
        if (auto done = receiver.sessionsByKey.find(key); done != receiver.sessionsByKey.end())
            return done->second;
        const QString token = issue(newProof());
        const auto expiresAt = Clock::now() + options.workerSessionLifetime;
        sessions[token] = WorkerSession{receiver.id, expiresAt};
        receiver.workerSessions += 1;
        const Answer answer = envelope(QStringLiteral("notification_worker_session.v2"),
                                       {{"workerSession", QJsonObject{{"receiverId", receiver.id},
                                                                      {"accessToken", token},
                                                                      {"expiresAt", isoTime(expiresAt)},
                                                                      {"authorizationRevision",
                                                                       QString::number(receiver.revision)}}}});
        receiver.sessionsByKey.emplace(key, answer);
        note(QStringLiteral("worker_session_opened"));
        return answer;
    }

    // The bearer token must be a live worker session of this receiver.
    bool authorized(const RecordedRequest &request, const Receiver &receiver) {
        const auto value = request.header("Authorization").value_or(QByteArray());
        if (!value.startsWith("Bearer "))
            return false;
        const auto session = sessions.find(QString::fromLatin1(value.mid(7)));
        return session != sessions.end() && session->second.receiverID == receiver.id
               && Clock::now() < session->second.expiresAt && receiver.active();
    }

    // What every JSON call of a worker session must carry: a live bearer token,
    // "Accept: application/json" and, with a body, a JSON content type.
    std::optional<Answer> refuseWorkerCall(const RecordedRequest &request, const Receiver &receiver, bool hasBody) {
        if (!authorized(request, receiver))
            return refuse(request, 401, "invalid_token");
        if (!acceptsJson(request))
            return refuse(request, 406, "not_acceptable");
        if (hasBody && !mediaTypeIs(request, "Content-Type", "application/json"))
            return refuse(request, 415, "unsupported_media_type");
        return std::nullopt;
    }

    // ---- Live stream -----------------------------------------------------

    static QByteArray eventLine(QJsonObject event) {
        event.insert("version", streamVersion);
        return "data: " + compact(event);
    }

    void endConnection(Connection &connection, bool cleanly) {
        if (connection.ended)
            return;
        connection.ended = true;
        if (cleanly) {
            connection.feed->pushLine(eventLine({{"type", "closed"}}));
            connection.feed->close();
        } else {
            connection.feed->drop();
        }
        note(QStringLiteral("stream_closed generation=%1").arg(connection.generation));
    }

    Answer openStream(const RecordedRequest &request, Receiver &receiver) {
        if (!authorized(request, receiver))
            return refuse(request, 401, "invalid_token");
        if (!mediaTypeIs(request, "Accept", "text/event-stream"))
            return refuse(request, 406, "not_acceptable");
        // One live stream per receiver: a new one supersedes the old.
        for (auto &connection : connections) {
            if (connection->receiverID == receiver.id)
                endConnection(*connection, true);
        }
        auto connection = std::make_shared<Connection>();
        connection->receiverID = receiver.id;
        connection->connectionID = issue(newIdentifier("conn_"));
        connection->generation = QString::number(++receiver.generation);
        connection->feed = std::make_shared<StreamFeed>();
        connection->nextHeartbeat = std::chrono::steady_clock::now() + options.heartbeatInterval;
        connection->feed->pushLine(eventLine({{"type", "ready"},
                                              {"receiverId", receiver.id},
                                              {"connectionId", connection->connectionID},
                                              {"generation", connection->generation}}));
        connections.append(connection);
        note(QStringLiteral("stream_opened generation=%1").arg(connection->generation));
        return Answer::streamed(connection->feed, "text/event-stream").withHeader("Cache-Control", "no-store");
    }

    Answer answerHeartbeat(const RecordedRequest &request, Receiver &receiver, const QString &connectionID) {
        if (auto refusal = refuseWorkerCall(request, receiver, true))
            return *refusal;
        const auto body = stringObject(request.body, {QStringLiteral("generation"), QStringLiteral("heartbeatId")});
        if (!body)
            return refuse(request, 400, "invalid_request");
        std::shared_ptr<Connection> connection;
        for (const auto &candidate : connections) {
            if (candidate->receiverID == receiver.id && candidate->connectionID == connectionID)
                connection = candidate;
        }
        if (!connection || !connection->live())
            return refuse(request, 404, "connection_not_found");
        if (body->value("generation").toString() != connection->generation
            || !connection->outstandingHeartbeats.removeOne(body->value("heartbeatId").toString()))
            return refuse(request, 409, "heartbeat_mismatch");
        receiver.heartbeatsAnswered += 1;
        note(QStringLiteral("heartbeat_answered"));
        return envelope(QStringLiteral("linux_notification_heartbeat.v1"),
                        {{"connectionId", connection->connectionID}, {"generation", connection->generation}});
    }

    void hint(const QString &receiverID) {
        for (const auto &connection : connections) {
            if (connection->live() && (receiverID.isEmpty() || connection->receiverID == receiverID)) {
                connection->feed->pushLine(eventLine({{"type", "delivery_hint"},
                                                      {"generation", connection->generation}}));
                note(QStringLiteral("delivery_hint_sent"));
            }
        }
    }

    void heartbeats() {
        const auto now = std::chrono::steady_clock::now();
        for (const auto &connection : connections) {
            if (!connection->live() || options.heartbeatInterval.count() <= 0 || now < connection->nextHeartbeat)
                continue;
            connection->nextHeartbeat = now + options.heartbeatInterval;
            const QString id = issue(newIdentifier("hb_"));
            connection->outstandingHeartbeats.append(id);
            connection->feed->pushLine(eventLine({{"type", "heartbeat"},
                                                  {"generation", connection->generation},
                                                  {"heartbeatId", id}}));
        }
        connections.removeIf([](const auto &connection) { return !connection->live(); });
    }

    // ---- Delivery changes ------------------------------------------------

    Answer page(const RecordedRequest &request, Receiver &receiver) {
        if (auto refusal = refuseWorkerCall(request, receiver, false))
            return *refusal;
        // A drain from a live stream names the connection; it must be the live one.
        const auto connectionID = request.header("Ombrix-Notification-Connection");
        const auto generation = request.header("Ombrix-Notification-Generation");
        if (connectionID || generation) {
            bool live = false;
            for (const auto &connection : connections) {
                live = live || (connection->live() && connection->receiverID == receiver.id
                                && connectionID == connection->connectionID.toLatin1()
                                && generation == connection->generation.toLatin1());
            }
            if (!live)
                return refuse(request, 409, "stale_connection");
        }
        const QUrlQuery query(QString::fromLatin1(request.query));
        bool limitValid = false;
        const int limit = query.queryItemValue(QStringLiteral("limit")).toInt(&limitValid);
        for (const auto &[name, value] : query.queryItems()) {
            if (name != QLatin1String("limit") && name != QLatin1String("cursor"))
                limitValid = false;
        }
        if (!limitValid || limit < 1 || limit > 50)
            return refuse(request, 400, "invalid_limit");
        qint64 after = 0;
        if (query.hasQueryItem(QStringLiteral("cursor"))) {
            const auto cursor = cursors.find(query.queryItemValue(QStringLiteral("cursor")));
            if (cursor == cursors.end() || cursor->second.receiverID != receiver.id)
                return refuse(request, 400, "invalid_cursor");
            after = cursor->second.afterSeq;
        }

        QJsonArray changes;
        Batch batch;
        batch.receiverID = receiver.id;
        batch.receiptProof = issue(newProof());
        batch.expiresAt = Clock::now() + options.pageLifetime;
        qint64 last = after;
        bool more = false;
        for (const auto &entry : receiver.feed) {
            if (entry.seq <= after)
                continue;
            if (changes.size() == limit) {
                more = true;
                break;
            }
            changes.append(entry.change);
            batch.items.append({entry.notificationID, entry.revision});
            last = entry.seq;
        }
        QJsonValue nextCursor = QJsonValue::Null;
        if (more) {
            const QString cursor = issue(newProof());
            cursors[cursor] = Cursor{receiver.id, last};
            nextCursor = cursor;
        }
        const QString batchID = issue(newIdentifier("batch_"));
        batches[batchID] = batch;
        note(QStringLiteral("changes_served count=%1").arg(changes.size()));
        return envelope(QStringLiteral("notification_delivery_changes.v2"),
                        {{"batchId", batchID},
                         {"receiptProof", batch.receiptProof},
                         {"changes", changes},
                         {"nextCursor", nextCursor},
                         {"expiresAt", isoTime(batch.expiresAt)}});
    }

    Answer acknowledge(const RecordedRequest &request, Receiver &receiver) {
        if (auto refusal = refuseWorkerCall(request, receiver, true))
            return *refusal;
        const QString key = QString::fromLatin1(request.header("Idempotency-Key").value_or(QByteArray()));
        if (!matches(QStringLiteral("receipt_[0-9A-F]{32}"), key))
            return refuse(request, 400, "invalid_idempotency_key");
        const auto body = stringObject(request.body, {QStringLiteral("batchId"), QStringLiteral("receiptProof")});
        if (!body)
            return refuse(request, 400, "invalid_request");
        const auto found = batches.find(body->value("batchId").toString());
        if (found == batches.end() || found->second.receiverID != receiver.id)
            return refuse(request, 404, "batch_not_found");
        Batch &batch = found->second;
        if (body->value("receiptProof").toString() != batch.receiptProof)
            return refuse(request, 409, "invalid_receipt");
        if (batch.acknowledgment)
            return *batch.acknowledgment;
        if (Clock::now() >= batch.expiresAt)
            return refuse(request, 410, "batch_expired");
        for (const auto &[notificationID, revision] : batch.items) {
            // Only the revision that was served; a newer one stays queued.
            receiver.feed.removeIf([&](const Entry &entry) {
                return entry.notificationID == notificationID && entry.revision == revision;
            });
            acknowledged.append(notificationID + QLatin1Char(':') + revision);
        }
        batch.acknowledgment = envelope(QStringLiteral("notification_delivery_acknowledged.v2"),
                                        {{"acknowledgment", QJsonObject{{"receiverId", receiver.id},
                                                                        {"batchId", found->first},
                                                                        {"acknowledgedAt", isoTime(Clock::now())}}}});
        note(QStringLiteral("changes_acknowledged count=%1").arg(batch.items.size()));
        return *batch.acknowledgment;
    }

    Answer badge(const RecordedRequest &request, Receiver &receiver) {
        if (auto refusal = refuseWorkerCall(request, receiver, false))
            return *refusal;
        return envelope(QStringLiteral("notification_badge.v1"),
                        {{"badge", QJsonObject{{"receiverId", receiver.id},
                                               {"revision", QString::number(receiver.badgeRevision)},
                                               {"unreadCount", double(unreadCount)}}}});
    }

    void enqueue(Receiver &receiver, const QString &notificationID, const QJsonObject &presentation) {
        Entry entry;
        entry.seq = receiver.nextSeq++;
        entry.notificationID = notificationID;
        entry.revision = QString::number(++receiver.notificationRevision);
        entry.change = QJsonObject{{"notificationId", notificationID},
                                   {"notificationRevision", entry.revision},
                                   {"state", presentation.isEmpty() ? "withdrawn" : "available"},
                                   {"presentation", presentation.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                           : QJsonValue(presentation)}};
        // A newer revision replaces an older one still queued.
        receiver.feed.removeIf([&](const Entry &queued) { return queued.notificationID == notificationID; });
        receiver.feed.append(entry);
        receiver.badgeRevision += 1;
    }

    // ---- Dispatch --------------------------------------------------------

    Answer serve(const RecordedRequest &request) {
        std::lock_guard lock(mutex);
        for (auto &[suffix, failure] : failures) {
            if (failure.count > 0 && QString::fromLatin1(request.path).endsWith(suffix)) {
                failure.count -= 1;
                if (failure.status == 0) {
                    note(QStringLiteral("dropped %1").arg(shortPath(request.path)));
                    return Answer::dropped();
                }
                return refuse(request, failure.status, "injected_failure");
            }
        }
        if (request.path == pairingPrefix + "start" && request.method == "POST")
            return start(request);
        if (request.path == pairingPrefix + "claim" && request.method == "POST")
            return claim(request);

        const QString path = QString::fromLatin1(request.path);
        if (!path.startsWith(receiversPrefix))
            return refuse(request, 404, "not_found");
        const QStringList parts = path.mid(receiversPrefix.size()).split(QLatin1Char('/'));
        const auto found = receivers.find(parts.value(0));
        if (found == receivers.end())
            return refuse(request, 404, "receiver_not_found");
        Receiver &receiver = found->second;
        const QString action = parts.mid(1).join(QLatin1Char('/'));
        const bool post = request.method == "POST";
        const bool get = request.method == "GET";

        if (action == QLatin1String("activation") && post)
            return activate(request, receiver);
        if (!receiver.activated)
            return refuse(request, 404, "receiver_not_found");
        if (action == QLatin1String("refresh") && post)
            return refresh(request, receiver);
        if (action == QLatin1String("worker-sessions") && post)
            return openWorkerSession(request, receiver);
        if (action == QLatin1String("stream") && get)
            return openStream(request, receiver);
        if (parts.size() == 4 && parts[1] == QLatin1String("streams") && parts[3] == QLatin1String("heartbeats")
            && post)
            return answerHeartbeat(request, receiver, parts[2]);
        if (action == QLatin1String("delivery-changes") && get)
            return page(request, receiver);
        if (action == QLatin1String("delivery-acknowledgments") && post)
            return acknowledge(request, receiver);
        if (action == QLatin1String("badge") && get)
            return badge(request, receiver);
        return refuse(request, 404, "not_found");
    }

    void runTicker() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            tick.wait_for(lock, std::chrono::milliseconds(50));
            if (!stopping)
                heartbeats();
        }
    }
};

FakeOmbrixService::FakeOmbrixService() : FakeOmbrixService(Options{}) {}

FakeOmbrixService::FakeOmbrixService(Options options)
    : d(std::make_unique<Impl>(std::move(options))), m_server(TestService::Options{d->options.host}) {
    m_server.handleOthers([impl = d.get()](const RecordedRequest &request) { return impl->serve(request); });
    d->ticker = std::thread([impl = d.get()] { impl->runTicker(); });
}

FakeOmbrixService::~FakeOmbrixService() {
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        for (const auto &connection : d->connections)
            connection->feed->drop();
    }
    d->tick.notify_all();
    d->ticker.join();
}

QString FakeOmbrixService::origin() const {
    return QStringLiteral("https://") + QString::fromLatin1(d->options.host);
}

QStringList FakeOmbrixService::pendingPairings() const {
    std::lock_guard lock(d->mutex);
    QStringList references;
    for (const auto &pairing : d->pairings) {
        if (pairing.state == Impl::Pairing::State::pending)
            references.append(pairing.reference);
    }
    return references;
}

std::optional<QString> FakeOmbrixService::approve(const QString &referenceOrUrl) {
    std::lock_guard lock(d->mutex);
    return d->approve(referenceOrUrl);
}

bool FakeOmbrixService::decline(const QString &referenceOrUrl) {
    std::lock_guard lock(d->mutex);
    auto *pairing = d->findPairing(referenceOrUrl, true);
    if (!pairing || pairing->state != Impl::Pairing::State::pending)
        return false;
    pairing->state = Impl::Pairing::State::declined;
    d->note(QStringLiteral("pairing_declined"));
    return true;
}

QString FakeOmbrixService::queueMessage(Message message, bool hint) {
    std::lock_guard lock(d->mutex);
    const QString notificationID =
        message.notificationID.isEmpty() ? d->issue(newIdentifier("ntf_")) : message.notificationID;
    // One conversation per group key, else per sender, else per title.
    const QString thread = !message.groupKey.isEmpty()    ? message.groupKey
                           : !message.senderName.isEmpty() ? message.senderName
                                                           : message.title;
    QJsonObject target = message.target;
    if (target.isEmpty()) {
        target = QJsonObject{{"kind", "communication"},
                             {"communicationId", d->issue(newIdentifier("comm_"))},
                             {"channelThreadId", QStringLiteral("thread_") + sha256Hex(thread).left(32)}};
    }
    const QString groupKey = matches(QStringLiteral("[0-9a-f]{64}"), message.groupKey)
                                 ? message.groupKey
                                 : sha256Hex(QStringLiteral("group:") + thread);
    QJsonObject presentation{{"title", message.title.isEmpty() ? QStringLiteral("New message") : message.title},
                             {"body", message.body},
                             {"target", target},
                             {"attention", QJsonObject{{"policyVersion", "notification-attention.v1"},
                                                       {"groupKey", groupKey},
                                                       {"audible", message.audible}}}};
    if (!message.senderName.isEmpty()) {
        const QString canonicalID = d->issue(QStringLiteral("ombrix_sender_") + sha256Hex(message.senderName));
        presentation.insert("sender", QJsonObject{{"schema", "notification_sender.v1"},
                                                  {"canonicalId", canonicalID},
                                                  {"displayName", message.senderName}});
    }
    for (auto &[id, receiver] : d->receivers) {
        if (receiver.active() && (message.receiverID.isEmpty() || message.receiverID == id))
            d->enqueue(receiver, notificationID, presentation);
    }
    d->unreadCount += 1;
    d->note(QStringLiteral("message_queued"));
    if (hint)
        d->hint(message.receiverID);
    return notificationID;
}

bool FakeOmbrixService::withdraw(const QString &notificationID, bool hint) {
    std::lock_guard lock(d->mutex);
    bool any = false;
    for (auto &[id, receiver] : d->receivers) {
        if (receiver.active()) {
            d->enqueue(receiver, notificationID, {});
            any = true;
        }
    }
    d->unreadCount = std::max<qint64>(0, d->unreadCount - 1);
    d->note(QStringLiteral("withdrawal_queued"));
    if (hint)
        d->hint({});
    return any;
}

void FakeOmbrixService::sendDeliveryHint() {
    std::lock_guard lock(d->mutex);
    d->hint({});
}

void FakeOmbrixService::closeStreams() {
    std::lock_guard lock(d->mutex);
    for (const auto &connection : d->connections)
        d->endConnection(*connection, true);
}

void FakeOmbrixService::dropStreams() {
    std::lock_guard lock(d->mutex);
    for (const auto &connection : d->connections)
        d->endConnection(*connection, false);
}

void FakeOmbrixService::revoke(const QString &receiverID) {
    std::lock_guard lock(d->mutex);
    for (auto &[id, receiver] : d->receivers) {
        if (receiverID.isEmpty() || receiverID == id) {
            receiver.revoked = true;
            for (const auto &connection : d->connections) {
                if (connection->receiverID == id)
                    d->endConnection(*connection, true);
            }
        }
    }
    d->note(QStringLiteral("receiver_revoked"));
}

void FakeOmbrixService::failNext(const QString &pathSuffix, int status, int count) {
    std::lock_guard lock(d->mutex);
    d->failures[pathSuffix] = Impl::Failure{status, count};
}

void FakeOmbrixService::setUnreadCount(qint64 count) {
    std::lock_guard lock(d->mutex);
    d->unreadCount = count;
    for (auto &[id, receiver] : d->receivers)
        receiver.badgeRevision += 1;
}

QList<FakeOmbrixService::ReceiverSummary> FakeOmbrixService::receivers() const {
    std::lock_guard lock(d->mutex);
    QList<ReceiverSummary> summaries;
    for (const auto &[id, receiver] : d->receivers) {
        ReceiverSummary summary;
        summary.receiverID = id;
        summary.organizationID = receiver.organizationID;
        summary.authorizationRevision = QString::number(receiver.revision);
        summary.expiresAt = receiver.activated ? isoTime(receiver.expiresAt) : QString();
        summary.active = receiver.active();
        summary.refreshes = receiver.refreshes;
        summary.workerSessions = receiver.workerSessions;
        summary.pendingChanges = int(receiver.feed.size());
        summary.heartbeatsAnswered = receiver.heartbeatsAnswered;
        for (const auto &connection : d->connections)
            summary.liveStreams += connection->receiverID == id && connection->live() ? 1 : 0;
        summaries.append(summary);
    }
    return summaries;
}

QStringList FakeOmbrixService::acknowledged() const {
    std::lock_guard lock(d->mutex);
    return d->acknowledged;
}

QStringList FakeOmbrixService::events() const {
    std::lock_guard lock(d->mutex);
    return d->events;
}

QStringList FakeOmbrixService::issued() const {
    std::lock_guard lock(d->mutex);
    return d->issued;
}

QJsonObject FakeOmbrixService::state() const {
    QJsonArray receiverList;
    for (const auto &receiver : receivers()) {
        receiverList.append(QJsonObject{{"receiverId", receiver.receiverID},
                                        {"organizationId", receiver.organizationID},
                                        {"active", receiver.active},
                                        {"authorizationRevision", receiver.authorizationRevision},
                                        {"expiresAt", receiver.expiresAt},
                                        {"refreshes", receiver.refreshes},
                                        {"workerSessions", receiver.workerSessions},
                                        {"liveStreams", receiver.liveStreams},
                                        {"pendingChanges", receiver.pendingChanges},
                                        {"heartbeatsAnswered", receiver.heartbeatsAnswered}});
    }
    return QJsonObject{{"pendingPairings", QJsonArray::fromStringList(pendingPairings())},
                       {"receivers", receiverList},
                       {"acknowledged", QJsonArray::fromStringList(acknowledged())},
                       {"events", QJsonArray::fromStringList(events())},
                       {"issued", QJsonArray::fromStringList(issued())}};
}

} // namespace ombrix::testservice
