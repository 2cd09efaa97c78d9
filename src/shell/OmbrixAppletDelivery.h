#pragma once

// Keeps live delivery running for the applet and tells the status line how it goes.
//
// Each start() begins a fresh run on the main thread's event loop: it makes the
// presenter, the credential renewer and the worker, then loops over attempts
// (renew the credential, hold the live stream) with a doubling wait between
// failed attempts. Failures of the delivery protocol become one of five fixed
// status texts here and nowhere else.

#include "core/Async.h"
#include "core/Clock.h"
#include "protocol/Contracts.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace ombrix {

// How a run makes its three collaborators. A factory that throws counts as a
// construction failure of that piece.
struct DeliveryComponents {
    std::function<std::unique_ptr<DeliveryPresenter>()> makePresenter;
    std::function<std::unique_ptr<CredentialRenewer>(QUrl origin)> makeRenewer;
    std::function<std::unique_ptr<DeliveryWorker>(QUrl origin, CredentialCallback credential, ApplyCallback apply)>
        makeWorker;
};

class OmbrixAppletDelivery {
public:
    using StatusCallback = std::function<void(const QString &text)>;

    // The status texts, the complete set a run can send.
    static inline const QString connectedText = QStringLiteral("Live notifications connected");
    static inline const QString reconnectingText = QStringLiteral("Reconnecting to Ombrix\u2026");
    static inline const QString rejectedText = QStringLiteral("Ombrix rejected the notification connection");
    static inline const QString connectText = QStringLiteral("Connect to Ombrix to receive notifications");
    static inline const QString unavailableText = QStringLiteral("Live notifications unavailable");

    static constexpr double initialDelay = 1.0;
    static constexpr double maximumDelay = 30.0;

    // `sleeper` times the waits between attempts and must outlive this object.
    OmbrixAppletDelivery(DeliveryComponents components, Sleeper &sleeper);
    ~OmbrixAppletDelivery();

    OmbrixAppletDelivery(const OmbrixAppletDelivery &) = delete;
    OmbrixAppletDelivery &operator=(const OmbrixAppletDelivery &) = delete;

    // Cancels the current run (without waiting for it) and begins a new one with
    // the delay back at one second. Returns at once; the run begins on the next
    // turn of the event loop. `status` is called on the main thread only.
    void start(QUrl origin, StatusCallback status);
    // Cancels the current run, if any, without waiting for it.
    void stop();

    // The current run (invalid when idle); it ends by itself after a refusal or a
    // construction failure and stays here until the next start() or stop().
    Job<void> task() const { return m_task; }
    // The wait before the next reconnection attempt of the current run, in seconds.
    double delay() const;

    struct Run;

private:
    DeliveryComponents m_components;
    Sleeper &m_sleeper;
    Job<void> m_task;
    std::shared_ptr<Run> m_run;
};

} // namespace ombrix
