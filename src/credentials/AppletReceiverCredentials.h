#pragma once

// The applet's store and renewer of the receiver credential. It reads the stored
// receiver record, hands out the current credential, and renews it with the
// service before it runs out.
//
// A renewal survives interruptions: its identifier ("renewalId") is written into
// the stored record before the refresh call is sent and removed only once the
// answer has been stored, so a renewal cut short by a failure, a time-out or a
// restart is resumed by the next ensureFresh() with the same idempotency key.
// The answer is written back only when the stored record is still the one the
// renewal started from.
//
// Main thread only.

#include "core/AppIdentity.h"
#include "core/Clock.h"
#include "credentials/ReceiverItemStore.h"
#include "credentials/ReceiverRecord.h"
#include "protocol/Contracts.h"
#include "protocol/http/HttpSession.h"

#include <QUrl>

#include <functional>
#include <memory>

namespace ombrix {

class AppletReceiverCredentials final : public CredentialRenewer {
public:
    static constexpr double oneDay = 86'400;
    static constexpr double renewalWindow = 2'592'000; // 30 days
    static constexpr qint64 answerCap = 16'384;
    static constexpr std::chrono::milliseconds sessionRequestTimeout{12'000};
    static constexpr std::chrono::milliseconds sessionResourceTimeout{20'000};

    // Reads the stored record's bytes.
    using Load = std::function<QCoro::Task<QByteArray>(CancellationToken)>;
    // Replaces the stored record's bytes.
    using Save = std::function<QCoro::Task<void>(QByteArray, CancellationToken)>;
    // Sends one HTTP request and waits for the whole answer.
    using Send = std::function<QCoro::Task<http::Response>(http::Request, CancellationToken)>;
    // The current time, in seconds since 1970-01-01T00:00:00Z.
    using Now = std::function<double()>;

    // Replacements for the default operations; an absent one keeps its default.
    // Replacing only one of load and save keeps neither: both then use the store.
    struct Operations {
        Load load;
        Save save;
        Send send;
        Now now;
    };

    // Where the default operations come from. `store` (the receiver item, shared
    // with pairing) is needed unless load and save are both replaced, `client`
    // unless send is, `clock` unless now is. All must outlive the renewer.
    struct Collaborators {
        ReceiverItemStore *store = nullptr;
        http::Client *client = nullptr;
        const Clock *clock = nullptr;
        // Time-outs of the default sender's session.
        http::SessionSettings session{sessionRequestTimeout, sessionResourceTimeout};
    };

    // Fails with NotificationDeliveryFailure::response when `origin` is not
    // exactly https://<the service host> (no port, user, password, query or
    // fragment), and with ::credential when the item store is needed and the
    // application has no identifier.
    AppletReceiverCredentials(QUrl origin, const AppIdentity &identity, Collaborators collaborators,
                              Operations replacements = {});
    ~AppletReceiverCredentials() override;

    QCoro::Task<NotificationWorkerCredential> ensureFresh(CancellationToken token) override;
    QCoro::Task<NotificationWorkerCredential> current(CancellationToken token) override;

    // The record checks and the credential of a checked record.
    static ReceiverRecord record(const QByteArray &bytes) { return receiver::record(bytes); }
    static NotificationWorkerCredential credential(const ReceiverRecord &record) {
        return receiver::credential(record);
    }

    bool isRenewing() const { return *m_renewing; }


private:
    QCoro::Task<http::Response> defaultSend(http::Request request, CancellationToken token);
    QCoro::Task<NotificationWorkerCredential> renew(ReceiverRecord record, QByteArray startedFrom,
                                                    CancellationToken token);

    QUrl m_origin;
    Load m_load;
    Save m_save;
    Send m_send;
    Now m_now;
    // Set while ensureFresh() runs. Shared with that call, which clears it when it
    // ends, even when that is after this object is gone (destroying the renewer
    // cancels its session's call, and the renewal then unwinds).
    std::shared_ptr<bool> m_renewing = std::make_shared<bool>(false);

    http::Client *m_client = nullptr;
    http::SessionSettings m_sessionSettings;
    std::unique_ptr<http::Session> m_session;
};

} // namespace ombrix
