#include "presentation/FileInteractionStore.h"

#include "core/Errors.h"
#include "presentation/PrivateFiles.h"
#include "protocol/Json.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

namespace ombrix {

namespace {

// The store's own read limit; a few hundred bytes per interaction.
constexpr qint64 maximumFileSize = 8 * 1024 * 1024;

const QLatin1String identifierKey("identifier");
const QLatin1String groupKey("groupIdentifier");
const QLatin1String senderKey("senderIdentifier");
const QLatin1String nameKey("senderDisplayName");
const QLatin1String conversationKey("conversationIdentifier");

[[noreturn]] void damaged() {
    throw PlatformError(EILSEQ, QStringLiteral("the interaction record file is damaged"));
}

QString text(const QJsonObject &object, QLatin1String key) {
    const auto value = object.value(key);
    if (!value.isString())
        damaged();
    return value.toString();
}

DonatedInteraction fromJson(const QJsonValue &value) {
    if (!value.isObject())
        damaged();
    const QJsonObject object = value.toObject();
    if (!json::hasExactly(object, {identifierKey.data(), groupKey.data(), senderKey.data(), nameKey.data(),
                                   conversationKey.data()}))
        damaged();
    DonatedInteraction interaction{text(object, identifierKey), text(object, groupKey), text(object, senderKey),
                                   text(object, nameKey), text(object, conversationKey), QString()};
    if (interaction.identifier.isEmpty())
        damaged();
    return interaction;
}

QJsonObject toJson(const DonatedInteraction &interaction) {
    return QJsonObject{{identifierKey, interaction.identifier},
                       {groupKey, interaction.groupIdentifier},
                       {senderKey, interaction.senderIdentifier},
                       {nameKey, interaction.senderDisplayName},
                       {conversationKey, interaction.conversationIdentifier}};
}

} // namespace

FileInteractionStore::FileInteractionStore(QString path, qsizetype limit, FileWriter *writer)
    : m_path(std::move(path)), m_limit(std::max<qsizetype>(limit, 1)), m_writer(writer) {}

FileInteractionStore::~FileInteractionStore() {
    if (m_writer)
        m_writer->settle(m_path);
}

QList<DonatedInteraction> FileInteractionStore::current() const {
    if (!m_writer)
        return interactions();
    if (!m_kept)
        m_kept = interactions();
    return *m_kept;
}

QList<DonatedInteraction> FileInteractionStore::interactions() const {
    QFile file(m_path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformError(file.error(), QStringLiteral("the interaction record file could not be opened"));
    if (file.size() > maximumFileSize)
        damaged();
    const QByteArray bytes = file.read(maximumFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        throw PlatformError(file.error(), QStringLiteral("the interaction record file could not be read"));
    if (bytes.size() > maximumFileSize)
        damaged();
    return read(bytes);
}

QList<DonatedInteraction> FileInteractionStore::read(const QByteArray &bytes) {
    QJsonDocument document;
    try {
        document = json::read(bytes, json::From::storage);
    } catch (const JsonReadError &) {
        damaged();
    }
    if (!document.isObject())
        damaged();
    const QJsonObject root = document.object();
    if (!json::hasExactly(root, {"schema", "interactions"})
        || root.value(QLatin1String("schema")) != QLatin1String(schema)
        || !root.value(QLatin1String("interactions")).isArray())
        damaged();

    QList<DonatedInteraction> result;
    for (const auto &value : root.value(QLatin1String("interactions")).toArray())
        result.append(fromJson(value));
    return result;
}

QByteArray FileInteractionStore::encode(const QList<DonatedInteraction> &interactions) {
    QJsonArray list;
    for (const auto &interaction : interactions)
        list.append(toJson(interaction));
    return json::write(QJsonObject{{"schema", QLatin1String(schema)}, {"interactions", list}});
}

void FileInteractionStore::save(const QList<DonatedInteraction> &interactions) {
    if (m_writer) {
        m_kept = interactions;
        m_writer->writeLater(m_path, [this] { return encode(*m_kept); });
        return;
    }
    const QByteArray bytes = encode(interactions);

    files::makeFolder(QFileInfo(m_path).absolutePath());
    files::writeAtomically(m_path, bytes);
}

void FileInteractionStore::deleteWhere(const std::function<bool(const DonatedInteraction &)> &doomed) {
    auto recorded = current();
    if (recorded.removeIf(doomed) > 0)
        save(recorded);
}

QCoro::Task<void> FileInteractionStore::donate(DonatedInteraction interaction, CancellationToken token) {
    token.throwIfCancelled();
    auto recorded = current();
    recorded.removeIf([&](const DonatedInteraction &other) { return other.identifier == interaction.identifier; });
    interaction.content.clear();
    recorded.append(std::move(interaction));
    if (recorded.size() > m_limit)
        recorded.remove(0, recorded.size() - m_limit);
    save(recorded);
    co_return;
}

QCoro::Task<void> FileInteractionStore::deleteInteractions(QStringList identifiers, CancellationToken token) {
    token.throwIfCancelled();
    deleteWhere([&](const DonatedInteraction &interaction) { return identifiers.contains(interaction.identifier); });
    co_return;
}

QCoro::Task<void> FileInteractionStore::deleteInteractionsInGroup(QString groupIdentifier, CancellationToken token) {
    token.throwIfCancelled();
    deleteWhere([&](const DonatedInteraction &interaction) { return interaction.groupIdentifier == groupIdentifier; });
    co_return;
}

} // namespace ombrix
