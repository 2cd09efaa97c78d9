#include "pairing/PairingLog.h"

Q_LOGGING_CATEGORY(lcPairing, "com.quorvanta.ombrix.pairing", QtInfoMsg)
