#include "protocol/http/RetryAfter.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <ctime>
#include <optional>

using namespace ombrix;

namespace {
// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr double then = 784111777;
// Fri, 18 Dec 2026 05:00:00 GMT.
constexpr double lately = 1797570000;
} // namespace

TEST(RetryAfter, SecondsAndHttpDatesInEveryForm) {
    struct Case {
        const char *value;
        double now;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"120", then, 120},
        {" 0 ", then, 0},
        {"9999999999999", then, 1e9}, // no overflow: as far as anything goes
        {"Sun, 06 Nov 1994 08:51:37 GMT", then, 120},
        {"Sunday, 06-Nov-94 08:51:37 GMT", then, 120},
        {"Sun Nov  6 08:51:37 1994", then, 120},
        {"Fri, 18 Dec 2026 05:10:00 GMT", lately, 600},
        {"Friday, 18-Dec-26 05:00:30 GMT", lately, 30}, // a two-digit year is this century's
        {"Sun, 06 Nov 1994 08:49:00 GMT", then, 0},     // already past
        {"-5", then, std::nullopt},
        {"1.5", then, std::nullopt},
        {"", then, std::nullopt},
        {"soon", then, std::nullopt},
        {"Sun, 06 Nov 1994 08:51:37 CET", then, std::nullopt},
        {"Sun, 06 Nov 1994 25:51:37 GMT", then, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto seconds = http::retryAfterSeconds(c.value, c.now);
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.value;
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << c.value;
        }
    }
}

// An HTTP date is UTC: one whose clock time the local zone skips (the hour
// clocks go forward) is read all the same.
TEST(RetryAfter, ADateInTheLocalZonesSkippedHourIsRead) {
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    // Now is Sun, 29 Mar 2026 02:29:00 GMT. The date asked, 02:30, read as Berlin time
    // would fall in the hour skipped there that night (02:00 to 03:00).
    const auto seconds = http::retryAfterSeconds("Sun, 29 Mar 2026 02:30:00 GMT", 1774751340);
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
    ASSERT_TRUE(seconds);
    EXPECT_DOUBLE_EQ(*seconds, 60);
}

TEST(RetryAfter, ReadFromTheHeadWhateverTheFieldNameCase) {
    http::ResponseHead head;
    head.status = 503;
    EXPECT_FALSE(http::retryAfter(head, then));
    head.headers = {{"retry-after", "30"}};
    EXPECT_EQ(http::retryAfter(head, then), 30.0);
}
