#pragma once

#include "tervan_base/callbacks/WorkingToken.h"

#include <memory>
#include <utility>

namespace Tervan::Graph::Detail {

// How a callback registry follows the work of a token it handed out, without a promise per token: it keeps a weak link
// to the token's implementation, which expires when the last copy of the token is released.
class WorkingTokenTracker {
public:
    // A new token whose future counts as taken (GetFuture on it throws future_already_retrieved), and its tracker.
    static std::pair<WorkingToken, WorkingTokenTracker> MakeTrackedToken();

    // Whether the work is finished. Never waits.
    bool IsFinished() const noexcept { return mImplementation.expired(); }

    // Waits without a time limit until the work is finished.
    void WaitUntilFinished() const;

private:
    explicit WorkingTokenTracker(std::weak_ptr<WorkingTokenImplementation> implementation) noexcept
        : mImplementation(std::move(implementation)) {}

    std::weak_ptr<WorkingTokenImplementation> mImplementation;
};

} // namespace Tervan::Graph::Detail
