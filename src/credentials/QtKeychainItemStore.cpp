#include "credentials/QtKeychainItemStore.h"

#include "core/Async.h"
#include "core/Errors.h"
#include "credentials/SecretItemLabel.h"

namespace ombrix {

namespace {

// Starts a job and waits for its end. The job cannot be stopped once started:
// a cancelled wait leaves it to finish (and delete itself) on its own.
template<typename Answer, typename Read>
QCoro::Task<Answer> finish(QKeychain::Job *job, Read readAnswer, CancellationToken token) {
    Pending<Answer> done;
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [done, readAnswer](QKeychain::Job *finished) { done.resolve(readAnswer(finished)); });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
    co_return co_await done.wait(token);
}

} // namespace

QtKeychainItemStore::QtKeychainItemStore(QString service, QString account)
    : m_service(std::move(service)), m_account(std::move(account)) {}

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

QCoro::Task<QtKeychainItemStore::Answer> QtKeychainItemStore::readItem(CancellationToken token) {
    if (m_service.isEmpty())
        co_return Answer{QKeychain::OtherError, {}};
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(m_account);
    auto reading = finish<Answer>(
        job,
        [](QKeychain::Job *finished) {
            auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished);
            return Answer{finished->error(), read ? read->binaryData() : QByteArray()};
        },
        std::move(token));
    co_return co_await reading;
}

QCoro::Task<QtKeychainItemStore::Answer> QtKeychainItemStore::writeItem(QByteArray data, CancellationToken token) {
    if (m_service.isEmpty())
        co_return Answer{QKeychain::OtherError, {}};
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(m_account);
    // Stored as bytes, exactly as given.
    job->setBinaryData(data);
    auto writing = finish<Answer>(
        job, [](QKeychain::Job *finished) { return Answer{finished->error(), {}}; }, std::move(token));
    co_return co_await writing;
}

QCoro::Task<std::optional<QByteArray>> QtKeychainItemStore::read(CancellationToken token) {
    auto entering = m_gate.enter(token);
    auto pass = co_await entering;
    auto reading = readItem(token);
    const auto answer = co_await reading;
    switch (statusOf(answer.error)) {
    case ItemStatus::found:
        co_return QByteArray(answer.data);
    case ItemStatus::notFound:
        co_return std::nullopt;
    case ItemStatus::failed:
        break;
    }
    // The store's own error text is left out: the code says enough, and the
    // text is not ours to vouch for.
    throw PlatformError(answer.error, QStringLiteral("the secret store could not read the receiver item"));
}

QCoro::Task<ItemStatus> QtKeychainItemStore::writeIf(ItemStatus expected, QByteArray data,
                                                      CancellationToken token) {
    auto entering = m_gate.enter(token);
    auto pass = co_await entering;
    auto reading = readItem(token);
    const auto before = co_await reading;
    const auto existence = statusOf(before.error);
    if (existence == ItemStatus::failed)
        co_return ItemStatus::failed;
    if (existence != expected)
        co_return expected == ItemStatus::found ? ItemStatus::notFound : ItemStatus::failed;
    token.throwIfCancelled();
    auto writing = writeItem(std::move(data), token);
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
    auto pass = co_await entering;
    auto reading = readItem(token);
    const auto answer = co_await reading;
    co_return statusOf(answer.error);
}

QCoro::Task<ItemStatus> QtKeychainItemStore::remove(CancellationToken token) {
    auto entering = m_gate.enter(token);
    auto pass = co_await entering;
    auto reading = readItem(token);
    const auto before = co_await reading;
    const auto existence = statusOf(before.error);
    if (existence != ItemStatus::found)
        co_return existence;
    token.throwIfCancelled();
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(m_account);
    auto deleting = finish<QKeychain::Error>(
        job, [](QKeychain::Job *finished) { return finished->error(); }, std::move(token));
    const auto error = co_await deleting;
    co_return error == QKeychain::NoError ? ItemStatus::found : ItemStatus::failed;
}

} // namespace ombrix
