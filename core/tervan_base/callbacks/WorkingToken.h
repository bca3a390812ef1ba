#pragma once

#include <future>
#include <memory>

namespace Tervan::Graph {

namespace Detail {
class WorkingTokenImplementation;
} // namespace Detail

// Stands for one piece of work started by a callback call. A callback registry hands every call its own token; the
// callback keeps a copy for as long as its work lasts (possibly on another thread), and the work counts as finished
// when the last copy is released. Copies share one implementation; a default-constructed or moved-from token is
// empty. Copies may be made and released on any thread.
class WorkingToken {
public:
    WorkingToken() noexcept = default;
    explicit WorkingToken(std::shared_ptr<Detail::WorkingTokenImplementation> implementation) noexcept
        : mImplementation(std::move(implementation)) {}

    WorkingToken(const WorkingToken&) noexcept = default;
    WorkingToken& operator=(const WorkingToken&) noexcept = default;
    WorkingToken(WorkingToken&&) noexcept = default;
    WorkingToken& operator=(WorkingToken&&) noexcept = default;
    ~WorkingToken() = default;

private:
    friend std::future<void> GetFuture(const WorkingToken& token);

    std::shared_ptr<Detail::WorkingTokenImplementation> mImplementation;
};

// A token for new work, not followed by any registry.
WorkingToken MakeWorkingToken();

// The future that becomes ready when the last copy of the token is released. Throws std::runtime_error "Cannot call
// GetFuture on empty WorkingToken" for an empty token, and std::future_error (future_already_retrieved) when the
// future of this work was already taken, which is always the case for a token handed out by a callback registry.
std::future<void> GetFuture(const WorkingToken& token);

} // namespace Tervan::Graph
