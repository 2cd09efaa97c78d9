#include "delivery/DeliveryLog.h"

Q_LOGGING_CATEGORY(lcDelivery, "com.quorvanta.ombrix.delivery", QtInfoMsg)
