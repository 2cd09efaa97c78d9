#pragma once

// tools/fake-secret-service on the private session bus, for one test: started
// when made, ended (and its name gone) when destroyed. Its prompts are answered
// as the test says, which a real store cannot do without a display.

#include "support/StandIn.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>

namespace ombrix::test {

class FakeSecretService {
public:
    static inline const QString busName = QStringLiteral("org.freedesktop.secrets");

    FakeSecretService(const QString &program, const QStringList &arguments = {}) : m_process(busName) {
        m_process.start(program, arguments);
    }

    bool ready() const { return m_process.ready(); }

    static bool registered() { return nameRegistered(busName); }

    // Calls the fake's control interface.
    static QDBusMessage control(const QString &method, const QVariantList &arguments = {}) {
        return callControl(busName, QStringLiteral("com.quorvanta.ombrix.FakeSecretService"), method, arguments);
    }
    static uint count(const QString &method) { return answeredCount(control(method)); }
    static QString addItem(const QMap<QString, QString> &attributes) {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        const auto answer = control(QStringLiteral("AddItem"), {QVariant::fromValue(attributes)});
        return answer.arguments().isEmpty() ? QString()
                                            : qdbus_cast<QDBusObjectPath>(answer.arguments().constFirst()).path();
    }
    // "approve", "dismiss" or "never", after `delay` ms.
    static void answerPrompts(const QString &answer, uint delay = 0) {
        control(QStringLiteral("SetPromptAnswer"), {answer, delay});
    }

private:
    StandInProcess m_process;
};

} // namespace ombrix::test
