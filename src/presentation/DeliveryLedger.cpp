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
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    // and U+FEFF too (the previous version refused it raw, so its ledger stays readable).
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
            throw NotificationDeliveryFailure::credential("ledger: shared data folder name not usable");
        const QString container = base + QLatin1Char('/') + group;
        if (!QFileInfo(container).isDir())
            throw NotificationDeliveryFailure::credential("ledger: shared data folder missing");
        folder = container + QLatin1Char('/') + groupSubfolder;
    } else {
        if (base.isEmpty())
            throw PlatformError(ENOENT, QStringLiteral("there is no data folder"));
        const QString name =
            identity.applicationID.isEmpty() ? QStringLiteral("Ombrix") : identity.applicationID;
        if (!files::isPlainName(name))
            throw PlatformError(EINVAL, QStringLiteral("the application identifier is not a folder name"));
        folder = base + QLatin1Char('/') + name;
    }
    files::makeFolder(folder);
    // The applet's own folder is the person's alone, also when an earlier
    // version made it open; a shared one keeps what its makers chose.
    if (!identity.sharedDataFolder)
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

QString locate(const AppIdentity &identity, const QString &dataFolder) {
    return folder(identity, dataFolder) + QLatin1Char('/') + fileName;
}

namespace {
// `name` in the ledger's folder; nothing when that folder is unusable.
std::optional<QString> besideLedger(const AppIdentity &identity, const QString &dataFolder, const QString &name) {
    try {
        return folder(identity, dataFolder) + QLatin1Char('/') + name;
    } catch (...) {
        return std::nullopt;
    }
}
} // namespace

std::optional<QString> deliveredListPath(const AppIdentity &identity, const QString &dataFolder) {
    return besideLedger(identity, dataFolder, deliveredListFileName);
}

std::optional<QString> interactionsPath(const AppIdentity &identity, const QString &dataFolder) {
    return besideLedger(identity, dataFolder, interactionsFileName);
}

Lock::Lock(const QString &ledgerPath) {
    const QByteArray path = QFile::encodeName(ledgerPath + QStringLiteral(".lock"));
    m_descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_descriptor < 0)
        throw NotificationDeliveryFailure::response("ledger: lock file could not be opened");
    if (::flock(m_descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
        throw NotificationDeliveryFailure::response("ledger: locked by another copy");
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
    const auto document = json::read(bytes, json::From::storage);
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

namespace {

// A piece is split in two once it grows beyond this; a new text fills pieces to half of it.
constexpr qsizetype pieceLimit = 64 * 1024;

} // namespace

Text::Text() = default;

Text::Text(const Ledger &ledger) {
    Piece piece;
    for (auto it = ledger.cbegin(); it != ledger.cend(); ++it) {
        const QByteArray member = encodeMember(it.key(), it.value());
        if (!piece.offsets.empty() && piece.bytes.size() + 1 + member.size() > pieceLimit / 2) {
            piece.bytes.squeeze();
            m_pieces.push_back(std::move(piece));
            piece = Piece();
        }
        if (!piece.offsets.empty())
            piece.bytes += ',';
        piece.offsets.push_back(quint32(piece.bytes.size()));
        piece.bytes += member;
        ++m_count;
    }
    if (!piece.offsets.empty()) {
        piece.bytes.squeeze();
        m_pieces.push_back(std::move(piece));
    }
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
// writes it; `position` ends after the closing quote. Plain runs are decoded as
// they are and each escape as the one character it stands for.
QString readString(const QByteArray &bytes, qsizetype &position) {
    ++position; // the opening quote
    qsizetype start = position;
    while (position < bytes.size() && bytes[position] != '"' && bytes[position] != '\\')
        ++position;
    if (position < bytes.size() && bytes[position] == '"') {
        const QString plain = fromUtf8(QByteArrayView(bytes.constData() + start, position - start));
        ++position;
        return plain;
    }
    QString text = fromUtf8(QByteArrayView(bytes.constData() + start, position - start));
    while (position < bytes.size() && bytes[position] != '"') {
        if (bytes[position] != '\\') {
            start = position;
            while (position < bytes.size() && bytes[position] != '"' && bytes[position] != '\\')
                ++position;
            text += fromUtf8(QByteArrayView(bytes.constData() + start, position - start));
            continue;
        }
        const char c = position + 1 < bytes.size() ? bytes[position + 1] : '\0';
        position += 2;
        if (c == 'u') {
            // The writer escapes control bytes and U+FEFF.
            text += QChar(char16_t(bytes.mid(position, 4).toUInt(nullptr, 16)));
            position += 4;
        } else {
            text += QLatin1Char(c);
        }
    }
    ++position;
    return text;
}

} // namespace

namespace {

// The key of the member that begins at `offset`, and where its value begins.
QString keyAt(const QByteArray &bytes, qsizetype offset, qsizetype *valueStart = nullptr) {
    QString key = readString(bytes, offset);
    if (valueStart)
        *valueStart = offset + 1; // after ':'
    return key;
}

} // namespace

size_t Text::pieceFor(const QString &key) const {
    // The last piece whose first key is not greater than `key` (the first piece
    // when every piece begins after it).
    size_t low = 1, high = m_pieces.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (keyAt(m_pieces[middle].bytes, 0) <= key)
            low = middle + 1;
        else
            high = middle;
    }
    return low - 1;
}

namespace {

// The index of the first member of `offsets` in `bytes` whose key is not less than `key`.
size_t lowerBound(const QByteArray &bytes, const std::vector<quint32> &offsets, const QString &key) {
    size_t low = 0, high = offsets.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (keyAt(bytes, offsets[middle]) < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

} // namespace

std::optional<LedgerEntry> Text::find(const QString &key) const {
    if (m_pieces.empty())
        return std::nullopt;
    const Piece &piece = m_pieces[pieceFor(key)];
    const QByteArray &bytes = piece.bytes;
    const size_t index = lowerBound(bytes, piece.offsets, key);
    if (index >= piece.offsets.size())
        return std::nullopt;
    qsizetype position = 0;
    if (keyAt(bytes, piece.offsets[index], &position) != key)
        return std::nullopt;
    LedgerEntry entry;
    ++position; // '{'
    while (position < bytes.size() && bytes[position] == '"') {
        const QString member = readString(bytes, position);
        ++position; // ':'
        entry.insert(member, readString(bytes, position));
        if (position < bytes.size() && bytes[position] == ',')
            ++position;
    }
    return entry;
}

void Text::update(const QString &key, const LedgerEntry &entry) {
    const QByteArray member = encodeMember(key, entry);
    if (m_pieces.empty()) {
        m_pieces.push_back(Piece{member, {0}});
        ++m_count;
        return;
    }
    const size_t at = pieceFor(key);
    Piece &piece = m_pieces[at];
    auto &offsets = piece.offsets;
    const size_t index = lowerBound(piece.bytes, offsets, key);
    qsizetype delta = 0;
    if (index < offsets.size() && keyAt(piece.bytes, offsets[index]) == key) {
        const qsizetype start = offsets[index];
        const qsizetype end = index + 1 < offsets.size() ? qsizetype(offsets[index + 1]) - 1 : piece.bytes.size();
        piece.bytes.replace(start, end - start, member);
        delta = member.size() - (end - start);
    } else if (index < offsets.size()) {
        const qsizetype start = offsets[index];
        piece.bytes.insert(start, member + ',');
        offsets.insert(offsets.begin() + qsizetype(index), quint32(start));
        delta = member.size() + 1;
        ++m_count;
    } else {
        piece.bytes += ',';
        offsets.push_back(quint32(piece.bytes.size()));
        piece.bytes += member;
        ++m_count;
    }
    for (size_t i = index + 1; i < offsets.size(); ++i)
        offsets[i] = quint32(qsizetype(offsets[i]) + delta);
    if (piece.bytes.size() > pieceLimit && offsets.size() > 1)
        split(at);
}

void Text::split(size_t index) {
    Piece &piece = m_pieces[index];
    const size_t middle = piece.offsets.size() / 2;
    const quint32 from = piece.offsets[middle];
    Piece second{piece.bytes.mid(from), {}};
    second.offsets.reserve(piece.offsets.size() - middle);
    for (size_t i = middle; i < piece.offsets.size(); ++i)
        second.offsets.push_back(piece.offsets[i] - from);
    piece.bytes = piece.bytes.left(from - 1); // without the comma between them
    piece.offsets.resize(middle);
    piece.offsets.shrink_to_fit();
    m_pieces.insert(m_pieces.begin() + qsizetype(index) + 1, std::move(second));
}

QList<QByteArray> Text::pieces() const {
    static const QByteArray open("{"), comma(","), close("}");
    QList<QByteArray> out;
    out.reserve(qsizetype(m_pieces.size()) * 2 + 1);
    out.append(open);
    for (const auto &piece : m_pieces) {
        if (out.size() > 1)
            out.append(comma);
        out.append(piece.bytes);
    }
    out.append(close);
    return out;
}

qsizetype Text::size() const {
    qsizetype size = 2 + (m_pieces.empty() ? 0 : qsizetype(m_pieces.size()) - 1);
    for (const auto &piece : m_pieces)
        size += piece.bytes.size();
    return size;
}

QByteArray Text::bytes() const {
    QByteArray out;
    out.reserve(size());
    for (const auto &piece : pieces())
        out += piece;
    return out;
}

void Text::squeeze() {
    // A piece still shared with a save under way is left as it is (squeezing it
    // would copy it).
    for (auto &piece : m_pieces)
        if (piece.bytes.capacity() > piece.bytes.size() + piece.bytes.size() / 8 && piece.bytes.isDetached())
            piece.bytes.squeeze();
}

bool holdsExactly(const QString &path, const QList<QByteArray> &pieces) {
    QFile file(path);
    qint64 size = 0;
    for (const auto &piece : pieces)
        size += piece.size();
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    constexpr qint64 part = 256 * 1024;
    QByteArray buffer(part, Qt::Uninitialized);
    for (const auto &piece : pieces) {
        for (qint64 offset = 0; offset < piece.size();) {
            const qint64 read = file.read(buffer.data(), std::min(part, piece.size() - offset));
            if (read <= 0 || std::memcmp(buffer.constData(), piece.constData() + offset, size_t(read)) != 0)
                return false;
            offset += read;
        }
    }
    return file.read(buffer.data(), 1) == 0;
}

QByteArray encode(const Ledger &ledger) {
    return Text(ledger).bytes();
}

void save(const Text &text, const QString &path) {
    files::writeAtomically(path, text.pieces());
}

void save(const Ledger &ledger, const QString &path) {
    files::writeAtomically(path, encode(ledger));
}

} // namespace ombrix::ledger
