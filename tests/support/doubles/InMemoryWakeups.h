#pragma once

// Wake-ups the test sends.

#include "shell/DeliveryWakeups.h"

namespace ombrix {

class InMemoryWakeups final : public DeliveryWakeups {
public:
    using DeliveryWakeups::wake;
};

} // namespace ombrix
