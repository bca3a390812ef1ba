#pragma once

#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/callbacks/WorkingTokenTracker.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

// A registry of callbacks of type F, each called with a WorkingToken of its own (and, for registries that pass more,
// the further arguments given to InvokeCallbacks). The registry follows every token it hands out, so that
// unregistering a callback, and destroying the registry, wait until the work started by that callback (or by any
// callback) has finished. Used as
//   CallbackProviderImplementation<std::function<void(WorkingToken)>>                              (stores, pipes)
//   CallbackProviderImplementation<std::function<void(WorkingToken, std::map<Port, PipeState>)>>    (pipe docks)
//
// Always create it with std::make_shared: registrations hold a weak link to it, and one made otherwise could never
// be unregistered from.
//
// Callbacks run on the thread that invokes, after the mutex is released; a callback may register further callbacks,
// which are first called by the next invocation. Unregistering waits for outstanding work while holding the mutex,
// so:
//  - work that holds a token must never wait for anything that needs this registry's mutex;
//  - during an invocation no callback may unregister itself, or a callback of this registry that the invocation has
//    not called yet (the invocation still holds the token prepared for it);
//  - the last holder of the registry must not release it from work that still holds one of its tokens, since the
//    destructor waits for every outstanding token.
template <typename F>
class CallbackProviderImplementation : public std::enable_shared_from_this<CallbackProviderImplementation<F>> {
public:
    CallbackProviderImplementation() = default;

    // Waits until every token handed out has been released.
    ~CallbackProviderImplementation() {
        for (const auto& work : mOutstanding) {
            work.mTracker.WaitUntilFinished();
        }
    }

    CallbackProviderImplementation(const CallbackProviderImplementation&) = delete;
    CallbackProviderImplementation& operator=(const CallbackProviderImplementation&) = delete;

    // Registers the callback under the next id (0, 1, 2, ... in registration order, never reused). Throws
    // std::runtime_error "Cannot register a nullptr function" for an empty callback, which takes no id. Releasing
    // the returned registration unregisters the callback.
    CallbackRegistration RegisterCallback(F callback) {
        if (!callback) {
            throw std::runtime_error("Cannot register a nullptr function");
        }
        auto shared = std::make_shared<const F>(std::move(callback));
        uint64_t id;
        {
            std::lock_guard lock(mMutex);
            mCallbacks.push_back(Registered{mNextId, std::move(shared)});
            id = mNextId++;
        }
        try {
            return CallbackRegistration([registry = this->weak_from_this(), id] {
                if (const auto self = registry.lock()) {
                    self->Unregister(id);
                }
            });
        } catch (...) {
            Unregister(id);
            throw;
        }
    }

    // Calls every registered callback once, in registration order, each with a fresh token and a copy of
    // `arguments`. Finished work of earlier invocations is forgotten first. An exception from a callback leaves at
    // once: the callbacks after it are not called in this invocation and their tokens are released.
    template <typename... Arguments>
    requires std::invocable<const F&, WorkingToken, const Arguments&...>
    void InvokeCallbacks(const Arguments&... arguments) {
        std::vector<Call> calls;
        {
            std::lock_guard lock(mMutex);
            std::erase_if(mOutstanding, [](const Outstanding& work) { return work.mTracker.IsFinished(); });
            calls.reserve(mCallbacks.size());
            for (const auto& registered : mCallbacks) {
                auto [token, tracker] = WorkingTokenTracker::MakeTrackedToken();
                mOutstanding.push_back(Outstanding{registered.mId, std::move(tracker)});
                calls.push_back(Call{std::move(token), registered.mCallback});
            }
        }
        for (auto& call : calls) {
            (*call.mCallback)(std::move(call.mToken), arguments...);
        }
    }

private:
    struct Registered {
        uint64_t mId;
        // Shared with the invocations under way, so that preparing a call copies a pointer rather than the callback.
        std::shared_ptr<const F> mCallback;
    };
    struct Outstanding {
        uint64_t mId;
        WorkingTokenTracker mTracker;
    };
    struct Call {
        WorkingToken mToken;
        std::shared_ptr<const F> mCallback;
    };

    // Removes the callback, then waits, holding the mutex, until every token handed to it has been released. When it
    // returns, the callback will not be called again and every call already prepared for it has been made (or dropped
    // by an earlier callback's exception) and its work has finished.
    void Unregister(uint64_t id) {
        std::shared_ptr<const F> removed; // destroyed after the mutex is released
        std::lock_guard lock(mMutex);
        const auto found = std::lower_bound(mCallbacks.begin(), mCallbacks.end(), id,
                                            [](const Registered& entry, uint64_t key) { return entry.mId < key; });
        if (found == mCallbacks.end() || found->mId != id) {
            return;
        }
        removed = std::move(found->mCallback);
        mCallbacks.erase(found);
        for (const auto& work : mOutstanding) {
            if (work.mId == id) {
                work.mTracker.WaitUntilFinished();
            }
        }
        std::erase_if(mOutstanding, [id](const Outstanding& work) { return work.mId == id; });
    }

    // Guards mNextId, mCallbacks and mOutstanding. Taken inside the invoker's own locks (a store's notification lock);
    // never held while a callback runs; held while an unregistration waits for the tokens of its callback.
    RankedMutex mMutex{LockRank::kCallbackRegistry};
    uint64_t mNextId = 0;
    std::vector<Registered> mCallbacks;    // in ascending id order
    std::vector<Outstanding> mOutstanding; // one entry per token whose work may not have finished
};

} // namespace Tervan::Graph::Detail
