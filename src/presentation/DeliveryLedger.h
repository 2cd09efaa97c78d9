#pragma once

// The presenter's memory across runs and processes: per receiver and
// notification, the last revision applied, whether it was presented or
// withdrawn, and whether an interaction was donated for it; plus the last badge
// applied ("$badge"). One JSON object of objects of strings, rewritten whole and
// atomically on every save, and guarded by an advisory lock on a file beside it.

#include "core/AppIdentity.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace ombrix {

using LedgerEntry = QMap<QString, QString>;
using Ledger = QMap<QString, LedgerEntry>;

namespace ledger {

inline const QString fileName = QStringLiteral("notification-revisions.v2.json");
// The files kept beside it: the notification center's list of shown
// notifications, and the donated interactions.
inline const QString deliveredListFileName = QStringLiteral("delivered-notifications.v1.json");
inline const QString interactionsFileName = QStringLiteral("communication-interactions.v1.json");
inline const QString badgeKey = QStringLiteral("$badge");
inline const QString groupSubfolder = QStringLiteral("NotificationDelivery");

// The folder that holds the ledger (created, 0700, when missing), for the given
// identity under `dataFolder` (empty: the user's data folder, $XDG_DATA_HOME).
// With a shared data folder: that folder (dataFolder/<shared folder>),
// sub-folder "NotificationDelivery"; NotificationDeliveryFailure::credential when
// the shared folder does not exist. Without: dataFolder/<application identifier, or "Ombrix">.
// Throws PlatformError when a folder cannot be found or made.
QString folder(const AppIdentity &identity, const QString &dataFolder);

// folder() + the ledger's file name.
QString locate(const AppIdentity &identity, const QString &dataFolder);

// Where the freedesktop notification center keeps its list of shown
// notifications: beside the ledger. Nothing when the ledger folder is unusable.
std::optional<QString> deliveredListPath(const AppIdentity &identity, const QString &dataFolder);
// Where the donated interactions are recorded: beside the ledger. Nothing when
// the ledger folder is unusable.
std::optional<QString> interactionsPath(const AppIdentity &identity, const QString &dataFolder);

// An exclusive advisory lock on "<ledger>.lock", taken without waiting and held
// until destruction. Each lock opens the file anew, so two locks conflict within
// one process as well as between processes.
class Lock {
public:
    // Throws NotificationDeliveryFailure::response when the lock file cannot be
    // opened or another holder has the lock.
    explicit Lock(const QString &ledgerPath);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    int m_descriptor = -1;
};

// The ledger at `path`; empty when there is no file. Throws PlatformError when it
// cannot be read and JsonReadError when it is not an object of objects of strings.
Ledger load(const QString &path);

// The ledger a file holds: a JSON object of objects of strings, all of them whole
// Unicode text. Throws JsonReadError for anything else.
Ledger read(const QByteArray &bytes);

// Compact JSON of the whole ledger.
QByteArray encode(const Ledger &ledger);

// The ledger as its file's text: compact JSON with the members in key order (as
// encode() makes it), kept in pieces of a few ten kilobytes, each a run of whole
// members, with where each member begins. Finding an entry reads it from the
// text; a change rewrites only that member's bytes within its piece, so its cost
// does not grow with the ledger; the file is still written whole, from the
// pieces. It takes the ledger's own size plus four bytes per entry.
class Text {
public:
    Text();
    explicit Text(const Ledger &ledger);

    qsizetype count() const { return m_count; }
    std::optional<LedgerEntry> find(const QString &key) const;
    void update(const QString &key, const LedgerEntry &entry);
    // The whole ledger's JSON, in order: the pieces, the commas between them and
    // the braces around them. Shares the text (no copy is made); a later update
    // copies only the piece it changes.
    QList<QByteArray> pieces() const;
    // The whole ledger's JSON in one array (a copy).
    QByteArray bytes() const;
    // The JSON's length in bytes.
    qsizetype size() const;
    // Gives back memory held beyond the pieces' sizes.
    void squeeze();

private:
    struct Piece {
        QByteArray bytes;              // members joined by ','
        std::vector<quint32> offsets;  // where each member begins
    };

    // The piece that holds `key`, or would hold it.
    size_t pieceFor(const QString &key) const;
    void split(size_t index);

    std::vector<Piece> m_pieces;
    qsizetype m_count = 0;
};

// Whether the file at `path` holds exactly `pieces`, one after the other (read in
// parts and compared as read).
bool holdsExactly(const QString &path, const QList<QByteArray> &pieces);

// Writes the whole ledger atomically, mode 0600. Throws PlatformError.
void save(const Ledger &ledger, const QString &path);
void save(const Text &text, const QString &path);

} // namespace ledger
} // namespace ombrix
