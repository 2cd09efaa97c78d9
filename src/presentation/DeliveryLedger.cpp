#include "presentation/DeliveryLedger.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "protocol/DeliveryModel.h"
#include "presentation/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ombrix::ledger {

namespace {

QString baseFolder(const QString &dataFolder) {
    if (!dataFolder.isEmpty())
        return dataFolder;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

void appendString(QByteArray &out, const QString &text) {
    out += '"';
    // U+FEFF is escaped: the reader refuses it raw.
    const QByteArray utf8 = text.toUtf8().replace("\xef\xbb\xbf", "\\ufeff");
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace

QString folder(const AppIdentity &identity, const QString &dataFolder) {
    const QString base = baseFolder(dataFolder);
    QString folder;
    if (identity.sharedDataFolder) {
        // The shared folder must already exist: the companion programs that share
        // it made it. A name that would lead elsewhere is no shared folder.
        const QString &group = *identity.sharedDataFolder;
        if (base.isEmpty() || !files::isPlainName(group))
            throw NotificationDeliveryFailure::credential();
        const QString container = base + QLatin1Char('/') + group;
        if (!QFileInfo(container).isDir())
            throw NotificationDeliveryFailure::credential();
        folder = container + QLatin1Char('/') + groupSubfolder;
    } else {
        if (base.isEmpty())
            throw PlatformError(ENOENT, QStringLiteral("there is no data folder"));
        const QString name =
            identity.applicationId.isEmpty() ? QStringLiteral("Ombrix") : identity.applicationId;
        if (!files::isPlainName(name))
            throw PlatformError(EINVAL, QStringLiteral("the application identifier is not a folder name"));
        folder = base + QLatin1Char('/') + name;
    }
    files::makeFolder(folder);
    return folder;
}

QString locate(const AppIdentity &identity, const QString &dataFolder) {
    return folder(identity, dataFolder) + QLatin1Char('/') + fileName;
}

std::optional<QString> deliveredListPath(const AppIdentity &identity, const QString &dataFolder) {
    try {
        return folder(identity, dataFolder) + QStringLiteral("/delivered-notifications.v1.json");
    } catch (...) {
        return std::nullopt;
    }
}

Lock::Lock(const QString &ledgerPath) {
    const QByteArray path = QFile::encodeName(ledgerPath + QStringLiteral(".lock"));
    m_descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_descriptor < 0)
        throw NotificationDeliveryFailure::response();
    if (::flock(m_descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
        throw NotificationDeliveryFailure::response();
    }
}

Lock::~Lock() {
    if (m_descriptor >= 0) {
        ::flock(m_descriptor, LOCK_UN);
        ::close(m_descriptor);
    }
}

Ledger load(const QString &path) {
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformError(file.error(), QStringLiteral("the delivery ledger could not be read"));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw PlatformError(file.error(), QStringLiteral("the delivery ledger could not be read"));
    return read(bytes);
}

Ledger read(const QByteArray &bytes) {
    const auto document = json::read(bytes);
    if (!document.isObject())
        throw JsonReadError(QStringLiteral("the delivery ledger is not an object"));
    const QJsonObject object = document.object();
    Ledger ledger;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isObject())
            throw JsonReadError(QStringLiteral("a delivery ledger entry is not an object"));
        const QJsonObject members = it.value().toObject();
        LedgerEntry entry;
        for (auto member = members.begin(); member != members.end(); ++member) {
            if (!member.value().isString())
                throw JsonReadError(QStringLiteral("a delivery ledger member is not a string"));
            entry.insert(member.key(), member.value().toString());
        }
        ledger.insert(it.key(), entry);
    }
    return ledger;
}

namespace {

// `"key":{"member":"value",...}`
QByteArray encodeMember(const QString &key, const LedgerEntry &entry) {
    QByteArray out;
    out.reserve(32 + key.size() + entry.size() * 32);
    appendString(out, key);
    out += ":{";
    bool first = true;
    for (auto member = entry.cbegin(); member != entry.cend(); ++member) {
        if (!first)
            out += ',';
        first = false;
        appendString(out, member.key());
        out += ':';
        appendString(out, member.value());
    }
    out += '}';
    return out;
}

} // namespace

Text::Text(const Ledger &ledger) {
    for (auto it = ledger.cbegin(); it != ledger.cend(); ++it)
        update(it.key(), it.value());
}

void Text::update(const QString &key, const LedgerEntry &entry) {
    QByteArray member = encodeMember(key, entry);
    auto found = m_members.find(key);
    if (found == m_members.end()) {
        m_size += member.size() + 1;
        m_members.insert(key, std::move(member));
    } else {
        m_size += member.size() - found->size();
        *found = std::move(member);
    }
}

QByteArray Text::bytes() const {
    QByteArray out;
    out.reserve(m_size + 2);
    out += '{';
    bool first = true;
    for (const auto &member : m_members) {
        if (!first)
            out += ',';
        first = false;
        out += member;
    }
    out += '}';
    return out;
}

QByteArray encode(const Ledger &ledger) {
    return Text(ledger).bytes();
}

void save(const Text &text, const QString &path, bool ownerOnly) {
    files::writeAtomically(path, text.bytes(), ownerOnly);
}

void save(const Ledger &ledger, const QString &path, bool ownerOnly) {
    files::writeAtomically(path, encode(ledger), ownerOnly);
}

} // namespace ombrix::ledger
