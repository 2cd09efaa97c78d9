#include "shell/DeliveryFailureLog.h"

#include "core/Errors.h"
#include "protocol/DeliveryModel.h"
#include "protocol/http/HttpSession.h"
#include "shell/ShellLog.h"

#include <cmath>

namespace ombrix {

DeliveryFailureNote describeFailure(const std::exception_ptr &failure) {
    // Only texts that are fixed where they are made: the client's, the desktop
    // services' and the JSON reader's are (see their classes); any other
    // exception's text is not ours to vouch for and is left out.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const NotificationDeliveryFailure &delivery) {
        return {QString::fromLatin1(toString(delivery.kind())), delivery.reason(), delivery.statusCode()};
    } catch (const http::HttpClientError &client) {
        return {QStringLiteral("network"), QString::fromUtf8(client.what())};
    } catch (const PlatformError &platform) {
        return {QStringLiteral("desktop"), QStringLiteral("%1 (code %2)").arg(QString::fromUtf8(platform.what()))
                                               .arg(platform.code())};
    } catch (const JsonReadError &json) {
        return {QStringLiteral("json"), QString::fromUtf8(json.what())};
    } catch (const CancellationError &) {
        return {QStringLiteral("cancelled"), QStringLiteral("a step was given up")};
    } catch (...) {
    }
    return {QStringLiteral("error"), QStringLiteral("an unexpected failure")};
}

QString describe(const DeliveryFailureNote &note) {
    QString text = note.kind;
    if (note.statusCode != 0)
        text += QStringLiteral(" (HTTP %1)").arg(note.statusCode);
    return text + QStringLiteral(": ") + note.reason;
}

void DeliveryFailureLog::failed(const DeliveryFailureNote &note) {
    const bool repeat = m_failures > 0 && m_last && m_last->note == note;
    m_last = Last{note, m_clock.uptime()};
    ++m_failures;
    if (repeat)
        qCDebug(lcShell, "live delivery failed again (%d failed attempts in a row)", m_failures);
    else
        qCWarning(lcShell).noquote() << "live delivery failed:" << describe(note);
}

void DeliveryFailureLog::recovered() {
    if (m_last)
        m_last->recovered = true;
    if (m_failures == 0)
        return;
    qCInfo(lcShell, "live delivery recovered after %d failed attempt%s", m_failures, m_failures == 1 ? "" : "s");
    m_failures = 0;
}

QVariantMap DeliveryFailureLog::answer() const {
    if (!m_last)
        return {};
    const auto ago = std::max(0.0, m_clock.uptime() - m_last->at);
    return {{kindKey, m_last->note.kind},
            {reasonKey, m_last->note.reason},
            {statusCodeKey, m_last->note.statusCode},
            {secondsAgoKey, static_cast<qint64>(std::floor(ago))},
            {recoveredKey, m_last->recovered}};
}

} // namespace ombrix
