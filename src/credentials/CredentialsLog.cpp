#include "credentials/CredentialsLog.h"

Q_LOGGING_CATEGORY(lcCredentials, "com.quorvanta.ombrix.credentials", QtInfoMsg)
