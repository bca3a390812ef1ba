/*
 * Exercises ReduxStore through its public interface with a journalling state, whose entries show
 * which handler touched a clone and in what order. Actions reach the journal through their own
 * Apply, through tagging reducers or by way of a thunk, and the tests compare what GetState
 * returns afterwards. Stores are built on a Pool; since subscribers run there, a test drains the
 * pool or waits on a latch before it reads their counters. Interleavings are forced with gates,
 * latches and barriers instead of sleeps. The teardown tests follow who holds the last reference
 * to a store, and on which thread it is let go.
 */
#include "support/JsonTestSupport.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/TypeId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TestSupport::RuntimeErrorMessage;

using namespace std::chrono_literals;
using TaskExecutorTestSupport::CountDownOnDestruction;
using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::DependencyInjector;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::WorkingToken;
using Tervan::Redux::Action;
using Tervan::Redux::ReduxStore;
using Tervan::Redux::State;
using Tervan::Tasks::TaskExecutor;
using TestSupport::StdoutCapture;
using TestSupport::Watchdog;

using Dispatcher = ReduxStore::Dispatcher;

// Must match the text in the destructor of ReduxStoreInternals word for word, since the teardown
// tests compare it with the whole message delivered by the queued action's future.
const char* const kTornDownMessage = "Store was torn down before the queued action was dispatched";

// ---- Test state and actions

// Records what was applied to it. Derives from State virtually, as the engine's states do.
class JournalState final : public virtual State {
public:
    TERVAN_DECLARE_TYPE_ID();
    // A virtual base is initialised by the most derived class. JournalState is final, so the
    // TypeId given here is the one the record carries.
    JournalState() : State(JournalState::TypeId()) {}

    // The copy constructor duplicates the entries and counters but copies just the pointer to the
    // failure flag. A test can therefore switch the failure on or off for a record that the store
    // has already cloned several times.
    std::shared_ptr<State> Clone() const override {
        // A state made without the flag has a null pointer here and clones normally. The test
        // comes before the copy, so a refused clone leaves no new record behind.
        if (mCloneFails && mCloneFails->load()) {
            throw std::runtime_error("clone refused");
        }
        return std::make_shared<JournalState>(*this);
    }

    std::vector<std::string> mEntries;
    // Raised by Counted and Produced from the value found in the clone. If two dispatches cloned
    // the same record, one of their increments would be lost and the final total would fall short.
    int64_t mCount = 0;
    std::vector<int64_t> mNextIndex; // per producer: the index its next queued action must carry
    int64_t mOutOfOrder = 0;
    std::shared_ptr<std::atomic<bool>> mCloneFails; // shared by every clone
};
TERVAN_DEFINE_TYPE_ID(JournalState, "ReduxStoreTest::JournalState")

JournalState& Journal(State& state) {
    // A static_cast cannot go down from a virtual base, so the cast has to be dynamic. In its
    // reference form it throws std::bad_cast for a state of another class instead of yielding
    // null.
    return dynamic_cast<JournalState&>(state);
}
const JournalState& Journal(const State& state) {
    return dynamic_cast<const JournalState&>(state);
}

// Returns the entries by value, so the result stays valid after the state record is released and
// does not change with later dispatches.
std::vector<std::string> Entries(const std::shared_ptr<const State>& state) {
    return Journal(*state).mEntries;
}
// The state returned by GetState is a temporary that lives until the end of this statement, long
// enough for the entries to be copied out of it.
std::vector<std::string> Entries(const ReduxStore& store) {
    return Entries(store.GetState());
}

// An action with a text, which the tagging reducers write down.
class TextAction : public Action {
public:
    const std::string mText;

protected:
    // Each concrete action passes in its own class's TypeId, because RunDispatchSteps looks up the
    // thunk by that id. Passing another class's id would send the action to the wrong thunk.
    TextAction(Tervan::TypeId typeId, std::string text) : Action(typeId), mText(std::move(text)) {}
};

// Keeps the default Apply: left to the reducers.
class Note final : public TextAction {
public:
    TERVAN_DECLARE_TYPE_ID();
    explicit Note(std::string text) : TextAction(Note::TypeId(), std::move(text)) {}
};
TERVAN_DEFINE_TYPE_ID(Note, "ReduxStoreTest::Note")

// Applies itself.
class SelfApplied final : public TextAction {
public:
    TERVAN_DECLARE_TYPE_ID();
    explicit SelfApplied(std::string text) : TextAction(SelfApplied::TypeId(), std::move(text)) {}
    // Returning true is what keeps the reducers away. The prefix tells the two routes apart:
    // "apply:x" was written here, "A:x" by a reducer tagged A.
    bool Apply(State& state) const override {
        Journal(state).mEntries.push_back("apply:" + mText);
        return true;
    }
};
TERVAN_DEFINE_TYPE_ID(SelfApplied, "ReduxStoreTest::SelfApplied")

// Changes the clone, then refuses.
class Refused final : public TextAction {
public:
    TERVAN_DECLARE_TYPE_ID();
    explicit Refused(std::string text) : TextAction(Refused::TypeId(), std::move(text)) {}
    // The entry is written before the throw on purpose: "partial" showing up in the store's
    // entries would mean that the clone of a failed dispatch had been published.
    bool Apply(State& state) const override {
        Journal(state).mEntries.push_back("partial");
        throw std::runtime_error("refused");
    }
};
TERVAN_DEFINE_TYPE_ID(Refused, "ReduxStoreTest::Refused")

// Handled by the thunks the tests register.
class Command final : public TextAction {
public:
    TERVAN_DECLARE_TYPE_ID();
    // Keeps the default Apply, so without a registered thunk a Command would go to the reducers
    // just as a Note does.
    explicit Command(std::string text) : TextAction(Command::TypeId(), std::move(text)) {}
};
TERVAN_DEFINE_TYPE_ID(Command, "ReduxStoreTest::Command")

// Counts itself into the state.
class Counted final : public Action {
public:
    TERVAN_DECLARE_TYPE_ID();
    Counted() : Action(Counted::TypeId()) {}
    // Entry n is the text of count n, so a complete record has as many entries as its count and
    // ends with that number: after three dispatches the entries are "1", "2", "3" and mCount is 3.
    // The GetState test checks both properties to detect a half-written record.
    bool Apply(State& state) const override {
        auto& journal = Journal(state);
        ++journal.mCount;
        journal.mEntries.push_back(std::to_string(journal.mCount));
        return true;
    }
};
TERVAN_DEFINE_TYPE_ID(Counted, "ReduxStoreTest::Counted")

// The `index`-th action of producer `producer`; notes any that arrives out of that producer's order.
class Produced final : public Action {
public:
    TERVAN_DECLARE_TYPE_ID();
    Produced(size_t producer, int64_t index) : Action(Produced::TypeId()), mProducer(producer), mIndex(index) {}
    bool Apply(State& state) const override {
        auto& journal = Journal(state);
        // Slots appear when a producer is first seen. If producer 5 arrives first, the vector
        // grows to six slots that expect index 0; a later resize appends and keeps the indices
        // already expected.
        if (journal.mNextIndex.size() <= mProducer) {
            journal.mNextIndex.resize(mProducer + 1, 0);
        }
        // After a mismatch the expectation continues from the action that did arrive. The arrivals
        // 0, 2, 1 therefore count two errors: 2 came while 1 was due, then 1 came while 3 was due.
        if (journal.mNextIndex[mProducer] != mIndex) {
            ++journal.mOutOfOrder;
        }
        journal.mNextIndex[mProducer] = mIndex + 1;
        ++journal.mCount;
        return true;
    }
    const size_t mProducer;
    const int64_t mIndex;
};
TERVAN_DEFINE_TYPE_ID(Produced, "ReduxStoreTest::Produced")

// Writes "tag:text" for every text action that reaches the reducers.
std::function<void(State&, const Action&)> TaggingReducer(std::string tag) {
    return [tag = std::move(tag)](State& state, const Action& action) {
        // The pointer form of the cast gives null for an action without a text, such as Counted.
        // The clone then stays as it is, yet the store still reports the action as handled because
        // it has a reducer.
        if (const auto* text = dynamic_cast<const TextAction*>(&action)) {
            Journal(state).mEntries.push_back(tag + ":" + text->mText);
        }
    };
}

// ---- Stores and pools

class ExecutorProvider final : public Tervan::Graph::TaskExecutorProvider {
public:
    explicit ExecutorProvider(std::shared_ptr<TaskExecutor> executor) : mExecutor(std::move(executor)) {}
    std::shared_ptr<TaskExecutor> GetTaskExecutor() override { return mExecutor; }

private:
    std::shared_ptr<TaskExecutor> mExecutor;
};

// The executor is wrapped in a provider because the ReduxStore constructor asks the injector for a
// TaskExecutorProvider, not for the executor itself.
DependencyInjector InjectorFor(std::shared_ptr<TaskExecutor> executor) {
    DependencyInjector injector;
    injector.Add(std::make_shared<ExecutorProvider>(std::move(executor)));
    return injector;
}

// A pool, and stores built on it.
struct Pool {
    // The worker count decides what a test can provoke. With one worker a single gate holds back
    // the whole pool; with several, queued runners compete for the dispatch lock.
    explicit Pool(size_t workers) : mExecutor(std::make_shared<TaskExecutor>(workers)) {}

    // The default argument is evaluated anew at each call, so two stores made without an initial
    // state do not begin from the same record.
    ReduxStore MakeStore(std::shared_ptr<JournalState> initial = std::make_shared<JournalState>()) const {
        return ReduxStore(std::move(initial), InjectorFor(mExecutor));
    }

    std::shared_ptr<TaskExecutor> mExecutor;
};

// Counts notifications.
struct NotificationCounter {
    explicit NotificationCounter(ReduxStore& store)
        : mRegistration(store.Subscribe([count = mCount](WorkingToken) { count->fetch_add(1); })) {}
    int64_t Count() const { return mCount->load(); }

    // Has to stay above mRegistration: members are initialised in declaration order, and the
    // subscriber copies this pointer. Because the callback shares the counter instead of referring
    // to this object, its count does not depend on where the object lives.
    std::shared_ptr<std::atomic<int64_t>> mCount = std::make_shared<std::atomic<int64_t>>(0);
    CallbackRegistration mRegistration;
};

// Shows when a store's teardown has finished: the reducer it registers is among the last things the store destroys.
struct TeardownProbe {
    explicit TeardownProbe(ReduxStore& store) {
        // std::function needs a copyable callable, so the countdown object sits behind a shared
        // pointer: copies of the reducer share it, and the latch drops once, when the last copy is
        // destroyed. With a probe attached a store has a reducer, so it reports any action as
        // handled.
        store.AddReducer([destroyed = std::make_shared<CountDownOnDestruction>(mTornDown)](State&, const Action&) {});
    }
    // Asks without blocking, for checks where the teardown has either finished on this thread or
    // cannot have begun. When it runs on a pool thread, the tests block in WaitUntilTornDown
    // instead.
    bool TornDown() { return mTornDown.try_wait(); }
    void WaitUntilTornDown() { mTornDown.wait(); }

    // The reducer inside the store refers to this latch, so a probe must outlive the store it
    // watches. The latch also makes the probe neither copyable nor movable, which keeps that
    // reference valid.
    std::latch mTornDown{1};
};

// Reads the exception while still holding the future's shared state, so that a worker that set it and lets go of its
// promise afterwards frees it only after the read. (Through a plain future, the last reference could be dropped on the
// worker, ordered after the read only by the standard library's uninstrumented exception reference count, which
// ThreadSanitizer reports as a race.)
std::string FutureErrorMessage(std::future<void>& future) {
    // share() leaves the caller's future without a shared state, so a future can be passed here
    // once and not used afterwards. The get below blocks until the queued action has finished or
    // the store has been torn down.
    const auto shared = future.share();
    return RuntimeErrorMessage([&shared] { shared.get(); });
}

bool IsReady(const std::future<void>& future) {
    // A wait of zero length asks without blocking. The futures here come from promises and are not
    // deferred, so the answer is either ready or timeout.
    return future.wait_for(0s) == std::future_status::ready;
}

// ---- Synchronous dispatch

// Each case also tells whether the store counts the action as handled: by a thunk of its class, an Apply that took
// it, or any reducer (a reducer ignores the classes it does not handle without saying so).
TEST(ReduxStoreTest, DispatchGivesAThunkPrecedenceOverApplyAndApplyOverTheReducers) {
    enum class ActionKind { Note, SelfApplied };
    struct Case {
        const char* name;
        ActionKind action;
        bool reducers; // A, then B
        bool thunkForSelfApplied;
        std::vector<std::string> entries;
        // Compares addresses, not contents. A dispatch that changes nothing still publishes a
        // fresh clone, so false is expected just for the row in which a thunk takes the action and
        // dispatches nothing.
        bool newStateObject;
        int64_t notifications;
        int64_t thunkCalls;
        bool handled;
    };
    const Case cases[] = {
        {"nothing handles it: an equal new state is published", ActionKind::Note, false, false, {}, true, 1, 0, false},
        {"reducers run in registration order on one clone", ActionKind::Note, true, false, {"A:x", "B:x"}, true, 1, 0,
         true},
        {"Apply returning true skips the reducers", ActionKind::SelfApplied, true, false, {"apply:x"}, true, 1, 0,
         true},
        {"Apply takes it without reducers", ActionKind::SelfApplied, false, false, {"apply:x"}, true, 1, 0, true},
        {"a thunk dispatching nothing beats Apply and reducers", ActionKind::SelfApplied, true, true, {}, false, 0, 1,
         true},
        {"a thunk of another class changes nothing", ActionKind::Note, true, true, {"A:x", "B:x"}, true, 1, 0, true},
        {"only a thunk of another class: not handled", ActionKind::Note, false, true, {}, true, 1, 0, false},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pool pool(1);
        auto store = pool.MakeStore();
        const NotificationCounter notifications(store);
        if (c.reducers) {
            store.AddReducer(TaggingReducer("A"));
            store.AddReducer(TaggingReducer("B"));
        }
        std::unique_ptr<Action> action;
        if (c.action == ActionKind::Note) {
            action = std::make_unique<Note>("x");
        } else {
            action = std::make_unique<SelfApplied>("x");
        }
        int64_t thunkCalls = 0;
        if (c.thunkForSelfApplied) {
            // The reducers and SelfApplied's own Apply are both able to take this action, but a
            // registered thunk returns from RunDispatchSteps before a clone is made. As this one
            // dispatches nothing, the expected result is no entries, no notification and still
            // handled.
            store.AddThunk(SelfApplied::TypeId(), [&](Dispatcher&, const Action& received) {
                // The synchronous path passes the action by reference from end to end, so the
                // thunk must receive the caller's own object and not a copy.
                EXPECT_EQ(&received, action.get());
                ++thunkCalls;
            });
        }
        // Keeping the old record alive also keeps its address from being reused, without which the
        // pointer comparison below could mistake a new record for the old one.
        const auto before = store.GetState();

        EXPECT_EQ(store.DispatchAndTellIfHandled(*action), c.handled);
        // Dispatch returns once the notification task is submitted, not once it has run, so the
        // counter is read after the pool has been drained.
        Drain(*pool.mExecutor);

        EXPECT_EQ(Entries(store), c.entries);
        EXPECT_EQ(store.GetState() != before, c.newStateObject);
        EXPECT_TRUE(Entries(before).empty()); // the published record was never changed
        EXPECT_EQ(notifications.Count(), c.notifications);
        EXPECT_EQ(thunkCalls, c.thunkCalls);
    }
}

TEST(ReduxStoreTest, ALaterThunkReplacesTheEarlierOneEvenWhileItRuns) {
    const Watchdog watchdog;
    const Pool pool(1);
    auto store = pool.MakeStore();
    std::vector<std::string> calls;
    // Overwritten by the next AddThunk before anything is dispatched. An entry "discarded" would
    // mean that the store kept two thunks for one class.
    store.AddThunk(Command::TypeId(), [&calls](Dispatcher&, const Action&) { calls.push_back("discarded"); });
    store.AddThunk(Command::TypeId(), [&calls, &store, name = std::string("first")](Dispatcher&, const Action&) {
        // Replaces itself, then still uses what it captured: the running thunk must outlive its replacement.
        store.AddThunk(Command::TypeId(), [&calls](Dispatcher&, const Action&) { calls.push_back("second"); });
        // The captured string lives inside the thunk object. RunDispatchSteps holds a shared
        // pointer to that object for the whole call, so the replacement above dropped just the
        // map's reference and the name can still be read.
        calls.push_back(name);
    });

    // The first dispatch fetched its thunk before the swap and finishes with it; the second looks
    // the class up again and finds the replacement. That gives "first", then "second".
    store.Dispatch(Command("x"));
    store.Dispatch(Command("x"));

    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(ReduxStoreTest, AThunksNestedDispatchesArePublishedInOrderBeforeItsDispatchReturns) {
    const Watchdog watchdog;
    const Pool pool(1);
    auto store = pool.MakeStore();
    store.AddReducer(TaggingReducer("A"));
    const NotificationCounter notifications(store);
    std::vector<std::string> seenBetween;
    store.AddThunk(Command::TypeId(), [&seenBetween](Dispatcher& dispatcher, const Action&) {
        dispatcher.Dispatch(Note("1"));
        // Read between the two nested dispatches: the first Note must already be published here,
        // although the outer dispatch is still running and holds the dispatch lock.
        seenBetween = Entries(dispatcher.GetState());
        dispatcher.Dispatch(Note("2"));
    });
    // Starts at -1 so that a marker task that did not run cannot be mistaken for one that saw no
    // notifications.
    std::atomic<int64_t> notifiedBeforeMarker{-1};
    {
        WorkerGate gate(*pool.mExecutor); // notifications queue up instead of running
        store.Dispatch(Command("outer"));

        EXPECT_EQ(Entries(store), (std::vector<std::string>{"A:1", "A:2"}));
        EXPECT_EQ(seenBetween, (std::vector<std::string>{"A:1"}));
        // Submitted after Dispatch returned, so it runs after every notification submitted before that.
        pool.mExecutor->SubmitTask([&] { notifiedBeforeMarker = notifications.Count(); }, 0);
    }
    Drain(*pool.mExecutor);
    // Each nested Note publishes a state and submits one notification, while the Command itself
    // publishes nothing, so the count is 2 and not 3.
    EXPECT_EQ(notifiedBeforeMarker.load(), 2);
    EXPECT_EQ(notifications.Count(), 2);
}

TEST(ReduxStoreTest, AThunkMayQueueIntoItsOwnStoreAndAddThunksAndReducers) {
    const Watchdog watchdog;
    const Pool pool(2);
    auto store = pool.MakeStore();
    store.AddReducer(TaggingReducer("A"));
    std::future<void> queued;
    store.AddThunk(Command::TypeId(), [&](Dispatcher& dispatcher, const Action&) {
        // The second worker may start the runner at once, but it then blocks on the dispatch lock
        // that this thread holds until the thunk returns. So "now" comes first, and by the time
        // "queued" is applied reducer B has been added as well.
        queued = dispatcher.DispatchAsync(std::make_unique<Note>("queued"));
        dispatcher.Dispatch(Note("now"));
        store.AddThunk(SelfApplied::TypeId(), [](Dispatcher& inner, const Action&) { inner.Dispatch(Note("thunk")); });
        // Adding a reducer takes the reducer lock, which is not held while a thunk runs. The Note
        // "now" has already passed through the reducers, so it carries tag A alone.
        store.AddReducer(TaggingReducer("B"));
    });

    store.Dispatch(Command("outer"));
    // Fixes the order of the last two steps. Without this wait the dispatch below could take the
    // lock ahead of the runner, and the "thunk" entries would come before the "queued" ones.
    queued.get();
    // The thunk added from within the first thunk now takes precedence over SelfApplied's Apply,
    // so the journal receives the nested Note and no "apply:y".
    store.Dispatch(SelfApplied("y"));

    EXPECT_EQ(Entries(store), (std::vector<std::string>{"A:now", "A:queued", "B:queued", "A:thunk", "B:thunk"}));
}

TEST(ReduxStoreTest, AFailedDispatchPublishesNothingAndReleasesTheStore) {
    enum class Failure { Apply, Reducer, Clone, ThunkAfterNestedDispatch };
    enum class Through { Store, ExternalDispatcher };
    struct Case {
        const char* name;
        Failure failure;
        std::string message;
    };
    const Case cases[] = {
        {"Apply throws after changing the clone", Failure::Apply, "refused"},
        {"the second reducer throws", Failure::Reducer, "reducer refused"},
        {"Clone throws", Failure::Clone, "clone refused"},
        {"a thunk throws after a nested dispatch, which stays published", Failure::ThunkAfterNestedDispatch,
         "thunk refused"},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        // A failure is driven through both handles because each reaches the same locked Dispatch,
        // and the exception has to pass through either one unchanged.
        for (const auto through : {Through::Store, Through::ExternalDispatcher}) {
            SCOPED_TRACE(std::string(c.name) + (through == Through::Store ? ", store" : ", external dispatcher"));
            const Pool pool(1);
            auto initial = std::make_shared<JournalState>();
            // Set for the Clone case alone. The flag has to be in place before the store is made,
            // since the first dispatch already clones this record.
            initial->mCloneFails = std::make_shared<std::atomic<bool>>(c.failure == Failure::Clone);
            auto cloneFails = initial->mCloneFails;
            auto store = pool.MakeStore(initial);
            const auto dispatcher = store.GetDispatcher();
            const NotificationCounter notifications(store);
            store.AddReducer(TaggingReducer("A"));
            // Registered after A, so it throws once A has written to the clone, which shows that a
            // partly reduced clone is dropped. Testing for "A:fail" as the last entry lets the
            // later Note "after" pass in the same store.
            store.AddReducer([&c](State& state, const Action&) {
                const auto& entries = Journal(state).mEntries;
                if (c.failure == Failure::Reducer && !entries.empty() && entries.back() == "A:fail") {
                    throw std::runtime_error("reducer refused");
                }
            });
            store.AddThunk(Command::TypeId(), [](Dispatcher& inner, const Action&) {
                inner.Dispatch(Note("nested"));
                throw std::runtime_error("thunk refused");
            });
            std::unique_ptr<Action> action;
            std::vector<std::string> expected;
            int64_t expectedNotifications = 0;
            switch (c.failure) {
                case Failure::Apply:
                    action = std::make_unique<Refused>("fail");
                    break;
                case Failure::Reducer:
                case Failure::Clone:
                    action = std::make_unique<Note>("fail");
                    break;
                case Failure::ThunkAfterNestedDispatch:
                    action = std::make_unique<Command>("fail");
                    // The nested Note was a complete dispatch of its own: its clone was published
                    // and its notification submitted before the thunk threw, and the exception
                    // does not take that back.
                    expected = {"A:nested"};
                    expectedNotifications = 1;
                    break;
            }
            const auto before = store.GetState();

            const auto message = RuntimeErrorMessage([&] {
                if (through == Through::Store) {
                    store.Dispatch(*action);
                } else {
                    dispatcher->Dispatch(*action);
                }
            });
            Drain(*pool.mExecutor);

            EXPECT_EQ(message, c.message);
            EXPECT_EQ(Entries(store), expected);
            if (expectedNotifications == 0) {
                // Compares the record itself and not just its entries: a failed dispatch must not
                // even publish an equal clone.
                EXPECT_EQ(store.GetState(), before);
            }
            EXPECT_EQ(notifications.Count(), expectedNotifications);

            // Every lock the failed dispatch took was released.
            cloneFails->store(false);
            dispatcher->Dispatch(Note("after"));
            // The journal then holds "A:nested", "A:after" when the thunk failed, and "A:after"
            // alone in the other cases. The dispatch lock is not recursive, so had it stayed
            // locked, the dispatch above would not have come back.
            expected.push_back("A:after");
            EXPECT_EQ(Entries(store), expected);
        }
    }
}

TEST(ReduxStoreTest, RefusesEmptyFunctionsAndActionsAndStaysUnchanged) {
    const Watchdog watchdog;
    const Pool pool(1);
    auto store = pool.MakeStore();
    store.AddReducer(TaggingReducer("A"));
    const auto dispatcher = store.GetDispatcher();
    // Sends the empty action through the dispatcher a thunk is given. The refusal is thrown inside
    // the thunk, passes through RunDispatchSteps and reaches the caller of the outer Dispatch.
    store.AddThunk(Command::TypeId(),
                   [](Dispatcher& inner, const Action&) { (void)inner.DispatchAsync(std::unique_ptr<Action>()); });
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // AddReducer, AddThunk and DispatchAsync test their argument before they take a lock or touch
    // a container, which is why a refused call leaves the store as it was.
    const Case cases[] = {
        {"reducer", [&] { store.AddReducer({}); }, "Reducer cannot be nullptr"},
        {"thunk", [&] { store.AddThunk(Note::TypeId(), {}); }, "Thunk cannot be nullptr"},
        {"queued action, store", [&] { (void)store.DispatchAsync(nullptr); }, "Action cannot be nullptr"},
        {"queued action, external dispatcher", [&] { (void)dispatcher->DispatchAsync(nullptr); },
         "Action cannot be nullptr"},
        {"queued action, a thunk's dispatcher", [&] { store.Dispatch(Command("x")); }, "Action cannot be nullptr"},
        {"subscriber", [&] { (void)store.Subscribe({}); }, "Cannot register a nullptr function"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RuntimeErrorMessage(c.call), c.message);
    }
    // No empty reducer was added and no empty thunk took the place of the reducers.
    store.Dispatch(Note("x"));
    EXPECT_EQ(Entries(store), (std::vector<std::string>{"A:x"}));
}

TEST(ReduxStoreTest, ConstructionNeedsATaskExecutorProvider) {
    struct OtherProvider final : Tervan::DependencyInjectionBase {};
    DependencyInjector withOther;
    withOther.Add(std::make_shared<OtherProvider>());
    // Covers two ways of lacking the provider: an injector that holds nothing, and one that holds
    // an unrelated dependency which must not be taken for it.
    for (const auto& injector : {DependencyInjector(), withOther}) {
        try {
            // The executor is requested before the internals are made, so the exception leaves no
            // store behind.
            ReduxStore store(std::make_shared<JournalState>(), injector);
            ADD_FAILURE() << "no exception";
        } catch (const Tervan::TervanException& exception) {
            EXPECT_STREQ(exception.what(), "Unable to obtain desired interface");
        }
    }
}

TEST(ReduxStoreTest, CopiesAndExternalDispatchersShareOneStoreThatLivesWhileAnyIsHeld) {
    const Watchdog watchdog;
    const Pool pool(1);
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<const State> seenByThunk;
    // Optional because the probe needs a store to attach to, yet has to be declared outside the
    // inner scope to outlive it and report the teardown at the end.
    std::optional<TeardownProbe> probe;
    {
        auto original = pool.MakeStore();
        probe.emplace(original);
        original.AddReducer(TaggingReducer("A"));
        ReduxStore target;
        target = original; // copy assignment into a store without internals
        // From here on `original` has no internals and may not be used; `moved` and `target` are
        // the two handles to the one store.
        ReduxStore moved(std::move(original));
        target.AddThunk(Command::TypeId(), [&seenByThunk](Dispatcher& inner, const Action&) {
            inner.Dispatch(Note("from thunk"));
            seenByThunk = inner.GetState();
        });
        moved.Dispatch(Note("1"));
        dispatcher = target.GetDispatcher();
        dispatcher->Dispatch(Command("x"));
        EXPECT_EQ(Entries(target), (std::vector<std::string>{"A:1", "A:from thunk"}));
        // Compares pointers: nothing was published after the nested Note, so the thunk and the
        // other handles must see the very same record.
        EXPECT_EQ(seenByThunk, moved.GetState());
        EXPECT_EQ(dispatcher->GetState(), moved.GetState());
    }
    // Every store copy is gone; the dispatcher still holds the store.
    dispatcher->Dispatch(Note("2"));
    dispatcher->DispatchAsync(std::make_unique<Note>("3")).get();
    EXPECT_EQ(Entries(dispatcher->GetState()), (std::vector<std::string>{"A:1", "A:from thunk", "A:2", "A:3"}));
    Drain(*pool.mExecutor); // no notification task holds the store any more
    EXPECT_FALSE(probe->TornDown());
    dispatcher.reset();
    // The dispatcher held the last reference, so the teardown ran inside reset() on this thread
    // and its result can be asked for without waiting.
    EXPECT_TRUE(probe->TornDown());
}

// ---- Concurrency

TEST(ReduxStoreTest, DispatchesFromManyThreadsAreSerialised) {
    const Watchdog watchdog;
    const Pool pool(4);
    auto store = pool.MakeStore();
    const auto dispatcher = store.GetDispatcher();
    constexpr size_t kThreads = 8;
    constexpr int64_t kPerThread = 150;
    // Lets the threads begin together, which makes overlapping dispatches far more likely than if
    // each started as soon as it was created.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::future<void>> futures;
            start.arrive_and_wait();
            for (int64_t i = 0; i < kPerThread; ++i) {
                // Rotates the three routes and shifts them by thread. Thread 1 starts with the
                // external dispatcher, then queues, then uses the store, while thread 0 starts
                // with the store, so different routes meet at the dispatch lock. With 150 turns, a
                // thread takes each route 50 times.
                switch ((t + static_cast<size_t>(i)) % 3) {
                    case 0:
                        store.Dispatch(Counted());
                        break;
                    case 1:
                        dispatcher->Dispatch(Counted());
                        break;
                    default:
                        futures.push_back(dispatcher->DispatchAsync(std::make_unique<Counted>()));
                }
            }
            // The queued actions are applied on pool threads, so joining the threads alone would
            // not prove them finished. Once these futures are ready, the total of 8 times 150, or
            // 1200, can be read.
            for (auto& future : futures) {
                future.get();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A dispatch that overlapped another would have cloned a stale state and lost its neighbour's count.
    EXPECT_EQ(Journal(*store.GetState()).mCount, static_cast<int64_t>(kThreads) * kPerThread);
}

TEST(ReduxStoreTest, QueuedActionsFromManyProducersKeepEachProducersOrderAndRunExactlyOnce) {
    const Watchdog watchdog;
    const Pool pool(4);
    auto store = pool.MakeStore();
    const auto dispatcher = store.GetDispatcher();
    constexpr size_t kProducers = 8;
    constexpr int64_t kPerProducer = 200;
    std::barrier start(kProducers);
    std::atomic<int64_t> readyTooEarly{0};
    std::vector<std::thread> producers;
    for (size_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::vector<std::future<void>> futures;
            start.arrive_and_wait();
            for (int64_t i = 0; i < kPerProducer; ++i) {
                auto action = std::make_unique<Produced>(p, i);
                // Alternates between the two handles to show that they feed one queue: the order
                // within a producer has to hold across both.
                futures.push_back(i % 2 == 0 ? store.DispatchAsync(std::move(action))
                                             : dispatcher->DispatchAsync(std::move(action)));
            }
            for (int64_t i = 0; i < kPerProducer; ++i) {
                futures[static_cast<size_t>(i)].get();
                const auto state = store.GetState();
                const auto& journal = Journal(*state);
                // Once the future of action i is ready, the expected index must have moved past i:
                // after action 4 it is at least 5. It may be higher, since later actions can
                // already be applied. The size test comes first so that a missing slot is counted
                // instead of read.
                if (journal.mNextIndex.size() <= p || journal.mNextIndex[p] <= i) {
                    ++readyTooEarly;
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    const auto state = store.GetState();
    const auto& journal = Journal(*state);
    EXPECT_EQ(readyTooEarly.load(), 0);
    EXPECT_EQ(journal.mOutOfOrder, 0);
    EXPECT_EQ(journal.mCount, static_cast<int64_t>(kProducers) * kPerProducer);
    // The last index is 199, so each slot ends at 200. Together with a total of 1600 and no order
    // errors, this rules out both lost and repeated actions.
    EXPECT_EQ(journal.mNextIndex, std::vector<int64_t>(kProducers, kPerProducer));
}

TEST(ReduxStoreTest, AQueuedActionsFutureIsReadyOnlyOnceEverythingItsThunkDispatchedIsApplied) {
    const Watchdog watchdog;
    const Pool pool(3);
    auto store = pool.MakeStore();
    store.AddReducer(TaggingReducer("A"));
    store.AddThunk(Command::TypeId(), [](Dispatcher& inner, const Action& action) {
        // A static_cast is possible here because actions derive without a virtual base, unlike
        // states. It is valid because the thunk is registered under Command's id and is given
        // actions that carry it.
        const auto& text = static_cast<const Command&>(action).mText;
        inner.Dispatch(Note(text + "a"));
        inner.Dispatch(Note(text + "b"));
    });
    auto first = store.DispatchAsync(std::make_unique<Note>("1"));
    auto second = store.DispatchAsync(std::make_unique<Command>("2"));
    auto third = store.DispatchAsync(std::make_unique<Note>("3"));

    second.get();
    auto entries = Entries(store);
    // The third action may or may not have been applied by now, so the list is cut to the three
    // entries that are certain. The minimum stops resize from padding a shorter list with empty
    // strings.
    entries.resize(std::min<size_t>(entries.size(), 3));
    EXPECT_EQ(entries, (std::vector<std::string>{"A:1", "A:2a", "A:2b"}));
    // A runner fulfils its promise while it still holds the dispatch lock, so the first future was
    // ready before the second action could begin.
    EXPECT_TRUE(IsReady(first));
    third.get();
    EXPECT_EQ(Entries(store), (std::vector<std::string>{"A:1", "A:2a", "A:2b", "A:3"}));
}

TEST(ReduxStoreTest, QueuedActionsWaitForARunningDispatchAndThenRunInQueueOrder) {
    const Watchdog watchdog;
    const Pool pool(4);
    auto store = pool.MakeStore();
    store.AddReducer(TaggingReducer("A"));
    std::latch inside(1);
    std::latch release(1);
    store.AddThunk(Command::TypeId(), [&](Dispatcher& inner, const Action&) {
        inside.count_down();
        release.wait();
        inner.Dispatch(Note("sync"));
    });
    // The thunk blocks until it is released, so this dispatch needs a thread of its own; the
    // test's thread has to stay free to queue the actions.
    std::thread holder([&] { store.Dispatch(Command("hold")); });
    // Queueing starts once the thunk is known to hold the dispatch lock. Otherwise a runner could
    // get in first and put "A:q0" ahead of "A:sync".
    inside.wait();
    // Several workers start runners now, each blocked on the dispatch lock; whichever gets it first must still apply
    // the front of the queue.
    std::vector<std::future<void>> futures;
    std::vector<std::string> expected{"A:sync"};
    for (int i = 0; i < 8; ++i) {
        // Queueing takes the queue lock and not the dispatch lock, so it returns at once even
        // though a dispatch is in progress.
        futures.push_back(store.DispatchAsync(std::make_unique<Note>("q" + std::to_string(i))));
        expected.push_back("A:q" + std::to_string(i));
    }
    // Opened after the eight actions are queued, so that none of them can be applied before the
    // whole queue stands.
    release.count_down();
    holder.join();
    for (auto& future : futures) {
        future.get();
    }
    EXPECT_EQ(Entries(store), expected);
}

TEST(ReduxStoreTest, GetStateReturnsCompleteRecordsWhileDispatchesRun) {
    const Watchdog watchdog;
    const Pool pool(2);
    auto store = pool.MakeStore();
    constexpr int64_t kDispatches = 1000;
    constexpr size_t kReaders = 3;
    std::atomic<int64_t> torn{0};
    std::atomic<int64_t> wentBack{0};
    std::vector<std::thread> readers;
    for (size_t r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            int64_t last = 0;
            // A reader stops when it sees the final count of 1000. It may skip counts on the way,
            // since it samples whatever record is current.
            while (last < kDispatches) {
                const auto state = store.GetState();
                const auto& journal = Journal(*state);
                const auto count = journal.mCount;
                // With a count of 7 there must be seven entries and the last must be "7". The
                // sizes are compared first, so back() is reached with a positive count that equals
                // the size and cannot be called on an empty list.
                if (static_cast<int64_t>(journal.mEntries.size()) != count ||
                    (count > 0 && journal.mEntries.back() != std::to_string(count))) {
                    ++torn;
                }
                // Seeing the same count twice is normal, as two reads may return one record. A
                // lower count would mean that an older record had reappeared.
                if (count < last) {
                    ++wentBack;
                }
                last = count;
            }
        });
    }
    for (int64_t i = 0; i < kDispatches; ++i) {
        store.Dispatch(Counted());
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wentBack.load(), 0);
}

// ---- Subscribers

TEST(ReduxStoreTest, SubscribersAreCalledOnThePoolOneNotificationAtATime) {
    const Watchdog watchdog;
    const Pool pool(4);
    auto store = pool.MakeStore();
    constexpr int64_t kDispatches = 300;
    const auto dispatchingThread = std::this_thread::get_id();
    std::atomic<int64_t> inside{0};
    std::atomic<int64_t> overlapped{0};
    std::atomic<int64_t> onDispatchingThread{0};
    // Two subscribers are called for each of 300 dispatches, so the latch needs 600 calls before
    // it opens.
    std::latch called(2 * kDispatches);
    // Declared after the counters and the latch, so the registrations are released before the
    // locals that the callbacks refer to are destroyed.
    std::vector<CallbackRegistration> registrations;
    for (int s = 0; s < 2; ++s) {
        registrations.push_back(store.Subscribe([&](WorkingToken) {
            // fetch_add returns the value before the increment, so anything but zero means that
            // another call is in progress. The two subscribers share this counter, so an overlap
            // within one notification would be noticed too.
            if (inside.fetch_add(1) != 0) {
                ++overlapped;
            }
            if (std::this_thread::get_id() == dispatchingThread) {
                ++onDispatchingThread;
            }
            // Gives other workers a chance to run while this call is still counted as inside,
            // which makes an overlap easier to catch.
            std::this_thread::yield();
            inside.fetch_sub(1);
            // Comes last because it may let the test's thread go on to the final checks; the
            // counters must be settled by then.
            called.count_down();
        }));
    }
    for (int64_t i = 0; i < kDispatches; ++i) {
        store.Dispatch(Counted());
    }
    called.wait();
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_EQ(onDispatchingThread.load(), 0);
}

TEST(ReduxStoreTest, AThrowingSubscriberIsLoggedAndLaterNotificationsStillRun) {
    const Watchdog watchdog;
    const StdoutCapture capture;
    const Pool pool(1);
    auto store = pool.MakeStore();
    std::atomic<int64_t> throwingCalls{0};
    std::atomic<int64_t> laterCalls{0};
    std::latch secondNotification(1);
    auto throwing = store.Subscribe([&](WorkingToken) {
        // Throws on its first call alone, so the second notification gets past it and reaches the
        // other subscriber.
        if (throwingCalls.fetch_add(1) == 0) {
            throw std::runtime_error("subscriber refused");
        }
    });
    auto later = store.Subscribe([&](WorkingToken) {
        laterCalls.fetch_add(1);
        secondNotification.count_down();
    });

    store.Dispatch(Note("1")); // the first subscriber throws; the second is not called in this notification
    store.Dispatch(Note("2"));
    // Counted down by the second subscriber, which the first notification does not reach, so
    // passing here proves that a later notification ran after the failure.
    secondNotification.wait();
    Drain(*pool.mExecutor);

    // The throwing subscriber was called in both notifications, the one behind it in the second
    // alone, hence 2 and 1.
    EXPECT_EQ(throwingCalls.load(), 2);
    EXPECT_EQ(laterCalls.load(), 1);
    EXPECT_NE(capture.Text().find("Store subscriber threw an exception: subscriber refused"), std::string::npos)
        << capture.Text();
}

TEST(ReduxStoreTest, AFailedQueuedActionReportsThroughItsFutureAndIsLogged) {
    struct Case {
        const char* name;
        // A factory and not a ready action, because DispatchAsync takes ownership and a unique_ptr
        // cannot be moved out of a const table.
        std::function<std::unique_ptr<Action>()> make;
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        {"Apply throws", [] { return std::make_unique<Refused>("x"); }, "refused",
         "Queued dispatch of ReduxStoreTest::Refused threw an exception: refused"},
        {"its thunk throws", [] { return std::make_unique<Command>("x"); }, "thunk refused",
         "Queued dispatch of ReduxStoreTest::Command threw an exception: thunk refused"},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StdoutCapture capture;
        const Pool pool(1);
        auto store = pool.MakeStore();
        store.AddReducer(TaggingReducer("A"));
        store.AddThunk(Command::TypeId(),
                       [](Dispatcher&, const Action&) { throw std::runtime_error("thunk refused"); });
        const auto before = store.GetState();

        auto failed = store.DispatchAsync(c.make());
        auto next = store.DispatchAsync(std::make_unique<Note>("next"));

        EXPECT_EQ(FutureErrorMessage(failed), c.message);
        // RunFrontOfQueue logs before it stores the exception in the promise, so the line can be
        // searched for as soon as the future has reported.
        EXPECT_NE(capture.Text().find(c.logged), std::string::npos) << capture.Text();
        next.get(); // the worker and the dispatch lock were released
        // Neither the "partial" entry of the refused action nor anything from the failed thunk may
        // appear: the queue goes on from the state before the failure.
        EXPECT_EQ(Entries(store), (std::vector<std::string>{"A:next"}));
    }
}

// ---- Teardown

// The last copy is released while a notification and a queued action wait behind a busy one-worker pool: teardown
// does not wait for them, they then do nothing, and the queued action's future explains why it never ran.
TEST(ReduxStoreTest, TeardownDoesNotWaitForNotificationsAndActionsQueuedBehindIt) {
    enum class ReleasedBy { CallerWhileTheWorkerIsBusy, APoolTaskAheadOfThem };
    const ReleasedBy cases[] = {ReleasedBy::CallerWhileTheWorkerIsBusy, ReleasedBy::APoolTaskAheadOfThem};
    const Watchdog watchdog;
    for (const auto releasedBy : cases) {
        SCOPED_TRACE(releasedBy == ReleasedBy::CallerWhileTheWorkerIsBusy ? "caller" : "pool task");
        const Pool pool(1);
        // The optional behind a shared pointer lets a task destroy the store handle itself with
        // reset(), whatever other copies of the pointer are still held.
        auto holder = std::make_shared<std::optional<ReduxStore>>(pool.MakeStore());
        TeardownProbe probe(**holder);
        std::atomic<int64_t> notified{0};
        auto subscription = (*holder)->Subscribe([&notified](WorkingToken) { ++notified; });
        std::future<void> queued;
        {
            // Holds the only worker for this scope, so the notification and the queued action stay
            // in the pool while the store is released ahead of them.
            WorkerGate gate(*pool.mExecutor);
            (*holder)->Dispatch(Note("published"));
            queued = (*holder)->DispatchAsync(std::make_unique<Note>("queued"));
            if (releasedBy == ReleasedBy::CallerWhileTheWorkerIsBusy) {
                // The waiting tasks have weak links, so this drops the last reference and the
                // teardown runs here. The destructor fails the queued promise, which is why the
                // future is ready on the next lines although the worker is still held.
                holder->reset();
                EXPECT_TRUE(probe.TornDown());
                EXPECT_TRUE(IsReady(queued));
            } else {
                // Runs before the store's own tasks, which have priority 0.
                pool.mExecutor->SubmitTask([holder] { holder->reset(); }, 1);
                // Drops the test's pointer, not the store: the task submitted above has its own
                // copy and empties the optional when it runs.
                holder.reset();
            }
        }
        // Returns at once when the caller released the store; in the other case it waits for the
        // pool task, which can start after the gate has gone.
        probe.WaitUntilTornDown();
        Drain(*pool.mExecutor);
        EXPECT_EQ(notified.load(), 0);
        EXPECT_EQ(FutureErrorMessage(queued), kTornDownMessage);
    }
}

// The pool drops the store's queued tasks unrun while it shuts down, and the store's last copy is released meanwhile,
// on the pool's last running task.
TEST(ReduxStoreTest, TeardownDuringThePoolsShutdownDoesNotHang) {
    const Watchdog watchdog;
    auto executor = std::make_unique<TaskExecutor>(1);
    // The store does not own this pool, so the pool can shut down while the store lives.
    const std::shared_ptr<TaskExecutor> notOwned(std::shared_ptr<void>(), executor.get());
    // Held through a shared pointer so that the running task can release the store by itself after
    // the test has let go of its own reference.
    auto holder = std::make_shared<std::optional<ReduxStore>>(
        ReduxStore(std::make_shared<JournalState>(), InjectorFor(notOwned)));
    TeardownProbe probe(**holder);
    auto subscription = (*holder)->Subscribe([](WorkingToken) { ADD_FAILURE() << "notified"; });
    std::latch running(1);
    std::latch dropped(1);
    executor->SubmitTask(
        [holder, &running, &dropped] {
            running.count_down();
            dropped.wait(); // the shutdown has begun and dropped the queued tasks
            holder->reset();
        },
        INT_MAX);
    // From here the only worker is occupied, so the notification, the queued action and the marker
    // below stay in the queue until the shutdown.
    running.wait();
    (*holder)->Dispatch(Note("published"));
    auto queued = (*holder)->DispatchAsync(std::make_unique<Note>("queued"));
    // The task body is empty; what matters is the captured marker, which counts `dropped` down
    // when the task object is destroyed. The lowest priority places it behind the store's own
    // tasks, and its destruction lets the running task release the store.
    executor->SubmitTask([marker = std::make_shared<CountDownOnDestruction>(dropped)] {}, INT_MIN);
    holder.reset();

    executor.reset(); // joins the worker, whose task releases the store

    // No wait is needed: the worker has been joined, and the store was torn down in its last task.
    EXPECT_TRUE(probe.TornDown());
    EXPECT_EQ(FutureErrorMessage(queued), kTornDownMessage);
}

TEST(ReduxStoreTest, TheLastCopyMayBeReleasedInsideItsOwnSubscriberOrQueuedAction) {
    enum class ReleasedIn { Subscriber, QueuedActionsThunk };
    const ReleasedIn cases[] = {ReleasedIn::Subscriber, ReleasedIn::QueuedActionsThunk};
    const Watchdog watchdog;
    for (const auto releasedIn : cases) {
        SCOPED_TRACE(releasedIn == ReleasedIn::Subscriber ? "subscriber" : "queued action's thunk");
        const Pool pool(1);
        auto holder = std::make_shared<std::optional<ReduxStore>>(pool.MakeStore());
        TeardownProbe probe(**holder);
        (*holder)->AddReducer(TaggingReducer("A"));
        // Registrations would be released after the store is gone, where they do nothing.
        std::optional<CallbackRegistration> subscription;
        std::vector<std::string> seenAfterRelease;
        std::future<void> queued;
        {
            // Keeps the subscriber or thunk from running until the test has dropped its own
            // pointer below; otherwise the release inside it might not be the last one.
            WorkerGate gate(*pool.mExecutor);
            if (releasedIn == ReleasedIn::Subscriber) {
                // The store owns this subscriber, which in turn reaches the store through
                // `holder`. That cycle keeps the store alive once the test lets go, until the
                // callback empties the optional and breaks it.
                subscription = (*holder)->Subscribe([holder](WorkingToken) { holder->reset(); });
                (*holder)->Dispatch(Note("x"));
            } else {
                (*holder)->AddThunk(Command::TypeId(), [holder, &seenAfterRelease](Dispatcher& inner, const Action&) {
                    // Returns without a teardown: RunQueued still holds the internals on this
                    // thread. They are destroyed there after the dispatch has finished and its
                    // locks are released.
                    holder->reset();
                    // The running dispatch still holds the store.
                    inner.Dispatch(Note("after release"));
                    seenAfterRelease = Entries(inner.GetState());
                });
                queued = (*holder)->DispatchAsync(std::make_unique<Command>("x"));
            }
            holder.reset(); // only the subscriber or the thunk can reach the store now
        }
        // The teardown happens on the worker after the gate has opened, so it has to be waited for
        // and not merely asked about.
        probe.WaitUntilTornDown();
        Drain(*pool.mExecutor);
        if (releasedIn == ReleasedIn::QueuedActionsThunk) {
            // The promise is fulfilled before the runner lets go of the store, so the future
            // carries success and not the teardown error.
            queued.get();
            EXPECT_EQ(seenAfterRelease, (std::vector<std::string>{"A:after release"}));
        }
    }
}

TEST(ReduxStoreTest, ReleasingTheLastCopyDuringANotificationDefersTeardownUntilItEnds) {
    const Watchdog watchdog;
    const Pool pool(1);
    std::optional<ReduxStore> store(pool.MakeStore());
    TeardownProbe probe(*store);
    std::latch inside(1);
    std::latch release(1);
    auto subscription = store->Subscribe([&inside, &release](WorkingToken) {
        inside.count_down();
        release.wait();
    });
    store->Dispatch(Note("x"));
    // Makes sure the notification has already taken its hold on the store. Were it still queued,
    // the reset below would tear the store down at once.
    inside.wait();

    store.reset(); // returns at once: the running notification holds the store

    // This check cannot race with the worker: the subscriber is blocked on `release`, so the
    // running task has not let go of the store.
    EXPECT_FALSE(probe.TornDown());
    release.count_down();
    probe.WaitUntilTornDown();
}

} // namespace
