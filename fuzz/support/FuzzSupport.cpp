#include "support/FuzzSupport.h"

#include "core/Errors.h"

#include <QCoreApplication>
#include <QJsonValue>

#include <cstdio>
#include <cstdlib>

namespace ombrix::fuzz {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "ombrix-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if (type == QtFatalMsg)
                std::fprintf(stderr, "%s\n", qPrintable(message));
        });
        return new QCoreApplication(argc, argv);
    }();
    (void)application;
}

QString text(const QByteArray &bytes) {
    const QString decoded = QString::fromUtf8(bytes);
    QString result;
    result.reserve(decoded.size());
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        if (decoded.at(i) == u'\\' && i + 5 < decoded.size() && decoded.at(i + 1) == u'u') {
            bool ok = false;
            const uint unit = QStringView(decoded).mid(i + 2, 4).toUInt(&ok, 16);
            if (ok) {
                result.append(QChar(char16_t(unit)));
                i += 5;
                continue;
            }
        }
        result.append(decoded.at(i));
    }
    return result;
}

QString inputText(const uint8_t *data, size_t size) {
    ensureApplication();
    return text(bytes(data, size));
}

bool isTokenText(QStringView text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-'))
            return false;
    }
    return true;
}

void propertyFailed(const char *property, const QString &subject) {
    QString units;
    for (const QChar c : subject)
        units += QString::asprintf("%04x ", c.unicode());
    std::fprintf(stderr, "\n*** property broken: %s\n*** subject (UTF-16 units): %s\n", property, qPrintable(units));
    std::abort();
}

QJsonObject changeObject(const NotificationDeliveryChange &change) {
    QJsonObject object{{"notificationId", change.notificationID}, {"notificationRevision", change.revision}};
    if (change.withdrawn) {
        object.insert("state", "withdrawn");
        object.insert("presentation", QJsonValue::Null);
        return object;
    }
    QJsonObject target;
    for (auto it = change.target.cbegin(); it != change.target.cend(); ++it)
        target.insert(it.key(), it.value());
    QJsonObject presentation{
        {"title", change.title},
        {"body", change.body},
        {"target", target},
        {"attention",
         QJsonObject{{"policyVersion", "notification-attention.v1"}, {"groupKey", change.groupKey},
                     {"audible", change.audible}}},
    };
    if (change.sender) {
        presentation.insert("sender", QJsonObject{{"schema", "notification_sender.v1"},
                                                  {"canonicalId", change.sender->canonicalID},
                                                  {"displayName", change.sender->displayName
                                                                      ? QJsonValue(*change.sender->displayName)
                                                                      : QJsonValue(QJsonValue::Null)}});
    }
    object.insert("state", "available");
    object.insert("presentation", presentation);
    return object;
}

QString describe(const std::exception_ptr &error) {
    if (!error)
        return QStringLiteral("success");
    try {
        std::rethrow_exception(error);
    } catch (const NotificationDeliveryFailure &failure) {
        return QStringLiteral("%1 %2").arg(QLatin1String(toString(failure.kind()))).arg(failure.statusCode());
    } catch (const JsonReadError &) {
        return QStringLiteral("json");
    } catch (const std::exception &other) {
        return QStringLiteral("other: ") + QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace ombrix::fuzz
