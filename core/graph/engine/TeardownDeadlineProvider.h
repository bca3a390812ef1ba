#pragma once

#include "tervan_base/DependencyInjectionBase.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace Tervan::Graph {

// The one deadline by which a graph's teardown stops waiting for its plug-ins' calls. The graph server puts one in the
// injector of each session's graph and sets it before it ends the session (its deletion, a closed connection, the
// server's end: for all the sessions it ends, the same), so that every node waits to that deadline rather than each to
// a grace period of its own, one after another. Unset, each wait takes its own.
class TeardownDeadlineProvider : public virtual DependencyInjectionBase {
public:
    using Clock = std::chrono::steady_clock;

    TeardownDeadlineProvider() = default;
    ~TeardownDeadlineProvider() override = default;

    // An earlier deadline set before stays.
    void Set(Clock::time_point deadline) {
        const Clock::rep wanted = deadline.time_since_epoch().count();
        Clock::rep held = mDeadline.load();
        while ((held == kUnset || wanted < held) && !mDeadline.compare_exchange_weak(held, wanted)) {
        }
    }

    std::optional<Clock::time_point> Get() const {
        const Clock::rep held = mDeadline.load();
        if (held == kUnset) {
            return std::nullopt;
        }
        return Clock::time_point(Clock::duration(held));
    }

    // `grace` from now, or the deadline set when that is earlier.
    Clock::time_point Within(Clock::duration grace) const {
        const Clock::time_point own = Clock::now() + grace;
        const std::optional<Clock::time_point> set = Get();
        return set && *set < own ? *set : own;
    }

private:
    static constexpr Clock::rep kUnset = Clock::duration::max().count();
    std::atomic<Clock::rep> mDeadline{kUnset};
};

} // namespace Tervan::Graph
