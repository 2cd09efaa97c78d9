/*
 * Defines the shell's log category, with debug messages off by default.
 */
#include "shell/ShellLog.h"

Q_LOGGING_CATEGORY(lcShell, "com.quorvanta.ombrix.shell", QtInfoMsg)
