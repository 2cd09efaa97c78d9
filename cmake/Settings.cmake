# Build-time settings of the applet. They reach the code only through the
# generated header ombrix/BuildConfig.h.

set(OMBRIX_HOST "ombrix.test" CACHE STRING
    "Host name of the Ombrix service (a bare host name: no scheme, port or path)")
set(OMBRIX_BUNDLE_ID "com.quorvanta.ombrix.notifications" CACHE STRING
    "Application identifier; also the desktop-entry id and the secret-store service name")
set(OMBRIX_APP_GROUP "" CACHE STRING
    "Optional application group whose shared folder holds the delivery ledger (empty: none)")

# A host name: labels of letters, digits and hyphens, separated by dots.
set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
if(NOT OMBRIX_HOST MATCHES "^${_label}(\\.${_label})*$")
  message(FATAL_ERROR "OMBRIX_HOST must be a bare host name such as ombrix.example, got '${OMBRIX_HOST}'")
endif()
if(NOT OMBRIX_BUNDLE_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "OMBRIX_BUNDLE_ID must be a reverse-DNS identifier, got '${OMBRIX_BUNDLE_ID}'")
endif()
if(NOT OMBRIX_APP_GROUP STREQUAL "" AND NOT OMBRIX_APP_GROUP MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "OMBRIX_APP_GROUP may hold only letters, digits, '.', '_' and '-', got '${OMBRIX_APP_GROUP}'")
endif()
if(OMBRIX_APP_GROUP STREQUAL "")
  set(OMBRIX_HAS_APP_GROUP false)
else()
  set(OMBRIX_HAS_APP_GROUP true)
endif()
