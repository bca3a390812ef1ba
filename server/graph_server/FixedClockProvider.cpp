/*
 * Returns the same clock on every call as a shared pointer, so a user may keep it after the
 * provider is gone.
 */
#include "graph_server/FixedClockProvider.h"

#include <utility>

namespace Tervan {

FixedClockProvider::FixedClockProvider(std::shared_ptr<Clock> clock) : mClock(std::move(clock)) {}

FixedClockProvider::~FixedClockProvider() = default;

std::shared_ptr<Clock> FixedClockProvider::GetClock() {
    return mClock;
}

} // namespace Tervan
