#pragma once

#include <QLoggingCategory>

// The applet's operational log: status changes, messages shown and menu
// actions chosen. Never an identifier, proof, token, title or body.
Q_DECLARE_LOGGING_CATEGORY(lcShell)
