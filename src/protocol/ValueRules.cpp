#include "protocol/ValueRules.h"

#include "protocol/Json.h"
#include "protocol/ProtocolLog.h"

#include <QDate>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>


namespace ombrix::rules {

namespace {

// A-Z a-z 0-9 _ - (ASCII only; any other code unit, surrogates included, is refused).
bool isTokenCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
}

bool allTokenCharacters(const QString &value) {
    for (QChar c : value) {
        if (!isTokenCharacter(c))
            return false;
    }
    return true;
}

bool isAsciiDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

bool allAsciiDigits(QStringView value) {
    for (QChar c : value) {
        if (!isAsciiDigit(c))
            return false;
    }
    return true;
}

// Zero, or 1 to 20 digits without a leading zero.
bool isAuthorizationRevision(const QString &value) {
    if (value.isEmpty() || value.size() > 20 || !allAsciiDigits(value))
        return false;
    return value == QLatin1String("0") || value.at(0) != u'0';
}

bool isLowerHex(QStringView value) {
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

bool isGroupKey(const QString &value) { return value.size() == 64 && isLowerHex(value); }

// The caller's log tells the reason, with the page it was refusing.
[[noreturn]] void refuse(FailureReason rule) {
    throw NotificationDeliveryFailure::response(rule);
}

// A string that is whole Unicode text: a value with a fixed pattern or one that is
// compared or stored refuses an unpaired surrogate. `rule` names the member.
QString requireString(const QJsonValue &value, FailureReason rule) {
    if (!value.isString() || !value.toString().isValidUtf16())
        refuse(rule);
    return value.toString();
}

// A text people wrote (a title or a body): any string, each unpaired surrogate of
// it (an escape such as "\ud800" in the answer) shown as U+FFFD. It is one code
// point before and after, so the text is as long either way.
QString displayText(const QJsonValue &value, FailureReason rule) {
    if (!value.isString())
        refuse(rule);
    QString text = value.toString();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

// Characters that must never reach a sender name: C0 and C1 controls, DEL, and the
// bidirectional embedding, override and isolate characters, which reorder the text
// around them. The direction marks (U+200E, U+200F, U+061C) reorder nothing and are
// ordinary in Hebrew, Arabic and Persian names.
bool hasControlOrBidiCharacter(const QString &value) {
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if (u <= 0x1f || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

// Contact details a sender name must not carry: an at-sign, a URL or contact scheme, a
// telephone-like run of digits, or a value that is nothing but a telephone number.
const QRegularExpression &contactPattern() {
    // One instance per thread: the rules may run on any thread.
    thread_local const QRegularExpression pattern(
        QStringLiteral(R"(@|(?:https?|tel|sms|mailto):|\d[\d\s().+\-]{3,}\d|\A\+?[\d\s().-]+\z)"),
        QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Reads `count` ASCII digits at `at` as a number; -1 when any of them is not a digit.
int digitsAt(QStringView text, qsizetype at, qsizetype count) {
    if (at + count > text.size())
        return -1;
    int number = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        if (!isAsciiDigit(text[i]))
            return -1;
        number = number * 10 + (text[i].unicode() - '0');
    }
    return number;
}

bool charAt(QStringView text, qsizetype at, char16_t expected) {
    return at < text.size() && text[at].unicode() == expected;
}

// One member set per target kind; "kind" is part of each.
const QMap<QString, QStringList> &targetMembers() {
    static const QMap<QString, QStringList> members{
        {QStringLiteral("communication"), {QStringLiteral("communicationId"), QStringLiteral("channelThreadId")}},
        {QStringLiteral("internal_chat"),
         {QStringLiteral("internalChatThreadId"), QStringLiteral("internalChatMessageId")}},
        {QStringLiteral("channel_thread"),
         {QStringLiteral("channelThreadId"), QStringLiteral("contactConversationId")}},
    };
    return members;
}

} // namespace

bool identifier(const QString &value) {
    return value.size() >= 16 && value.size() <= 128 && allTokenCharacters(value);
}

bool proof(const QString &value) { return value.size() == 43 && allTokenCharacters(value); }

bool canonicalSenderID(const QString &value) {
    static const QLatin1String prefix("ombrix_sender_");
    return value.size() == prefix.size() + 64 && value.startsWith(prefix)
        && isLowerHex(QStringView(value).mid(prefix.size()));
}

bool deliveryRevision(const QString &value) {
    return !value.isEmpty() && value.size() <= 40 && allAsciiDigits(value) && value.at(0) != u'0';
}

bool acceptsAuthorizationRevision(const QString &candidate, const QString &current) {
    if (!isAuthorizationRevision(candidate) || !isAuthorizationRevision(current))
        return false;
    if (candidate == current)
        return true;
    return newer(candidate, current);
}

bool newer(const QString &a, const QString &b) {
    if (a.size() != b.size())
        return a.size() > b.size();
    return QStringView(a).compare(QStringView(b)) > 0;
}

std::optional<double> date(const QString &value) {
    // YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" or +HH:MM / -HH:MM, nothing after.
    const QStringView text(value);
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !charAt(text, 4, '-')
        || !charAt(text, 7, '-') || !charAt(text, 10, 'T') || !charAt(text, 13, ':') || !charAt(text, 16, ':'))
        return std::nullopt;

    qsizetype at = 19;
    double fraction = 0;
    if (charAt(text, at, '.')) {
        const qsizetype first = ++at;
        while (at < text.size() && isAsciiDigit(text[at]))
            ++at;
        if (at == first)
            return std::nullopt;
        fraction = (QStringLiteral("0.") + text.mid(first, at - first).toString()).toDouble();
    }

    int offsetSeconds = 0;
    if (charAt(text, at, 'Z')) {
        at += 1;
    } else if (charAt(text, at, '+') || charAt(text, at, '-')) {
        const int offsetHours = digitsAt(text, at + 1, 2), offsetMinutes = digitsAt(text, at + 4, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || !charAt(text, at + 3, ':') || offsetHours > 23
            || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60;
        if (text[at] == u'-')
            offsetSeconds = -offsetSeconds;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    constexpr qint64 unixEpochJulianDay = 2440588;
    const qint64 days = QDate(year, month, day).toJulianDay() - unixEpochJulianDay;
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return double(seconds) + fraction;
}

std::optional<QString> patternView(const QString &text) {
    if (!text.isValidUtf16())
        return std::nullopt;
    QString view = text.normalized(QString::NormalizationForm_KC);
    view.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return view;
}

std::optional<QString> safeSenderName(const std::optional<QString> &value) {
    if (!value)
        return std::nullopt;
    const QString &name = *value;
    // Why a name is not shown, for support ("why is there no sender?").
    const auto drop = [](const char *why) -> std::optional<QString> {
        qCDebug(lcProtocol, "sender name dropped: %s", why);
        return std::nullopt;
    };
    // The length first: it is cheap, and a name can be as long as the answer.
    if (json::codePoints(name) > 90)
        return drop("longer than 90 code points");
    const auto view = patternView(name);
    if (!view)
        return drop("not whole Unicode text");
    if (view->trimmed().isEmpty())
        return drop("blank");
    if (contactPattern().match(*view).hasMatch())
        return drop("contact details");
    if (hasControlOrBidiCharacter(name))
        return drop("a control or bidirectional character");
    return name;
}

std::optional<NotificationDeliverySender> sender(const QJsonValue &value) {
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject())
        refuse("sender not an object");
    const QJsonObject object = value.toObject();
    if (!json::hasExactly(object, {"schema", "canonicalId", "displayName"}))
        refuse("sender members not exactly schema, canonicalId, displayName");
    if (requireString(object.value(QLatin1String("schema")), "sender schema")
        != QLatin1String("notification_sender.v1"))
        refuse("sender schema not notification_sender.v1");
    const QString canonicalID = requireString(object.value(QLatin1String("canonicalId")), "sender canonicalId");
    if (!canonicalSenderID(canonicalID))
        refuse("sender canonicalId");

    std::optional<QString> displayName;
    const QJsonValue name = object.value(QLatin1String("displayName"));
    if (!name.isNull()) {
        // Any text: one that is too long or not whole (an unpaired surrogate) is
        // dropped by the name rule, as an unsafe name is, and never fails the change.
        if (!name.isString())
            refuse("sender displayName not a string or null");
        displayName = safeSenderName(name.toString());
    }
    return NotificationDeliverySender{canonicalID, displayName};
}

NotificationDeliveryChange change(const QJsonObject &object) {
    if (!json::hasExactly(object, {"notificationId", "notificationRevision", "state", "presentation"}))
        refuse("change members not exactly the four");

    NotificationDeliveryChange result;
    result.notificationID = requireString(object.value(QLatin1String("notificationId")), "change notificationId");
    if (!identifier(result.notificationID))
        refuse("change notificationId");
    result.revision =
        requireString(object.value(QLatin1String("notificationRevision")), "change notificationRevision");
    if (!deliveryRevision(result.revision))
        refuse("change notificationRevision");
    const QString state = requireString(object.value(QLatin1String("state")), "change state");
    const QJsonValue presentationValue = object.value(QLatin1String("presentation"));

    if (state == QLatin1String("withdrawn")) {
        if (!presentationValue.isNull())
            refuse("withdrawn change with a presentation");
        result.withdrawn = true;
        return result;
    }
    if (state != QLatin1String("available"))
        refuse("change state neither available nor withdrawn");
    if (!presentationValue.isObject())
        refuse("available change without a presentation object");

    const QJsonObject presentation = presentationValue.toObject();
    const bool hasSender = presentation.contains(QLatin1String("sender"));
    if (hasSender ? !json::hasExactly(presentation, {"title", "body", "target", "attention", "sender"})
                  : !json::hasExactly(presentation, {"title", "body", "target", "attention"}))
        refuse("presentation members not the expected ones");

    result.sender = sender(presentation.value(QLatin1String("sender")));

    // Kept whole, at any length: the presenter shows an empty title as the
    // service's name and shortens a long title or body.
    result.title = displayText(presentation.value(QLatin1String("title")), "presentation title not a string");
    result.body = displayText(presentation.value(QLatin1String("body")), "presentation body not a string");

    const QJsonValue targetValue = presentation.value(QLatin1String("target"));
    if (!targetValue.isObject())
        refuse("target not an object");
    const QJsonObject target = targetValue.toObject();
    for (auto it = target.constBegin(); it != target.constEnd(); ++it) {
        if (!it.value().isString())
            refuse("target member not a string");
    }

    const QJsonValue attentionValue = presentation.value(QLatin1String("attention"));
    if (!attentionValue.isObject())
        refuse("attention not an object");
    const QJsonObject attention = attentionValue.toObject();
    if (!json::hasExactly(attention, {"policyVersion", "groupKey", "audible"}))
        refuse("attention members not exactly policyVersion, groupKey, audible");
    if (requireString(attention.value(QLatin1String("policyVersion")), "attention policyVersion")
        != QLatin1String("notification-attention.v1"))
        refuse("attention policyVersion not notification-attention.v1");
    result.groupKey = requireString(attention.value(QLatin1String("groupKey")), "attention groupKey");
    if (!isGroupKey(result.groupKey))
        refuse("attention groupKey");
    const QJsonValue audible = attention.value(QLatin1String("audible"));
    if (!audible.isBool())
        refuse("attention audible not a boolean");
    result.audible = audible.toBool();

    const QJsonValue kind = target.value(QLatin1String("kind"));
    const auto members = targetMembers().constFind(kind.toString());
    if (!kind.isString() || members == targetMembers().constEnd())
        refuse("target kind not a known one");
    if (target.size() != members->size() + 1)
        refuse("target members not those of its kind");
    for (const QString &name : *members) {
        if (!target.contains(name) || !identifier(target.value(name).toString()))
            refuse("target identifier");
    }
    for (auto it = target.constBegin(); it != target.constEnd(); ++it)
        result.target.insert(it.key(), it.value().toString());

    return result;
}

} // namespace ombrix::rules
