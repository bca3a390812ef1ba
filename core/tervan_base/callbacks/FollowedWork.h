#pragma once

#include "tervan_base/callbacks/WorkingToken.h"

#include <future>

namespace Tervan::Graph::Detail {

// The work of every call of one registered callback, as its registry follows it: the tokens handed to those calls all
// count here, so handing a call its token costs one atomic add and no allocation. The registry owns it and frees it
// only once the work is finished, so it outlives every token.
class FollowedWork final : public WorkingTokenImplementation {
public:
    FollowedWork() noexcept : WorkingTokenImplementation(false, 0) {}
    ~FollowedWork() override = default;

    // Counts one call; WorkingTokenAccess::Adopt turns the count into the call's token, ReleaseCopy drops a call that
    // was not made.
    // Sequentially consistent: a registry's invocation counts a call before it checks that the callback is still
    // listed, and its unregistration delists before it reads the count; of the two, one always sees the other.
    void CountCall() noexcept { AddCopy(std::memory_order_seq_cst); }

    // Whether every token handed out has been released. Never waits.
    bool IsFinished() const noexcept { return !HasCopies(); }
    // Waits without a time limit until every token handed out has been released.
    void WaitUntilFinished() const;

    // A registry's tokens have no future to give: it counts as taken.
    std::future<void> TakeFuture() override { throw std::future_error(std::future_errc::future_already_retrieved); }
};

} // namespace Tervan::Graph::Detail
