/*
 * Checks a pipe dock from outside: records pushed into writers must come out of the right readers
 * in order, and the dock must publish its input ports' states when they change. A `PipeWriter`
 * stands in for whatever feeds a port, and the reader a dock hands out stands in for whatever
 * empties it. Forwarding happens inside the pushing or connecting call, while publications run as
 * pool tasks. The fixture tests therefore use a pool with one worker and queue a low-priority task
 * to learn that the publications are done. The two stress tests at the end run real threads
 * against larger pools.
 */
#include "graph/engine/Data.h"
#include "graph/engine/Port.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "support/JsonTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::DependencyInjector;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::Data;
using Tervan::Graph::InternalPipeDock;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeState;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::Port;
using Tervan::Graph::WorkingToken;
using Tervan::Tasks::TaskExecutor;
using Record = Tervan::Graph::VectorData<uint64_t>;
using TestSupport::ErrorMessage;
using TestSupport::Watchdog;
using States = std::map<Port, PipeState>;

// The dock is a move-only handle; a second handle to the same dock has to be asked for with
// `Share()`.
static_assert(!std::is_copy_constructible_v<InternalPipeDock> && !std::is_copy_assignable_v<InternalPipeDock>);
// The reconnect test keeps docks in a growing vector, which moves its elements to new storage; a
// move that cannot throw keeps that growth free of half-moved states.
static_assert(std::is_nothrow_move_constructible_v<InternalPipeDock>);
static_assert(std::is_same_v<decltype(std::declval<InternalPipeDock>().GetQueuedBytes()), uint64_t>);

// A record carrying its source and its number within that source.
std::shared_ptr<const Data> MakeSourcedRecord(uint64_t value, uint64_t source = 0) {
    // The source goes first and the number second: value 5 of source 1 is stored as {1, 5}.
    // `SourceOf` and `NumberOf` rely on these positions.
    return std::make_shared<Record>(std::vector<uint64_t>{source, value});
}

// The cast to a reference throws `std::bad_cast` for a record of another type, so a wrong record
// fails the test instead of being misread.
uint64_t SourceOf(const std::shared_ptr<const Data>& record) {
    return dynamic_cast<const Record&>(*record).mData->at(0);
}

uint64_t NumberOf(const std::shared_ptr<const Data>& record) {
    return dynamic_cast<const Record&>(*record).mData->at(1);
}

// Drains the reader, so the result shows both what arrived and in which order, and the pipe is
// empty afterwards.
std::vector<uint64_t> PopNumbers(PipeReader& reader) {
    std::vector<uint64_t> values;
    while (reader.HasData()) {
        values.push_back(NumberOf(reader.Pop()));
    }
    return values;
}

// Records made here hold exactly two numbers, so one sample gives the size that the byte
// expectations multiply.
const uint64_t kRecordBytes = MakeSourcedRecord(0)->GetMemoryBytes();

// Turns states into text that can be compared whole: port "in" with index 0, no data and no bytes
// becomes "{in,0: empty,0}". Ports are joined in map order, and no ports give an empty string.
std::string Describe(const States& states) {
    std::string text;
    for (const auto& [port, state] : states) {
        text += "{" + port.name + "," + std::to_string(port.index) + ": " + (state.hasData ? "data" : "empty") + "," +
                std::to_string(state.byteCount) + "}";
    }
    return text;
}

// Hands out the same executor on each call, so a test can queue its own tasks on the very pool
// that the dock publishes on.
class OwnPoolProvider : public Tervan::Graph::TaskExecutorProvider {
public:
    explicit OwnPoolProvider(size_t threads) : mExecutor(std::make_shared<TaskExecutor>(threads)) {}
    std::shared_ptr<TaskExecutor> GetTaskExecutor() override { return mExecutor; }

private:
    std::shared_ptr<TaskExecutor> mExecutor;
};

// Collects what a dock publishes.
class PublicationLog {
public:
    // The callback keeps the address of this log and runs on a pool thread, which is why it takes
    // the lock that `Take` also takes.
    explicit PublicationLog(InternalPipeDock& dock)
        : mRegistration(dock.RegisterPipeStateCallback([this](WorkingToken, States states) {
              std::lock_guard lock(mMutex);
              mPublications.push_back(Describe(states));
          })) {}

    // The publications so far, forgetting them.
    std::vector<std::string> Take() {
        std::lock_guard lock(mMutex);
        // The result is built before the lock is released, so a publication lands either in this
        // result or in the next one.
        return std::exchange(mPublications, {});
    }

private:
    std::mutex mMutex; // guards mPublications
    std::vector<std::string> mPublications;
    // Declared last on purpose: the mutex and the list exist before a callback can be registered,
    // and the registration is destroyed before they are.
    CallbackRegistration mRegistration;
};

// A dock on a one-worker pool, so that a task queued behind the dock's publications runs after all of them.
class PipeDockTest : public testing::Test {
protected:
    // The provider has to be in the injector before `MakeDock` is called, since a dock cannot be
    // constructed without a task pool.
    PipeDockTest() : mProvider(std::make_shared<OwnPoolProvider>(1)) { mInjector.Add(mProvider); }

    InternalPipeDock MakeDock() { return InternalPipeDock(mInjector); }

    // Returns once every publication asked for so far has been made: publications run at priority 0, before this
    // task, and a publication that asks for another queues it at priority 0 as well.
    void WaitForPublications() {
        // The task refers to this local promise; waiting for its future keeps the promise in scope
        // until the value is set. A worker still blocked by a `PoolHold` would never get to the
        // task.
        std::promise<void> done;
        mProvider->GetTaskExecutor()->SubmitTask([&done] { done.set_value(); }, -1);
        done.get_future().wait();
    }

    // Keeps the pool's one worker busy until released, so that publications wait for a whole sequence of changes.
    class PoolHold {
    public:
        explicit PoolHold(TaskExecutor& pool) {
            pool.SubmitTask([this] {
                mStarted.count_down();
                mReleased.wait();
            });
            // Returns only once the worker is inside the task. Without this wait, a publication
            // could still run before the pool is really held.
            mStarted.wait();
        }
        ~PoolHold() { Release(); }
        // The task on the worker uses this object's address, so the object has to stay where it
        // was made.
        PoolHold(const PoolHold&) = delete;
        PoolHold& operator=(const PoolHold&) = delete;

        void Release() {
            // Both the test and the destructor may call this, and counting a latch below zero is
            // undefined, so only the first call counts down.
            if (!mDone) {
                mDone = true;
                mReleased.count_down();
            }
        }

    private:
        std::latch mStarted{1};
        std::latch mReleased{1};
        bool mDone = false;
    };

    std::shared_ptr<OwnPoolProvider> mProvider;
    DependencyInjector mInjector;
    // Waits such as the one in `WaitForPublications` have no time limit of their own; this is what
    // bounds a test that hangs.
    const Watchdog mWatchdog{60s};
};

// ---- Construction and errors

TEST_F(PipeDockTest, ConstructionWithoutATaskPoolIsRefused) {
    // The braces matter: with parentheses the line would declare a function instead of
    // constructing a dock. The injector is empty, so it has no provider to offer.
    EXPECT_EQ(ErrorMessage([] { InternalPipeDock dock{DependencyInjector()}; }), "Unable to obtain desired interface");
}

TEST_F(PipeDockTest, RefusesAnEmptyCallbackAndAThirdReaderOfAPort) {
    InternalPipeDock dock = MakeDock();
    EXPECT_EQ(ErrorMessage([&] { dock.RegisterPipeStateCallback({}); }), "Cannot register a nullptr function");

    // A port gives out two readers at a time, the second as a replacement for the first. Both are
    // kept in variables so that they are still alive when the third is asked for.
    PipeReader input = dock.GetInputReader("in", 0);
    PipeReader inputReplacement = dock.GetInputReader("in", 0);
    EXPECT_EQ(ErrorMessage([&] { dock.GetInputReader("in", 0); }), "A pipe can only have one reader");
    PipeReader output = dock.GetOutputReader("out", 0);
    PipeReader outputReplacement = dock.GetOutputReader("out", 0);
    EXPECT_EQ(ErrorMessage([&] { dock.GetOutputReader("out", 0); }), "A pipe can only have one reader");

    // The refused request leaves the input port as it was, and the output port does not show up
    // among the states.
    EXPECT_EQ(Describe(dock.GetPipeStates()), "{in,0: empty,0}");
}

// ---- Input ports and publication

TEST_F(PipeDockTest, AKernelReaderTakenBeforeAnyConnectionShowsAnEmptyPort) {
    InternalPipeDock dock = MakeDock();
    PublicationLog log(dock);

    PipeReader kernelReader = dock.GetInputReader("in", 0);
    EXPECT_FALSE(kernelReader.HasData());
    EXPECT_EQ(Describe(dock.GetPipeStates()), "{in,0: empty,0}");
    WaitForPublications();
    EXPECT_TRUE(log.Take().empty()) << "taking a reader is not a change";

    // Nothing has been pushed here, so the publication that follows comes from the connection
    // itself and not from data arriving.
    PipeWriter upstream;
    dock.ConnectInput(PipeReader(upstream), "in", 0);
    WaitForPublications();
    EXPECT_EQ(log.Take(), std::vector<std::string>{"{in,0: empty,0}"}) << "connecting publishes";
}

TEST_F(PipeDockTest, PublishesWhenAnInputTurnsNonEmptyAndEmptyAgain) {
    InternalPipeDock dock = MakeDock();
    PublicationLog log(dock);
    PipeReader kernelReader = dock.GetInputReader("in", 0);
    PipeWriter upstream;
    dock.ConnectInput(PipeReader(upstream), "in", 0);
    WaitForPublications();
    // Drops the publication caused by connecting, so that the later comparisons see only what
    // pushing and popping cause.
    log.Take();

    // With the worker held, all three pushes happen before the publication runs. It then reports
    // three records' bytes, which shows that states are read when the publication is made and not
    // when it is asked for.
    PoolHold hold(*mProvider->GetTaskExecutor());
    for (uint64_t value : {1, 2, 3}) {
        upstream.Push(MakeSourcedRecord(value));
    }
    // Has to come before the wait, which needs the same single worker.
    hold.Release();
    WaitForPublications();
    EXPECT_EQ(log.Take(), std::vector<std::string>{"{in,0: data," + std::to_string(3 * kRecordBytes) + "}"})
        << "only the first record turns the pipe non-empty";
    EXPECT_EQ(dock.GetQueuedBytes(), 3 * kRecordBytes);

    // Three pops make one publication, because only the last of them turns the pipe empty.
    EXPECT_EQ(PopNumbers(kernelReader), (std::vector<uint64_t>{1, 2, 3}));
    WaitForPublications();
    EXPECT_EQ(log.Take(), std::vector<std::string>{"{in,0: empty,0}"});
    EXPECT_EQ(dock.GetQueuedBytes(), 0u);
}

TEST_F(PipeDockTest, EveryCallbackGetsEachPublicationWithAllInputPortsInPortOrder) {
    InternalPipeDock dock = MakeDock();
    PublicationLog first(dock);
    PublicationLog second(dock);
    // The ports are taken out of order on purpose; the expected text lists them by name and then
    // by index.
    PipeReader requests1 = dock.GetInputReader("requests", 1);
    PipeReader requests0 = dock.GetInputReader("requests", 0);
    PipeReader in0 = dock.GetInputReader("in", 0);
    PipeWriter upstream;

    dock.ConnectInput(PipeReader(upstream), "requests", 1);
    WaitForPublications();

    const std::string expected = "{in,0: empty,0}{requests,0: empty,0}{requests,1: empty,0}";
    EXPECT_EQ(Describe(dock.GetPipeStates()), expected);
    EXPECT_EQ(first.Take(), std::vector<std::string>{expected});
    EXPECT_EQ(second.Take(), std::vector<std::string>{expected});
}

TEST_F(PipeDockTest, QueuedBytesSumTheInputPorts) {
    InternalPipeDock dock = MakeDock();
    PipeReader a = dock.GetInputReader("a", 0);
    PipeReader b = dock.GetInputReader("b", 0);
    PipeWriter upstreamA;
    PipeWriter upstreamB;
    dock.ConnectInput(PipeReader(upstreamA), "a", 0);
    dock.ConnectInput(PipeReader(upstreamB), "b", 0);
    upstreamA.Push(MakeSourcedRecord(1));
    upstreamB.Push(MakeSourcedRecord(2));
    upstreamB.Push(MakeSourcedRecord(3));

    // One record in "a" and two in "b" make three. No wait is needed, since the dock is asked
    // directly and the pushes have already forwarded their records.
    EXPECT_EQ(dock.GetQueuedBytes(), 3 * kRecordBytes);
    EXPECT_EQ(Describe(dock.GetPipeStates()),
              "{a,0: data," + std::to_string(kRecordBytes) + "}{b,0: data," + std::to_string(2 * kRecordBytes) + "}");
}

TEST_F(PipeDockTest, ConnectingMovesRecordsAlreadyUpstreamIntoTheKernelPipeDuringTheCall) {
    InternalPipeDock dock = MakeDock();
    PipeReader kernelReader = dock.GetInputReader("in", 0);
    PipeWriter upstream;
    upstream.Push(MakeSourcedRecord(1));
    upstream.Push(MakeSourcedRecord(2));

    dock.ConnectInput(PipeReader(upstream), "in", 0);

    // Checked straight after connecting, with no wait: both waiting records have already left the
    // upstream pipe. Record 3 then lines up behind them.
    EXPECT_FALSE(upstream.HasData());
    upstream.Push(MakeSourcedRecord(3));
    EXPECT_EQ(PopNumbers(kernelReader), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(PipeDockTest, ConnectingFirstCreatesThePortThatTheKernelThenReads) {
    InternalPipeDock dock = MakeDock();
    PublicationLog log(dock);
    PipeWriter upstream;
    dock.ConnectInput(PipeReader(upstream), "in", 0);
    upstream.Push(MakeSourcedRecord(1));

    // The port already exists and holds record 1, so this reader has to join the existing pipe
    // rather than start a new one.
    PipeReader kernelReader = dock.GetInputReader("in", 0);
    EXPECT_EQ(PopNumbers(kernelReader), (std::vector<uint64_t>{1}));
    WaitForPublications();
    const auto publications = log.Take();
    ASSERT_FALSE(publications.empty());
    // How many publications came before depends on when the worker ran between the push and the
    // pop, so only the final state is compared.
    EXPECT_EQ(publications.back(), "{in,0: empty,0}");
}

TEST_F(PipeDockTest, DisconnectingStopsForwardingAndKeepsWhatArrived) {
    InternalPipeDock dock = MakeDock();
    PipeReader kernelReader = dock.GetInputReader("in", 0);
    PipeWriter upstream;
    dock.ConnectInput(PipeReader(upstream), "in", 0);
    upstream.Push(MakeSourcedRecord(1));

    dock.DisconnectInput("in", 0);
    upstream.Push(MakeSourcedRecord(2));

    // Record 1 was forwarded before the disconnect and stays readable; record 2 stays behind in
    // the upstream pipe.
    EXPECT_EQ(PopNumbers(kernelReader), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(upstream.HasData());
}

TEST_F(PipeDockTest, DisconnectingAPortTheDockDoesNotHaveCreatesNothing) {
    InternalPipeDock dock = MakeDock();
    // Disconnecting unknown ports neither throws nor adds them to the states.
    dock.DisconnectInput("in", 0);
    dock.DisconnectOutput("out", 0);
    EXPECT_TRUE(dock.GetPipeStates().empty());
}

TEST_F(PipeDockTest, ReconnectingReplacesTheSourceAndKeepsTheKernelReader) {
    InternalPipeDock dock = MakeDock();
    PublicationLog log(dock);
    PipeReader kernelReader = dock.GetInputReader("in", 0);
    PipeWriter first;
    PipeWriter second;
    dock.ConnectInput(PipeReader(first), "in", 0);
    first.Push(MakeSourcedRecord(1));

    dock.ConnectInput(PipeReader(second), "in", 0);
    first.Push(MakeSourcedRecord(2));
    second.Push(MakeSourcedRecord(10));

    // Record 1 arrived before the switch and is kept, record 2 stays with the replaced source, and
    // 10 comes from the new one, all through the same kernel reader.
    EXPECT_EQ(PopNumbers(kernelReader), (std::vector<uint64_t>{1, 10}));
    EXPECT_TRUE(first.HasData());
    WaitForPublications();
    const auto publications = log.Take();
    ASSERT_FALSE(publications.empty());
    EXPECT_EQ(publications.back(), "{in,0: empty,0}");
}

TEST_F(PipeDockTest, SharedHandlesReachTheSameDock) {
    InternalPipeDock nodeHandle = MakeDock();
    InternalPipeDock kernelHandle = nodeHandle.Share();
    PipeReader kernelReader = kernelHandle.GetInputReader("in", 0);
    PipeWriter upstream;

    nodeHandle.ConnectInput(PipeReader(upstream), "in", 0);
    nodeHandle = InternalPipeDock(); // the kernel's handle keeps the dock
    // The connection was made through the handle that has just been replaced, yet it still
    // forwards, because it belongs to the shared dock and not to the handle.
    upstream.Push(MakeSourcedRecord(1));

    EXPECT_EQ(kernelHandle.GetQueuedBytes(), kRecordBytes);
    EXPECT_EQ(PopNumbers(kernelReader), (std::vector<uint64_t>{1}));
}

// ---- Output ports

TEST_F(PipeDockTest, OutputPortsAreNeitherPublishedNorCounted) {
    InternalPipeDock dock = MakeDock();
    PublicationLog log(dock);
    PipeWriter kernelWriter;
    dock.ConnectOutput(PipeReader(kernelWriter), "out", 0);
    PipeReader downstream = dock.GetOutputReader("out", 0);

    kernelWriter.Push(MakeSourcedRecord(1));
    WaitForPublications();

    // The output pipe holds record 1 at this point, so the empty states and the zero bytes show
    // that outputs are left out, not that nothing was there.
    EXPECT_TRUE(dock.GetPipeStates().empty());
    EXPECT_EQ(dock.GetQueuedBytes(), 0u);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(PopNumbers(downstream), (std::vector<uint64_t>{1}));
}

TEST_F(PipeDockTest, RecordsTravelFromAProducerKernelThroughBothDocksInOrder) {
    InternalPipeDock producer = MakeDock();
    InternalPipeDock consumer = MakeDock();
    PublicationLog consumerLog(consumer);
    PipeWriter kernelWriter;
    kernelWriter.Push(MakeSourcedRecord(1)); // written before the output is bound: moved on at ConnectOutput
    producer.ConnectOutput(PipeReader(kernelWriter), "out", 0);
    PipeReader consumerKernel = consumer.GetInputReader("in", 0);
    consumer.ConnectInput(producer.GetOutputReader("out", 0), "in", 0);
    kernelWriter.Push(MakeSourcedRecord(2));
    kernelWriter.Push(MakeSourcedRecord(3));

    EXPECT_FALSE(kernelWriter.HasData()) << "forwarding is synchronous";
    EXPECT_EQ(PopNumbers(consumerKernel), (std::vector<uint64_t>{1, 2, 3}));
    WaitForPublications();
    const auto publications = consumerLog.Take();
    ASSERT_FALSE(publications.empty());
    EXPECT_EQ(publications.back(), "{in,0: empty,0}");

    // Cuts only the link from the kernel's writer to the output port; the consumer stays connected
    // to that port. Record 4 therefore waits in the writer until the output is bound again, and
    // goes ahead of record 5.
    producer.DisconnectOutput("out", 0);
    kernelWriter.Push(MakeSourcedRecord(4));
    EXPECT_FALSE(consumerKernel.HasData());
    EXPECT_TRUE(kernelWriter.HasData());

    producer.ConnectOutput(PipeReader(kernelWriter), "out", 0);
    kernelWriter.Push(MakeSourcedRecord(5));
    EXPECT_EQ(PopNumbers(consumerKernel), (std::vector<uint64_t>{4, 5}));
}

// What a producer pushes after its consumer disconnected stays in the output's own pipe: a node that goes takes it
// out to say what goes with it, but never while a consumer still reads the pipe.
TEST_F(PipeDockTest, UnconsumedOutputIsTakenOnlyOnceNoConsumerReadsIt) {
    InternalPipeDock producer = MakeDock();
    InternalPipeDock consumer = MakeDock();
    PipeWriter kernelWriter;
    producer.ConnectOutput(PipeReader(kernelWriter), "out", 0);
    PipeReader consumerKernel = consumer.GetInputReader("in", 0);
    consumer.ConnectInput(producer.GetOutputReader("out", 0), "in", 0);
    kernelWriter.Push(MakeSourcedRecord(1));
    EXPECT_TRUE(producer.TakeUnconsumedOutput("out", 0).empty()) << "delivered, and a consumer reads the pipe";

    // A second reader of the output, taken while the consumer still holds the first, so that the
    // port remains in use after the consumer disconnects.
    PipeReader direct = producer.GetOutputReader("out", 0);
    consumer.DisconnectInput("in", 0);
    kernelWriter.Push(MakeSourcedRecord(2));
    EXPECT_TRUE(producer.TakeUnconsumedOutput("out", 0).empty()) << "another reader still takes it";
    // Lets go of the last reader. The refused call above removed nothing, so record 2 is still
    // there and is taken together with 3.
    direct = PipeReader();
    kernelWriter.Push(MakeSourcedRecord(3));
    std::vector<uint64_t> taken;
    for (const auto& record : producer.TakeUnconsumedOutput("out", 0)) {
        taken.push_back(NumberOf(record));
    }
    EXPECT_EQ(taken, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(PopNumbers(consumerKernel), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(producer.TakeUnconsumedOutput("none", 0).empty());
}

// ---- Teardown

TEST_F(PipeDockTest, ReleasingTheDockWaitsForARunningPublication) {
    // Held by pointer so that the test can choose the moment of destruction and see whether it
    // returns too early.
    auto dock = std::make_unique<InternalPipeDock>(MakeDock());
    std::latch publishing(1);
    std::mutex mutex; // guards released
    std::condition_variable changed;
    bool released = false;
    std::optional<bool> releasedDuringPublication;
    CallbackRegistration registration = dock->RegisterPipeStateCallback([&](WorkingToken, States) {
        std::unique_lock lock(mutex);
        // Later publications leave at once: the first result must stand, and the latch must not be
        // counted down twice.
        if (releasedDuringPublication.has_value()) {
            return;
        }
        publishing.count_down();
        // A correct release cannot return meanwhile; give a wrong one the time to.
        changed.wait_for(lock, 200ms, [&] { return released; });
        releasedDuringPublication = released;
    });
    PipeWriter upstream;
    dock->ConnectInput(PipeReader(upstream), "in", 0);

    // Makes sure the callback is running before the release starts; otherwise there might be
    // nothing to wait for. Waiting on the condition inside the callback gives up the mutex, so an
    // early return of `reset` could set `released` and be noticed.
    publishing.wait();
    dock.reset();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    std::lock_guard lock(mutex);
    // An optional without a value does not equal false, so this also fails if the callback never
    // recorded a result.
    EXPECT_EQ(releasedDuringPublication, false);
}

// ---- Concurrency

// A consumer that, like a node, looks at its input only when the dock publishes that it has data: a lost publication
// leaves records in the pipe that nobody takes, and the watchdog ends the test: a busy machine makes each of the many
// hand-overs slow, but only a lost one stops the records for good.
TEST(PipeDockConcurrencyTest, APublicationFollowsEveryChangeSoNoRecordIsStranded) {
    const Watchdog watchdog(60s, "publication stress");
    DependencyInjector injector;
    injector.Add(std::make_shared<OwnPoolProvider>(4));
    InternalPipeDock dock(injector);
    // Taken before the callback is registered, so the port exists and `states.at` finds it in each
    // publication.
    PipeReader kernelReader = dock.GetInputReader("in", 0);

    std::mutex mutex; // guards generation and hasData
    std::condition_variable published;
    uint64_t generation = 0;
    bool hasData = false;
    CallbackRegistration registration = dock.RegisterPipeStateCallback([&](WorkingToken, States states) {
        std::lock_guard lock(mutex);
        ++generation;
        hasData = states.at(Port{"in", 0}).hasData;
        published.notify_all();
    });

    constexpr uint64_t kRecords = 20000;
    PipeWriter upstream;
    dock.ConnectInput(PipeReader(upstream), "in", 0);
    std::thread producer([&] {
        std::mt19937 random(7);
        for (uint64_t value = 0; value < kRecords;) {
            // Between 1 and 8 records, cut to what is left: with 19997 pushed, at most 3 follow,
            // so the count ends exactly at `kRecords`. Short bursts with yields between them make
            // the pipe turn empty and non-empty often.
            const uint64_t burst = std::min<uint64_t>(kRecords - value, 1 + random() % 8);
            for (uint64_t i = 0; i < burst; ++i) {
                upstream.Push(MakeSourcedRecord(value++));
            }
            std::this_thread::yield();
        }
    });

    uint64_t expected = 0;
    uint64_t handled = 0;
    while (expected < kRecords) {
        {
            std::unique_lock lock(mutex);
            // Comparing counters instead of waiting for a signal means that a publication made
            // while records were being popped is still seen: the wait then returns at once.
            // Several publications may be handled in one go.
            published.wait(lock, [&] { return generation != handled; });
            handled = generation;
            if (!hasData) {
                continue;
            }
        }
        // Must go on until the pipe is empty, since further records in a non-empty pipe cause no
        // new publication. It runs without the mutex, so callbacks are not held up meanwhile.
        while (kernelReader.HasData()) {
            ASSERT_EQ(NumberOf(kernelReader.Pop()), expected);
            ++expected;
            // Reported for each record, which lets a slow run be told from one where the records
            // have stopped.
            watchdog.Progress();
        }
    }
    producer.join();
    EXPECT_EQ(expected, kRecords);
}

// Two producer kernels push through their output ports while another thread keeps moving the consumer's input between
// them (and off). The consumer's kernel reader stays the same; every record arrives once and in its source's order;
// and once a connect or disconnect has returned, nothing more arrives from the source it replaced.
TEST(PipeDockConcurrencyTest, ReconnectingUnderLoadLosesNothingAndCutsTheOldSourceOff) {
    const Watchdog watchdog(60s, "reconnect stress");
    DependencyInjector injector;
    injector.Add(std::make_shared<OwnPoolProvider>(2));
    constexpr uint64_t kSources = 2;
    // One past the last source, here 2. It matches no record's source, so allowing only `kNone`
    // means that no record may arrive at all.
    constexpr uint64_t kNone = kSources;
    // How far a producer may run ahead of the consumer: bounds what piles up in a source's pipe while it is not
    // connected, and keeps the producers pushing for the whole run, however fast the reconnecting goes.
    constexpr uint64_t kMaximumAhead = 64;

    std::vector<InternalPipeDock> producers;
    std::vector<PipeWriter> kernelWriters(kSources);
    for (uint64_t source = 0; source < kSources; ++source) {
        producers.emplace_back(injector);
        producers.back().ConnectOutput(PipeReader(kernelWriters[source]), "out", 0);
    }
    InternalPipeDock consumer(injector);
    PipeReader kernelReader = consumer.GetInputReader("in", 0);

    // The producers push for as long as the consumer reconnects.
    std::atomic<bool> stop{false};
    // Each producer writes only its own slot, and the slots are read after the threads are joined,
    // so plain numbers are enough.
    std::vector<uint64_t> produced(kSources, 0);
    std::vector<std::atomic<uint64_t>> consumed(kSources);
    std::latch started(kSources);
    std::vector<std::thread> threads;
    for (uint64_t source = 0; source < kSources; ++source) {
        // `source` is captured by value because the loop variable changes and ends while the
        // thread is still running.
        threads.emplace_back([&, source] {
            started.count_down();
            uint64_t value = 0;
            while (!stop.load()) {
                // With 64 pushed and none consumed the producer yields; once one is consumed it
                // may push number 64. The difference cannot wrap, since only records already
                // pushed are counted as consumed.
                if (value - consumed[source].load() >= kMaximumAhead) {
                    std::this_thread::yield();
                    continue;
                }
                kernelWriters[source].Push(MakeSourcedRecord(value++, source));
            }
            produced[source] = value;
        });
    }

    std::vector<uint64_t> next(kSources, 0);
    uint64_t current = kNone;
    // Takes what the kernel pipe holds (while the producers run, a bounded part of it); `allowedA` and `allowedB` are
    // the sources it may come from.
    auto take = [&](uint64_t allowedA, uint64_t allowedB) {
        // The bound is enough to clear out a replaced source: at most 64 of its records can be
        // outstanding, and they stand ahead of the new source's. After `stop` there is no limit,
        // as what is left is finite.
        for (uint64_t taken = 0; kernelReader.HasData() && (stop.load() || taken < kMaximumAhead); ++taken) {
            const auto record = kernelReader.Pop();
            const uint64_t source = SourceOf(record);
            // A failed assertion leaves only this lambda, so the reconnect loop checks for fatal
            // failures itself and still gets to the join.
            ASSERT_TRUE(source == allowedA || source == allowedB)
                << "record " << NumberOf(record) << " of source " << source << " arrived after it was replaced";
            ASSERT_EQ(NumberOf(record), next[source]) << "source " << source;
            // Tells the producer how many of its records were taken: after number 0 the count is
            // 1, which is also the next number expected.
            consumed[source].store(++next[source]);
        }
    };

    started.wait();
    std::mt19937 random(11);
    for (int round = 0; round < 3000 && !testing::Test::HasFatalFailure(); ++round) {
        take(current, current);
        // Picks 0, 1 or 2, where 2 disconnects the input. Picking the current source changes
        // nothing, and the round is skipped.
        const uint64_t target = random() % (kSources + 1);
        if (target == kNone) {
            consumer.DisconnectInput("in", 0);
        } else if (target != current) {
            consumer.ConnectInput(producers[target].GetOutputReader("out", 0), "in", 0);
        } else {
            continue;
        }
        // Records of the replaced source may have arrived until the call returned.
        take(current, target);
        // From here on the old source is no longer allowed, so a late record from it fails the
        // first `take` of the next round.
        current = target;
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    // Collect the rest of every source.
    for (uint64_t source = 0; source < kSources; ++source) {
        // Empties the kernel pipe before switching, then visits the sources not connected now. If
        // the run ended on source 0, only source 1 needs connecting; if it ended disconnected,
        // both do.
        take(current, current);
        if (source != current) {
            consumer.ConnectInput(producers[source].GetOutputReader("out", 0), "in", 0);
            take(current, source);
            current = source;
        }
    }
    take(current, current);
    for (uint64_t source = 0; source < kSources; ++source) {
        // `take` has checked that the numbers run on without gaps or repeats, so equal counts mean
        // that each record arrived exactly once.
        EXPECT_EQ(next[source], produced[source]) << "source " << source;
        // Without this, a source that never pushed anything would pass the comparison above with 0
        // equal to 0.
        EXPECT_GT(produced[source], 0u);
    }
}

} // namespace
