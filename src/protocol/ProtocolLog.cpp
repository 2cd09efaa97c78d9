#include "protocol/ProtocolLog.h"

Q_LOGGING_CATEGORY(lcProtocol, "com.quorvanta.ombrix.protocol", QtInfoMsg)
