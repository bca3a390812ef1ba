#pragma once

#include "tervan_base/DependencyInjectionBase.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Tervan::Graph {

// The one deadline by which a graph's teardown stops waiting for its plug-ins' calls. The graph server puts one in the
// injector of each session's graph and sets it before it ends the session (its deletion, a closed connection, the
// server's end: for all the sessions it ends, the same), so that every node waits to that deadline rather than each to
// a grace period of its own, one after another. Setting it tells the nodes at once, so that what they ask to stop has
// the whole grace period, however late their turn in the teardown comes. Unset, each wait takes its own.
class TeardownDeadlineProvider : public virtual DependencyInjectionBase {
public:
    using Clock = std::chrono::steady_clock;

    // How long a node waits for a plug-in's call that holds up what it does, its teardown among them: a teardown's
    // deadline is this far from its start.
    static constexpr std::chrono::seconds kGrace{1};

    TeardownDeadlineProvider() = default;
    ~TeardownDeadlineProvider() override = default;

    TeardownDeadlineProvider(const TeardownDeadlineProvider&) = delete;
    TeardownDeadlineProvider& operator=(const TeardownDeadlineProvider&) = delete;

    // Sets the deadline; an earlier one set before stays. The first setting runs the functions registered with
    // WhenSet, on this thread.
    void Set(Clock::time_point deadline) {
        const Clock::rep wanted = deadline.time_since_epoch().count();
        Clock::rep held = mDeadline.load();
        while ((held == kUnset || wanted < held) && !mDeadline.compare_exchange_weak(held, wanted)) {
        }
        if (held == kUnset) {
            mWhenSet->InvokeCallbacks();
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

    // Runs `function` when the deadline is first set, to ask what will be waited for to stop: it must not block. Until
    // the registration is released, which waits while it runs.
    CallbackRegistration WhenSet(std::function<void()> function) {
        return mWhenSet->RegisterCallback([function = std::move(function)](WorkingToken) { function(); });
    }

private:
    static constexpr Clock::rep kUnset = Clock::duration::max().count();
    std::atomic<Clock::rep> mDeadline{kUnset};
    const std::shared_ptr<Detail::CallbackProviderImplementation<std::function<void(WorkingToken)>>> mWhenSet =
        std::make_shared<Detail::CallbackProviderImplementation<std::function<void(WorkingToken)>>>();
};

} // namespace Tervan::Graph
