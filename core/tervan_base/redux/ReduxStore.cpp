#include "tervan_base/redux/ReduxStore.h"

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tervan::Redux {

namespace {

using Reducer = std::function<void(State&, const Action&)>;
using Thunk = std::function<void(ReduxStore::Dispatcher&, const Action&)>;
using Subscriber = std::function<void(Graph::WorkingToken)>;
using SubscriberRegistry = Graph::Detail::CallbackProviderImplementation<Subscriber>;

// Writes one diagnostic line, "<what><name> threw an exception: <message>", for the exception being handled. Called
// from a catch block on a pool thread; never throws, so a failing action or subscriber can never end the worker.
void LogHandledException(std::string_view what, std::string_view name = {}) noexcept {
    try {
        std::string line(what);
        line += name;
        try {
            throw;
        } catch (const std::exception& exception) {
            TERVAN_LOG(line + " threw an exception: " + exception.what());
        } catch (...) {
            TERVAN_LOG(line + " threw an unknown exception");
        }
    } catch (...) {
        // Nothing more can be reported.
    }
}

} // namespace

namespace Detail {

class ReduxStoreInternals : public std::enable_shared_from_this<ReduxStoreInternals> {
public:
    class InternalDispatcher;
    class ExternalDispatcher;

    ReduxStoreInternals(std::shared_ptr<State> initialState,
                        DependencyInjector injector,
                        std::shared_ptr<Tasks::TaskExecutor> executor,
                        LockRank dispatchRank)
        : mDispatchMutex(dispatchRank),
          mState(std::move(initialState)),
          mInjector(std::move(injector)),
          mExecutor(std::move(executor)),
          mSubscribers(std::make_shared<SubscriberRegistry>()) {}

    // Runs only once no task of this store is running (a running task holds the internals), so it waits for none.
    // Queued actions that will now never run get an explained failure instead of a broken promise.
    ~ReduxStoreInternals() {
        const auto failure =
            std::make_exception_ptr(std::runtime_error("Store was torn down before the queued action was dispatched"));
        for (auto& entry : mQueue) {
            entry.mDone.set_exception(failure);
        }
        // The members go in reverse order: the subscriber registry (which waits for the tokens that earlier
        // notifications handed on), the queue, the executor, the injector, the state, the thunks, the reducers.
    }

    ReduxStoreInternals(const ReduxStoreInternals&) = delete;
    ReduxStoreInternals& operator=(const ReduxStoreInternals&) = delete;

    bool Dispatch(const Action& action) {
        std::lock_guard lock(mDispatchMutex);
        return RunDispatchSteps(action);
    }

    std::future<void> DispatchAsync(std::unique_ptr<Action> action);

    std::shared_ptr<const State> GetState() const {
        return std::atomic_load_explicit(&mState, std::memory_order_acquire);
    }

    void AddReducer(Reducer reducer) {
        if (!reducer) {
            throw std::runtime_error("Reducer cannot be nullptr");
        }
        std::lock_guard lock(mReducerMutex);
        mReducers.push_back(std::move(reducer));
    }

    void AddThunk(TypeId actionType, Thunk thunk) {
        if (!thunk) {
            throw std::runtime_error("Thunk cannot be nullptr");
        }
        auto shared = std::make_shared<const Thunk>(std::move(thunk));
        std::lock_guard lock(mThunkMutex);
        mThunks.insert_or_assign(actionType, std::move(shared));
        // The replaced thunk, if any, lives on in a dispatch that is still running it.
    }

    Graph::CallbackRegistration Subscribe(Subscriber subscriber) {
        return mSubscribers->RegisterCallback(std::move(subscriber));
    }

private:
    // A queued dispatch: the action, and the promise its future was taken from.
    struct QueuedDispatch {
        std::unique_ptr<Action> mAction;
        std::promise<void> mDone;
    };

    // The dispatch steps; the caller holds the dispatch lock. False when nothing in the store handled the action
    // (see ReduxStore::DispatchAndTellIfHandled).
    bool RunDispatchSteps(const Action& action);
    // Submits one notification task.
    void Notify();
    // Calls the subscribers; the body of a notification task.
    void InvokeSubscribers();
    // Applies the action at the front of the queue; the body of a runner.
    void RunFrontOfQueue();

    // Queued tasks hold only a weak link, so that they never keep the store (and through it the executor) alive and
    // teardown never waits for them. While one runs it holds the internals, and lets go only after it has released
    // every lock of the store: the teardown may then run on its thread.
    static void RunNotification(const std::weak_ptr<ReduxStoreInternals>& store) {
        if (const auto self = store.lock()) {
            self->InvokeSubscribers();
        }
    }
    static void RunQueued(const std::weak_ptr<ReduxStoreInternals>& store) {
        if (const auto self = store.lock()) {
            self->RunFrontOfQueue();
        }
    }

    // One notification task at a time; held while the subscribers run. The registry's mutex is taken inside it, and
    // so is the dispatch lock when a subscriber dispatches; no store lock is ever held while it is taken.
    RankedMutex mNotificationMutex{LockRank::kStoreNotification};
    // Guards mReducers and is held while they run. Taken inside the dispatch lock and released before the next lock.
    RankedMutex mReducerMutex{LockRank::kStoreReducers};
    std::vector<Reducer> mReducers;
    // Guards mThunks; never held while a thunk runs. Taken inside the dispatch lock (or alone by AddThunk).
    RankedMutex mThunkMutex{LockRank::kStoreThunks};
    // At most one thunk per action class. Shared with the dispatches running it, so that replacing a thunk from
    // within itself is safe.
    std::map<TypeId, std::shared_ptr<const Thunk>> mThunks;
    // Serialises the dispatches of this store, synchronous and queued: the outermost lock of the store, held for a
    // whole dispatch. Inside it the thunk lock, the reducer lock, the queue lock and the pool's queue lock are taken
    // one at a time. Not recursive. A graph store's is taken before a child store's: the rank is the owner's.
    RankedMutex mDispatchMutex;
    // Never null. Read without any store lock; replaced only under the dispatch lock. Both only through the atomic
    // shared-pointer functions: this standard library's std::atomic<std::shared_ptr> ends a load by releasing its
    // internal lock with relaxed order, so the load does not happen before the next store (a data race).
    std::shared_ptr<State> mState;
    DependencyInjector mInjector;
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    // Guards mQueue. Taken alone, or inside the dispatch lock by a runner or a thunk's DispatchAsync; nothing is
    // taken inside it.
    RankedMutex mQueueMutex{LockRank::kStoreQueue};
    std::deque<QueuedDispatch> mQueue; // first in, first out; one runner submitted per entry
    std::shared_ptr<SubscriberRegistry> mSubscribers;
};

// Handed to a thunk for the duration of its call, on the thread that holds the dispatch lock.
class ReduxStoreInternals::InternalDispatcher final : public ReduxStore::Dispatcher {
public:
    explicit InternalDispatcher(ReduxStoreInternals& internals) noexcept : mInternals(&internals) {}

    // The dispatch lock is already held by this thread.
    void Dispatch(const Action& action) override { (void)mInternals->RunDispatchSteps(action); }
    std::future<void> DispatchAsync(std::unique_ptr<Action> action) override {
        return mInternals->DispatchAsync(std::move(action));
    }
    std::shared_ptr<const State> GetState() const override { return mInternals->GetState(); }

private:
    ReduxStoreInternals* mInternals; // not owned: the dispatch running the thunk holds the store
};

// Usable from any thread; keeps the store alive.
class ReduxStoreInternals::ExternalDispatcher final : public ReduxStore::Dispatcher {
public:
    explicit ExternalDispatcher(std::shared_ptr<ReduxStoreInternals> internals) noexcept
        : mInternals(std::move(internals)) {}

    void Dispatch(const Action& action) override { (void)mInternals->Dispatch(action); }
    std::future<void> DispatchAsync(std::unique_ptr<Action> action) override {
        return mInternals->DispatchAsync(std::move(action));
    }
    std::shared_ptr<const State> GetState() const override { return mInternals->GetState(); }

private:
    std::shared_ptr<ReduxStoreInternals> mInternals;
};

bool ReduxStoreInternals::RunDispatchSteps(const Action& action) {
    std::shared_ptr<const Thunk> thunk;
    {
        std::lock_guard lock(mThunkMutex);
        if (const auto found = mThunks.find(action.GetTypeId()); found != mThunks.end()) {
            thunk = found->second;
        }
    }
    if (thunk) {
        // Only what the thunk dispatches changes the state.
        InternalDispatcher dispatcher(*this);
        (*thunk)(dispatcher, action);
        return true;
    }
    // Only this thread replaces the state, so the clone is made from the current one.
    std::shared_ptr<State> next = std::atomic_load_explicit(&mState, std::memory_order_relaxed)->Clone();
    bool handled = action.Apply(*next);
    if (!handled) {
        std::lock_guard lock(mReducerMutex);
        for (const auto& reducer : mReducers) {
            reducer(*next, action);
        }
        handled = !mReducers.empty();
    }
    std::atomic_store_explicit(&mState, std::move(next), std::memory_order_release);
    Notify();
    return handled;
}

void ReduxStoreInternals::Notify() {
    mExecutor->SubmitTask([store = weak_from_this()] { RunNotification(store); }, 0);
}

void ReduxStoreInternals::InvokeSubscribers() {
    std::lock_guard lock(mNotificationMutex);
    try {
        mSubscribers->InvokeCallbacks();
    } catch (...) {
        // The subscribers after the one that threw are not called in this notification.
        LogHandledException("Store subscriber");
    }
}

std::future<void> ReduxStoreInternals::DispatchAsync(std::unique_ptr<Action> action) {
    if (!action) {
        throw std::runtime_error("Action cannot be nullptr");
    }
    std::promise<void> done;
    auto future = done.get_future();
    {
        std::lock_guard lock(mQueueMutex);
        mQueue.push_back(QueuedDispatch{std::move(action), std::move(done)});
    }
    // The runner is not bound to this entry: every runner applies the current front, so the entries are applied in
    // queue order whichever runner the pool starts first.
    mExecutor->SubmitTask([store = weak_from_this()] { RunQueued(store); }, 0);
    return future;
}

void ReduxStoreInternals::RunFrontOfQueue() {
    std::lock_guard dispatchLock(mDispatchMutex);
    QueuedDispatch entry;
    {
        std::lock_guard queueLock(mQueueMutex);
        if (mQueue.empty()) {
            return; // every entry has a runner of its own, so this does not happen
        }
        entry = std::move(mQueue.front());
        mQueue.pop_front();
    }
    try {
        (void)RunDispatchSteps(*entry.mAction);
    } catch (...) {
        // Most callers drop the future, so the failure is also logged; logged first, so that a caller who sees the
        // exception through the future also finds the line written.
        LogHandledException("Queued dispatch of ", entry.mAction->GetTypeId().GetName());
        entry.mDone.set_exception(std::current_exception());
        return;
    }
    entry.mDone.set_value();
}

} // namespace Detail

// ---- ReduxStore

ReduxStore::Dispatcher::~Dispatcher() = default;

ReduxStore::ReduxStore() noexcept = default;

ReduxStore::ReduxStore(std::shared_ptr<State> initialState, DependencyInjector injector, LockRank dispatchRank) {
    TERVAN_ASSERT(initialState != nullptr);
    auto executor = RequireProvider<Graph::TaskExecutorProvider>(injector)->GetTaskExecutor();
    mInternals = std::make_shared<Detail::ReduxStoreInternals>(std::move(initialState), std::move(injector),
                                                               std::move(executor), dispatchRank);
}

ReduxStore::ReduxStore(const ReduxStore&) noexcept = default;
ReduxStore& ReduxStore::operator=(const ReduxStore&) noexcept = default;
ReduxStore::ReduxStore(ReduxStore&&) noexcept = default;
ReduxStore& ReduxStore::operator=(ReduxStore&&) noexcept = default;
ReduxStore::~ReduxStore() = default;

void ReduxStore::Dispatch(const Action& action) {
    TERVAN_ASSERT(mInternals != nullptr);
    (void)mInternals->Dispatch(action);
}

bool ReduxStore::DispatchAndTellIfHandled(const Action& action) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->Dispatch(action);
}

std::future<void> ReduxStore::DispatchAsync(std::unique_ptr<Action> action) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->DispatchAsync(std::move(action));
}

std::shared_ptr<const State> ReduxStore::GetState() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetState();
}

std::shared_ptr<ReduxStore::Dispatcher> ReduxStore::GetDispatcher() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return std::make_shared<Detail::ReduxStoreInternals::ExternalDispatcher>(mInternals);
}

void ReduxStore::AddReducer(std::function<void(State&, const Action&)> reducer) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->AddReducer(std::move(reducer));
}

void ReduxStore::AddThunk(TypeId actionType, std::function<void(Dispatcher&, const Action&)> thunk) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->AddThunk(actionType, std::move(thunk));
}

Graph::CallbackRegistration ReduxStore::Subscribe(std::function<void(Graph::WorkingToken)> subscriber) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->Subscribe(std::move(subscriber));
}

} // namespace Tervan::Redux
