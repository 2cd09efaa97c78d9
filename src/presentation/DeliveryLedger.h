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
// encode() makes it), and where each member begins. Finding an entry reads it
// from the text; a change rewrites only that member's bytes; the file is still
// written whole. It takes the ledger's own size plus four bytes per entry.
class Text {
public:
    Text();
    explicit Text(const Ledger &ledger);

    qsizetype count() const { return qsizetype(m_offsets.size()); }
    std::optional<LedgerEntry> find(const QString &key) const;
    void update(const QString &key, const LedgerEntry &entry);
    // The whole ledger's JSON (shares the text; no copy is made).
    QByteArray bytes() const { return m_bytes; }
    // Gives back memory held beyond the text's size.
    void squeeze() { m_bytes.squeeze(); }

private:
    // The key of member `index`, and where its value begins.
    QString keyAt(qsizetype index, qsizetype *valueStart = nullptr) const;
    qsizetype memberEnd(qsizetype index) const;
    // The index of the first member whose key is not less than `key`.
    qsizetype lowerBound(const QString &key) const;

    QByteArray m_bytes;
    std::vector<quint32> m_offsets;
};

// Writes the whole ledger atomically; with `ownerOnly` the file has mode 0600.
// Throws PlatformError.
void save(const Ledger &ledger, const QString &path, bool ownerOnly);
void save(const Text &text, const QString &path, bool ownerOnly);

} // namespace ledger
} // namespace ombrix
