#include "credentials/QtKeychainItemStore.h"

#include "core/Async.h"
#include "core/Errors.h"
#include "credentials/SecretItemLabel.h"
#include "credentials/SecretService.h"

#include "core/DBusCall.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaObject>

#include <optional>
#include <utility>

namespace ombrix {

namespace {

bool keepToSecretService = false;

// Starts a job. The first job of the process decides QtKeychain's backend (see
// secretServiceOnly()); it starts at once, in the scope where that is settled.
void startJob(QKeychain::Job *job) {
    static bool first = true;
    if (!std::exchange(first, false) || !keepToSecretService || !qEnvironmentVariableIsSet("KDE_SESSION_VERSION")) {
        job->start();
        return;
    }
    const auto version = qgetenv("KDE_SESSION_VERSION");
    qunsetenv("KDE_SESSION_VERSION");
    // With nothing queued before it, the job decides its backend right here.
    QMetaObject::invokeMethod(job, "doStart", Qt::DirectConnection);
    qputenv("KDE_SESSION_VERSION", version);
}

// Starts a job and waits for its end. The job cannot be stopped once started: a
// cancelled wait leaves it to finish (and delete itself) on its own, still
// holding `pass`, so that the store's next operation comes after it.
template<typename Answer, typename Read>
QCoro::Task<Answer> finish(QKeychain::Job *job, Read readAnswer, std::shared_ptr<SerialGate::Pass> pass,
                           CancellationToken token) {
    Pending<Answer> done;
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [done, readAnswer, pass](QKeychain::Job *finished) mutable {
                         done.resolve(readAnswer(finished));
                         pass.reset();
                     });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    startJob(job);
    co_return co_await done.wait(token);
}

} // namespace

void QtKeychainItemStore::secretServiceOnly() { keepToSecretService = true; }

QtKeychainItemStore::QtKeychainItemStore(QString service, KeyringMonitor *keyring, QString account)
    : m_service(std::move(service)), m_keyring(keyring), m_account(std::move(account)) {}

ItemStatus QtKeychainItemStore::statusOf(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return ItemStatus::found;
    case QKeychain::EntryNotFound:
        return ItemStatus::notFound;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        break;
    }
    return ItemStatus::failed;
}

QCoro::Task<bool> QtKeychainItemStore::mayStart(CancellationToken token) {
    if (!m_keyring)
        co_return true;
    auto checking = m_keyring->check(token);
    const auto state = co_await checking;
    token.throwIfCancelled();
    co_return KeyringMonitor::readable(state);
}

QCoro::Task<QtKeychainItemStore::Answer> QtKeychainItemStore::readItem(Pass pass, CancellationToken token) {
    if (m_service.isEmpty())
        co_return Answer{QKeychain::OtherError, {}, false};
    auto allowing = mayStart(token);
    if (!co_await allowing)
        co_return Answer{QKeychain::OtherError, {}, true};
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(m_account);
    auto reading = finish<Answer>(
        job,
        [](QKeychain::Job *finished) {
            auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished);
            return Answer{finished->error(), read ? read->binaryData() : QByteArray(), false};
        },
        std::move(pass), std::move(token));
    co_return co_await reading;
}

QCoro::Task<QtKeychainItemStore::Answer> QtKeychainItemStore::writeItem(QByteArray data, Pass pass,
                                                                        CancellationToken token) {
    if (m_service.isEmpty())
        co_return Answer{QKeychain::OtherError, {}, false};
    auto allowing = mayStart(token);
    if (!co_await allowing)
        co_return Answer{QKeychain::OtherError, {}, true};
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(m_account);
    // Stored as bytes, exactly as given.
    job->setBinaryData(data);
    auto writing = finish<Answer>(
        job, [](QKeychain::Job *finished) { return Answer{finished->error(), {}, false}; }, std::move(pass),
        std::move(token));
    co_return co_await writing;
}

QCoro::Task<QtKeychainItemStore::Answer> QtKeychainItemStore::deleteItem(Pass pass, CancellationToken token) {
    if (m_service.isEmpty())
        co_return Answer{QKeychain::OtherError, {}, false};
    auto allowing = mayStart(token);
    if (!co_await allowing)
        co_return Answer{QKeychain::OtherError, {}, true};
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(m_account);
    auto deleting = finish<Answer>(
        job, [](QKeychain::Job *finished) { return Answer{finished->error(), {}, false}; }, std::move(pass),
        std::move(token));
    co_return co_await deleting;
}

QCoro::Task<std::optional<QByteArray>> QtKeychainItemStore::read(CancellationToken token) {
    auto entering = m_gate.enter(token);
    auto pass = std::make_shared<SerialGate::Pass>(co_await entering);
    auto reading = readItem(pass, token);
    const auto answer = co_await reading;
    switch (statusOf(answer.error)) {
    case ItemStatus::found:
        co_return QByteArray(answer.data);
    case ItemStatus::notFound:
        co_return std::nullopt;
    case ItemStatus::failed:
    case ItemStatus::locked:
    case ItemStatus::unanswered:
        break;
    }
    // The store's own error text is left out: the code says enough, and the
    // text is not ours to vouch for.
    throw PlatformError(answer.error, answer.held ? QStringLiteral("the secret store is locked or not available")
                                                  : QStringLiteral("the secret store could not read the receiver item"));
}

QCoro::Task<ItemStatus> QtKeychainItemStore::writeIf(ItemStatus expected, QByteArray data,
                                                      CancellationToken token) {
    auto entering = m_gate.enter(token);
    auto pass = std::make_shared<SerialGate::Pass>(co_await entering);
    auto reading = readItem(pass, token);
    const auto before = co_await reading;
    const auto existence = statusOf(before.error);
    if (existence == ItemStatus::failed)
        co_return ItemStatus::failed;
    if (existence != expected)
        co_return expected == ItemStatus::found ? ItemStatus::notFound : ItemStatus::failed;
    token.throwIfCancelled();
    auto writing = writeItem(std::move(data), pass, token);
    const auto written = co_await writing;
    if (written.error != QKeychain::NoError)
        co_return ItemStatus::failed;
    auto labelling = labelSecretItems(m_service, m_account, QString::fromLatin1(receiverItemLabel), token);
    co_await labelling;
    co_return ItemStatus::found;
}

QCoro::Task<ItemStatus> QtKeychainItemStore::update(QByteArray data, CancellationToken token) {
    auto updating = writeIf(ItemStatus::found, std::move(data), std::move(token));
    co_return co_await updating;
}

QCoro::Task<ItemStatus> QtKeychainItemStore::add(QByteArray data, CancellationToken token) {
    auto adding = writeIf(ItemStatus::notFound, std::move(data), std::move(token));
    co_return co_await adding;
}

QCoro::Task<ItemStatus> QtKeychainItemStore::probe(CancellationToken token) {
    auto entering = m_gate.enter(token);
    auto pass = std::make_shared<SerialGate::Pass>(co_await entering);
    auto reading = readItem(pass, token);
    const auto answer = co_await reading;
    co_return statusOf(answer.error);
}

namespace {

// Whether the default collection is locked: false when there is none; nullopt
// when the store did not answer in time.
QCoro::Task<std::optional<bool>> defaultCollectionLocked(QDBusConnection bus, CancellationToken token) {
    auto get = QDBusMessage::createMethodCall(secrets::serviceName, secrets::defaultCollection,
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << secrets::collectionInterface << QStringLiteral("Locked");
    auto asking = dbus::call(bus, get, std::move(token));
    const auto reply = co_await asking;
    if (dbus::timedOut(reply))
        co_return std::nullopt;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return false;
    co_return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

} // namespace

QCoro::Task<ItemStatus> QtKeychainItemStore::remove(CancellationToken token) {
    if (m_service.isEmpty())
        co_return ItemStatus::failed;
    // After every job already sent (a pairing's add, a renewal's update).
    auto entering = m_gate.enter(token);
    auto pass = std::make_shared<SerialGate::Pass>(co_await entering);

    // The items as the Secret Service lists them, locked ones included.
    const auto bus = QDBusConnection::sessionBus();
    const QMap<QString, QString> attributes{{QStringLiteral("server"), m_service}, {QStringLiteral("user"), m_account}};
    auto searching = secrets::searchItems(bus, attributes, token);
    auto found = co_await searching;
    if (found && found->isEmpty()) {
        // Nothing listed may be nothing visible: a locked collection can hide
        // its items. The person asked, so the keyring may ask them to unlock it.
        auto checkingLock = defaultCollectionLocked(bus, token);
        const auto locked = co_await checkingLock;
        if (!locked)
            co_return ItemStatus::failed; // whether anything is hidden cannot be known
        if (*locked) {
            auto aliasing = secrets::readDefaultAlias(bus, token);
            const auto collection = co_await aliasing;
            if (!collection)
                co_return ItemStatus::failed;
            auto unlocking = secrets::unlock(bus, {*collection}, token);
            if (!co_await unlocking)
                co_return ItemStatus::locked;
            auto searchingAgain = secrets::searchItems(bus, attributes, token);
            found = co_await searchingAgain;
            auto checkingAgain = defaultCollectionLocked(bus, token);
            const auto stillLocked = co_await checkingAgain;
            if (found && found->isEmpty() && stillLocked.value_or(true))
                co_return ItemStatus::locked;
        }
    }
    if (found && !found->locked.isEmpty()) {
        auto unlocking = secrets::unlock(bus, found->locked, token);
        if (!co_await unlocking)
            co_return ItemStatus::locked;
        auto searchingAgain = secrets::searchItems(bus, attributes, token);
        found = co_await searchingAgain;
        if (found && !found->locked.isEmpty())
            co_return ItemStatus::locked;
    }
    bool deleted = false;
    if (found) {
        for (const auto &item : std::as_const(found->unlocked)) {
            // Once the store has the deletion, only its answer tells what became of it.
            token.throwIfCancelled();
            bool unanswered = false;
            try {
                auto deleting = secrets::deleteItem(bus, item, token);
                const bool one = co_await deleting;
                deleted = one || deleted;
            } catch (const CancellationError &) {
                unanswered = true;
            }
            if (unanswered)
                co_return ItemStatus::unanswered;
        }
        bool cancelled = false;
        std::optional<secrets::Items> left;
        try {
            auto checking = secrets::searchItems(bus, attributes, token);
            left = co_await checking;
        } catch (const CancellationError &) {
            cancelled = true;
        }
        if (cancelled && deleted)
            co_return ItemStatus::found; // the store answered the deletion
        if (cancelled)
            throw CancellationError();
        if (!left || !left->isEmpty())
            co_return ItemStatus::failed;
    }
    const auto removed = deleted ? ItemStatus::found : ItemStatus::notFound;

    // Then as delivery reads it: QtKeychain must find nothing.
    if (deleted && token.isCancelled())
        co_return ItemStatus::found;
    Answer answer;
    bool cancelled = false;
    try {
        auto reading = readItem(pass, token);
        answer = co_await reading;
    } catch (const CancellationError &) {
        cancelled = true;
    }
    if (cancelled && deleted)
        co_return ItemStatus::found;
    if (cancelled)
        throw CancellationError();
    const auto status = statusOf(answer.error);
    if (status == ItemStatus::notFound)
        co_return removed;
    if (status == ItemStatus::failed)
        // Not readable through QtKeychain (the keyring locked, say): the Secret
        // Service's answer stands, when there was one.
        co_return found ? removed : ItemStatus::failed;
    // QtKeychain still reads it from a store the search did not reach.
    auto deleting = deleteItem(pass, token);
    const auto deletion = co_await deleting;
    if (deletion.error != QKeychain::NoError)
        co_return ItemStatus::failed;
    auto rereading = readItem(pass, token);
    const auto after = co_await rereading;
    co_return statusOf(after.error) == ItemStatus::notFound ? ItemStatus::found : ItemStatus::failed;
}

} // namespace ombrix
