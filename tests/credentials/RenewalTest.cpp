#include "RenewalFixture.h"

#include "core/Errors.h"
#include "credentials/ReceiverStorage.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace ombrix;
using namespace ombrix::test;

namespace {

using Kind = NotificationDeliveryFailure::Kind;

std::optional<NotificationDeliveryFailure> deliveryFailure(const Outcome<NotificationWorkerCredential> &outcome) {
    return failureAs<NotificationDeliveryFailure>(outcome);
}

const QString renewalIdKey = QStringLiteral("renewalId");

class Renewal : public ::testing::Test, public RenewalFixture {
protected:
    // A stored record that expires `expiresIn` seconds from now.
    void storeRecord(double expiresIn, std::optional<double> renewedAgo = std::nullopt,
                     std::optional<QString> renewalID = std::nullopt) {
        auto record = validRecord(now + expiresIn);
        if (renewedAgo)
            record.insert(QStringLiteral("lastRenewedAt"), timeText(now - *renewedAgo));
        if (renewalID)
            record.insert(renewalIdKey, *renewalID);
        store.item = stored(record);
    }
};

} // namespace

TEST_F(Renewal, RenewsOnlyWhenDue) {
    enum class Expect { unchanged, renewed, expired };
    struct Case {
        const char *what;
        double expiresIn;
        std::optional<double> renewedAgo;
        bool pending;
        Expect expected;
    };
    const Case cases[] = {
        {"31 days left", 31 * day, std::nullopt, false, Expect::unchanged},
        {"30 days and a second left", 30 * day + 1, std::nullopt, false, Expect::unchanged},
        {"exactly 30 days left", 30 * day, std::nullopt, false, Expect::renewed},
        {"29 days left, renewed 2 hours ago", 29 * day, 2 * 3600, false, Expect::unchanged},
        {"29 days left, renewed 25 hours ago", 29 * day, 25 * 3600, false, Expect::renewed},
        {"29 days left, renewed exactly a day ago", 29 * day, day, false, Expect::renewed},
        {"29 days left, renewal dated an hour ahead", 29 * day, -3600, false, Expect::renewed},
        {"one second left, renewed an hour ago", 1, 3600, false, Expect::unchanged},
        {"expired a second ago", -1, std::nullopt, false, Expect::expired},
        {"expiring this very second", 0, std::nullopt, false, Expect::expired},
        {"expired, renewed an hour ago", -1, 3600, false, Expect::expired},
        {"expired with a pending renewal", -day, std::nullopt, true, Expect::renewed},
        {"31 days left with a pending renewal", 31 * day, std::nullopt, true, Expect::renewed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        storeRecord(c.expiresIn, c.renewedAgo,
                    c.pending ? std::optional(QStringLiteral("applet_refresh_00000000000000000000000000000001"))
                              : std::nullopt);
        const auto before = *store.item;
        service.requests.clear();
        service.then(refreshed());
        auto renewer = makeRenewer();

        const auto outcome = run(renewer->ensureFresh({}));
        switch (c.expected) {
        case Expect::unchanged:
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_TRUE(outcome.get() == receiver::credential(receiver::record(before)));
            EXPECT_TRUE(service.requests.isEmpty());
            EXPECT_TRUE(*store.item == before);
            break;
        case Expect::renewed:
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_EQ(service.requests.size(), 1);
            EXPECT_TRUE(outcome.get().refreshProof == proofB);
            break;
        case Expect::expired:
            EXPECT_EQ(deliveryFailure(outcome), NotificationDeliveryFailure::credential("expected"));
            EXPECT_TRUE(service.requests.isEmpty());
            EXPECT_TRUE(*store.item == before);
            break;
        }
        service = ScriptedSend();
    }
}

TEST_F(Renewal, StoresTheRenewalIdentifierFirstAndTheAnswerAfter) {
    auto record = validRecord(now + 10 * day);
    record.insert(QStringLiteral("deviceName"), QStringLiteral("desk"));
    record.insert(QStringLiteral("lastRenewedAt"), QStringLiteral("not a date"));
    store.item = stored(record);

    ReceiverRecord duringRequest;
    service.onRequest = [&](const http::Request &) { duringRequest = storedRecord(); };
    service.then(refreshed(refreshedBody(QStringLiteral("8"), QStringLiteral("2025-04-01T10:00:00.500+02:00"))));
    now += 0.75; // a fraction of a second is dropped from "lastRenewedAt"
    auto renewer = makeRenewer();
    const auto outcome = run(renewer->ensureFresh({}));
    ASSERT_TRUE(outcome.succeeded());

    // Before the call: the renewal's identifier, and nothing else changed.
    const auto renewalID = duringRequest.value(renewalIdKey);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^applet_refresh_[0-9A-F]{32}$")).match(renewalID).hasMatch());
    duringRequest.remove(renewalIdKey);
    EXPECT_TRUE(duringRequest == record);

    // The call.
    ASSERT_EQ(service.requests.size(), 1);
    const auto &request = service.requests.first();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_TRUE(request.url.toString()
                == QStringLiteral("https://ombrix.test/api/v2/notification-receivers/") + receiverID + "/refresh");
    EXPECT_TRUE(request.header("Ombrix-Receiver-Refresh") == proofA.toUtf8());
    EXPECT_TRUE(request.header("Idempotency-Key") == renewalID.toUtf8());
    EXPECT_EQ(request.header("Accept"), QByteArray("application/json"));
    EXPECT_TRUE(!request.body || request.body->isEmpty());

    // After: the answer's proof, revision and expiry; no renewal pending.
    auto expected = record;
    expected.insert(QStringLiteral("refreshProof"), proofB);
    expected.insert(QStringLiteral("authorizationRevision"), QStringLiteral("8"));
    expected.insert(QStringLiteral("expiresAt"), QStringLiteral("2025-04-01T10:00:00.500+02:00"));
    expected.insert(QStringLiteral("lastRenewedAt"), QStringLiteral("2025-01-01T00:00:00Z"));
    EXPECT_TRUE(*store.item == receiver::storedForm(expected));
    EXPECT_TRUE(outcome.get() == receiver::credential(expected));
    EXPECT_FALSE(renewer->isRenewing());
}

TEST_F(Renewal, AnInterruptedRenewalIsResumedWithTheSameKey) {
    storeRecord(10 * day);
    service.then(std::make_exception_ptr(http::HttpClientError(http::HttpClientError::Kind::timedOut, "timed out")));
    service.then(http::Response{{500, {}}, {}, false});
    service.then(refreshed());
    auto renewer = makeRenewer();

    EXPECT_TRUE(failureAs<http::HttpClientError>(run(renewer->ensureFresh({}))).has_value());
    const auto pending = storedRecord().value(renewalIdKey);
    EXPECT_FALSE(pending.isEmpty());

    // A restart in between: a new renewer, a record that is no longer due by its dates.
    auto restarted = makeRenewer();
    now -= 20 * day;
    EXPECT_EQ(deliveryFailure(run(restarted->ensureFresh({}))), NotificationDeliveryFailure::response("expected"));
    EXPECT_TRUE(storedRecord().value(renewalIdKey) == pending);

    ASSERT_TRUE(run(restarted->ensureFresh({})).succeeded());
    ASSERT_EQ(service.requests.size(), 3);
    for (const auto &request : service.requests)
        EXPECT_TRUE(request.header("Idempotency-Key") == pending.toUtf8());
    EXPECT_FALSE(storedRecord().contains(renewalIdKey));
}

TEST_F(Renewal, RefusesAnswersThatBreakTheRules) {
    enum class Expect { accepted, response, rejected, jsonError };
    struct Case {
        const char *what;
        std::function<void(http::Response &)> change;
        Expect expected;
    };
    const auto body = [](std::function<void(QJsonObject &)> edit) {
        return [edit](http::Response &response) {
            auto object = QJsonDocument::fromJson(response.body).object();
            edit(object);
            response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        };
    };
    const auto meta = [body](const char *name, QJsonValue value) {
        return body([=](QJsonObject &o) {
            auto m = o["meta"].toObject();
            value.isUndefined() ? void(m.remove(name)) : void(m.insert(name, value));
            o["meta"] = m;
        });
    };
    const auto receiverMember = [body](const char *name, QJsonValue value) {
        return body([=](QJsonObject &o) {
            auto data = o["data"].toObject();
            auto r = data["receiver"].toObject();
            r.insert(name, value);
            data["receiver"] = r;
            o["data"] = data;
        });
    };
    const auto status = [](int code) { return [code](http::Response &r) { r.status = code; }; };
    const auto header = [](const char *name, std::optional<QByteArray> value) {
        return [=](http::Response &r) {
            r.headers.removeIf([&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
            if (value)
                r.headers.append({name, *value});
        };
    };
    const QJsonValue absent(QJsonValue::Undefined);
    const Case cases[] = {
        {"a good answer", [](http::Response &) {}, Expect::accepted},
        {"401", status(401), Expect::rejected},
        {"403", status(403), Expect::rejected},
        {"404", status(404), Expect::rejected},
        {"410", status(410), Expect::rejected},
        {"500", status(500), Expect::response},
        {"a refused redirect", status(302), Expect::response},
        {"201", status(201), Expect::response},
        {"a body over the cap", [](http::Response &r) { r.bodyOverCap = true; }, Expect::response},
        {"no Cache-Control", header("Cache-Control", std::nullopt), Expect::response},
        {"Cache-Control without no-store", header("Cache-Control", "no-cache"), Expect::response},
        {"Cache-Control in capitals", header("cache-control", "private, No-Store"), Expect::accepted},
        {"not JSON", [](http::Response &r) { r.body = "<html>"; }, Expect::jsonError},
        {"a top-level array", [](http::Response &r) { r.body = "[]"; }, Expect::response},
        {"an extra top-level member", body([](QJsonObject &o) { o["requestId"] = "x"; }), Expect::accepted},
        {"success false", body([](QJsonObject &o) { o["success"] = false; }), Expect::response},
        {"success as text", body([](QJsonObject &o) { o["success"] = "true"; }), Expect::response},
        {"another schema", meta("schema", "notification_receiver_refreshed.v2"), Expect::response},
        {"no organizationId", meta("organizationId", absent), Expect::response},
        {"another organizationId", meta("organizationId", "org_ffffffffffffffff"), Expect::response},
        {"a lower revision", meta("authorizationRevision", "6"), Expect::response},
        {"the same revision", meta("authorizationRevision", "7"), Expect::accepted},
        {"a revision as a number", meta("authorizationRevision", 8), Expect::response},
        {"another receiver", receiverMember("receiverId", "rcv_ffffffffffffffff"), Expect::response},
        {"a revoked receiver", receiverMember("state", "revoked"), Expect::response},
        {"another platform", receiverMember("platform", "linux"), Expect::response},
        {"another provider", receiverMember("pushProvider", "apns"), Expect::response},
        {"an expiry in the past", receiverMember("expiresAt", "2024-12-31T23:59:59Z"), Expect::response},
        {"an expiry right now", receiverMember("expiresAt", "2025-01-01T00:00:00Z"), Expect::response},
        {"an expiry that is no date", receiverMember("expiresAt", "soon"), Expect::response},
        {"no new proof", header("Ombrix-Receiver-Refresh", std::nullopt), Expect::response},
        {"a 42-character proof", header("Ombrix-Receiver-Refresh", QByteArray(42, 'p')), Expect::response},
        {"a proof with padding", header("Ombrix-Receiver-Refresh", QByteArray(42, 'p') + "="), Expect::response},
        {"a proof behind a byte-order mark", header("Ombrix-Receiver-Refresh", "\xef\xbb\xbf" + QByteArray(43, 'p')),
         Expect::response},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        storeRecord(10 * day, std::nullopt, QStringLiteral("applet_refresh_00000000000000000000000000000002"));
        const auto before = *store.item;
        auto answer = refreshed();
        c.change(answer);
        service.then(answer);
        auto renewer = makeRenewer();

        const auto outcome = run(renewer->ensureFresh({}));
        switch (c.expected) {
        case Expect::accepted:
            EXPECT_TRUE(outcome.succeeded());
            EXPECT_FALSE(storedRecord().contains(renewalIdKey));
            continue;
        case Expect::response:
            EXPECT_EQ(deliveryFailure(outcome), NotificationDeliveryFailure::response("expected"));
            break;
        case Expect::rejected:
            EXPECT_EQ(deliveryFailure(outcome),
                      NotificationDeliveryFailure::receiverRejected(answer.status, "expected"));
            break;
        case Expect::jsonError:
            EXPECT_TRUE(failureAs<JsonReadError>(outcome).has_value());
            break;
        }
        EXPECT_TRUE(*store.item == before);
        EXPECT_FALSE(renewer->isRenewing());
    }
}

TEST_F(Renewal, ASecondCallerFailsAtOnceWhileARenewalIsInFlight) {
    storeRecord(10 * day);
    Pending<http::Response> answer;
    service.then(answer);
    auto renewer = makeRenewer();

    std::optional<Outcome<NotificationWorkerCredential>> first;
    auto firstCall = [&]() -> QCoro::Task<void> {
        auto renewing = renewer->ensureFresh({});
        try {
            first = Outcome<NotificationWorkerCredential>::success(co_await renewing);
        } catch (...) {
            first = Outcome<NotificationWorkerCredential>::failure(std::current_exception());
        }
    };
    auto running = firstCall();
    ASSERT_TRUE(spinUntil([&] { return !service.requests.isEmpty(); }));
    EXPECT_TRUE(renewer->isRenewing());

    EXPECT_EQ(deliveryFailure(run(renewer->ensureFresh({}))), NotificationDeliveryFailure::response("expected"));
    // current() does not wait for the renewal either.
    EXPECT_TRUE(run(renewer->current({})).succeeded());

    answer.resolve(refreshed());
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(first->succeeded());
    EXPECT_FALSE(renewer->isRenewing());
    EXPECT_EQ(service.requests.size(), 1);
}

namespace {

// The secret store answers on a later turn of the event loop, as the real one does.
QCoro::Task<QByteArray> slowLoad(InMemoryItemStore *store, CancellationToken token) {
    Pending<void> turn;
    QTimer::singleShot(0, [turn] { turn.resolve(); });
    co_await turn.wait(token);
    auto loading = receiver::load(*store, std::move(token));
    co_return co_await loading;
}

QCoro::Task<void> slowSave(InMemoryItemStore *store, QByteArray bytes, CancellationToken token) {
    Pending<void> turn;
    QTimer::singleShot(0, [turn] { turn.resolve(); });
    co_await turn.wait(token);
    auto saving = receiver::save(*store, std::move(bytes), std::move(token));
    co_await saving;
}

} // namespace

TEST_F(Renewal, ASecondCallerFailsAtOnceWhileTheFirstStillReadsTheStore) {
    storeRecord(10 * day);
    service.then(refreshed());
    auto ops = operations();
    ops.load = [this](CancellationToken token) { return slowLoad(&store, std::move(token)); };
    ops.save = [this](QByteArray bytes, CancellationToken token) {
        return slowSave(&store, std::move(bytes), std::move(token));
    };
    AppletReceiverCredentials renewer(QUrl(QStringLiteral("https://ombrix.test")), testIdentity(), {}, ops);

    std::optional<Outcome<NotificationWorkerCredential>> first;
    auto firstCall = [&]() -> QCoro::Task<void> {
        auto renewing = renewer.ensureFresh({});
        try {
            first = Outcome<NotificationWorkerCredential>::success(co_await renewing);
        } catch (...) {
            first = Outcome<NotificationWorkerCredential>::failure(std::current_exception());
        }
    };
    auto running = firstCall();
    ASSERT_FALSE(first.has_value()); // waiting for the store

    // Had it gone on, it would have stored a renewal identifier of its own over
    // the first caller's, and the first caller's answer would have been dropped.
    EXPECT_EQ(deliveryFailure(run(renewer.ensureFresh({}))), NotificationDeliveryFailure::response("expected"));

    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(first->succeeded());
    EXPECT_EQ(service.requests.size(), 1);
    EXPECT_FALSE(storedRecord().contains(renewalIdKey));
    EXPECT_FALSE(renewer.isRenewing());
}

TEST_F(Renewal, DropsTheAnswerWhenPairingReplacedTheRecordMeanwhile) {
    storeRecord(10 * day);
    auto paired = validRecord(now + 300 * day);
    paired.insert(QStringLiteral("receiverId"), QStringLiteral("rcv_newly_paired_000"));
    service.onRequest = [&](const http::Request &) { store.item = stored(paired); };
    service.then(refreshed());
    auto renewer = makeRenewer();

    EXPECT_TRUE(failureAs<CancellationError>(run(renewer->ensureFresh({}))).has_value());
    EXPECT_TRUE(*store.item == stored(paired));
    EXPECT_FALSE(renewer->isRenewing());
}

TEST_F(Renewal, CancellationKeepsThePendingRenewal) {
    storeRecord(10 * day);
    Pending<http::Response> never;
    service.then(never);
    auto renewer = makeRenewer();

    CancellationSource source;
    service.onRequest = [&](const http::Request &) { QTimer::singleShot(0, [source] { source.cancel(); }); };
    EXPECT_TRUE(failureAs<CancellationError>(run(renewer->ensureFresh(source.token()))).has_value());
    EXPECT_TRUE(storedRecord().contains(renewalIdKey));
    EXPECT_FALSE(renewer->isRenewing());

    // Already cancelled: nothing is sent.
    service.onRequest = nullptr;
    EXPECT_TRUE(failureAs<CancellationError>(run(renewer->ensureFresh(source.token()))).has_value());
    EXPECT_EQ(service.requests.size(), 1);
}

// A failed renewal, or a stored record that cannot be used, says which rule
// was broken, in fixed words.
TEST_F(Renewal, FailuresNameTheRuleThatWasBroken) {
    auto otherOrganization = refreshedBody();
    auto meta = otherOrganization["meta"].toObject();
    meta["organizationId"] = "org_ffffffffffffffff";
    otherOrganization["meta"] = meta;
    auto refused = refreshed();
    refused.status = 403;
    auto failing = refreshed();
    failing.status = 500;
    auto withoutProof = refreshed();
    withoutProof.headers.removeIf([](const auto &h) { return h.first == "Ombrix-Receiver-Refresh"; });
    const struct {
        const char *what;
        http::Response answer;
        QString reason;
    } cases[] = {
        {"403", refused, "renewal: the service refused the receiver"},
        {"500", failing, "renewal: envelope status not accepted"},
        {"another organization", refreshed(otherOrganization), "renewal: meta organizationId not the stored one"},
        {"no new proof", withoutProof, "renewal: Ombrix-Receiver-Refresh header missing or not a proof"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        storeRecord(10 * day);
        service.then(c.answer);
        const auto failure = deliveryFailure(run(makeRenewer()->ensureFresh({})));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason(), c.reason);
    }

    auto damaged = validRecord(now + 10 * day);
    damaged.insert(QStringLiteral("refreshProof"), QStringLiteral("short"));
    store.item = stored(damaged);
    const auto failure = deliveryFailure(run(makeRenewer()->current({})));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "stored record: refreshProof");
}

TEST_F(Renewal, StorageFailuresPassThroughAndKeepTheRecord) {
    // The renewal's identifier cannot be stored: nothing is sent.
    storeRecord(10 * day);
    const auto before = *store.item;
    store.failUpdate = true;
    auto renewer = makeRenewer();
    EXPECT_EQ(deliveryFailure(run(renewer->ensureFresh({}))), NotificationDeliveryFailure::response("expected"));
    EXPECT_TRUE(service.requests.isEmpty());
    EXPECT_TRUE(*store.item == before);

    // The renewed record cannot be stored: the pending renewal stays for the next call.
    store.failUpdate = false;
    service.then(refreshed());
    store.beforeOperation = [&](const QString &operation) {
        if (operation == QLatin1String("update") && !service.requests.isEmpty())
            store.failUpdate = true;
    };
    EXPECT_EQ(deliveryFailure(run(renewer->ensureFresh({}))), NotificationDeliveryFailure::response("expected"));
    EXPECT_EQ(service.requests.size(), 1);
    EXPECT_TRUE(storedRecord().contains(renewalIdKey));
    EXPECT_FALSE(renewer->isRenewing());

    // No item at all.
    store.item.reset();
    EXPECT_EQ(deliveryFailure(run(renewer->ensureFresh({}))), NotificationDeliveryFailure::credential("expected"));
    EXPECT_EQ(deliveryFailure(run(renewer->current({}))), NotificationDeliveryFailure::credential("expected"));
}

TEST(RenewerConstruction, TakesOnlyTheServiceOrigin) {
    struct Case {
        const char *origin;
        bool accepted;
    };
    const Case cases[] = {
        {"https://ombrix.test", true},
        {"https://OMBRIX.test", true},
        {"http://ombrix.test", false},
        {"wss://ombrix.test", false},
        {"https://other.test", false},
        {"https://ombrix.test.evil", false},
        {"https://ombrix.test:443", false},
        {"https://ombrix.test:8443", false},
        {"https://user@ombrix.test", false},
        {"https://user:secret@ombrix.test", false},
        {"https://ombrix.test?x=1", false},
        {"https://ombrix.test#top", false},
        {"", false},
    };
    InMemoryItemStore store;
    SystemClock clock;
    for (const auto &c : cases) {
        AppletReceiverCredentials::Operations ops;
        ops.send = [](http::Request, CancellationToken) -> QCoro::Task<http::Response> { co_return {}; };
        try {
            AppletReceiverCredentials renewer(QUrl(QString::fromLatin1(c.origin)), testIdentity(), {&store, nullptr, &clock},
                                              ops);
            EXPECT_TRUE(c.accepted) << c.origin;
        } catch (const NotificationDeliveryFailure &failure) {
            EXPECT_FALSE(c.accepted) << c.origin;
            EXPECT_EQ(failure, NotificationDeliveryFailure::response("expected")) << c.origin;
        }
    }
}

TEST(RenewerConstruction, NeedsAnApplicationIdentifierOnlyForTheSecretStore) {
    auto identity = testIdentity();
    identity.applicationID.clear();
    InMemoryItemStore store;
    SystemClock clock;
    AppletReceiverCredentials::Operations ops;
    ops.send = [](http::Request, CancellationToken) -> QCoro::Task<http::Response> { co_return {}; };
    const QUrl origin(QStringLiteral("https://ombrix.test"));
    try {
        AppletReceiverCredentials renewer(origin, identity, {&store, nullptr, &clock}, ops);
        ADD_FAILURE() << "constructed without an application identifier";
    } catch (const NotificationDeliveryFailure &failure) {
        EXPECT_EQ(failure, NotificationDeliveryFailure::credential("expected"));
    }

    // Only one replaced: both fall back to the store, which needs the identifier.
    ops.load = [&store](CancellationToken) -> QCoro::Task<QByteArray> { co_return QByteArray(*store.item); };
    EXPECT_THROW(AppletReceiverCredentials(origin, identity, {&store, nullptr, &clock}, ops),
                 NotificationDeliveryFailure);

    ops.save = [](QByteArray, CancellationToken) -> QCoro::Task<void> { co_return; };
    store.item = stored(validRecord());
    AppletReceiverCredentials renewer(origin, identity, {nullptr, nullptr, &clock}, ops);
    EXPECT_TRUE(run(renewer.current({})).get() == receiver::credential(validRecord()));
}
