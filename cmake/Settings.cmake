# Build-time settings of the applet. They reach the code only through the
# generated header ombrix/BuildConfig.h.

set(OMBRIX_HOST "ombrix.test" CACHE STRING
    "Host name of the Ombrix service (a bare host name: no scheme, port or path)")
set(OMBRIX_APP_ID "com.quorvanta.ombrix.notifications" CACHE STRING
    "Application identifier; also the desktop-entry id and the secret-store service name")
set(OMBRIX_SHARED_DATA_FOLDER "" CACHE STRING
    "Optional folder under $XDG_DATA_HOME, shared with companion programs, that holds the delivery ledger (empty: none)")

# A host name: labels of letters, digits and hyphens, separated by dots.
set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
if(NOT OMBRIX_HOST MATCHES "^${_label}(\\.${_label})*$")
  message(FATAL_ERROR "OMBRIX_HOST must be a bare host name such as ombrix.example, got '${OMBRIX_HOST}'")
endif()
if(NOT OMBRIX_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "OMBRIX_APP_ID must be a reverse-DNS identifier, got '${OMBRIX_APP_ID}'")
endif()
if(NOT OMBRIX_SHARED_DATA_FOLDER STREQUAL "" AND NOT OMBRIX_SHARED_DATA_FOLDER MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "OMBRIX_SHARED_DATA_FOLDER is one folder name and may hold only letters, digits, '.', '_' and '-', got '${OMBRIX_SHARED_DATA_FOLDER}'")
endif()
if(OMBRIX_SHARED_DATA_FOLDER STREQUAL "")
  set(OMBRIX_HAS_SHARED_DATA_FOLDER false)
else()
  set(OMBRIX_HAS_SHARED_DATA_FOLDER true)
endif()
