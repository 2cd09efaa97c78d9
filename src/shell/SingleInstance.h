#pragma once

// One applet per user session: the first copy owns the application identifier as
// a name on the session bus; a later copy finds it taken and can ask the running
// copy to begin a pairing.

#include <QObject>
#include <QString>

namespace ombrix {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvanta.ombrix.notifications.Applet")

public:
    enum class Role {
        primary,    // this copy owns the name
        secondary,  // another copy is running
        alone,      // no session bus: nobody to ask, nobody to answer
    };

    explicit SingleInstance(QString serviceName, QObject *parent = nullptr);
    ~SingleInstance() override;

    Role claim();
    // Asks the running copy to begin a pairing; false when it could not be reached.
    bool forwardConnect();

    static inline const QString objectPath = QStringLiteral("/com/quorvanta/ombrix/notifications/applet");

public Q_SLOTS:
    // Called over the bus by a later copy started with --connect.
    Q_SCRIPTABLE void Connect();

Q_SIGNALS:
    void connectRequested();

private:
    QString m_serviceName;
    bool m_registered = false;
};

} // namespace ombrix
