// Emptying the receiver's feed of delivery changes: a page is fetched, checked
// whole, handed to the presenter, and only then acknowledged with its receipt.
// A page is therefore confirmed only after it was applied; the presenter's
// revision checks absorb a page that arrives twice.

#include "delivery/NotificationDeliveryWorker.h"

#include "core/Uuid.h"
#include "delivery/DeliveryLog.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

#include <QJsonArray>
#include <QSet>

namespace ombrix {

namespace {
constexpr qsizetype maxChangesPerPage = 50;
const QString pageSchema = QStringLiteral("notification_delivery_changes.v2");
const QString acknowledgmentSchema = QStringLiteral("notification_delivery_acknowledged.v2");

struct Page {
    QString batchID;
    QString receiptProof;
    QList<NotificationDeliveryChange> changes;
    std::optional<QString> nextCursor;
};

// A page of the feed, checked whole, or `response`.
Page checkedPage(const QJsonObject &data, double now) {
    using Failure = NotificationDeliveryFailure;
    if (!json::hasExactly(data, {"batchId", "receiptProof", "changes", "nextCursor", "expiresAt"}))
        throw Failure::response("members not the expected ones");

    Page page;
    const auto batchID = data.value(QStringLiteral("batchId"));
    if (!batchID.isString() || !rules::identifier(batchID.toString()))
        throw Failure::response("batchId");
    page.batchID = batchID.toString();

    const auto receiptProof = data.value(QStringLiteral("receiptProof"));
    if (!receiptProof.isString() || !rules::proof(receiptProof.toString()))
        throw Failure::response("receiptProof");
    page.receiptProof = receiptProof.toString();

    const auto changes = data.value(QStringLiteral("changes"));
    if (!changes.isArray())
        throw Failure::response("changes not an array");
    const QJsonArray changeList = changes.toArray();
    if (changeList.size() > maxChangesPerPage)
        throw Failure::response("more than 50 changes");
    for (const auto &change : changeList) {
        if (!change.isObject())
            throw Failure::response("a change not an object");
    }

    const auto expiresAt = data.value(QStringLiteral("expiresAt"));
    if (!expiresAt.isString())
        throw Failure::response("expiresAt not a string");
    const auto expiry = rules::date(expiresAt.toString());
    if (!expiry || !(*expiry > now))
        throw Failure::response("expiresAt not a later date");

    // The first refused change refuses the page; nothing of it is applied.
    for (const auto &change : changeList)
        page.changes.append(rules::change(change.toObject()));

    const auto nextCursor = data.value(QStringLiteral("nextCursor"));
    if (nextCursor.isString()) {
        // The cursor goes into the query as it is, so it must need no escaping.
        if (!rules::proof(nextCursor.toString()))
            throw Failure::response("nextCursor");
        page.nextCursor = nextCursor.toString();
    } else if (!nextCursor.isNull()) {
        throw Failure::response("nextCursor neither a string nor null");
    }
    return page;
}

// The service confirms this receiver's batch, or `response`.
void checkAcknowledgment(const QJsonObject &data, const QString &receiverID, const QString &batchID) {
    using Failure = NotificationDeliveryFailure;
    if (!json::hasExactly(data, {"acknowledgment"}))
        throw Failure::response("members not exactly acknowledgment");
    const auto acknowledgment = data.value(QStringLiteral("acknowledgment"));
    if (!acknowledgment.isObject())
        throw Failure::response("acknowledgment not an object");
    const auto receiver = acknowledgment.toObject().value(QStringLiteral("receiverId"));
    if (!receiver.isString() || receiver.toString() != receiverID)
        throw Failure::response("receiverId not this receiver's");
    const auto batch = acknowledgment.toObject().value(QStringLiteral("batchId"));
    if (!batch.isString() || batch.toString() != batchID)
        throw Failure::response("batchId not the page's");
}

// A copy of `headers` with the key, in place of any field of that name.
TextMap withIdempotencyKey(TextMap headers, const QString &key) {
    const QString name = QStringLiteral("Idempotency-Key");
    for (auto it = headers.begin(); it != headers.end();) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            it = headers.erase(it);
        else
            ++it;
    }
    headers.insert(name, key);
    return headers;
}
} // namespace

QCoro::Task<void> NotificationDeliveryWorker::drain(QString path, NotificationWorkerCredential authority,
                                                    TextMap headers, CancellationToken token) {
    token.throwIfCancelled();
    std::optional<QString> cursor;
    QSet<QString> seenCursors;

    for (;;) {
        // The session's credential must still be the stored one.
        auto beforePage = expectUnchangedCredential(
            authority, NotificationDeliveryFailure::credential("credential changed before a page"), token);
        co_await beforePage;

        // The page; an expired cursor after the first page just ends the drain.
        QString pagePath = path + QStringLiteral("/delivery-changes?limit=50");
        if (cursor)
            pagePath += QStringLiteral("&cursor=") + *cursor;
        QJsonObject data;
        bool cursorExpired = false;
        try {
            auto fetching = request(pagePath, "GET", headers, std::nullopt, pageSchema, token);
            data = co_await fetching;
        } catch (const NotificationDeliveryFailure &failure) {
            if (failure.kind() != NotificationDeliveryFailure::Kind::expiredCursor || !cursor)
                throw failure.during("delivery page");
            cursorExpired = true;
        }
        if (cursorExpired) {
            qCDebug(lcDelivery, "the next page's cursor expired: the drain ends");
            co_return;
        }

        Page page;
        try {
            page = checkedPage(data, m_clock.now());
        } catch (const NotificationDeliveryFailure &failure) {
            throw failure.during("delivery page");
        }
        qCDebug(lcDelivery, "page of %lld change(s)", static_cast<long long>(page.changes.size()));

        // Nothing is applied under a credential that changed meanwhile.
        auto beforeApply = expectUnchangedCredential(
            authority, NotificationDeliveryFailure::credential("credential changed before applying a page"), token);
        co_await beforeApply;

        // Applied before it is confirmed, even when empty.
        auto applying = m_apply(authority.receiverID, page.changes, token);
        co_await applying;

        // Confirmed with its receipt, under an idempotency key of its own.
        token.throwIfCancelled();
        const TextMap acknowledgmentHeaders =
            withIdempotencyKey(headers, QStringLiteral("receipt_") + newUuidHex());
        const TextMap receipt{{QStringLiteral("batchId"), page.batchID},
                              {QStringLiteral("receiptProof"), page.receiptProof}};
        try {
            auto acknowledging = request(path + QStringLiteral("/delivery-acknowledgments"), "POST",
                                         acknowledgmentHeaders, receipt, acknowledgmentSchema, token);
            const QJsonObject acknowledgment = co_await acknowledging;
            checkAcknowledgment(acknowledgment, authority.receiverID, page.batchID);
        } catch (const NotificationDeliveryFailure &failure) {
            throw failure.during("acknowledgment");
        }

        // On to the next page; a cursor that comes round again is a broken feed.
        if (!page.nextCursor)
            co_return;
        if (seenCursors.contains(*page.nextCursor))
            throw NotificationDeliveryFailure::response("delivery page: nextCursor came round again");
        seenCursors.insert(*page.nextCursor);
        token.throwIfCancelled();
        cursor = page.nextCursor;
    }
}

} // namespace ombrix
