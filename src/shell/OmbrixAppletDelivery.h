#pragma once

// Keeps live delivery running for the applet and tells the status line how it goes.
//
// Each start() begins a fresh run on the main thread's event loop: it makes the
// presenter, the credential renewer and the worker, then loops over attempts
// (renew the credential, hold the live stream) with a drawn wait between
// failed attempts under a doubling delay (ReconnectPolicy). Failures of the
// delivery protocol become one of the fixed status texts here and nowhere else.
//
// Each stream lives a drawn lifetime and is then opened again, after the same
// drawn wait; so is a stream the service closed once it was ready. Neither is a
// failure: nothing is logged and the status stays. A busy service's Retry-After
// lengthens the next wait.
//
// Every attempt reads the stored credential afresh. A secret store that is locked
// or missing is reported as such and waited out without reading it (a read of a
// locked store may ask the person to unlock it): the next attempt starts when it
// changes. A store that does not answer in time is a keyring status too, not a
// delivery failure: it is asked again when it changes, or after the longest wait.
// A wake-up (resume, network back) ends the attempt or wait under way and starts
// the next attempt after a drawn moment (0 to 1 s), with the delay back at one
// second; so does the keyring becoming available. A wait the busy service asked
// for is kept all the same: the next attempt starts no earlier than its end.
//
// With no desktop notification service (none runs and none can be started)
// nothing could be shown: that is reported, and the next attempt starts when one
// appears; the messages wait on the service meanwhile.
//
// Each failed attempt goes to the failure log (when there is one), which writes
// a line when the failure differs from the one before, not at every retry.

#include "core/Async.h"
#include "core/Clock.h"
#include "credentials/KeyringMonitor.h"
#include "presentation/NotificationServiceMonitor.h"
#include "protocol/Contracts.h"
#include "shell/DeliveryFailureLog.h"
#include "shell/DeliveryWakeups.h"
#include "shell/ReconnectPolicy.h"
#include "shell/ShellPlatform.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace ombrix {

// How a run makes its three collaborators. A factory that throws counts as a
// construction failure of that piece.
struct DeliveryComponents {
    std::function<std::unique_ptr<DeliveryPresenter>()> makePresenter;
    std::function<std::unique_ptr<CredentialRenewer>(QUrl origin)> makeRenewer;
    std::function<std::unique_ptr<DeliveryWorker>(QUrl origin, CredentialCallback credential, ApplyCallback apply)>
        makeWorker;

    // Optional; each must outlive the supervisor and its runs.
    // The secret store's state: a locked or missing store is waited out, not read.
    KeyringMonitor *keyring = nullptr;
    // Drops any copy of the stored credential kept in memory; called before every
    // attempt, so that each attempt reads the store afresh.
    std::function<void()> forgetStoredCredential;
    // Resume and network-back events: the current attempt or wait ends and a new
    // attempt begins at once.
    DeliveryWakeups *wakeups = nullptr;
    // The desktop's notification service: without one, messages stay on the
    // service (no attempt is made) until one starts.
    NotificationServiceMonitor *notificationService = nullptr;
    // Told every failed attempt and every ready stream: it writes the failure
    // lines and keeps the last failure for --status.
    DeliveryFailureLog *failures = nullptr;
    // Times each stream's drawn lifetime, after which the stream is opened again.
    // Without one a stream lasts until the worker's own limit ends it.
    Sleeper *lifetimeTimer = nullptr;
    // Tells when a busy service's wait ends, so that a wake-up during it does not
    // connect before the service asked. Without one a wake-up ends that wait too.
    const Clock *clock = nullptr;
    // The ranges the waits and lifetimes are drawn from.
    ReconnectRanges reconnect;
};

class OmbrixAppletDelivery final : public DeliveryControl {
public:
    // The status texts, the complete set a run can send.
    static inline const QString connectedText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Live notifications connected"));
    static inline const QString reconnectingText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Reconnecting to Ombrix\u2026"));
    static inline const QString rejectedText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Ombrix rejected the notification connection"));
    static inline const QString connectText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Connect to Ombrix to receive notifications"));
    static inline const QString unavailableText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Live notifications unavailable"));
    static inline const QString lockedText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Unlock your keyring to receive notifications"));
    static inline const QString noKeyringText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "No keyring is available for notifications"));
    // KWallet's words for a locked store.
    static inline const QString walletClosedText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "Open your wallet to receive notifications"));
    static inline const QString notAnsweringText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "The keyring is not answering"));
    static inline const QString noNotificationServiceText =
        QStringLiteral(QT_TRANSLATE_NOOP("ombrix", "No desktop notification service is running"));

    // `sleeper` times the waits between attempts; `random` draws them. Both must
    // outlive this object.
    OmbrixAppletDelivery(DeliveryComponents components, Sleeper &sleeper, RandomSource &random);
    ~OmbrixAppletDelivery() override;

    OmbrixAppletDelivery(const OmbrixAppletDelivery &) = delete;
    OmbrixAppletDelivery &operator=(const OmbrixAppletDelivery &) = delete;

    // Cancels the current run (without waiting for it) and begins a new one with
    // the delay back at one second. Returns at once; the run begins on the next
    // turn of the event loop. `status` is called on the main thread only.
    void start(const QUrl &origin, StatusCallback status) override;
    // Cancels the current run, if any, without waiting for it.
    void stop() override;
    // Resolves once every run stopped so far has unwound (its waits given up and
    // its frames gone): before the process ends, so that nothing is cut off.
    QCoro::Task<void> settled() override;

    // The current run (invalid when idle); it ends by itself after a refusal or a
    // construction failure and stays here until the next start() or stop().
    Job<void> task() const { return m_task; }
    // The delay the current run draws its next wait under, in seconds (the wait is
    // half of it to all of it).
    double delay() const;

    struct Run;

private:
    DeliveryComponents m_components;
    Sleeper &m_sleeper;
    RandomSource &m_random;
    Job<void> m_task;
    std::shared_ptr<Run> m_run;
    // Runs cancelled and still unwinding.
    std::vector<Job<void>> m_unwinding;
};

} // namespace ombrix
