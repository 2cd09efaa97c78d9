// The rules that decide what text reaches a notification's title: the sender-name
// rule and the raw-sender-identifier rule for titles. Properties, checked without
// regular expressions: a name that passes is whole Unicode text, not blank, at
// most 90 code points, free of controls and bidirectional embeddings, overrides
// and isolates (direction marks may stay; the visible form leaves them out), and neither
// it nor its visible form (format characters left out, compatibility forms folded)
// holds an at-sign, a URL or contact scheme, a telephone-like run of digits or
// nothing but a number; a title that is shown is "Ombrix", or the title itself
// or its shortened form, and then whole Unicode text, not empty, and neither it
// nor its visible form a raw sender identifier; a shortened title or body is at
// most 120 or 320 code points, ends in "…" and starts with as much of the text
// as fits, cut where a grapheme cluster ends (judged on the whole text) or inside
// a first cluster that is too long by itself, never inside a surrogate pair.

#include "support/FuzzSupport.h"

#include "presentation/NotificationDeliveryPresenter.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"

#include <QTextBoundaryFinder>

using namespace ombrix;

namespace {

QString visible(const QString &text) {
    QString view = text.normalized(QString::NormalizationForm_KC);
    view.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return view;
}

bool isRunCharacter(QChar c) {
    return c.isDigit() || c.isSpace() || c == u'(' || c == u')' || c == u'.' || c == u'+' || c == u'-';
}

// A digit, at least three run characters, a digit.
bool hasTelephoneRun(const QString &text) {
    for (qsizetype start = 0; start < text.size();) {
        if (!isRunCharacter(text.at(start))) {
            ++start;
            continue;
        }
        qsizetype end = start;
        while (end < text.size() && isRunCharacter(text.at(end)))
            ++end;
        qsizetype first = start, last = end - 1;
        while (first < end && !text.at(first).isDigit())
            ++first;
        while (last > first && !text.at(last).isDigit())
            --last;
        if (first < end && last - first + 1 >= 5)
            return true;
        start = end;
    }
    return false;
}

bool isOnlyANumber(const QString &text) {
    QStringView rest(text);
    if (rest.startsWith(u'+'))
        rest = rest.mid(1);
    if (rest.isEmpty())
        return false;
    for (const QChar c : rest) {
        if (!(c.isDigit() || c.isSpace() || c == u'(' || c == u')' || c == u'.' || c == u'-'))
            return false;
    }
    return true;
}

bool carriesContact(const QString &text) {
    if (text.contains(u'@'))
        return true;
    for (const char *scheme : {"http:", "https:", "tel:", "sms:", "mailto:"}) {
        if (text.contains(QLatin1String(scheme), Qt::CaseInsensitive))
            return true;
    }
    return hasTelephoneRun(text) || isOnlyANumber(text);
}

bool hasControl(const QString &text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u <= 0x1f || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

// `shown` is `text` when it fits in `limit` code points, else its shortened form.
void checkShortened(const QString &text, const QString &shown, qsizetype limit) {
    if (json::codePoints(text) <= limit) {
        if (shown != text)
            fuzz::propertyFailed("a text that fits was changed", text);
        return;
    }
    const QString kept = shown.chopped(1);
    if (!shown.endsWith(QChar(0x2026)) || !text.startsWith(kept) || json::codePoints(shown) > limit)
        fuzz::propertyFailed("a text was not shortened to its start and an ellipsis", text);
    if (kept.size() < text.size() && text.at(kept.size()).isLowSurrogate() && !kept.isEmpty()
        && kept.back().isHighSurrogate())
        fuzz::propertyFailed("a surrogate pair was split", text);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    const qsizetype firstEnd = clusters.toNextBoundary();
    clusters.setPosition(kept.size());
    if (kept.isEmpty()) {
        fuzz::propertyFailed("a text was shortened to nothing", text);
    } else if (!clusters.isAtBoundary()) {
        // Only a first cluster too long by itself is cut inside, where the limit falls.
        if (kept.size() > firstEnd || json::codePoints(kept) != limit - 1)
            fuzz::propertyFailed("a text was cut inside a grapheme cluster", text);
    } else {
        // As much as fits: the next cluster would not.
        const qsizetype next = clusters.toNextBoundary();
        if (next > 0 && json::codePoints(text.left(next)) <= limit - 1)
            fuzz::propertyFailed("a text was shortened more than it needs", text);
    }
}

bool isRawSender(const QString &text) {
    QStringView rest(text);
    if (rest.startsWith(QLatin1String("ombrix_")))
        rest = rest.mid(7);
    if (!rest.startsWith(QLatin1String("sender_")))
        return false;
    rest = rest.mid(7);
    return rest.size() >= 16 && fuzz::isTokenText(rest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString name = fuzz::inputText(data, size);

    if (const auto shown = rules::safeSenderName(name)) {
        if (*shown != name)
            fuzz::propertyFailed("the sender-name rule changed the name", name);
        if (!name.isValidUtf16())
            fuzz::propertyFailed("a name with an unpaired surrogate passed", name);
        const QString view = visible(name);
        if (view.trimmed().isEmpty() || json::codePoints(name) > 90 || hasControl(name))
            fuzz::propertyFailed("a blank, long or control-carrying name passed", name);
        if (carriesContact(name) || carriesContact(view))
            fuzz::propertyFailed("a name carrying contact details passed", name);
    }

    const QString title = NotificationDeliveryPresenter::safeNotificationTitle(name);
    if (title != QLatin1String("Ombrix") || name == QLatin1String("Ombrix")) {
        checkShortened(name, title, 120);
        if (!name.isValidUtf16())
            fuzz::propertyFailed("a title with an unpaired surrogate is shown", name);
        if (name.isEmpty())
            fuzz::propertyFailed("an empty title is shown", name);
        if (isRawSender(name) || isRawSender(visible(name)))
            fuzz::propertyFailed("a raw sender identifier is shown as title", name);
    }
    checkShortened(name, NotificationDeliveryPresenter::shownBody(name), 320);
    return 0;
}
