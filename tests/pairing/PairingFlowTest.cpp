/*
 * Runs whole pairing attempts of PairingFlow through the real HTTP client against a local test
 * service, with doubles for the keyring store, settings, notification service, browser and time. A
 * test scripts the answers to the start, claim and activation calls, lets pair() run the attempt
 * to its end, and then checks three things: what the host was told, which requests arrived, and
 * what the store holds. Waits are recorded and pass on the test clock, so minutes of polling take
 * little real time. Tests that loop over a table reuse the fixture, so they reset the recorded
 * state they check before each case.
 */
#include "pairing/PairingFlow.h"

#include "TestService.h"
#include "protocol/Json.h"
#include "shell/ShellFakes.h"
#include "support/Sync.h"
#include "support/doubles/InMemoryItemStore.h"
#include "support/doubles/InMemoryKeyringMonitor.h"
#include "support/doubles/InMemoryNotificationCenter.h"
#include "support/doubles/MemorySettings.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::test;
using namespace std::chrono_literals;
using testservice::Answer;

namespace {

// The reference and the three proofs are 43 characters each. Their texts differ, so a proof sent
// in the wrong place shows up in a comparison.
const QString reference = QStringLiteral("Ref_0123456789-abcdefghijklmnopqrstuvwxyzAB");
const QString pairingProof = QStringLiteral("Pairing-proof_0123456789abcdefghijklmnopqrs");
const QString activationProof = QStringLiteral("Activation-proof_0123456789abcdefghijklmnop");
const QString refreshProof = QStringLiteral("Refresh-proof_0123456789abcdefghijklmnopqrs");
const QString receiverID = QStringLiteral("receiver_0123456789abcdef");
// Ends with the reference itself, so dropping the last character of both keeps them in agreement.
const QString approvalURL = QStringLiteral("https://ombrix.test/notification-applet/connect#") + reference;

const QByteArray startPath = "/api/v2/notification-applet/pairing/start";
const QByteArray claimPath = "/api/v2/notification-applet/pairing/claim";
// Contains receiverID spelled out, so the two change together.
const QByteArray activationPath = "/api/v2/notification-receivers/receiver_0123456789abcdef/activation";

// The start and claim answers pass with this placeholder schema. The activation answer does not,
// which is why activatedAnswer() has a real one.
QByteArray envelope(const QJsonObject &data) {
    return json::write(QJsonObject{{"success", true}, {"meta", QJsonObject{{"schema", "x.v1"}}}, {"data", data}});
}

// The link and the reference are separate parameters so that a test can make them disagree.
QByteArray startBody(const QString &url = approvalURL, const QString &ref = reference) {
    return envelope(QJsonObject{{"reference", ref}, {"proof", pairingProof}, {"approvalURL", url}});
}

// The organization and revision must come back unchanged in activatedAnswer(), or the flow refuses
// the activation.
QJsonObject activation() {
    return QJsonObject{{"receiverId", receiverID},
                       {"proof", activationProof},
                       {"organizationId", "org_1"},
                       {"authorizationRevision", "7"}};
}

// The activation is only written for "approved"; with another status the second argument has no
// effect.
QByteArray claimBody(const QString &status, const QJsonValue &activationValue = activation()) {
    QJsonObject data{{"status", status}};
    if (status == QLatin1String("approved"))
        data.insert("activation", activationValue);
    return envelope(data);
}

// Repeats the receiver, organization and revision from activation(), because the flow compares
// them. Tests change one member at a time through with().
QJsonObject activatedAnswer() {
    return QJsonObject{
        {"success", true},
        {"meta", QJsonObject{{"schema", "notification_receiver_activated.v1"},
                             {"organizationId", "org_1"},
                             {"authorizationRevision", "7"}}},
        {"data", QJsonObject{{"receiver", QJsonObject{{"receiverId", receiverID},
                                                      {"state", "active"},
                                                      {"expiresAt", "2027-01-16T09:00:00Z"}}}}}};
}

// The refresh proof travels in a header, not in the body, so a test can leave it out without
// touching the JSON.
Answer activated(const QJsonObject &body = activatedAnswer(), int status = 200) {
    return Answer::json(status, json::write(body)).withHeader("Ombrix-Receiver-Refresh", refreshProof.toUtf8());
}

// Sets a member at a path of nested objects.
QJsonObject with(QJsonObject object, const QStringList &path, const QJsonValue &value) {
    // The path needs at least one name. The last name is where the value is set.
    if (path.size() == 1) {
        // Only an undefined value removes the member. QJsonValue() is null and is inserted as
        // null.
        if (value.isUndefined())
            object.remove(path[0]);
        else
            object.insert(path[0], value);
        return object;
    }
    // value() returns a copy, so each level has to put its changed child back. For {"data",
    // "receiver", "state"} the calls go down through data and receiver, set state, and rebuild
    // both objects on the way up. A missing level is created, since toObject() gives an empty
    // object for it.
    object.insert(path[0], with(object.value(path[0]).toObject(), path.mid(1), value));
    return object;
}

// Assigning a fresh RecordingHost clears all four lists while the flow's reference to the object
// stays valid.
class RecordingHost final : public PairingHost {
public:
    QStringList statuses;
    QStringList messages;
    // Filled together with messages, so equal indexes belong together.
    QList<MessageSeverity> severities;
    QStringList delivery; // "stop", "start"
    void setPairingStatus(const QString &text) override { statuses << text; }
    void showMessage(const QString &text, MessageSeverity severity) override {
        messages << text;
        severities << severity;
    }
    void startDelivery() override { delivery << QStringLiteral("start"); }
    void stopDelivery() override { delivery << QStringLiteral("stop"); }
};

// The flow is declared last because it refers to the other members; it is built after them and
// destroyed before them. Each TEST_F gets a new fixture, so nothing carries over between tests.
class PairingTest : public ::testing::Test {
protected:
    testservice::TestService service;
    std::unique_ptr<http::QtHttpClient> client = service.makeClient();
    AppIdentity identity{QString::fromLatin1(testservice::TestService::host),
                         QStringLiteral("com.quorvanta.ombrix.notifications.test"), std::nullopt};
    RecordingHost host;
    InMemoryNotificationCenter center;
    InMemoryItemStore store;
    MemorySettings settings;
    TestClock clock;
    // Shares the clock with the flow, so a wait moves the time that deadlines are measured
    // against.
    AdvancingSleeper sleeper{clock};
    RecordingBrowser browser;
    std::unique_ptr<PairingFlow> flow = std::make_unique<PairingFlow>(
        PairingFlow::Services{identity, host, center, *client, store, settings, clock, sleeper, browser});

    // One "pending" comes before the approval, so the path includes one wait between claims. The
    // turns are used up by one attempt; a second one needs the script again.
    void scriptHappyPath() {
        service.answer("POST", startPath, Answer::json(200, startBody()));
        service.answerInTurn("POST", claimPath,
                             {Answer::json(200, claimBody("pending")), Answer::json(200, claimBody("approved"))});
        service.answer("POST", activationPath, activated());
    }

    // Runs one attempt to its end.
    void pair() {
        // connect() has to mark the attempt as live before it returns, otherwise the wait below
        // would end at once.
        flow->connect();
        // A failed ASSERT leaves only pair(), not the test that called it, so the checks after the
        // call still run.
        ASSERT_TRUE(spinUntil([&] { return !flow->attemptLive(); }, 20s)) << "the attempt did not end";
    }
};

TEST_F(PairingTest, HappyPathStoresTheReceiverAndRestartsDelivery) {
    scriptHappyPath();
    pair();

    EXPECT_EQ(host.statuses, (QStringList{"Requesting notification access\u2026", "Opening Ombrix Web\u2026",
                                          "Waiting for browser approval\u2026",
                                          "Activating notification receiver\u2026"}));
    EXPECT_TRUE(host.messages.isEmpty());
    // Delivery is stopped for the length of the attempt and started once at its end.
    EXPECT_EQ(host.delivery, (QStringList{"stop", "start"}));
    EXPECT_EQ(browser.urls(), QStringList{approvalURL});

    // The stored record: exactly the five members.
    ASSERT_TRUE(store.item);
    // Read back as JSON and compared as a whole object, so an additional member fails the test as
    // well as a missing one.
    const auto record = json::readObject(*store.item, json::From::storage);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (QJsonObject{{"receiverId", receiverID},
                                    {"organizationId", "org_1"},
                                    {"authorizationRevision", "7"},
                                    {"refreshProof", refreshProof},
                                    {"expiresAt", "2027-01-16T09:00:00Z"}}));

    // The start call: the installation identifier, no proof.
    const auto installation = settings.value(pairing::installationKey).toString();
    // An upper-case UUID without braces. \A and \z tie the pattern to the whole text; $ would also
    // accept a line break at the end.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\z"))
                    .match(installation)
                    .hasMatch());
    // Set even though these settings began empty: with no earlier identifier there is nothing to
    // migrate.
    EXPECT_TRUE(settings.value(pairing::migrationKey).toBool());
    const auto starts = service.requests("POST", startPath);
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(json::readObject(starts[0].body, json::From::service), (QJsonObject{{"appInstallationId", installation}}));
    EXPECT_EQ(starts[0].header("Content-Type"), QByteArray("application/json"));
    // The proof only arrives in the answer to this call, so it cannot be sent with it.
    EXPECT_FALSE(starts[0].header("Ombrix-Applet-Pairing-Proof"));

    // Two claims, 3 s apart, each with the proof.
    const auto claims = service.requests("POST", claimPath);
    // ASSERT, since the loop below would pass without checking anything if the list were empty.
    ASSERT_EQ(claims.size(), 2);
    for (const auto &claim : claims) {
        EXPECT_EQ(json::readObject(claim.body, json::From::service), (QJsonObject{{"reference", reference}}));
        EXPECT_EQ(claim.header("Ombrix-Applet-Pairing-Proof"), pairingProof.toUtf8());
    }
    // Two claims but a single wait: the first claim goes out without one.
    EXPECT_EQ(sleeper.waits, QList<std::chrono::nanoseconds>{3s});

    // The activation: its proof and the reference as idempotency key, no body.
    const auto activations = service.requests("POST", activationPath);
    ASSERT_EQ(activations.size(), 1);
    EXPECT_EQ(activations[0].header("Ombrix-Receiver-Activation"), activationProof.toUtf8());
    EXPECT_EQ(activations[0].header("Idempotency-Key"), reference.toUtf8());
    EXPECT_TRUE(activations[0].body.isEmpty());
}

// The old record holds a renewalId that the new one lacks, so merging instead of replacing would
// leave it behind.
TEST_F(PairingTest, ASecondPairingReplacesTheWholeRecordAndKeepsTheInstallation) {
    store.item = QByteArray(R"({"receiverId":"old_receiver_0123456","renewalId":"renewal_0123456789ab"})");
    settings.setValue(pairing::installationKey, QStringLiteral("9B2F1C4E-0000-4000-8000-000000000001"));
    // Marks the identifier as migrated, so the attempt keeps it and does not probe the store.
    settings.setValue(pairing::migrationKey, true);
    scriptHappyPath();
    pair();
    ASSERT_TRUE(store.item);
    EXPECT_FALSE(json::readObject(*store.item, json::From::storage)->contains("renewalId"));
    EXPECT_EQ(json::readObject(service.requests("POST", startPath).value(0).body, json::From::service)->value("appInstallationId"),
              QJsonValue("9B2F1C4E-0000-4000-8000-000000000001"));
    // A single call: no probe because of the migration mark, and no add because an item already
    // exists.
    EXPECT_EQ(store.calls, (QStringList{"update"}));
}

// The first round has a desktop that answers that no server runs; in the second the question
// itself fails. Both must look the same to the user.
TEST_F(PairingTest, NoNotificationServerOrAFailedQuestionEndsTheAttempt) {
    for (bool error : {false, true}) {
        host = RecordingHost();
        center.setServerAnswers(false);
        // An empty text is used in the round where the question does not fail.
        center.failServerQuestion(error ? QStringLiteral("no service") : QString());
        pair();
        EXPECT_EQ(host.messages,
                  QStringList{QStringLiteral("No desktop notification service is running. Start one to use Ombrix Notifications.")});
        EXPECT_EQ(host.severities, QList<MessageSeverity>{MessageSeverity::warning});
        EXPECT_EQ(host.statuses.last(), QStringLiteral("Ombrix account not connected"));
        EXPECT_EQ(host.delivery, (QStringList{"stop", "start"}));
        // The requests are not cleared between the rounds, so zero covers both.
        EXPECT_EQ(service.requestCount("POST", startPath), 0);
    }
}

// The start step, through the request helper's looser checks and the value rules.
TEST_F(PairingTest, StartAnswers) {
    const QByteArray good = startBody();
    QByteArray exactlyCap = good;
    {
        // Pad with an extra member up to exactly 16,384 bytes.
        auto object = *json::readObject(good, json::From::service);
        // Inserted empty first, so that base already counts the name, quotes and comma. Every
        // added x is then exactly one byte: a base of 300 would get 16,084 of them.
        object.insert("zz", QString());
        const auto base = json::write(object).size();
        object.insert("zz", QString(16'384 - base, u'x'));
        exactlyCap = json::write(object);
    }
    QByteArray overCap = exactlyCap;
    // QJsonObject keeps its names sorted, so "zz" comes last and the text ends in x, quote, brace.
    // Inserting two bytes from the end lands inside the string, and the body stays valid JSON that
    // is only one byte too long.
    overCap.insert(overCap.size() - 2, 'x');
    // Stops the test if the padding is off, since the two size cases below would then prove
    // nothing.
    ASSERT_EQ(exactlyCap.size(), 16'384);
    ASSERT_EQ(overCap.size(), 16'385);

    // Each refused case breaks one rule. The cases with a bad reference change the link in step
    // with it, so a mismatch between the two is not the cause. The one with "+" keeps the length:
    // 42 characters and the sign make 43. Port 443 is refused although it is the default for
    // https, so the link's text counts and not only where it leads.
    const struct {
        const char *why;
        Answer answer;
        bool started;
    } cases[] = {
        {"200", Answer::json(200, good), true},
        {"201", Answer::json(201, good), true},
        {"extra top-level member", Answer::json(200, json::write(with(*json::readObject(good, json::From::service), {"extra"}, 1))), true},
        {"exactly 16384 bytes", Answer::json(200, exactlyCap), true},
        {"16385 bytes", Answer::json(200, overCap), false},
        {"302", Answer::redirect("https://ombrix.test/elsewhere"), false},
        {"500", Answer::json(500, good), false},
        {"empty body", Answer::json(200, ""), false},
        {"not JSON", Answer::json(200, "{nope"), false},
        {"success false", Answer::json(200, json::write(with(*json::readObject(good, json::From::service), {"success"}, false))), false},
        {"success 1", Answer::json(200, json::write(with(*json::readObject(good, json::From::service), {"success"}, 1))), false},
        {"data not an object", Answer::json(200, R"({"success":true,"data":[1]})"), false},
        {"top-level array", Answer::json(200, "[1]"), false},
        {"reference of 42", Answer::json(200, startBody(approvalURL.chopped(1), reference.chopped(1))), false},
        {"reference with +",
         Answer::json(200, startBody(approvalURL.chopped(1) + "+", reference.chopped(1) + "+")), false},
        {"approval URL with port 443",
         Answer::json(200, startBody("https://ombrix.test:443/notification-applet/connect#" + reference)), false},
        {"approval URL for another reference",
         Answer::json(200, startBody("https://ombrix.test/notification-applet/connect#" + pairingProof)), false},
        {"dropped connection", Answer::dropped(), false},
    };
    // Ends every accepted start right at the first claim. The message then tells the cases apart:
    // "confirm" means the start was accepted, "start" means it was refused.
    service.answer("POST", claimPath, Answer::json(200, claimBody("denied")));
    for (const auto &c : cases) {
        host = RecordingHost();
        // Must be emptied for each case, or a link opened by an earlier accepted case would count
        // against a refused one.
        browser.opened.clear();
        service.answer("POST", startPath, c.answer);
        pair();
        if (c.started) {
            EXPECT_EQ(browser.urls(), QStringList{approvalURL}) << c.why;
            EXPECT_EQ(host.messages, QStringList{"Ombrix couldn\u2019t confirm the connection."}) << c.why;
        } else {
            EXPECT_TRUE(browser.opened.isEmpty()) << c.why;
            EXPECT_EQ(host.messages, QStringList{"Ombrix couldn\u2019t start the connection."}) << c.why;
        }
    }
}

TEST_F(PairingTest, ABrowserThatCannotBeAskedEndsTheAttempt) {
    scriptHappyPath();
    // The start call succeeds here; only opening the page fails, and the user gets the message of
    // a failed start.
    browser.accept = false;
    pair();
    EXPECT_EQ(host.messages, QStringList{"Ombrix couldn\u2019t start the connection."});
    // Without an open page nobody could approve, so no claim is sent.
    EXPECT_EQ(service.requestCount("POST", claimPath), 0);
}

TEST_F(PairingTest, PendingForEverEndsAtTheDeadline) {
    service.answer("POST", startPath, Answer::json(200, startBody()));
    service.answer("POST", claimPath, Answer::json(200, claimBody("pending")));
    // Almost 300 s pass on the test clock; in real time they would exceed the 20 s limit in
    // pair().
    pair();
    // Claims at 0, 3, ..., 294 seconds after the page opened; the one due at 297 is not sent.
    EXPECT_EQ(service.requestCount("POST", claimPath), 99);
    EXPECT_EQ(host.messages, QStringList{"The connection link expired. Try again."});
    // No fault of anything: the person only tries again.
    EXPECT_EQ(host.severities, QList<MessageSeverity>{MessageSeverity::information});
    EXPECT_EQ(host.statuses.last(), QStringLiteral("Ombrix account not connected"));
    EXPECT_FALSE(store.item);
}

// Each of these answers ends the attempt after one claim. The server error carries a valid
// "pending" body, which shows that the HTTP status decides before the content does.
TEST_F(PairingTest, ClaimFailuresAreNotRetried) {
    const struct {
        const char *why;
        Answer answer;
    } cases[] = {
        {"another status", Answer::json(200, claimBody("expired"))},
        {"status not a text", Answer::json(200, envelope(QJsonObject{{"status", 1}}))},
        {"status missing", Answer::json(200, envelope(QJsonObject{}))},
        {"server error", Answer::json(503, claimBody("pending"))},
        // Read, then the kept-alive connection closes without an answer: the claim
        // reaches the service once (the HTTP stack must not send it again).
        {"connection closed after the request", Answer::dropped()},
    };
    service.answer("POST", startPath, Answer::json(200, startBody()));
    for (const auto &c : cases) {
        host = RecordingHost();
        // Keeps the counts and value(0) below to the requests of this case.
        service.clearRequests();
        service.answer("POST", claimPath, c.answer);
        pair();
        const auto claims = service.requests("POST", claimPath);
        EXPECT_EQ(claims.size(), 1) << c.why;
        // The same client port means the claim reused the connection of the start call. That
        // matters for the dropped case, as HTTP stacks may resend a request when a reused
        // connection closes.
        EXPECT_EQ(claims.value(0).clientPort, service.requests("POST", startPath).value(0).clientPort) << c.why;
        EXPECT_EQ(host.messages, QStringList{"Ombrix couldn\u2019t confirm the connection."}) << c.why;
    }
}

// The claim itself succeeds with "approved", so the message is about the receiver and not about
// confirming the connection.
TEST_F(PairingTest, InvalidActivationObjects) {
    // The bounds are tested one step outside: 15 characters for the receiver, 42 instead of 43 for
    // the proof. The receiver identifier becomes part of the activation path, so its characters
    // matter too. The revision must be a text, even when it holds a number.
    const struct {
        const char *why;
        QJsonValue value;
    } cases[] = {
        {"missing", QJsonValue()},
        {"not an object", QJsonValue("activation")},
        {"short receiver", with(activation(), {"receiverId"}, QString(15, u'r'))},
        {"receiver with a slash", with(activation(), {"receiverId"}, "receiver_0123/../x")},
        {"short proof", with(activation(), {"proof"}, activationProof.chopped(1))},
        {"empty organization", with(activation(), {"organizationId"}, "")},
        {"revision a number", with(activation(), {"authorizationRevision"}, 7)},
        // The receiver record keeps these: half a surrogate pair (as its escape) is refused.
        {"organization with half a pair", with(activation(), {"organizationId"}, QStringLiteral("org_1") + QChar(0xd800))},
        {"revision with half a pair", with(activation(), {"authorizationRevision"}, QStringLiteral("7") + QChar(0xdc00))},
    };
    service.answer("POST", startPath, Answer::json(200, startBody()));
    for (const auto &c : cases) {
        host = RecordingHost();
        service.answer("POST", claimPath, Answer::json(200, claimBody("approved", c.value)));
        pair();
        EXPECT_EQ(host.messages, QStringList{"Ombrix returned an invalid notification receiver."}) << c.why;
    }
    // Counted over all cases, as the requests are not cleared: the object is checked before it is
    // used for a call.
    EXPECT_EQ(service.requestCount("POST", activationPath), 0);
}

TEST_F(PairingTest, ActivationRetriesTransportErrorsAndServerErrors) {
    service.answer("POST", startPath, Answer::json(200, startBody()));
    service.answer("POST", claimPath, Answer::json(200, claimBody("approved")));
    // Two different server errors and then success use exactly the three attempts the flow allows.
    service.answerInTurn("POST", activationPath, {Answer::json(503, "{}"), Answer::json(502, "{}"), activated()});
    pair();
    EXPECT_TRUE(host.messages.isEmpty());
    ASSERT_TRUE(store.item);
    const auto calls = service.requests("POST", activationPath);
    ASSERT_EQ(calls.size(), 3);
    // Every retry carries the same key, so the service can recognize them as one activation.
    for (const auto &call : calls)
        EXPECT_EQ(call.header("Idempotency-Key"), reference.toUtf8());
    // Only retry waits appear. The first claim is already approved, so there is no 3 s wait
    // between claims.
    EXPECT_EQ(sleeper.waits, (QList<std::chrono::nanoseconds>{2s, 2s}));
    // The status is set again at each attempt, not once for the whole step.
    EXPECT_EQ(host.statuses.count("Activating notification receiver\u2026"), 3);
}

TEST_F(PairingTest, ActivationRetriesDroppedConnectionsTwice) {
    service.answer("POST", startPath, Answer::json(200, startBody()));
    service.answer("POST", claimPath, Answer::json(200, claimBody("approved")));
    service.answer("POST", activationPath, Answer::dropped());
    pair();
    // Three attempts have two waits between them; there is none after the last.
    EXPECT_EQ(sleeper.waits, (QList<std::chrono::nanoseconds>{2s, 2s}));
    // Three attempts of the flow's own, each sent once.
    EXPECT_EQ(service.requestCount("POST", activationPath), 3);
    EXPECT_EQ(host.messages, QStringList{"Ombrix couldn’t activate the notification receiver."});
    EXPECT_FALSE(store.item);
}

// Only the 503 is retried; the other answers fail on the first call. A bad expiry has its own
// message, while other faults share one. The proof behind a byte-order mark must be refused as
// sent, since a text decoder that drops a leading mark would make it look valid.
TEST_F(PairingTest, ActivationAnswersThatFail) {
    const struct {
        const char *why;
        Answer answer;
        int calls;
        const char *message;
    } cases[] = {
        {"503 three times", Answer::json(503, "{}"), 3, "Ombrix couldn\u2019t activate the notification receiver."},
        {"409 is not retried", activated(activatedAnswer(), 409), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"201 is not 200", activated(activatedAnswer(), 201), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"another organization", activated(with(activatedAnswer(), {"meta", "organizationId"}, "org_2")), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"another revision", activated(with(activatedAnswer(), {"meta", "authorizationRevision"}, "8")), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"another schema", activated(with(activatedAnswer(), {"meta", "schema"}, "x.v1")), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"another receiver",
         activated(with(activatedAnswer(), {"data", "receiver", "receiverId"}, "receiver_9999999999999")), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"not active", activated(with(activatedAnswer(), {"data", "receiver", "state"}, "pending")), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"no refresh header", Answer::json(200, json::write(activatedAnswer())), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"empty body", Answer::json(200, "").withHeader("Ombrix-Receiver-Refresh", refreshProof.toUtf8()), 1,
         "Ombrix couldn\u2019t activate the notification receiver."},
        {"refresh proof behind a byte-order mark",
         Answer::json(200, json::write(activatedAnswer()))
             .withHeader("Ombrix-Receiver-Refresh", "\xef\xbb\xbf" + refreshProof.toUtf8()),
         1, "Ombrix couldn\u2019t activate the notification receiver."},
        {"empty expiry", activated(with(activatedAnswer(), {"data", "receiver", "expiresAt"}, "")), 1,
         "Ombrix returned an invalid receiver expiration."},
        {"expiry missing", activated(with(activatedAnswer(), {"data", "receiver", "expiresAt"}, QJsonValue())), 1,
         "Ombrix returned an invalid receiver expiration."},
        {"expiry with half a pair",
         activated(with(activatedAnswer(), {"data", "receiver", "expiresAt"},
                        QStringLiteral("2027-01-16T09:00:00Z") + QChar(0xd800))),
         1, "Ombrix returned an invalid receiver expiration."},
    };
    const QByteArray previous = R"({"receiverId":"previous_receiver_01"})";
    service.answer("POST", startPath, Answer::json(200, startBody()));
    service.answer("POST", claimPath, Answer::json(200, claimBody("approved")));
    for (const auto &c : cases) {
        host = RecordingHost();
        // Put back for each case, so the comparison below does not depend on the case before.
        store.item = previous;
        service.clearRequests();
        service.answer("POST", activationPath, c.answer);
        pair();
        // Three calls for the repeated 503 and one for each of the others, counted since the
        // requests were cleared for this case.
        EXPECT_EQ(service.requestCount("POST", activationPath), c.calls) << c.why;
        // The expected texts are kept as UTF-8 bytes, so they are decoded before the comparison.
        EXPECT_EQ(host.messages, QStringList{QString::fromUtf8(c.message)}) << c.why;
        EXPECT_EQ(store.item, previous) << c.why; // a failed attempt never touches the stored credential
        // Delivery resumes after a failure too, with the credential that was stored before.
        EXPECT_EQ(host.delivery.last(), QStringLiteral("start")) << c.why;
    }
}

// The service has already activated the receiver here; only the last step, writing the record,
// fails.
TEST_F(PairingTest, ASaveThatFailsIsReported) {
    scriptHappyPath();
    store.failUpdate = true;
    // With an item present the save is an update, which is the operation set to fail.
    store.item = QByteArray("{}");
    pair();
    EXPECT_EQ(host.messages, QStringList{"Ombrix Notifications couldn\u2019t save the notification credential in your keyring."});
    EXPECT_EQ(store.item, QByteArray("{}"));
}

// A keyring that locked while the person approved is asked again at the save,
// and the save tried once more; only a refusal there loses the receiver.
TEST_F(PairingTest, AKeyringLockedDuringTheApprovalIsAskedAgainAtTheSave) {
    const struct {
        const char *why;
        bool unlocked;
        QStringList messages;
        bool stored;
    } cases[] = {
        {"unlocked again", true, {}, true},
        {"refused", false,
         {"Your keyring stayed locked, so the notification credential couldn\u2019t be saved. Connect again to "
          "receive notifications."},
         false},
    };
    for (const auto &c : cases) {
        // Repeated for each case because the "pending, approved" sequence is used up by one
        // attempt.
        scriptHappyPath();
        InMemoryKeyringMonitor keyring;
        keyring.state = KeyringState::locked;
        // One answer is enough for the flow's single unlock request.
        keyring.unlockAnswers = {c.unlocked};
        InMemoryItemStore lockedStore;
        // Locked: the first write fails; once unlocked, writes work.
        lockedStore.failUpdate = lockedStore.failAdd = true;
        // Runs before each store operation and looks at the keyring. In the first case the write
        // fails, the unlock succeeds, the state becomes available, and the flags are cleared just
        // before the second write. In the second case the state stays locked and the flags stay
        // set.
        lockedStore.beforeOperation = [&](const QString &) {
            if (keyring.state == KeyringState::available)
                lockedStore.failUpdate = lockedStore.failAdd = false;
        };
        host = RecordingHost();
        // Replaces the fixture's flow, which was built without a keyring monitor.
        flow = std::make_unique<PairingFlow>(PairingFlow::Services{identity, host, center, *client, lockedStore, settings,
                                                                   clock, sleeper, browser, &keyring});
        pair();
        // One request in both cases: after a refusal the user is not asked again.
        EXPECT_EQ(keyring.unlocks, 1) << c.why;
        EXPECT_EQ(host.messages, c.messages) << c.why;
        EXPECT_EQ(lockedStore.item.has_value(), c.stored) << c.why;
        // The flow refers to the keyring and store of this round, so it must be gone before they
        // are destroyed at the end of the loop body.
        flow.reset();
    }
}

TEST_F(PairingTest, ALateAnswerAfterStopPairingIsDropped) {
    // The delay leaves time to stop the attempt while its request is still unanswered.
    service.answer("POST", startPath, Answer::json(200, startBody()).after(300ms));
    flow->connect();
    // Waits until the request has arrived, so that stopPairing() interrupts a call in flight and
    // not one still to be sent.
    ASSERT_TRUE(spinUntil([&] { return service.requestCount("POST", startPath) == 1; }));
    flow->stopPairing(QStringLiteral("Stopped."));
    // The attempt ends within the call itself, which allows the next connect() to follow directly.
    EXPECT_FALSE(flow->attemptLive());

    // A new attempt begins meanwhile; the old answer must not reach it.
    service.answer("POST", startPath, Answer::json(200, startBody()).after(600ms));
    service.answer("POST", claimPath, Answer::json(200, claimBody("denied")));
    flow->connect();
    // Chosen to lie between the two answers: the old one is due after 300 ms, the new one 600 ms
    // after its own request. Anything opened by now could only come from the old answer.
    spin(450ms);
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_EQ(host.messages, QStringList{"Stopped."});
    ASSERT_TRUE(spinUntil([&] { return !flow->attemptLive(); }));
    // Only the second attempt opened a page, and it alone sent a claim.
    EXPECT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(service.requestCount("POST", claimPath), 1);
}

// An identifier without a stored item is replaced by a new one; with an item it is kept. When the
// probe fails, the identifier is kept and the migration stays unmarked, so a later attempt can ask
// again. With the mark already set, or with no identifier to judge, the store is not probed.
TEST_F(PairingTest, InstallationMigration) {
    const QString stored = QStringLiteral("11111111-2222-4333-8444-555555555555");
    const struct {
        const char *why;
        bool hasInstallation;
        bool migrated;
        std::optional<ItemStatus> item; // nullopt: the probe fails
        bool keepsInstallation;
        bool migratedAfter;
        bool probes;
    } cases[] = {
        {"no item", true, false, ItemStatus::notFound, false, true, true},
        {"item present", true, false, ItemStatus::found, true, true, true},
        {"store fails", true, false, std::nullopt, true, false, true},
        {"already migrated", true, true, ItemStatus::notFound, true, true, false},
        {"no installation yet", false, false, ItemStatus::found, false, true, false},
    };
    // The start call already carries the identifier, so the attempt can end there.
    service.answer("POST", startPath, Answer::json(500, "{}"));
    for (const auto &c : cases) {
        settings = MemorySettings();
        if (c.hasInstallation)
            settings.setValue(pairing::installationKey, stored);
        if (c.migrated)
            settings.setValue(pairing::migrationKey, true);
        // A case with nullopt compares unequal to `found`, so its store is left empty; the failing
        // probe is what the flow sees.
        store.item = c.item == ItemStatus::found ? std::optional<QByteArray>("{}") : std::nullopt;
        store.failProbe = !c.item.has_value();
        store.calls.clear();
        service.clearRequests();
        pair();

        const auto now = settings.value(pairing::installationKey).toString();
        EXPECT_EQ(now == stored, c.keepsInstallation) << c.why;
        // 32 digits and 4 hyphens. This also covers the cases where a new identifier was made.
        EXPECT_EQ(now.size(), 36) << c.why;
        EXPECT_EQ(settings.value(pairing::migrationKey).toBool(), c.migratedAfter) << c.why;
        EXPECT_EQ(store.calls.contains("probe"), c.probes) << c.why;
        // The identifier sent must be the one saved, not a second one made for the request.
        EXPECT_EQ(json::readObject(service.requests("POST", startPath).value(0).body, json::From::service)->value("appInstallationId"),
                  QJsonValue(now))
            << c.why;
        // The migration only looks at the item; it neither removes nor creates one.
        EXPECT_EQ(store.item.has_value(), c.item == ItemStatus::found) << c.why;
    }
}

// A failed attempt leaves the flow ready for another connect(). The host is not reset in between,
// so two messages mean that each attempt reported its own end.
TEST_F(PairingTest, EachAttemptHasItsOwnSession) {
    service.answer("POST", startPath, Answer::json(500, "{}"));
    pair();
    pair();
    EXPECT_EQ(service.requestCount("POST", startPath), 2);
    EXPECT_EQ(host.messages.size(), 2);
}

} // namespace
