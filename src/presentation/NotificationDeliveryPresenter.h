#pragma once

// Turns delivery changes into desktop notifications: presents each new revision,
// replaces the notification shown for the same conversation group, withdraws what
// the service withdrew, and skips what the delivery ledger shows to be stale or
// already applied. Also shows the unread badge and can clear everything it showed.
//
// One presenter belongs to the main thread; while an operation waits for the
// notification center or the interaction store, another may start, and the
// ledger's lock keeps two ledger sessions (in this or another process) apart.

#include "core/AppIdentity.h"
#include "protocol/Contracts.h"
#include "presentation/DeliveryLedger.h"
#include "presentation/FileWriter.h"
#include "presentation/InteractionStore.h"
#include "presentation/NotificationCenter.h"
#include "presentation/NotificationRemotePresentation.h"

#include <QLoggingCategory>
#include <QString>

#include <memory>

namespace ombrix {

Q_DECLARE_LOGGING_CATEGORY(intentLog) // "com.quorvanta.ombrix.notification-intent"

class NotificationDeliveryPresenter final : public DeliveryPresenter {
public:
    // `dataFolder`: where the ledger's folder is made; empty means the user's data
    // folder. `remote`: a host that takes the content of one conversation group
    // (the applet passes none).
    // `writer`: where the ledger's saves are done (none: on the calling thread).
    NotificationDeliveryPresenter(NotificationCenter &center, InteractionStore &interactions,
                                  AppIdentity identity = {}, QString dataFolder = {},
                                  std::shared_ptr<NotificationRemotePresentation> remote = nullptr,
                                  FileWriter *writer = nullptr);
    ~NotificationDeliveryPresenter() override;

    // Applies the changes in list order. Fails with NotificationDeliveryFailure
    // (response: lock held or unopenable, hand-off refused; credential: no group
    // container), the ledger's read/decode error, PlatformError (folder, save,
    // post, needed interaction deletion) or CancellationError. A failure leaves the
    // changes before it applied and recorded.
    QCoro::Task<void> apply(QString receiver, QList<NotificationDeliveryChange> changes,
                            CancellationToken token) override;

    // Resets the badge, removes every notification this program posted, deletes
    // the interactions donated for every known receiver and, when all those
    // deletions succeed, the ledger. Fails only by cancellation.
    QCoro::Task<void> clear(CancellationToken token);

    // The badge (the applet does not run it, as it hands nothing to a `remote` host).
    // Shows the unread count as the application badge and records it, unless a
    // newer badge of the same receiver is recorded.
    QCoro::Task<void> applyBadge(NotificationBadge badge, CancellationToken token);
    // applyBadge in the shape of the worker's badge callback.
    BadgeCallback badgeCallback();

    // "Ombrix" for a title that is empty, a raw sender identifier (also when invisible
    // format characters or compatibility forms disguise it) or not whole Unicode
    // text, judged on the whole title; any other title as shortened() to 120.
    static QString safeNotificationTitle(const QString &title);
    // The body as shown: shortened() to 320.
    static QString shownBody(const QString &body);
    // `text` when it has at most `limit` code points (limit >= 1); else its start
    // of at most limit - 1 code points and "…", cut at a grapheme-cluster boundary,
    // or at a code-point boundary when the first cluster alone is too long.
    static QString shortened(const QString &text, qsizetype limit);

    static QString ledgerKey(const QString &receiver, const QString &notificationID);
    static QString interactionIdentifier(const QString &receiver, const QString &notificationID);
    static QString interactionGroupIdentifier(const QString &receiver);
    static QString threadIdentifier(const QString &receiver, const QString &groupKey);
    static QString requestIdentifier(const QString &receiver, const QString &groupKey);

private:
    struct LedgerSession;
    struct LedgerCache;

    QString ledgerPath() const;
    // Opens a session on the ledger at `path`, in one turn of the writer (so after
    // every save queued before, which may still hold the lock): takes the lock,
    // then the text kept from the last session when the file still holds exactly
    // that text, else reads it anew there, so that reading a large ledger does not
    // hold up the event loop.
    QCoro::Task<LedgerSession> openLedger(QString path, CancellationToken token);
    // Records `entry` under `key` and saves the ledger: one atomic whole-file write
    // (owner-only) on the writer, awaited. A failed save forgets the kept text.
    QCoro::Task<void> record(LedgerSession *session, QString key, LedgerEntry entry, CancellationToken token);
    bool remoteTakes(const QString &groupKey) const;
    QCoro::Task<void> withdraw(QString receiver, NotificationDeliveryChange change,
                               QList<NotificationRequest> shown, bool donated, LedgerSession *session,
                               CancellationToken token);
    QCoro::Task<void> present(QString receiver, NotificationDeliveryChange change, bool newRevision,
                              bool donated, LedgerSession *session, CancellationToken token);

    NotificationCenter &m_center;
    InteractionStore &m_interactions;
    const AppIdentity m_identity;
    const QString m_dataFolder;
    const std::shared_ptr<NotificationRemotePresentation> m_remote;
    std::unique_ptr<FileWriter> m_ownWriter;
    FileWriter &m_writer;
    std::unique_ptr<LedgerCache> m_cache;
    // Whether a session (apply or applyBadge) has the ledger open.
    bool m_sessionOpen = false;
};

} // namespace ombrix
