#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/sync/LockRank.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <functional>
#include <future>
#include <memory>

namespace Tervan::Redux {

namespace Detail {
class ReduxStoreInternals;
} // namespace Detail

// A Redux-style store: holds an immutable current State and replaces it with every dispatched action.
//
// A dispatch of an action whose class has a thunk calls only the thunk, with a dispatcher through which it may
// dispatch further actions (at once, depth first, on its own thread). Any other action is applied to a clone of the
// current state, first by its own Apply and, when that returns false, by every reducer in registration order; the
// clone is then published (even when unchanged) and the subscribers are notified on the task pool. An exception from
// a thunk, Apply, Clone or a reducer reaches the caller and publishes nothing for the failed action.
//
// Dispatches of one store are serialised by its dispatch lock, which is not recursive: a thunk must dispatch into its
// own store only through the dispatcher it is given, never through Dispatch of the store or of an external
// dispatcher. DispatchAsync queues actions that the task pool applies one at a time, in the order they were queued,
// never overlapping a synchronous dispatch. GetState never waits for a dispatch.
//
// Subscribers are called on pool threads, one notification at a time per store, with no state: they read GetState
// themselves, so they may see a newer state than the one that caused the call, or the same state twice. A subscriber
// that throws is logged and ends only its own notification; a queued action that throws is logged and the failure
// delivered through its future.
//
// A value handle: copies share one store, which is torn down when its last copy and its last external dispatcher are
// gone. Work queued on the pool (notifications, queued dispatches) does not keep the store alive, so teardown never
// waits for it: queued notifications then do nothing, and queued actions are never applied; their futures report
// std::runtime_error "Store was torn down before the queued action was dispatched". Work already running holds the
// store until it has finished and released the store's locks, so releasing the last copy inside a subscriber or a
// queued action is safe; the teardown then runs on that pool thread. Teardown does wait for the working tokens that
// subscribers handed on to other work (see CallbackProviderImplementation), so a subscriber must not hand its token
// to work that could be queued behind the teardown on the same pool.
class ReduxStore {
public:
    // The dispatching interface handed to thunks and kernels.
    class Dispatcher {
    public:
        // Synchronous dispatch; returns when the action and everything its thunk dispatched have been applied.
        virtual void Dispatch(const Action& action) = 0;
        // Queues the action (std::runtime_error "Action cannot be nullptr" for an empty one). The future becomes
        // ready once the action and everything its thunk dispatched have been applied, and carries its exception.
        virtual std::future<void> DispatchAsync(std::unique_ptr<Action> action) = 0;
        // The current state; never null.
        virtual std::shared_ptr<const State> GetState() const = 0;
        virtual ~Dispatcher();

    protected:
        Dispatcher() = default;
        Dispatcher(const Dispatcher&) = default;
        Dispatcher& operator=(const Dispatcher&) = default;
    };

    // A store without internals, only to be move-assigned to; no other operation may be called on it.
    ReduxStore() noexcept;
    // `initialState` must not be null. Takes the task executor from the injector's TaskExecutorProvider; throws
    // TervanException "Unable to obtain desired interface" when there is none. The dispatch lock takes `dispatchRank`
    // in the lock order: a graph's store ranks before its children's.
    ReduxStore(std::shared_ptr<State> initialState,
               DependencyInjector injector,
               LockRank dispatchRank = LockRank::kNodeStoreDispatch);

    ReduxStore(const ReduxStore&) noexcept;
    ReduxStore& operator=(const ReduxStore&) noexcept;
    ReduxStore(ReduxStore&&) noexcept;
    ReduxStore& operator=(ReduxStore&&) noexcept;
    ~ReduxStore();

    // Takes the dispatch lock: must not be called from a thunk or reducer of this store (see above).
    void Dispatch(const Action& action);
    // Dispatch, which also tells whether the store has a handler for the action: false when no thunk is registered
    // for its class, its Apply returned false and the store has no reducer. A reducer ignores the classes it does not
    // handle without saying so, so a store with reducers counts every action as handled. An unhandled action is
    // published all the same, as an equal state.
    bool DispatchAndTellIfHandled(const Action& action);
    std::future<void> DispatchAsync(std::unique_ptr<Action> action);
    std::shared_ptr<const State> GetState() const;

    // A dispatcher usable from any thread, which keeps the store alive; its Dispatch takes the dispatch lock like
    // the store's own.
    std::shared_ptr<Dispatcher> GetDispatcher() const;

    // Appends a reducer; std::runtime_error "Reducer cannot be nullptr" for an empty function. Reducers run with the
    // reducer lock held, so a reducer must not add reducers.
    void AddReducer(std::function<void(State&, const Action&)> reducer);
    // Makes `thunk` the one thunk of the action class `actionType`, replacing an earlier one; std::runtime_error
    // "Thunk cannot be nullptr" for an empty function. A running thunk may add thunks and reducers.
    void AddThunk(TypeId actionType, std::function<void(Dispatcher&, const Action&)> thunk);
    // Registers a subscriber until the registration is released (see CallbackRegistration for where that must not
    // happen). An empty function is refused by the registry.
    Graph::CallbackRegistration Subscribe(std::function<void(Graph::WorkingToken)> subscriber);

private:
    std::shared_ptr<Detail::ReduxStoreInternals> mInternals;
};

} // namespace Tervan::Redux
