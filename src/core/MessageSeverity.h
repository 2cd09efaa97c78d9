#pragma once

namespace ombrix {

// How grave a message shown to the person is; the one who shows it says.
enum class MessageSeverity {
    warning,     // something failed or is missing
    information, // nothing failed: the person only tries again (an expired link)
};

} // namespace ombrix
