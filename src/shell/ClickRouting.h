#pragma once

// How the applet answers the notification center: which notifications show, and
// which page a click opens.

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>

namespace ombrix::clicks {

inline const QString previewIdentifier = QStringLiteral("ombrix.notifications.local-preview");
// The applet's own reminders at a login start: the account is not connected, or
// the keyring is still locked. A click on either does what "Connect to Ombrix" does.
inline const QString connectReminderIdentifier = QStringLiteral("ombrix.notifications.connect-reminder");
inline const QString keyringReminderIdentifier = QStringLiteral("ombrix.notifications.keyring-reminder");

// The applet shows the test notification, its reminders and delivered messages; nothing else.
bool showsRequest(const QString &requestIdentifier);

// https://HOST/conversations/?notificationID=ID when the user info holds a text
// identifier of 16 to 128 of A-Z a-z 0-9 _ - (nothing else, not even a final
// line break); nothing otherwise.
std::optional<QUrl> conversationPage(const QString &host, const QVariantMap &userInfo);

} // namespace ombrix::clicks
