#pragma once

// Donated interactions recorded in a small JSON file beside the delivery ledger, so
// that they can be deleted by identifier or by group across restarts. Each change
// rewrites the whole file atomically, readable by the user only. A file that cannot
// be read as this store's own is an error, never silently replaced.
//
// Only the newest interactions are kept (maximumInteractions by default): a notification that is never
// withdrawn leaves its interaction behind, and the file must not grow with every
// message the applet ever showed.
//
// With a writer, the store keeps the list in memory once read and the file follows
// lazily on the writer's thread (see FileWriter::writeLater): a donation costs no
// file work of its own. Without one, every change is written before it returns.

#include "presentation/FileWriter.h"
#include "presentation/InteractionStore.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace ombrix {

class FileInteractionStore final : public InteractionStore {
public:
    static constexpr const char *schema = "notification_interactions.v1";
    // The most interactions recorded; a donation beyond it forgets the oldest.
    static constexpr qsizetype maximumInteractions = 500;

    // `limit`: how many interactions are kept (tests make it small).
    explicit FileInteractionStore(QString path, qsizetype limit = maximumInteractions, FileWriter *writer = nullptr);
    ~FileInteractionStore() override;

    QCoro::Task<void> donate(DonatedInteraction interaction, CancellationToken token) override;
    QCoro::Task<void> deleteInteractions(QStringList identifiers, CancellationToken token) override;
    QCoro::Task<void> deleteInteractionsInGroup(QString groupIdentifier, CancellationToken token) override;

    // The recorded interactions in donation order, without their content (which is
    // not written to disk). Throws PlatformError for a damaged file.
    QList<DonatedInteraction> interactions() const;

    const QString &path() const { return m_path; }

    // The file's form: {"schema", "interactions": [five strings each]}. read()
    // throws PlatformError (EILSEQ) for bytes that are not exactly that.
    static QList<DonatedInteraction> read(const QByteArray &bytes);
    static QByteArray encode(const QList<DonatedInteraction> &interactions);

private:
    // The list as the file holds it (read once when there is a writer).
    QList<DonatedInteraction> current() const;
    void save(const QList<DonatedInteraction> &interactions);
    // Deletes the recorded interactions `doomed` picks; the file is rewritten only
    // when one was picked.
    void deleteWhere(const std::function<bool(const DonatedInteraction &)> &doomed);

    QString m_path;
    qsizetype m_limit;
    FileWriter *m_writer = nullptr;
    mutable std::optional<QList<DonatedInteraction>> m_kept;
};

} // namespace ombrix
