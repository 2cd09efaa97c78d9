#pragma once

// Gives the receiver item a name a person recognises in a keyring manager.
//
// QtKeychain names the items it writes after their service (the application
// identifier), and every write names it so again; afterwards the label is set
// through the Secret Service's own D-Bus interface. Cosmetic only: any failure
// (no Secret Service, a locked collection, another backend) leaves the label as
// it was and is otherwise ignored.

#include "core/Cancellation.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace ombrix {

// Labels the unlocked QtKeychain items of this service and account.
QCoro::Task<void> labelSecretItems(QString service, QString account, QString label, CancellationToken token);

} // namespace ombrix
