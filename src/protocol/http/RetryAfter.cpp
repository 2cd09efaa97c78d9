#include "protocol/http/RetryAfter.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QTimeZone>

#include <algorithm>

namespace ombrix::http {

namespace {

// Far enough for any wait and small enough to stay exact as a double.
constexpr double longestSeconds = 1e9;

// The obsolete form's two-digit year written out: the year with those digits that
// is at most 50 years after `thisYear`.
QString withFullYear(const QString &text, int thisYear) {
    static const QRegularExpression twoDigitYear(QStringLiteral("^(\\w+, \\d{2}-\\w{3}-)(\\d{2})( .*)$"));
    const auto match = twoDigitYear.match(text);
    if (!match.hasMatch())
        return text;
    int year = thisYear - thisYear % 100 + match.captured(2).toInt();
    if (year > thisYear + 50)
        year -= 100;
    return match.captured(1) + QString::number(year) + match.captured(3);
}

std::optional<QDateTime> httpDate(const QString &text, double now) {
    // Day and month names are read in English whatever the locale (Qt's format
    // parsing uses the C locale), and must agree with the date. The date and the
    // clock time are read apart: read together they would be a local time, which
    // does not exist in the hour a local zone skips.
    const int thisYear = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(now), QTimeZone::utc()).date().year();
    const QString single = withFullYear(text.simplified(), thisYear);
    static const QRegularExpression clock(QStringLiteral(" (\\d{2}:\\d{2}:\\d{2})( |$)"));
    const auto match = clock.match(single);
    if (!match.hasMatch())
        return std::nullopt;
    const QTime time = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
    const QString dateText = QString(single).replace(match.capturedStart(), match.capturedLength(), match.captured(2));
    static constexpr const char *forms[] = {
        "ddd, dd MMM yyyy 'GMT'",
        "dddd, dd-MMM-yyyy 'GMT'",
        "ddd MMM d yyyy",
    };
    for (const char *form : forms) {
        const QDate date = QDate::fromString(dateText, QString::fromLatin1(form));
        if (date.isValid() && time.isValid())
            return QDateTime(date, time, QTimeZone::utc());
    }
    return std::nullopt;
}

} // namespace

std::optional<double> retryAfterSeconds(const QByteArray &value, double now) {
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (text.size() > 9)
            return longestSeconds;
        return text.toDouble();
    }
    const auto date = httpDate(QString::fromLatin1(text), now);
    if (!date)
        return std::nullopt;
    const double at = static_cast<double>(date->toMSecsSinceEpoch()) / 1000.0;
    return std::clamp(at - now, 0.0, longestSeconds);
}

std::optional<double> retryAfter(const ResponseHead &answer, double now) {
    const auto value = answer.header("Retry-After");
    return value ? retryAfterSeconds(*value, now) : std::nullopt;
}

} // namespace ombrix::http
