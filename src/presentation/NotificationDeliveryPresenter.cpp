#include "presentation/NotificationDeliveryPresenter.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "protocol/ValueRules.h"
#include "presentation/DeliveredNotification.h"
#include "presentation/NotificationCommunicationIntent.h"
#include "presentation/PrivateFiles.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <limits>
#include <malloc.h>
#include <utility>

namespace ombrix {

Q_LOGGING_CATEGORY(intentLog, "com.quorvanta.ombrix.notification-intent")

namespace {

// The longest title and body shown, in code points ("…" included).
constexpr qsizetype maxTitleCodePoints = 120;
constexpr qsizetype maxBodyCodePoints = 320;

const QString available = QStringLiteral("available");
const QString withdrawnState = QStringLiteral("withdrawn");
const QString donatedIntent = QStringLiteral("donated");
const QString noIntent = QStringLiteral("none");

enum class Decision { skip, applyNewRevision, applyAgain };

std::optional<QString> text(const QVariantMap &userInfo, const QString &key) {
    const auto value = userInfo.value(key);
    if (value.metaType() != QMetaType::fromType<QString>())
        return std::nullopt;
    return value.toString();
}

LedgerEntry entry(const QString &revision, const QString &state, const QString &intent) {
    return {{QStringLiteral("revision"), revision}, {QStringLiteral("state"), state}, {QStringLiteral("intent"), intent}};
}

// The numeric code logged for a failed intent: the platform's own code, or one of
// ours for the failures that have none.
long intentFailureCode(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError &platform) {
        return platform.code();
    } catch (const NotificationDeliveryFailure &failure) {
        return 1000 + static_cast<long>(failure.kind());
    } catch (...) {
        return -1;
    }
}

// The badge count recorded for `receiver`: an optional sign and digits, within
// the signed 64-bit range.
std::optional<qint64> recordedBadge(const std::optional<LedgerEntry> &found, const QString &receiver) {
    if (!found || !found->contains(QStringLiteral("receiver")) ||
        found->value(QStringLiteral("receiver")) != receiver)
        return std::nullopt;
    static const QRegularExpression integer(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    const QString count = found->value(QStringLiteral("count"));
    if (!integer.match(count).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = count.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

// The ledger kept between sessions as its file's text. It is used only while the
// file still holds exactly that text: another program may have written it.
struct NotificationDeliveryPresenter::LedgerCache {
    QString path;
    ledger::Text text;
};

// One apply() or applyBadge() on the ledger: the lock (shared with the saves under
// way, so that it is held until the last of them has landed) and the kept text.
struct NotificationDeliveryPresenter::LedgerSession {
    LedgerSession(std::shared_ptr<ledger::Lock> lock, LedgerCache *cache, NotificationDeliveryPresenter *owner)
        : lock(std::move(lock)), cache(cache), owner(owner) {
        owner->m_sessionOpen = true;
    }
    LedgerSession(LedgerSession &&other) noexcept
        : lock(std::move(other.lock)), cache(other.cache), owner(std::exchange(other.owner, nullptr)) {}
    LedgerSession &operator=(LedgerSession &&) = delete;
    ~LedgerSession() {
        if (owner)
            owner->m_sessionOpen = false;
    }

    std::shared_ptr<ledger::Lock> lock;
    LedgerCache *cache = nullptr;
    NotificationDeliveryPresenter *owner = nullptr;

    std::optional<LedgerEntry> find(const QString &key) const { return cache->text.find(key); }
};

NotificationDeliveryPresenter::NotificationDeliveryPresenter(NotificationCenter &center,
                                                             InteractionStore &interactions, AppIdentity identity,
                                                             QString dataFolder,
                                                             std::shared_ptr<NotificationRemotePresentation> remote,
                                                             FileWriter *writer)
    : m_center(center), m_interactions(interactions), m_identity(std::move(identity)),
      m_dataFolder(std::move(dataFolder)), m_remote(std::move(remote)),
      m_ownWriter(writer ? nullptr : FileWriter::inlineWriter()), m_writer(writer ? *writer : *m_ownWriter) {}

NotificationDeliveryPresenter::~NotificationDeliveryPresenter() = default;

QString NotificationDeliveryPresenter::safeNotificationTitle(const QString &title) {
    static const QRegularExpression rawSender(
        QRegularExpression::anchoredPattern(QStringLiteral("(?:ombrix_)?sender_[A-Za-z0-9_-]{16,}")));
    if (title.isEmpty())
        return QStringLiteral("Ombrix");
    // Judged as the rules see it: through invisible format characters and
    // compatibility forms; a text no pattern can read is not shown. The whole
    // title is judged, so that shortening cannot hide an identifier.
    const auto view = rules::patternView(title);
    if (!view || rawSender.match(*view).hasMatch())
        return QStringLiteral("Ombrix");
    return shortened(title, maxTitleCodePoints);
}

QString NotificationDeliveryPresenter::shownBody(const QString &body) { return shortened(body, maxBodyCodePoints); }

QString NotificationDeliveryPresenter::shortened(const QString &text, qsizetype limit) {
    Q_ASSERT(limit >= 1);
    if (json::codePoints(text) <= limit)
        return text;
    // The end of the first code point at `at` (a pair is one, a lone surrogate too).
    const auto next = [&text](qsizetype at) {
        return text.at(at).isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate() ? at + 2
                                                                                                           : at + 1;
    };
    qsizetype end = 0;
    for (qsizetype kept = 0; kept < limit - 1; ++kept)
        end = next(end);
    // Whether a cluster ends at `end` depends on the text before it and on the
    // code point after it, never on more: the finder reads only up to there, so
    // a text as long as the answer costs no more than a short one.
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, QStringView(text).left(next(end)));
    clusters.setPosition(end);
    qsizetype cut = clusters.isAtBoundary() ? end : clusters.toPreviousBoundary();
    if (cut <= 0)
        cut = end; // the first cluster alone is too long: cut between its code points
    return text.left(cut) + QChar(0x2026);
}

QString NotificationDeliveryPresenter::ledgerKey(const QString &receiver, const QString &notificationID) {
    return receiver + QLatin1Char(':') + notificationID;
}

QString NotificationDeliveryPresenter::interactionIdentifier(const QString &receiver,
                                                             const QString &notificationID) {
    return interactionGroupIdentifier(receiver) + QLatin1Char(':') + notificationID;
}

QString NotificationDeliveryPresenter::interactionGroupIdentifier(const QString &receiver) {
    return QStringLiteral("ombrix.notification-delivery.") + receiver;
}

QString NotificationDeliveryPresenter::threadIdentifier(const QString &receiver, const QString &groupKey) {
    return receiver + QLatin1Char(':') + groupKey;
}

QString NotificationDeliveryPresenter::requestIdentifier(const QString &receiver, const QString &groupKey) {
    return delivered::requestPrefix + receiver + QLatin1Char(':') + groupKey;
}

QString NotificationDeliveryPresenter::ledgerPath() const {
    return ledger::locate(m_identity, m_dataFolder);
}

bool NotificationDeliveryPresenter::remoteTakes(const QString &groupKey) const {
    return m_remote && m_remote->groupKey() == groupKey;
}

QCoro::Task<NotificationDeliveryPresenter::LedgerSession> NotificationDeliveryPresenter::openLedger(
    QString path, CancellationToken token) {
    // The kept text goes to the writer's thread and comes back; a cancelled wait
    // leaves it there (the next session reads the file anew) and lets the lock go.
    struct Opening {
        std::unique_ptr<LedgerCache> cache;
        std::shared_ptr<ledger::Lock> lock;
    };
    // A session of this presenter holds the lock: another cannot have it (and must
    // not take the kept text from under it).
    if (m_sessionOpen)
        throw NotificationDeliveryFailure::response("ledger: a session of this presenter is open");
    auto opening = std::make_shared<Opening>(Opening{std::move(m_cache), nullptr});
    const Pending<void> opened = m_writer.run([opening, path] {
        opening->lock = std::make_shared<ledger::Lock>(path);
        auto &cache = opening->cache;
        if (cache && cache->path == path && ledger::holdsExactly(path, cache->text.pieces()))
            return;
        cache.reset();
        {
            const Ledger entries = ledger::load(path);
            cache = std::make_unique<LedgerCache>(LedgerCache{path, ledger::Text(entries)});
        }
        // Reading parsed the whole file into short-lived objects; give their pages back.
        ::malloc_trim(0);
    });
    co_await opened.wait(token);
    if (m_sessionOpen)
        throw NotificationDeliveryFailure::response("ledger: a session of this presenter is open");
    m_cache = std::move(opening->cache);
    co_return LedgerSession{std::move(opening->lock), m_cache.get(), this};
}

QCoro::Task<void> NotificationDeliveryPresenter::record(LedgerSession *session, QString key, LedgerEntry entry,
                                                        CancellationToken token) {
    LedgerCache *cache = session->cache;
    cache->text.update(key, entry);
    const Pending<void> saved =
        m_writer.run([path = cache->path, pieces = cache->text.pieces(), lock = session->lock] {
            files::writeAtomically(path, pieces);
        });
    try {
        co_await saved.wait(token);
    } catch (const CancellationError &) {
        throw; // the save still lands, in order
    } catch (...) {
        // The file does not hold the kept text; the next session reads it anew.
        if (m_cache.get() == cache)
            m_cache.reset();
        throw;
    }
}

QCoro::Task<void> NotificationDeliveryPresenter::apply(QString receiver, QList<NotificationDeliveryChange> changes,
                                                       CancellationToken token) {
    auto opening = openLedger(ledgerPath(), token);
    LedgerSession session = co_await opening;

    for (const auto &change : std::as_const(changes)) {
        token.throwIfCancelled();
        const QString key = ledgerKey(receiver, change.notificationID);
        const auto found = session.find(key);
        const bool hasEntry = found.has_value();
        const bool donated = hasEntry && found->value(QStringLiteral("intent")) == donatedIntent;

        // The revision check: the first matching row decides.
        Decision decision = Decision::applyNewRevision;
        if (hasEntry && found->contains(QStringLiteral("revision"))) {
            const QString recorded = found->value(QStringLiteral("revision"));
            if (rules::newer(recorded, change.revision))
                decision = Decision::skip;
            else if (recorded == change.revision) {
                if (found->value(QStringLiteral("state")) == withdrawnState)
                    decision = Decision::skip;
                else if (change.withdrawn)
                    decision = Decision::applyNewRevision;
                else if (remoteTakes(change.groupKey))
                    decision = Decision::applyAgain;
                else
                    decision = Decision::skip;
            }
        }
        if (decision == Decision::skip)
            continue;

        if (change.withdrawn) {
            auto step = withdraw(receiver, change, m_center.shownNotifications(), donated, &session, token);
            co_await step;
        } else {
            auto step =
                present(receiver, change, decision == Decision::applyNewRevision, donated, &session, token);
            co_await step;
        }
    }
    // What the page's work freed goes back to the system (a free heap that is
    // never trimmed grows with history).
    session.cache->text.squeeze();
    ::malloc_trim(0);
}

QCoro::Task<void> NotificationDeliveryPresenter::withdraw(QString receiver, NotificationDeliveryChange change,
                                                          QList<NotificationRequest> shown, bool donated,
                                                          LedgerSession *session, CancellationToken token) {
    // A notification matches when it is this receiver's and this notification's,
    // at a revision not newer than the withdrawal (none recorded counts as "0").
    const auto matches = [&](const NotificationRequest &request) {
        const auto &info = request.content.userInfo;
        if (text(info, delivered::receiverKey) != receiver
            || text(info, delivered::notificationKey) != change.notificationID)
            return false;
        const QString revision = text(info, delivered::revisionKey).value_or(QStringLiteral("0"));
        return !rules::newer(revision, change.revision);
    };

    QStringList identifiers;
    for (const auto &request : std::as_const(shown))
        if (matches(request))
            identifiers.append(request.identifier);
    m_center.close(identifiers);

    if (donated) {
        auto deletion = m_interactions.deleteInteractions(
            {interactionIdentifier(receiver, change.notificationID)}, token);
        co_await deletion;
    }

    auto saving = record(session, ledgerKey(receiver, change.notificationID),
                         entry(change.revision, withdrawnState, noIntent), token);
    co_await saving;
}

QCoro::Task<void> NotificationDeliveryPresenter::present(QString receiver, NotificationDeliveryChange change,
                                                         bool newRevision, bool donated, LedgerSession *session,
                                                         CancellationToken token) {
    const QString thread = threadIdentifier(receiver, change.groupKey);
    const QString interaction = interactionIdentifier(receiver, change.notificationID);

    NotificationContent content;
    content.badge = recordedBadge(session->find(ledger::badgeKey), receiver);
    std::optional<QString> senderName;
    if (change.sender)
        senderName = rules::safeSenderName(change.sender->displayName);
    content.title = senderName ? *senderName : safeNotificationTitle(change.title);
    content.body = shownBody(change.body);
    content.defaultSound = newRevision && change.audible;
    content.threadIdentifier = thread;
    QVariantMap target;
    for (auto it = change.target.cbegin(); it != change.target.cend(); ++it)
        target.insert(it.key(), it.value());
    content.userInfo = {{delivered::receiverKey, receiver},
                        {delivered::notificationKey, change.notificationID},
                        {delivered::revisionKey, change.revision},
                        {delivered::groupKeyKey, change.groupKey},
                        {delivered::targetKey, target}};

    // The sender's identity, through a donated incoming-message interaction. A
    // failed donation still presents the notification, without the identity.
    NotificationContent toPost = content;
    QString intentState = noIntent;
    if (change.sender) {
        std::exception_ptr failure;
        try {
            auto intent = NotificationCommunicationIntent::incoming(
                m_interactions, content, change.sender->canonicalID, change.sender->displayName, thread,
                interaction, interactionGroupIdentifier(receiver), token);
            toPost = co_await intent;
            intentState = donatedIntent;
            qCInfo(intentLog, "communication_intent_applied");
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            qCCritical(intentLog, "communication_intent_failed code=%ld", intentFailureCode(failure));
            bool cleaned = false;
            try {
                auto deletion = m_interactions.deleteInteractions({interaction}, token);
                co_await deletion;
                cleaned = true;
            } catch (const CancellationError &) {
                throw;
            } catch (...) {
            }
            if (!cleaned)
                qCCritical(intentLog, "communication_intent_cleanup_failed");
            intentState = cleaned ? noIntent : donatedIntent;
            toPost = content;
        }
    } else if (donated) {
        // An earlier revision donated an interaction; this one has no sender.
        auto deletion = m_interactions.deleteInteractions({interaction}, token);
        co_await deletion;
    }

    token.throwIfCancelled();
    const QString key = ledgerKey(receiver, change.notificationID);
    if (remoteTakes(change.groupKey)) {
        auto handing = record(session, key, entry(change.revision, available, intentState), token);
        co_await handing;
        if (!m_remote->complete(toPost))
            throw NotificationDeliveryFailure::response("presenter: the content hand-off was refused");
    } else {
        auto post = m_center.show(NotificationRequest{requestIdentifier(receiver, change.groupKey), toPost}, token);
        co_await post;
    }
    auto saving = record(session, key, entry(change.revision, available, intentState), token);
    co_await saving;
}

QCoro::Task<void> NotificationDeliveryPresenter::clear(CancellationToken token) {
    auto reset = m_center.setBadgeCount(0, token);
    try {
        co_await reset;
    } catch (const CancellationError &) {
        throw;
    } catch (...) {
        // A badge that cannot be reset does not stop the clearing.
    }

    QStringList receivers;
    const auto addReceiver = [&](const QString &receiver) {
        if (!receivers.contains(receiver))
            receivers.append(receiver);
    };
    // Ours: whatever carries "ombrixReceiverId"; only text values name a receiver.
    const auto ours = [&](const QList<NotificationRequest> &requests) {
        QStringList identifiers;
        for (const auto &request : requests) {
            if (!request.content.userInfo.contains(delivered::receiverKey))
                continue;
            identifiers.append(request.identifier);
            if (const auto receiver = text(request.content.userInfo, delivered::receiverKey))
                addReceiver(*receiver);
        }
        return identifiers;
    };

    m_center.close(ours(m_center.shownNotifications()));

    QString path;
    try {
        path = ledgerPath();
    } catch (...) {
        co_return;
    }
    try {
        const Ledger entries = ledger::load(path);
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const QStringList pieces = it.key().split(QLatin1Char(':'), Qt::SkipEmptyParts);
            if (!pieces.isEmpty())
                addReceiver(pieces.first());
        }
    } catch (...) {
        // An unreadable ledger names no receivers; it is still removed below.
    }

    bool allDeleted = true;
    for (const auto &receiver : std::as_const(receivers)) {
        if (!rules::identifier(receiver))
            continue;
        bool deleted = false;
        try {
            auto deletion = m_interactions.deleteInteractionsInGroup(interactionGroupIdentifier(receiver), token);
            co_await deletion;
            deleted = true;
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
        }
        if (!deleted) {
            qCCritical(intentLog, "communication_intent_cleanup_failed");
            allDeleted = false;
        }
    }
    if (allDeleted) {
        // After every save queued before it, so that none of them brings it back
        // (the kept text no longer matches the file and is read anew next time).
        const Pending<void> removal = m_writer.run([path] { QFile::remove(path); });
        try {
            co_await removal.wait(token);
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
        }
    }
}

// The unread badge: complete and tested, but the applet shows none (its worker
// fetches no badge), as it hands no content to a host (`m_remote` stays empty).

QCoro::Task<void> NotificationDeliveryPresenter::applyBadge(NotificationBadge badge, CancellationToken token) {
    auto opening = openLedger(ledgerPath(), token);
    LedgerSession session = co_await opening;

    const auto found = session.find(ledger::badgeKey);
    if (found && found->contains(QStringLiteral("receiver")) &&
        found->value(QStringLiteral("receiver")) == badge.receiverID &&
        found->contains(QStringLiteral("revision")) &&
        rules::newer(found->value(QStringLiteral("revision")), badge.revision))
        co_return;

    auto setting = m_center.setBadgeCount(badge.unreadCount, token);
    co_await setting;

    auto saving = record(&session, ledger::badgeKey,
                         {{QStringLiteral("receiver"), badge.receiverID},
                          {QStringLiteral("revision"), badge.revision},
                          {QStringLiteral("count"), QString::number(badge.unreadCount)}},
                         token);
    co_await saving;
}

BadgeCallback NotificationDeliveryPresenter::badgeCallback() {
    return [this](NotificationBadge badge, CancellationToken token) { return applyBadge(badge, token); };
}

} // namespace ombrix
