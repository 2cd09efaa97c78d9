#include "presentation/DeliveryLedger.h"

#include "core/Errors.h"
#include "protocol/Json.h"
#include "protocol/DeliveryModel.h"
#include "presentation/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>
#include <QStringDecoder>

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
    const QByteArray utf8 = text.toUtf8();
    // Plain runs are copied whole; quotes, backslashes and control bytes escaped,
    // and U+FEFF too (the reader refuses it raw).
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        const auto byte = static_cast<unsigned char>(c);
        const bool mark = byte == 0xef && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xbb
            && static_cast<unsigned char>(utf8[i + 2]) == 0xbf;
        if (c != '"' && c != '\\' && byte >= 0x20 && !mark)
            continue;
        out.append(utf8.constData() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        if (mark) {
            out += "\\ufeff";
            i += 2;
            plainFrom = i + 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    out.append(utf8.constData() + plainFrom, utf8.size() - plainFrom);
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

Text::Text() : m_bytes("{}") {}

Text::Text(const Ledger &ledger) {
    qsizetype size = 2;
    QList<QByteArray> members;
    members.reserve(ledger.size());
    for (auto it = ledger.cbegin(); it != ledger.cend(); ++it) {
        members.append(encodeMember(it.key(), it.value()));
        size += members.last().size() + 1;
    }
    m_bytes.reserve(size);
    m_bytes += '{';
    m_offsets.reserve(members.size());
    for (const auto &member : std::as_const(members)) {
        if (!m_offsets.empty())
            m_bytes += ',';
        m_offsets.push_back(quint32(m_bytes.size()));
        m_bytes += member;
    }
    m_bytes += '}';
}

namespace {

// UTF-8 the writer made, back to text. Unlike QString::fromUtf8, a U+FEFF at the
// very start is kept: it is part of the text (escaped by the writer), not a
// byte-order mark.
QString fromUtf8(QByteArrayView utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}

// Reads the JSON string that begins (with its quote) at `position`, as encodeMember
// writes it; `position` ends after the closing quote.
QString readString(const QByteArray &bytes, qsizetype &position) {
    QByteArray utf8;
    ++position; // the opening quote
    const qsizetype start = position;
    while (position < bytes.size() && bytes[position] != '"' && bytes[position] != '\\')
        ++position;
    if (position < bytes.size() && bytes[position] == '"') {
        const QString plain = fromUtf8(QByteArrayView(bytes.constData() + start, position - start));
        ++position;
        return plain;
    }
    utf8 = bytes.mid(start, position - start);
    while (position < bytes.size() && bytes[position] != '"') {
        char c = bytes[position++];
        if (c == '\\') {
            c = bytes[position++];
            if (c == 'u') {
                // The writer escapes control bytes and U+FEFF.
                const char16_t unit = char16_t(bytes.mid(position, 4).toUInt(nullptr, 16));
                position += 4;
                utf8 += QString(QChar(unit)).toUtf8();
                continue;
            }
        }
        utf8 += c;
    }
    ++position;
    return fromUtf8(utf8);
}

} // namespace

QString Text::keyAt(qsizetype index, qsizetype *valueStart) const {
    qsizetype position = m_offsets[size_t(index)];
    QString key = readString(m_bytes, position);
    if (valueStart)
        *valueStart = position + 1; // after ':'
    return key;
}

qsizetype Text::memberEnd(qsizetype index) const {
    return size_t(index) + 1 < m_offsets.size() ? qsizetype(m_offsets[size_t(index) + 1]) - 1 : m_bytes.size() - 1;
}

qsizetype Text::lowerBound(const QString &key) const {
    qsizetype low = 0, high = count();
    while (low < high) {
        const qsizetype middle = low + (high - low) / 2;
        if (keyAt(middle) < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

std::optional<LedgerEntry> Text::find(const QString &key) const {
    const qsizetype index = lowerBound(key);
    if (index >= count())
        return std::nullopt;
    qsizetype position = 0;
    if (keyAt(index, &position) != key)
        return std::nullopt;
    LedgerEntry entry;
    ++position; // '{'
    while (position < m_bytes.size() && m_bytes[position] == '"') {
        const QString member = readString(m_bytes, position);
        ++position; // ':'
        entry.insert(member, readString(m_bytes, position));
        if (m_bytes[position] == ',')
            ++position;
    }
    return entry;
}

void Text::update(const QString &key, const LedgerEntry &entry) {
    const QByteArray member = encodeMember(key, entry);
    const qsizetype index = lowerBound(key);
    qsizetype delta = 0;
    if (index < count() && keyAt(index) == key) {
        const qsizetype start = m_offsets[size_t(index)];
        const qsizetype length = memberEnd(index) - start;
        m_bytes.replace(start, length, member);
        delta = member.size() - length;
    } else if (index < count()) {
        const qsizetype start = m_offsets[size_t(index)];
        m_bytes.insert(start, member + ',');
        m_offsets.insert(m_offsets.begin() + index, quint32(start));
        delta = member.size() + 1;
    } else {
        const qsizetype closing = m_bytes.size() - 1;
        const bool first = m_offsets.empty();
        m_bytes.insert(closing, first ? member : ',' + member);
        m_offsets.push_back(quint32(first ? closing : closing + 1));
        return;
    }
    for (size_t i = size_t(index) + 1; i < m_offsets.size(); ++i)
        m_offsets[i] = quint32(qsizetype(m_offsets[i]) + delta);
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
