#pragma once

#include "tervan_base/time/Clock.h"
#include "tervan_base/time/ClockProvider.h"

#include <memory>

namespace Tervan {

// Hands every user the one clock it was built with.
class FixedClockProvider : public ClockProvider {
public:
    explicit FixedClockProvider(std::shared_ptr<Clock> clock);
    ~FixedClockProvider() override;

    std::shared_ptr<Clock> GetClock() override;

private:
    const std::shared_ptr<Clock> mClock;
};

} // namespace Tervan
