// A page of the change feed (the answer as in the envelope target; later pages
// are empty). Properties: at most 50 changes are applied from one page, each
// reads back equal when written the way the service writes it, and a kept sender
// name passes the sender-name rule. And bytes that hold a NUL, taken as a title,
// a body and a sender name (split at NUL bytes, "\uXXXX" for any UTF-16 unit, of
// any length, empty included), in a page that is otherwise valid and written in
// raw UTF-8 (a U+FEFF raw, an unpaired surrogate as its escape): the page is
// applied and acknowledged, the title and body handed on as sent (each unpaired
// surrogate as U+FFFD) and the name as its rule says.

#include "support/WorkerRig.h"

#include "protocol/Json.h"
#include "protocol/ValueRules.h"

using namespace ombrix;

namespace {

// Each unpaired surrogate made U+FFFD.
QString mended(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

// A JSON string as a service writing raw UTF-8 sends it: everything raw (U+FEFF
// included) but quotes, backslashes and controls, and an unpaired surrogate as
// its escape.
QByteArray rawString(const QString &text) {
    QByteArray out = "\"";
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += QStringView(text).mid(i, 2).toUtf8();
            ++i;
        } else if (c.isSurrogate() || c.unicode() < 0x20) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toLatin1();
        } else if (c == u'"' || c == u'\\') {
            out += '\\';
            out += char(c.unicode());
        } else {
            out += QString(c).toUtf8();
        }
    }
    return out + '"';
}

void displayTextsAreAccepted(const QByteArray &input) {
    // Only inputs that ask for it: a page that is applied whole costs several
    // times what most inputs do.
    if (!input.contains('\0'))
        return;
    const QList<QByteArray> parts = input.split('\0');
    const QString title = fuzz::text(parts.value(0));
    const QString body = fuzz::text(parts.value(1));
    const std::optional<QString> name =
        parts.size() > 2 ? std::optional<QString>(fuzz::text(parts.value(2))) : std::nullopt;

    const QByteArray sender = R"({"schema":"notification_sender.v1","canonicalId":"ombrix_sender_)"
        + QByteArray(64, 'c') + R"(","displayName":)" + (name ? rawString(*name) : QByteArray("null")) + "}";
    const QByteArray page =
        R"({"success":true,"meta":{"schema":"notification_delivery_changes.v2"},"data":{"batchId":"batch_0123456789AB",)"
        R"("receiptProof":")" + QByteArray(43, 'p') + R"(","nextCursor":null,"expiresAt":"2026-01-01T01:00:00Z",)"
        R"("changes":[{"notificationId":"notification_00001","notificationRevision":"1","state":"available",)"
        R"("presentation":{"title":)" + rawString(title) + R"(,"body":)" + rawString(body)
        + R"(,"target":{"kind":"communication","communicationId":"communication_0001",)"
          R"("channelThreadId":"channel_thread_01"},"attention":{"policyVersion":"notification-attention.v1",)"
          R"("groupKey":")" + QByteArray(64, 'a') + R"(","audible":true},"sender":)" + sender + "}}]}}";

    fuzz::WorkerRig rig;
    bool first = true;
    rig.answer = [&](const http::Request &request) -> std::optional<http::Response> {
        if (!request.url.path().endsWith(QLatin1String("/delivery-changes")) || !first)
            return std::nullopt;
        first = false;
        return fuzz::jsonAnswer(200, page);
    };
    auto worker = rig.makeWorker();
    const auto outcome = fuzz::outcome(worker->synchronize());
    if (outcome || rig.applied.size() != 1 || rig.calls.filter(QStringLiteral("/delivery-acknowledgments")).isEmpty())
        fuzz::propertyFailed("a page of valid structure and any texts was not applied and acknowledged",
                             title + u'|' + body + u'|' + name.value_or(QString()));
    const auto &change = rig.applied.first();
    if (change.title != mended(title) || change.body != mended(body))
        fuzz::propertyFailed("a title or body was not shown as sent", change.title + u'|' + change.body);
    if (!change.sender || change.sender->displayName != rules::safeSenderName(name))
        fuzz::propertyFailed("a sender name was not kept or dropped by its rule", name.value_or(QString()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    const http::Response answer = fuzz::answerFrom(fuzz::bytes(data, size));
    fuzz::WorkerRig rig;
    bool first = true;
    rig.answer = [&](const http::Request &request) -> std::optional<http::Response> {
        if (!request.url.path().endsWith(QLatin1String("/delivery-changes")) || !first)
            return std::nullopt;
        first = false;
        return answer;
    };
    auto worker = rig.makeWorker();
    fuzz::outcome(worker->synchronize());

    if (rig.applied.size() > 50)
        fuzz::propertyFailed("more than 50 changes applied from one page");
    for (const auto &change : rig.applied) {
        const QByteArray written = json::write(fuzz::changeObject(change));
        try {
            if (rules::change(json::readObject(written, json::From::service).value()) != change)
                fuzz::propertyFailed("an applied change reads back different", QString::fromUtf8(written));
        } catch (const std::exception &) {
            fuzz::propertyFailed("an applied change written back is refused", QString::fromUtf8(written));
        }
        if (change.sender && change.sender->displayName
            && rules::safeSenderName(change.sender->displayName) != change.sender->displayName)
            fuzz::propertyFailed("an applied sender name fails the sender-name rule", *change.sender->displayName);
    }

    displayTextsAreAccepted(fuzz::bytes(data, size));
    return 0;
}
