#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <utility>

namespace Tervan::Graph {

class WorkingToken;

namespace Detail {

// The shared state of one piece of work: the count of the token copies that stand for it. Copying and releasing a
// token is one atomic add and no allocation, so a registry can hand a token to every callback call on the data path.
// The work is finished whenever the count is zero. Work of MakeWorkingToken belongs to its copies: the last one
// destroys it, which readies its future. Work a registry follows (FollowedWork) belongs to the registry, which may
// count further calls in it later, and waits for the count to reach zero before it frees it.
class WorkingTokenImplementation {
public:
    WorkingTokenImplementation(const WorkingTokenImplementation&) = delete;
    WorkingTokenImplementation& operator=(const WorkingTokenImplementation&) = delete;

    void AddCopy(std::memory_order order = std::memory_order_relaxed) noexcept { mCopies.fetch_add(1, order); }
    void ReleaseCopy() noexcept {
        // Read first: work that the copies do not own may be freed by its owner the moment the count reaches zero.
        const bool ownedByCopies = mOwnedByCopies;
        // Sequentially consistent, like the waiter's side in FollowedWork::WaitUntilFinished: of a release that reads
        // no waiter and a waiter that reads a copy left, one always sees the other (no cost over acq_rel on x86).
        if (mCopies.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            if (ownedByCopies) {
                Destroy(this);
            } else {
                NotifyFinished();
            }
        }
    }

    // The future that becomes ready when the work is finished, taken once (see GetFuture).
    virtual std::future<void> TakeFuture() = 0;

protected:
    WorkingTokenImplementation(bool ownedByCopies, uint64_t copies) noexcept
        : mCopies(copies), mOwnedByCopies(ownedByCopies) {}
    virtual ~WorkingTokenImplementation() = default;

    bool HasCopies() const noexcept { return mCopies.load(std::memory_order_seq_cst) != 0; }

private:
    // Frees work that its copies own, out of line so that no caller that sees a registry's work sees a delete of it.
    static void Destroy(WorkingTokenImplementation* implementation) noexcept;
    // Wakes the threads waiting for followed work to finish. Does not touch the implementation, which its owner may
    // already have freed.
    static void NotifyFinished() noexcept;

    std::atomic<uint64_t> mCopies;
    const bool mOwnedByCopies;
};

// Makes tokens of work that already counts them; for the registries.
struct WorkingTokenAccess {
    // A token that takes over one copy already counted in `implementation`.
    static WorkingToken Adopt(WorkingTokenImplementation& implementation) noexcept;
};

} // namespace Detail

// Stands for one piece of work started by a callback call. A callback registry hands every call a token; the
// callback keeps a copy for as long as its work lasts (possibly on another thread), and the work counts as finished
// when the last copy is released. Copies share one implementation, whose count they hold (an intrusive count: the
// pointer below holds one share); a default-constructed or moved-from token is empty. Copies may be made and released
// on any thread.
class WorkingToken {
public:
    WorkingToken() noexcept = default;
    WorkingToken(const WorkingToken& other) noexcept : mImplementation(other.mImplementation) {
        if (mImplementation != nullptr) {
            mImplementation->AddCopy();
        }
    }
    WorkingToken& operator=(const WorkingToken& other) noexcept {
        WorkingToken copy(other);
        std::swap(mImplementation, copy.mImplementation);
        return *this;
    }
    WorkingToken(WorkingToken&& other) noexcept : mImplementation(std::exchange(other.mImplementation, nullptr)) {}
    WorkingToken& operator=(WorkingToken&& other) noexcept {
        WorkingToken moved(std::move(other));
        std::swap(mImplementation, moved.mImplementation);
        return *this;
    }
    ~WorkingToken() {
        if (mImplementation != nullptr) {
            mImplementation->ReleaseCopy();
        }
    }

private:
    friend struct Detail::WorkingTokenAccess;
    friend std::future<void> GetFuture(const WorkingToken& token);

    explicit WorkingToken(Detail::WorkingTokenImplementation* implementation) noexcept
        : mImplementation(implementation) {}

    Detail::WorkingTokenImplementation* mImplementation = nullptr;
};

inline WorkingToken Detail::WorkingTokenAccess::Adopt(WorkingTokenImplementation& implementation) noexcept {
    return WorkingToken(&implementation);
}

// A token for new work, not followed by any registry.
WorkingToken MakeWorkingToken();

// The future that becomes ready when the last copy of the token is released. Throws std::runtime_error "Cannot call
// GetFuture on empty WorkingToken" for an empty token, and std::future_error (future_already_retrieved) when the
// future of this work was already taken, which is always the case for a token handed out by a callback registry.
std::future<void> GetFuture(const WorkingToken& token);

} // namespace Tervan::Graph
