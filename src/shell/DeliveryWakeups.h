#pragma once

// Moments when live delivery should reconnect at once instead of waiting for the
// stream to notice a dead connection: the machine woke from sleep, the network
// came back.

#include "core/Broadcast.h"

#include <QDBusConnection>
#include <QObject>

namespace ombrix {

class DeliveryWakeups {
public:
    virtual ~DeliveryWakeups() = default;
    // Resolves at the next wake-up after the call.
    QCoro::Task<void> nextWake(CancellationToken token) { return m_wakes.next(std::move(token)); }

protected:
    void wake() { m_wakes.notify(); }

private:
    Broadcast m_wakes;
};

// The desktop's wake-ups: org.freedesktop.login1's PrepareForSleep(false) on the
// system bus (resumed), and Qt's network information saying the network is
// reachable again after it was not (its NetworkManager backend watches
// org.freedesktop.NetworkManager on the system bus). Without either service,
// there are simply no wake-ups of that kind.
class SystemWakeups final : public QObject, public DeliveryWakeups {
    Q_OBJECT

public:
    explicit SystemWakeups(QDBusConnection systemBus, QObject *parent = nullptr);

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);
};

} // namespace ombrix
