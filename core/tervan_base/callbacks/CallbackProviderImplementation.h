#pragma once

#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/FollowedWork.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <algorithm>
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
// An invocation allocates nothing and takes no lock: it counts a call of every callback of the current list, checks
// that the list is still current, and calls them. Each registration and unregistration publishes a new list; lists
// stay readable until the registry goes (an invocation may still be reading one that was replaced), so a registry
// keeps every list it has published, a few words per registration or unregistration over its life. An unregistered
// callback itself is destroyed when it is unregistered.
//
// Always create it with std::make_shared: registrations hold a weak link to it, and one made otherwise could never
// be unregistered from.
//
// Callbacks run on the thread that invokes; a callback may register further callbacks, which are first called by the
// next invocation. Unregistering waits for outstanding work while holding the mutex, so:
//  - work that holds a token must never wait for anything that needs this registry's mutex;
//  - during an invocation no callback may unregister itself, or a callback of this registry that the invocation has
//    not called yet (the invocation still holds the token counted for it);
//  - the last holder of the registry must not release it from work that still holds one of its tokens, since the
//    destructor waits for every outstanding token; nor while an invocation is running.
template <typename F>
class CallbackProviderImplementation : public std::enable_shared_from_this<CallbackProviderImplementation<F>> {
public:
    CallbackProviderImplementation() = default;

    // Waits until every token handed out has been released.
    ~CallbackProviderImplementation() {
        if (const List* current = mCurrent.load(std::memory_order_acquire)) {
            for (const auto& registered : *current) {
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
        uint64_t id = 0;
        {
            std::lock_guard lock(mMutex);
            const List* current = mCurrent.load(std::memory_order_relaxed);
            auto callbacks = std::make_unique<List>();
            callbacks->reserve((current == nullptr ? 0 : current->size()) + 1);
            if (current != nullptr) {
                callbacks->assign(current->begin(), current->end());
            }
            id = mNextId++;
            registered->mId = id;
            callbacks->push_back(std::move(registered));
            Publish(std::move(callbacks));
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

    // Whether any callback is registered; a snapshot, for skipping work no callback would see.
    bool HasCallbacks() const { return mCurrent.load(std::memory_order_acquire) != nullptr; }

    // Calls every registered callback once, in registration order, each with a token of its work and a copy of
    // `arguments`. An exception from a callback leaves at once: the callbacks after it are not called in this
    // invocation and their tokens are released.
    template <typename... Arguments>
    requires std::invocable<const F&, WorkingToken, const Arguments&...>
    void InvokeCallbacks(const Arguments&... arguments) {
        const List* list = mCurrent.load(std::memory_order_acquire);
        // Counted first, then checked to be still current: an unregistration delists before it reads the count, so
        // either it waits for these calls or this sees its new list (and takes back the counts).
        while (list != nullptr) {
            for (const auto& registered : *list) {
                registered->mWork.CountCall();
            }
            const List* current = mCurrent.load(std::memory_order_seq_cst);
            if (current == list) {
                break;
            }
            for (const auto& registered : *list) {
                registered->mWork.ReleaseCopy();
            }
            list = current;
        }
        if (list == nullptr) {
            return;
        }
        // Releases the counts of the calls that a throwing callback kept from being made. A call's entry is not
        // touched once the call has been made: its count may have been the one an unregistration waits for.
        struct Calls {
            const List& mList;
            size_t mNext = 0;
            ~Calls() {
                for (; mNext < mList.size(); ++mNext) {
                    mList[mNext]->mWork.ReleaseCopy();
                }
            }
        } calls{*list};
        while (calls.mNext < list->size()) {
            Registered& registered = *(*list)[calls.mNext++];
            registered.mCallback(WorkingTokenAccess::Adopt(registered.mWork), arguments...);
        }
    }

private:
    struct Registered {
        explicit Registered(F callback) : mCallback(std::move(callback)) {}
        // Taken out (and destroyed) by the unregistration, once no call of it can be made any more.
        F mCallback;
        uint64_t mId = 0; // set under the mutex, before the entry is listed
        FollowedWork mWork;
    };
    // In ascending id order. Never changed once published.
    using List = std::vector<std::shared_ptr<Registered>>;

    // Makes `callbacks` (none: an empty list) the current list. Requires mMutex.
    void Publish(std::unique_ptr<List> callbacks) {
        const List* current = nullptr;
        if (callbacks != nullptr && !callbacks->empty()) {
            current = callbacks.get();
            mPublished.push_back(std::move(callbacks));
        }
        mCurrent.store(current, std::memory_order_seq_cst);
    }

    // Removes the callback, then waits, holding the mutex, until every token handed to it has been released. When it
    // returns, the callback will not be called again, every call already counted for it has been made (or dropped
    // by an earlier callback's exception) and its work has finished, and the callback has been destroyed.
    void Unregister(uint64_t id) {
        F callback; // destroyed after the mutex
        std::lock_guard lock(mMutex);
        const List* current = mCurrent.load(std::memory_order_relaxed);
        if (current == nullptr) {
            return;
        }
        const auto found = std::lower_bound(current->begin(), current->end(), id,
                                            [](const auto& entry, uint64_t key) { return entry->mId < key; });
        if (found == current->end() || (*found)->mId != id) {
            return;
        }
        Registered& removed = **found;
        auto callbacks = std::make_unique<List>();
        callbacks->reserve(current->size() - 1);
        callbacks->insert(callbacks->end(), current->begin(), found);
        callbacks->insert(callbacks->end(), found + 1, current->end());
        Publish(std::move(callbacks));
        removed.mWork.WaitUntilFinished();
        callback = std::move(removed.mCallback);
    }

    // Guards mNextId, mPublished and the publishing of lists. Taken by registrations and unregistrations only, never
    // by an invocation; held while an unregistration waits for the tokens of its callback.
    RankedMutex mMutex{LockRank::kCallbackRegistry};
    uint64_t mNextId = 0;
    // Every list published, the current one last; kept until the registry goes, for invocations still reading one.
    std::vector<std::unique_ptr<const List>> mPublished;
    // The current list; none while no callback is registered.
    std::atomic<const List*> mCurrent{nullptr};
};

} // namespace Tervan::Graph::Detail
