/*
 * Exercises working tokens, single-run registration handles and the callback registry that ties
 * them together. An invocation hands each callback a token, and the registry counts that
 * callback's work as unfinished until the last copy of the token is released. Ending a
 * registration, or destroying the registry, waits for that release, so a test that keeps a token
 * must release it on another thread or before it unregisters. Several tests let a second thread
 * block in the wait and check a flag it sets afterwards. The last two run invocations on several
 * threads, with a task pool holding the tokens.
 */
#include "support/JsonTestSupport.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TestSupport::RuntimeErrorMessage;

using namespace std::chrono_literals;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::GetFuture;
using Tervan::Graph::MakeWorkingToken;
using Tervan::Graph::WorkingToken;
using Tervan::Graph::Detail::CallbackProviderImplementation;
using TestSupport::Watchdog;

using Registry = CallbackProviderImplementation<std::function<void(WorkingToken)>>;

// Polls without blocking: a zero timeout makes wait_for report the current state. The future must
// be valid, so callers pass one that GetFuture has just returned.
bool IsReady(const std::future<void>& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// ---- Working tokens

TEST(WorkingTokenTest, TheFutureIsReadyOnlyWhenTheLastCopyIsReleased) {
    // The original token, index 0, is released first, in the middle and last across these orders,
    // so no copy can be special to the outcome.
    const std::vector<std::vector<size_t>> releaseOrders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
    for (const auto& order : releaseOrders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        // Each token sits in an optional so that reset() can destroy one copy at a chosen moment
        // while the others live on.
        std::vector<std::optional<WorkingToken>> copies(3);
        copies[0] = MakeWorkingToken();
        const auto future = GetFuture(*copies[0]);
        copies[1] = *copies[0];
        // Starts as an empty token so that the next statement runs the token's assignment
        // operator. Assigning straight to an empty optional, as for copies[1], would run the copy
        // constructor instead.
        copies[2].emplace();
        *copies[2] = *copies[1]; // copy assignment shares as well
        for (size_t i = 0; i < order.size(); ++i) {
            // Polled before each release, so the future is seen unready with three, two and one
            // copies alive, and ready once none is left.
            EXPECT_FALSE(IsReady(future));
            copies[order[i]].reset();
        }
        EXPECT_TRUE(IsReady(future));
    }
}

TEST(WorkingTokenTest, MovingTransfersTheWorkAndLeavesTheSourceEmpty) {
    WorkingToken source = MakeWorkingToken();
    // Taken before the moves, because the source has no future to give once its work has moved on.
    const auto future = GetFuture(source);
    WorkingToken moved(std::move(source));
    WorkingToken assigned;
    assigned = std::move(moved);
    // Still unready after a move construction and a move assignment: neither one released the work
    // on the way to its new holder.
    EXPECT_FALSE(IsReady(future));
    const std::string empty = "Cannot call GetFuture on empty WorkingToken";
    // The same error is expected of a token that never had work, of one emptied by move
    // construction and of one emptied by move assignment.
    EXPECT_EQ(RuntimeErrorMessage([&] { GetFuture(WorkingToken()); }), empty);
    EXPECT_EQ(RuntimeErrorMessage([&] { GetFuture(source); }), empty); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(RuntimeErrorMessage([&] { GetFuture(moved); }), empty);  // NOLINT(bugprone-use-after-move)
    // Assigning an empty token over the last holder releases the work, just as destroying that
    // holder would.
    assigned = WorkingToken();
    EXPECT_TRUE(IsReady(future));
}

// Whether the future is taken belongs to the shared work and not to one token object, so asking
// through a copy fails as well.
TEST(WorkingTokenTest, TheFutureOfOneTokenIsTakenOnce) {
    const WorkingToken token = MakeWorkingToken();
    const WorkingToken copy = token;
    auto future = GetFuture(token);
    try {
        GetFuture(copy);
        FAIL() << "a second future was handed out";
    } catch (const std::future_error& error) {
        // std::future_error covers several conditions, so catching the type alone would also
        // accept a different failure, such as no_state.
        EXPECT_EQ(error.code(), std::make_error_code(std::future_errc::future_already_retrieved));
    }
}

// ---- Registrations

TEST(CallbackRegistrationTest, RunsItsFunctionExactlyOnce) {
    // One action on two live handles, with the run counts expected right after it. Whatever has
    // not run by then must run when the handles are destroyed.
    struct Case {
        const char* name;
        std::function<void(CallbackRegistration&, CallbackRegistration& other)> act;
        int runsOfFirstAfterAct; // the first handle's function
        int runsOfSecondAfterAct;
    };
    const Case cases[] = {
        {"reset", [](CallbackRegistration& first, CallbackRegistration&) { first.Reset(); }, 1, 0},
        {"reset twice",
         [](CallbackRegistration& first, CallbackRegistration&) {
             first.Reset();
             first.Reset();
         },
         1, 0},
        {"move construction takes it",
         [](CallbackRegistration& first, CallbackRegistration&) {
             // The local handle runs the function as it leaves the lambda. The Reset after it
             // finds nothing to run, which keeps the count at 1.
             CallbackRegistration taken(std::move(first));
             first.Reset(); // NOLINT(bugprone-use-after-move): empty now
         },
         1, 0},
        {"move assignment runs the target's",
         [](CallbackRegistration& first, CallbackRegistration& second) { second = std::move(first); }, 0, 1},
        {"self move assignment keeps it",
         [](CallbackRegistration& first, CallbackRegistration&) {
             // Going through a reference leaves the self-move intact at run time without spelling
             // it in the form that compilers warn about.
             auto& alias = first;
             first = std::move(alias);
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are declared outside the inner block because the handles' destructors still
        // write to them as the block ends.
        int firstRuns = 0;
        int secondRuns = 0;
        {
            CallbackRegistration first([&firstRuns] { ++firstRuns; });
            CallbackRegistration second([&secondRuns] { ++secondRuns; });
            c.act(first, second);
            // Checked while both handles are alive. After the move assignment the counts are 0 and
            // 1: the second handle's own function ran when it was replaced, and the first's now
            // waits in the second handle until the block ends.
            EXPECT_EQ(firstRuns, c.runsOfFirstAfterAct);
            EXPECT_EQ(secondRuns, c.runsOfSecondAfterAct);
        }
        EXPECT_EQ(firstRuns, 1);
        EXPECT_EQ(secondRuns, 1);
    }
}

TEST(CallbackRegistrationTest, EmptyHandlesDoNothing) {
    CallbackRegistration empty;
    empty.Reset();
    // A handle can be built around a std::function with no target. Calling such a function would
    // throw std::bad_function_call, so Reset and the destructor must skip it.
    CallbackRegistration holdsNothing{std::function<void()>()};
    holdsNothing.Reset();
    CallbackRegistration target;
    target = std::move(empty);
}

// ---- Registry

TEST(CallbackRegistryTest, CallsInRegistrationOrderEachWithAFreshFollowedToken) {
    // Declared first and so destroyed last, after the handles and the registry whose destructors
    // may wait.
    const Watchdog watchdog;
    auto registry = std::make_shared<Registry>();
    std::vector<std::string> calls;
    std::optional<WorkingToken> keptByFirst;
    // Builds a callback that logs its name and then checks its token. The returned lambda outlives
    // this call, so it copies the name pointer, which is given string literals here, and refers to
    // the outer list.
    auto record = [&](const char* name) {
        return [&calls, name](WorkingToken token) {
            calls.push_back(name);
            try {
                GetFuture(token);
                ADD_FAILURE() << "the registry did not take the future of " << name;
            } catch (const std::future_error& error) {
                EXPECT_EQ(error.code(), std::make_error_code(std::future_errc::future_already_retrieved));
            }
        };
    };
    auto first = registry->RegisterCallback([&calls, &keptByFirst](WorkingToken token) {
        calls.push_back("first");
        // Moving the token out of the parameter keeps this callback's work unfinished after the
        // call returns, while the other callbacks drop their tokens on return.
        keptByFirst = std::move(token);
    });
    auto second = registry->RegisterCallback(record("second"));
    auto third = registry->RegisterCallback(record("third"));
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));

    // The first callback still holds its token; the others' tokens are their own, so unregistering them does not wait.
    second.Reset();
    // Registered after the second callback has gone, it is called last: a new callback joins the
    // end of the order and does not take the freed place.
    auto fourth = registry->RegisterCallback(record("fourth"));
    calls.clear();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "fourth"}));
    // This must come before first.Reset(), which waits for this very token. In the opposite order
    // the thread would wait for a release that only it can make.
    keptByFirst.reset();
    first.Reset();
}

TEST(CallbackRegistryTest, RefusesAnEmptyCallback) {
    auto registry = std::make_shared<Registry>();
    // nullptr becomes an empty std::function, which is refused at registration rather than at the
    // first invocation. The registration that follows shows that the refusal leaves the registry
    // usable.
    EXPECT_EQ(RuntimeErrorMessage([&] { registry->RegisterCallback(nullptr); }), "Cannot register a nullptr function");
    int calls = 0;
    auto registration = registry->RegisterCallback([&calls](WorkingToken) { ++calls; });
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, 1);
}

// Unregistering and destroying the registry both wait until a token handed to the callback is released, here on
// another thread than the waiting one.
TEST(CallbackRegistryTest, WaitsForTokensOfEarlierCalls) {
    // The action takes the shared pointer and the handle by reference, so a case can end the
    // caller's own registry or registration on the waiting thread.
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<Registry>&, CallbackRegistration&)> wait;
    };
    const Case cases[] = {
        {"reset", [](std::shared_ptr<Registry>&, CallbackRegistration& registration) { registration.Reset(); }},
        {"destroy the registration",
         [](std::shared_ptr<Registry>&, CallbackRegistration& registration) { auto dying = std::move(registration); }},
        {"assign over the registration",
         [](std::shared_ptr<Registry>& registry, CallbackRegistration& registration) {
             // The new callback is registered first; the move assignment then unregisters the old
             // one, and that is the step that waits.
             registration = registry->RegisterCallback([](WorkingToken) {});
         }},
        {"destroy the registry", [](std::shared_ptr<Registry>& registry, CallbackRegistration&) { registry.reset(); }},
    };
    const Watchdog watchdog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<Registry>();
        std::optional<WorkingToken> kept;
        auto registration = registry->RegisterCallback([&kept](WorkingToken token) { kept = std::move(token); });
        registry->InvokeCallbacks();
        // Checked before the thread starts, because a failed ASSERT returns from the test and
        // destroying a joinable std::thread would terminate the process.
        ASSERT_TRUE(kept.has_value());

        std::atomic<bool> waitReturned{false};
        // Opened just before the wait begins. Without it, a thread slow to start would leave the
        // flag false through the check below and look like a thread that waits.
        std::latch waiting(1);
        std::thread waiter([&] {
            waiting.count_down();
            c.wait(registry, registration);
            waitReturned = true;
        });
        waiting.wait();
        EXPECT_TRUE(TaskExecutorTestSupport::StaysFalseFor(waitReturned, 30ms));
        kept.reset();
        waiter.join();
        EXPECT_TRUE(waitReturned.load());
    }
}

// All calls of one callback count their work together: unregistering waits for the tokens of every earlier call, in
// whatever order they are released.
TEST(CallbackRegistryTest, WaitsForTheTokensOfEveryCallOfTheCallback) {
    const Watchdog watchdog;
    for (const bool laterFirst : {false, true}) {
        SCOPED_TRACE(laterFirst ? "later call released first" : "earlier call released first");
        auto registry = std::make_shared<Registry>();
        // Each call stores a copy of its token. The parameter goes when the call returns, which
        // leaves the stored copy as the last one for that call.
        std::vector<std::optional<WorkingToken>> kept;
        auto registration = registry->RegisterCallback([&kept](WorkingToken token) { kept.emplace_back(token); });
        registry->InvokeCallbacks();
        registry->InvokeCallbacks();
        ASSERT_EQ(kept.size(), 2u);

        std::atomic<bool> unregistered{false};
        std::latch started(1);
        std::thread unregistering([&] {
            started.count_down();
            registration.Reset();
            unregistered = true;
        });
        started.wait();
        // With laterFirst set, index 1 goes now and index 0 below; otherwise the reverse. One
        // token is still held in between, so the unregistration must not have returned yet.
        kept[laterFirst ? 1 : 0].reset();
        EXPECT_TRUE(TaskExecutorTestSupport::StaysFalseFor(unregistered, 30ms));
        kept[laterFirst ? 0 : 1].reset();
        unregistering.join();
        EXPECT_TRUE(unregistered.load());
    }
}

// An unregistration on another thread while the callback runs returns only once the call has returned (the running
// call holds its token), and the callback is not called again.
TEST(CallbackRegistryTest, UnregisteringWaitsForACallRunningOnAnotherThread) {
    const Watchdog watchdog;
    auto registry = std::make_shared<Registry>();
    // The first latch tells the test that the callback is inside its call; the second keeps it
    // there until the test lets it go.
    std::latch entered(1);
    std::latch leave(1);
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    auto registration = registry->RegisterCallback([&](WorkingToken) {
        // Just the first call touches the latches. Counting down a latch that is already at zero
        // breaks its precondition, so an unwanted second call has to show up in the count alone.
        if (++calls == 1) {
            entered.count_down();
            leave.wait();
            returned = true;
        }
    });
    std::thread invoker([&] { registry->InvokeCallbacks(); });
    // The unregistration must start while the call is in progress. Started earlier, it could
    // remove the callback before any call, and there would be no running call to wait for.
    entered.wait();
    std::atomic<bool> unregistered{false};
    std::thread unregistering([&] {
        registration.Reset();
        // The callback sets this flag as its last step, so a Reset that came back during the call
        // would find it still false.
        EXPECT_TRUE(returned.load());
        unregistered = true;
    });
    EXPECT_TRUE(TaskExecutorTestSupport::StaysFalseFor(unregistered, 30ms));
    leave.count_down();
    unregistering.join();
    invoker.join();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls.load(), 1);
}

// Short and long lists of callbacks (an invocation keeps the two differently): registration order, and a throwing
// callback at any place releases the counts prepared for the callbacks after it.
TEST(CallbackRegistryTest, ListsOfAnyLengthAreCalledInOrderAndAThrowReleasesTheRest) {
    const Watchdog watchdog;
    for (const int length : {1, 3, 4, 5, 9}) {
        for (int thrower = 0; thrower <= length; ++thrower) { // `length`: none throws
            SCOPED_TRACE(::testing::Message() << length << " callbacks, throwing at " << thrower);
            auto registry = std::make_shared<Registry>();
            std::vector<int> calls;
            std::vector<CallbackRegistration> registrations;
            for (int i = 0; i < length; ++i) {
                // The index and the thrower are captured by value, since the loop variable has
                // changed and gone by the time the callbacks run.
                registrations.push_back(registry->RegisterCallback([&calls, i, thrower](WorkingToken) {
                    calls.push_back(i);
                    if (i == thrower) {
                        throw std::runtime_error("callback failed");
                    }
                }));
            }
            std::vector<int> expected;
            // The thrower logs itself before it throws, so it belongs to the expected list. With
            // four callbacks and thrower 2 the list is 0, 1, 2; with thrower 4 nothing throws and
            // it is 0 to 3.
            for (int i = 0; i < length && i <= thrower; ++i) {
                expected.push_back(i);
            }
            if (thrower < length) {
                EXPECT_EQ(RuntimeErrorMessage([&] { registry->InvokeCallbacks(); }), "callback failed");
            } else {
                registry->InvokeCallbacks();
            }
            EXPECT_EQ(calls, expected);
            // Every count was released, made or not: unregistering in reverse order waits for nothing.
            while (!registrations.empty()) {
                registrations.pop_back();
            }
        }
    }
}

// The last unregistration empties the registry; it takes callbacks again, registered from any thread, and the
// invocation after the registration calls them.
TEST(CallbackRegistryTest, AnEmptiedRegistryTakesCallbacksAgain) {
    const Watchdog watchdog;
    auto registry = std::make_shared<Registry>();
    int calls = 0;
    // Invoking a registry that has never held a callback is allowed and does nothing.
    registry->InvokeCallbacks();
    auto registration = registry->RegisterCallback([&calls](WorkingToken) { ++calls; });
    registration.Reset();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, 0);
    // Joining at once orders the registration before the next invocation, so the plain handle and
    // counter are never used by two threads at the same time.
    std::thread([&] { registration = registry->RegisterCallback([&calls](WorkingToken) { ++calls; }); }).join();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, 1);
}

// The callback drops its token on return, so two finished calls leave nothing to wait for. The
// third invocation comes after the unregistration and leaves the count at 2.
TEST(CallbackRegistryTest, UnregisteringACallbackWhoseWorkIsDoneReturnsAtOnce) {
    const Watchdog watchdog;
    auto registry = std::make_shared<Registry>();
    int calls = 0;
    auto registration = registry->RegisterCallback([&calls](WorkingToken) { ++calls; });
    registry->InvokeCallbacks();
    registry->InvokeCallbacks();
    registration.Reset();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, 2);
}

// The registry keeps its replaced lists for invocations that may still read them, but not the callbacks taken out of
// them: what a callback holds goes when it is unregistered, while the registry lives on.
TEST(CallbackRegistryTest, UnregisteringDestroysTheCallbackAtOnce) {
    auto registry = std::make_shared<Registry>();
    auto held = std::make_shared<int>(0);
    // Watches the value without owning it. Once the local pointer is reset below, just the copies
    // captured by the registered callbacks keep it alive.
    const std::weak_ptr<int> watched = held;
    auto first = registry->RegisterCallback([held](WorkingToken) { ++*held; });
    auto second = registry->RegisterCallback([held](WorkingToken) { ++*held; });
    held.reset();
    registry->InvokeCallbacks();
    first.Reset();
    // The second callback still holds its own copy, so removing the first must not end the value's
    // life.
    EXPECT_FALSE(watched.expired());
    second.Reset();
    EXPECT_TRUE(watched.expired());
    registry->InvokeCallbacks(); // nothing left to call
}

// Each of the three handles ends in its own way after the registry has gone: by Reset, called
// twice, by destruction and by assignment. None of them may reach into the destroyed registry.
TEST(CallbackRegistryTest, RegistrationsOutliveTheirRegistry) {
    int calls = 0;
    auto registry = std::make_shared<Registry>();
    auto reset = registry->RegisterCallback([&calls](WorkingToken) { ++calls; });
    auto destroyed = std::make_unique<CallbackRegistration>(registry->RegisterCallback([](WorkingToken) {}));
    auto assigned = registry->RegisterCallback([](WorkingToken) {});
    registry->InvokeCallbacks();
    registry.reset();
    reset.Reset();
    reset.Reset();
    destroyed.reset();
    assigned = CallbackRegistration();
    EXPECT_EQ(calls, 1);
}

TEST(CallbackRegistryTest, MoveAssigningARegistrationUnregistersTheTargetsCallback) {
    auto registry = std::make_shared<Registry>();
    std::vector<std::string> calls;
    auto target = registry->RegisterCallback([&calls](WorkingToken) { calls.push_back("target"); });
    auto source = registry->RegisterCallback([&calls](WorkingToken) { calls.push_back("source"); });
    // The callback registered for the target is dropped, and the target now controls the source's
    // callback. That is why resetting the source below changes nothing, while resetting the target
    // stops the calls.
    target = std::move(source);
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"source"}));
    source.Reset(); // NOLINT(bugprone-use-after-move): empty, does nothing
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"source", "source"}));
    target.Reset();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls.size(), 2u);
}

TEST(CallbackRegistryTest, AThrowingCallbackEndsTheInvocationAndReleasesTheRemainingTokens) {
    const Watchdog watchdog;
    auto registry = std::make_shared<Registry>();
    std::vector<std::string> calls;
    // Captured by reference, so the same registered callback throws in the first invocation and
    // returns normally in the second.
    bool throwNow = true;
    auto first = registry->RegisterCallback([&calls](WorkingToken) { calls.push_back("first"); });
    auto second = registry->RegisterCallback([&](WorkingToken) {
        calls.push_back("second");
        if (throwNow) {
            throw std::runtime_error("observer failed");
        }
    });
    auto third = registry->RegisterCallback([&calls](WorkingToken) { calls.push_back("third"); });
    // The exception reaches the caller of InvokeCallbacks and the third callback is not called.
    // The first two stay registered, as the later invocation shows.
    EXPECT_EQ(RuntimeErrorMessage([&] { registry->InvokeCallbacks(); }), "observer failed");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    // The token prepared for the third call went with the invocation: unregistering it does not wait.
    third.Reset();
    throwNow = false;
    calls.clear();
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

// The callback registers on the registry that is calling it, so RegisterCallback must work from
// inside an invocation. The running invocation keeps to the callbacks it began with.
TEST(CallbackRegistryTest, ACallbackRegisteredDuringAnInvocationIsCalledFromTheNextOne) {
    auto registry = std::make_shared<Registry>();
    std::vector<std::string> calls;
    std::optional<CallbackRegistration> late;
    auto first = registry->RegisterCallback([&](WorkingToken) {
        calls.push_back("first");
        // Registers once. Without the check, the second invocation would register another
        // callback, and storing its handle would unregister the one under test.
        if (!late) {
            late = registry->RegisterCallback([&calls](WorkingToken) { calls.push_back("late"); });
        }
    });
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    registry->InvokeCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "late"}));
}

TEST(CallbackRegistryTest, EachCallbackReceivesItsOwnCopyOfTheArguments) {
    using States = std::map<int, std::string>;
    auto registry = std::make_shared<CallbackProviderImplementation<std::function<void(WorkingToken, States)>>>();
    std::vector<States> seen;
    auto first = registry->RegisterCallback([&seen](WorkingToken, States states) {
        // Logged before the changes. The first callback then alters its own map to hold "changed"
        // and "added", yet the second must still receive the single published entry.
        seen.push_back(states);
        states[1] = "changed";
        states[2] = "added";
    });
    auto second = registry->RegisterCallback([&seen](WorkingToken, States states) { seen.push_back(states); });
    const States published{{1, "has data"}};
    registry->InvokeCallbacks(published);
    EXPECT_EQ(seen, (std::vector<States>{published, published}));
}

// Invocations on several threads while callbacks come and go; every call hands its token to a pool task. Once an
// unregistration returns, the callback is not called again and no work of it is still running.
class CallbackRegistryStressTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CallbackRegistryStressTest, UnregistrationIsAFenceForCallsAndTheirWork) {
    const Watchdog watchdog;
    const size_t liveCallbacks = GetParam();
    // Its tasks use the slots and the queue counter, which are declared later and so destroyed
    // earlier. The test must therefore wait for the tasks before it returns, through the
    // unregistrations and the registry's reset.
    Tervan::Tasks::TaskExecutor executor(4);
    auto registry = std::make_shared<Registry>();
    // The fields are atomic because the invokers, the pool threads and the test thread share them.
    // Each slot is allocated on its own since atomics cannot be moved and callbacks keep its
    // address.
    struct Slot {
        std::atomic<bool> unregistered{false};
        std::atomic<int> violations{0};
        std::atomic<int> calls{0};
    };
    constexpr int kSlots = 1500;
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < kSlots; ++i) {
        slots.push_back(std::make_unique<Slot>());
    }
    // Tasks queued and not yet finished. Invocations never wait for an unregistration, so the invokers hold back
    // while many are queued: otherwise the pool's queue grows without bound, and every unregistration waits for it.
    std::atomic<int> queued{0};
    // A soft limit: the three invokers may each pass the check at 255 and then add a task per
    // callback. With at most nine callbacks registered at a time, the count can reach 255 + 27 =
    // 282.
    constexpr int kMostQueued = 256;
    auto makeCallback = [&executor, &queued](Slot* slot) {
        return [&executor, &queued, slot](WorkingToken token) {
            // The flag is set after Reset has returned, so a call that sees it set was running
            // later than the unregistration allows.
            if (slot->unregistered) {
                ++slot->violations;
            }
            ++slot->calls;
            // Counted before the task is submitted; otherwise a pool thread could finish it first
            // and take the counter below zero.
            ++queued;
            // The task takes over the token, so the callback's work lasts until the task has been
            // run and destroyed, not just until the call returns.
            executor.SubmitTask([slot, &queued, token = std::move(token)] {
                if (slot->unregistered) {
                    ++slot->violations;
                }
                --queued; // before the token goes, which the registry's destructor waits for
            });
        };
    };

    std::atomic<bool> running{true};
    // Each invoker completes one invocation before callbacks are registered, so the churn below
    // does not run to its end before the threads have started.
    std::latch invoking(3);
    std::vector<std::thread> invokers;
    for (int i = 0; i < 3; ++i) {
        invokers.emplace_back([&] {
            registry->InvokeCallbacks();
            invoking.count_down();
            while (running) {
                if (queued.load() < kMostQueued) {
                    registry->InvokeCallbacks();
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    invoking.wait();
    // The fixed seed gives the same sequence of victims in each run; the interleaving of the
    // threads still varies.
    std::minstd_rand random(7);
    std::vector<std::pair<Slot*, CallbackRegistration>> live;
    for (int i = 0; i < kSlots; ++i) {
        live.emplace_back(slots[i].get(), registry->RegisterCallback(makeCallback(slots[i].get())));
        // With a limit of 2, the third registration makes three live callbacks and one of them,
        // picked at random, goes. The newest may be picked too, perhaps before it was ever called.
        if (live.size() > liveCallbacks) {
            const auto victim = live.begin() + static_cast<std::ptrdiff_t>(random() % live.size());
            victim->second.Reset();
            // Set after Reset returns and not before: calls and tasks that the unregistration is
            // still waiting for are legitimate and would otherwise be counted as violations.
            victim->first->unregistered = true;
            live.erase(victim);
        }
    }
    running = false;
    // The invokers read the shared pointer by reference, so they must have ended before it is
    // reset below.
    for (auto& invoker : invokers) {
        invoker.join();
    }
    for (auto& [slot, registration] : live) {
        registration.Reset();
        slot->unregistered = true;
    }
    registry.reset(); // waits for every pool task still holding a token
    int calls = 0;
    for (const auto& slot : slots) {
        EXPECT_EQ(slot->violations.load(), 0);
        calls += slot->calls.load();
    }
    // Without calls the zero violations above would prove nothing.
    EXPECT_GT(calls, 0);
}

// A handful of callbacks, and more than an invocation calls through plain pointers.
INSTANTIATE_TEST_SUITE_P(FewAndMany, CallbackRegistryStressTest, ::testing::Values(size_t{2}, size_t{8}));

// Invocations on several threads while tokens of the same callbacks are released on others; then every registration
// and the registry go while tokens are still held on pool threads. Nothing is left waiting and nothing runs late.
TEST(CallbackRegistryConcurrencyTest, TokensReleasedOnOtherThreadsWhileInvoking) {
    const Watchdog watchdog;
    Tervan::Tasks::TaskExecutor executor(3);
    auto registry = std::make_shared<Registry>();
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    std::atomic<int> work{0};
    std::vector<CallbackRegistration> registrations;
    for (int i = 0; i < 6; ++i) {
        registrations.push_back(registry->RegisterCallback([&](WorkingToken token) {
            // The task holds a copy while the parameter is released on the invoking thread, so
            // either thread may be the one that releases the last token of a call.
            executor.SubmitTask([&, copy = token] {
                WorkingToken again = copy; // copies made and released on the pool thread
                if (gone) {
                    ++late;
                }
                ++work;
            });
        }));
    }
    constexpr int kInvokers = 3;
    constexpr int kInvocations = 300;
    // Releases the three invokers together so that their invocations overlap instead of running
    // one after another.
    std::latch start(kInvokers);
    std::vector<std::thread> invokers;
    for (int i = 0; i < kInvokers; ++i) {
        invokers.emplace_back([&] {
            start.arrive_and_wait();
            for (int n = 0; n < kInvocations; ++n) {
                registry->InvokeCallbacks();
            }
        });
    }
    for (auto& invoker : invokers) {
        invoker.join();
    }
    registrations.clear(); // each waits for the pool tasks that still hold its tokens
    // Set once the registrations are gone, so a task still running at this point would count
    // itself as late.
    gone = true;
    registry.reset();
    EXPECT_EQ(late.load(), 0);
    // Each call submits one task, so 3 invokers with 300 invocations of 6 callbacks make 5400. The
    // total is complete here because a task adds to it before its token is released.
    EXPECT_EQ(work.load(), kInvokers * kInvocations * 6);
}

} // namespace
