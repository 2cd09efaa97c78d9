#include "protocol/http/RetryAfter.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <algorithm>

namespace ombrix::http {

namespace {

// Far enough for any wait and small enough to stay exact as a double.
constexpr double longestSeconds = 1e9;

std::optional<QDateTime> httpDate(const QString &text) {
    // Day and month names are read in English whatever the locale (Qt's format parsing uses the C locale).
    const QString single = text.simplified();
    struct Form {
        const char *format;
        bool twoDigitYear;
    };
    static constexpr Form forms[] = {
        {"ddd, dd MMM yyyy HH:mm:ss 'GMT'", false},
        {"dddd, dd-MMM-yy HH:mm:ss 'GMT'", true},
        {"ddd MMM d HH:mm:ss yyyy", false},
    };
    for (const auto &form : forms) {
        const QDateTime read = QDateTime::fromString(single, QString::fromLatin1(form.format));
        if (!read.isValid())
            continue;
        QDate date = read.date();
        // A two-digit year is the one in the last hundred years (Qt reads it as 19yy).
        if (form.twoDigitYear && date.year() < 1970)
            date = date.addYears(100);
        return QDateTime(date, read.time(), QTimeZone::utc());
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
    const auto date = httpDate(QString::fromLatin1(text));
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
