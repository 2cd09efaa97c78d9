#pragma once

// The few Secret Service calls the applet makes itself, beside QtKeychain's:
// finding items by their attributes (locked ones too, without a prompt),
// unlocking through the store's own prompt, and deleting an item.
//
// A prompt is the store's dialog: Unlock or Delete answer with a prompt object,
// Prompt() shows it, and its Completed signal says how the person answered,
// perhaps minutes later. Nothing here puts a time limit on that answer; a
// cancellation dismisses the prompt. Only a person's action may lead here.

#include "core/Cancellation.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrix::secrets {

inline const QString serviceName = QStringLiteral("org.freedesktop.secrets");
inline const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
inline const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
inline const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
inline const QString itemInterface = QStringLiteral("org.freedesktop.Secret.Item");
inline const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
inline const QString defaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");

// What SearchItems lists: the unlocked and the locked items that match.
struct Items {
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
    bool isEmpty() const { return unlocked.isEmpty() && locked.isEmpty(); }
};

// The items whose attributes include `attributes`; nullopt when no store answers.
QCoro::Task<std::optional<Items>> searchItems(QDBusConnection bus, QMap<QString, QString> attributes,
                                              CancellationToken token);

// Unlocks `objects` (items or collections), through the store's prompt when it
// asks for one. True when the store reports every one unlocked; false when the
// person dismissed the prompt, no prompt could be shown, or the store failed.
QCoro::Task<bool> unlock(QDBusConnection bus, QList<QDBusObjectPath> objects, CancellationToken token);

// Deletes an item; true when the store accepted (through its prompt, if it asks).
QCoro::Task<bool> deleteItem(QDBusConnection bus, QDBusObjectPath item, CancellationToken token);

// Where the default alias points: "/" when there is no default collection;
// nullopt when no store answers.
QCoro::Task<std::optional<QDBusObjectPath>> readDefaultAlias(QDBusConnection bus, CancellationToken token);

} // namespace ombrix::secrets
