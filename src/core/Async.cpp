#include "core/Async.h"

namespace ombrix {

void resumeLater(std::coroutine_handle<> handle) {
    auto *app = QCoreApplication::instance();
    Q_ASSERT_X(app, "resumeLater", "needs a running application object");
    QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace ombrix
