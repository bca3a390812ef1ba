#pragma once

#include "tervan_base/time/Clock.h"
#include "tervan_base/DependencyInjectionBase.h"

#include <memory>

namespace Tervan {

// Provider of the clock that every component of the server shares.
class ClockProvider : public DependencyInjectionBase {
public:
    ~ClockProvider() override = default;

    virtual std::shared_ptr<Clock> GetClock() = 0;
};

} // namespace Tervan
