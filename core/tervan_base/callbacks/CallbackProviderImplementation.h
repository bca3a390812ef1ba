#pragma once

#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/FollowedWork.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

// A registry of callbacks of type F, each called with a WorkingToken (and, for registries that pass more, the further
// arguments given to InvokeCallbacks). The registry follows the work of every call, so that unregistering a callback,
// and destroying the registry, wait until the work started by that callback (or by any callback) has finished. Used as
//   CallbackProviderImplementation<std::function<void(WorkingToken)>>                              (stores, pipes)
//   CallbackProviderImplementation<std::function<void(WorkingToken, std::map<Port, PipeState>)>>    (pipe docks)
//
// An invocation allocates nothing: it calls the callbacks of an immutable list, which each registration and
// unregistration replaces, and the tokens of all calls of one callback count in that callback's FollowedWork.
//
// Always create it with std::make_shared: registrations hold a weak link to it, and one made otherwise could never
// be unregistered from.
//
// Callbacks run on the thread that invokes, after the mutex is released; a callback may register further callbacks,
// which are first called by the next invocation. Unregistering waits for outstanding work while holding the mutex,
// so:
//  - work that holds a token must never wait for anything that needs this registry's mutex;
//  - during an invocation no callback may unregister itself, or a callback of this registry that the invocation has
//    not called yet (the invocation still holds the token counted for it);
//  - the last holder of the registry must not release it from work that still holds one of its tokens, since the
//    destructor waits for every outstanding token.
template <typename F>
class CallbackProviderImplementation : public std::enable_shared_from_this<CallbackProviderImplementation<F>> {
public:
    CallbackProviderImplementation() = default;

    // Waits until every token handed out has been released.
    ~CallbackProviderImplementation() {
        if (mCallbacks != nullptr) {
            for (const auto& registered : *mCallbacks) {
                registered->mWork.WaitUntilFinished();
            }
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
        auto registered = std::make_shared<Registered>(std::move(callback));
        auto callbacks = std::make_shared<List>();
        std::shared_ptr<const List> replaced; // released after the mutex
        uint64_t id = 0;
        {
            std::lock_guard lock(mMutex);
            const size_t count = mCallbacks == nullptr ? 0 : mCallbacks->size();
            callbacks->reserve(count + 1);
            if (mCallbacks != nullptr) {
                callbacks->assign(mCallbacks->begin(), mCallbacks->end());
            }
            id = mNextId++;
            registered->mId = id;
            callbacks->push_back(std::move(registered));
            replaced = std::exchange(mCallbacks, std::move(callbacks));
            mAnyCallbacks.store(true, std::memory_order_release);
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

    // Calls every registered callback once, in registration order, each with a token of its work and a copy of
    // `arguments`. An exception from a callback leaves at once: the callbacks after it are not called in this
    // invocation and their tokens are released.
    template <typename... Arguments>
    requires std::invocable<const F&, WorkingToken, const Arguments&...>
    void InvokeCallbacks(const Arguments&... arguments) {
        // Most pipes have no state callbacks: an empty registry is told without the mutex. An invocation that races
        // with the first registration may miss it, as if it had run just before.
        if (!mAnyCallbacks.load(std::memory_order_acquire)) {
            return;
        }
        // A counted call keeps its entry alive (an unregistration waits for the count before it lets go), so a few
        // entries are called through plain pointers; only a longer list is kept alive by a reference of its own.
        std::array<Registered*, kCallsByPointer> byPointer{};
        std::shared_ptr<const List> list;
        size_t count = 0;
        {
            std::lock_guard lock(mMutex);
            if (mCallbacks == nullptr) {
                return;
            }
            count = mCallbacks->size();
            if (count > kCallsByPointer) {
                list = mCallbacks;
            }
            for (size_t i = 0; i < count; ++i) {
                Registered& registered = *(*mCallbacks)[i];
                registered.mWork.CountCall();
                if (count <= kCallsByPointer) {
                    byPointer[i] = &registered;
                }
            }
        }
        // Releases the counts of the calls that a throwing callback kept from being made. A call's entry is not
        // touched once the call has been made: its count may have been the one an unregistration waits for.
        struct Calls {
            const std::array<Registered*, kCallsByPointer>& mByPointer;
            const List* mList;
            size_t mCount;
            size_t mNext = 0;
            Registered& At(size_t index) const { return mList != nullptr ? *(*mList)[index] : *mByPointer[index]; }
            ~Calls() {
                for (; mNext < mCount; ++mNext) {
                    At(mNext).mWork.ReleaseCopy();
                }
            }
        } calls{byPointer, list.get(), count};
        while (calls.mNext < count) {
            Registered& registered = calls.At(calls.mNext++);
            registered.mCallback(WorkingTokenAccess::Adopt(registered.mWork), arguments...);
        }
    }

private:
    struct Registered {
        explicit Registered(F callback) : mCallback(std::move(callback)) {}
        const F mCallback;
        uint64_t mId = 0; // set under the mutex, before the entry is listed
        FollowedWork mWork;
    };
    // In ascending id order. Never changed once listed: a change lists a new one, so an invocation calls from the list
    // it found without holding the mutex or copying it.
    using List = std::vector<std::shared_ptr<Registered>>;
    // Up to this many callbacks, an invocation keeps no reference to the list (a pipe has one or two).
    static constexpr size_t kCallsByPointer = 4;

    // Removes the callback, then waits, holding the mutex, until every token handed to it has been released. When it
    // returns, the callback will not be called again and every call already counted for it has been made (or dropped
    // by an earlier callback's exception) and its work has finished.
    void Unregister(uint64_t id) {
        // Released after the mutex: the last reference runs the callback's destructor.
        std::shared_ptr<Registered> removed;
        std::shared_ptr<const List> replaced;
        std::lock_guard lock(mMutex);
        if (mCallbacks == nullptr) {
            return;
        }
        const auto found = std::lower_bound(mCallbacks->begin(), mCallbacks->end(), id,
                                            [](const auto& entry, uint64_t key) { return entry->mId < key; });
        if (found == mCallbacks->end() || (*found)->mId != id) {
            return;
        }
        removed = *found;
        std::shared_ptr<List> callbacks; // none once the last callback goes
        if (mCallbacks->size() > 1) {
            callbacks = std::make_shared<List>();
            callbacks->reserve(mCallbacks->size() - 1);
            callbacks->insert(callbacks->end(), mCallbacks->begin(), found);
            callbacks->insert(callbacks->end(), found + 1, mCallbacks->end());
        }
        replaced = std::exchange(mCallbacks, std::move(callbacks));
        mAnyCallbacks.store(mCallbacks != nullptr, std::memory_order_release);
        removed->mWork.WaitUntilFinished();
    }

    // Guards mNextId, mCallbacks and the counting of calls. Taken inside the invoker's own locks (a store's
    // notification lock); never held while a callback runs; held while an unregistration waits for the tokens of its
    // callback.
    RankedMutex mMutex{LockRank::kCallbackRegistry};
    uint64_t mNextId = 0;
    std::shared_ptr<const List> mCallbacks; // never empty: none while no callback is registered
    // Whether mCallbacks is set; written under mMutex, read without it.
    std::atomic<bool> mAnyCallbacks{false};
};

} // namespace Tervan::Graph::Detail
