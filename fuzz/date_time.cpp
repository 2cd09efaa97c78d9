// The internet date-time reader. Properties: an accepted date formats back (UTC,
// whole seconds) to a text the reader accepts again, naming an instant within
// the same second; where Qt's own ISO reader also accepts the text, both agree
// to within that second.

#include "support/FuzzSupport.h"

#include "protocol/ValueRules.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = fuzz::inputText(data, size);
    const auto seconds = rules::date(text);
    if (!seconds)
        return 0;
    if (!std::isfinite(*seconds))
        fuzz::propertyFailed("a date read as no finite number", text);

    const double whole = std::floor(*seconds);
    const QDateTime instant = QDateTime::fromSecsSinceEpoch(qint64(whole), QTimeZone::utc());
    const QDate day = instant.date();
    const QTime time = instant.time();
    if (day.year() >= 1 && day.year() <= 9999) {
        const QString formatted = QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", day.year(), day.month(),
                                                    day.day(), time.hour(), time.minute(), time.second());
        const auto again = rules::date(formatted);
        if (!again || std::floor(*again) != whole || std::fabs(*again - *seconds) >= 1)
            fuzz::propertyFailed("an accepted date does not format back to the same second", text);
    }

    const QDateTime qt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (qt.isValid() && std::fabs(double(qt.toMSecsSinceEpoch()) / 1000.0 - *seconds) >= 1)
        fuzz::propertyFailed("the reader and Qt's ISO reader disagree by a second or more", text);
    return 0;
}
