/*
 * Drives pipes from graph/engine through PipeWriter and PipeReader handles and compares what comes
 * out, which callbacks run and what the totals say. Most tests push TestRecord objects, whose byte
 * count and sequence number are chosen by the test, then look at popped records, queued bytes and
 * callback counts. Single-threaded tests compare exact results after each operation, while
 * threaded ones let producers and consumers race and judge the outcome after joining them.
 * Callbacks stay registered as long as their CallbackRegistration lives, so the declaration order
 * of pipes, captured variables and registrations matters throughout.
 */
#include "graph/engine/Data.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "support/JsonTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::Data;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::WorkingToken;
using TestSupport::ErrorMessage;
using TestSupport::Watchdog;

// A record with a chosen footprint and a number that tells records apart.
class TestRecord : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();

    // Only the byte count is required; tests that don't look at origin or order leave producer and
    // sequence at zero.
    explicit TestRecord(size_t bytes, uint64_t producer = 0, uint64_t sequence = 0)
        : Data(TypeId()), mBytes(bytes), mProducer(producer), mSequence(sequence) {}

    // Reports the number given at construction, not memory that was really allocated, so a case
    // can queue records of 3 GiB each at no cost.
    size_t GetMemoryBytes() const override { return mBytes; }

    const size_t mBytes;
    const uint64_t mProducer;
    const uint64_t mSequence;
};

TERVAN_DEFINE_TYPE_ID(TestRecord, "PipeTest::TestRecord")

const TestRecord& AsTestRecord(const std::shared_ptr<const Data>& record) {
    // Casting to a reference throws std::bad_cast when the record is of another type. The pointer
    // must not be null, and the returned reference is good only while some shared_ptr keeps the
    // record alive.
    return dynamic_cast<const TestRecord&>(*record);
}

// Handles can be moved but not copied, and the moves cannot throw. A copyable reader would allow
// more handles on a pipe without going through the constructor that refuses a third one.
static_assert(!std::is_copy_constructible_v<PipeWriter> && !std::is_copy_assignable_v<PipeWriter>);
static_assert(!std::is_copy_constructible_v<PipeReader> && !std::is_copy_assignable_v<PipeReader>);
static_assert(std::is_nothrow_move_constructible_v<PipeWriter> && std::is_nothrow_move_assignable_v<PipeWriter>);
static_assert(std::is_nothrow_move_constructible_v<PipeReader> && std::is_nothrow_move_assignable_v<PipeReader>);
// Byte totals are fixed at 64 bits rather than size_t, so they hold sums above 4 GiB even where
// size_t is narrower.
static_assert(std::is_same_v<decltype(Tervan::Graph::PipeState::byteCount), uint64_t>);
static_assert(std::is_same_v<decltype(std::declval<PipeWriter>().GetQueuedBytes()), uint64_t>);

// ---- Which callbacks run, on which push or pop, seeing which totals

constexpr uint64_t kGiB = uint64_t{1} << 30;

// What a data callback does after logging its event. DrainThenThrow matches both conditions in the
// callback, so it empties the pipe first and throws second.
enum class DataBehaviour { Keep, Drain, Throw, DrainThenThrow };
// What a state callback does after logging its event. Record does nothing more; the conditional
// values depend on whether the pipe held data when the callback started.
enum class StateBehaviour { Record, DrainWhenNonEmpty, ThrowWhenNonEmpty, ThrowWhenEmpty, ThrowAlways };
enum class Operation { Push, PushNull, Pop };

// One operation on the pipe and what must be seen once it has returned, including the effects of
// callbacks that ran inside it.
struct Step {
    Operation operation;
    // Read for Push only; the rows for PushNull and Pop carry 0 as a filler.
    size_t bytes;                    // footprint of the pushed record
    std::string error;               // message the operation throws, empty for none
    // Each entry holds the kind of callback and the bytes queued when it ran. "data0 2104" is the
    // first data callback seeing 64 + 2040 bytes, and "state empty 0" is a state callback that
    // found no records.
    std::vector<std::string> events; // callbacks the operation ran, in order
    uint64_t queuedBytesAfter;
    bool hasDataAfter;
};

// A set of callbacks and the steps run against one pipe. The steps share that pipe, so each one
// starts from what the step before it left queued.
struct SequenceCase {
    std::string name;
    std::vector<DataBehaviour> dataCallbacks;
    std::vector<StateBehaviour> stateCallbacks;
    std::vector<Step> steps;
};

// Builds the table for the sequence test. The rows fix that data callbacks run before state
// callbacks, and that the state is reported only if the pipe still differs from before the push
// once the data callbacks are done. With a draining callback, pushing 64 bytes logs "data0 64" and
// no state event, because the pipe is empty again by then.
std::vector<SequenceCase> SequenceCases() {
    using enum DataBehaviour;
    using enum StateBehaviour;
    using enum Operation;
    // These two texts must equal the messages thrown by the callbacks in the test below, since the
    // steps compare them literally.
    const std::string dataFailed = "data callback failed";
    const std::string stateFailed = "state callback failed";
    return {
        {"a data callback that keeps the records reports every push; the state callback only transitions",
         {Keep},
         {Record},
         {{Push, 64, "", {"data0 64", "state non-empty 64"}, 64, true},
          {Push, 2040, "", {"data0 2104"}, 2104, true},
          {Pop, 0, "", {}, 2040, true},
          {Pop, 0, "", {"state empty 0"}, 0, false},
          {Push, 8, "", {"data0 8", "state non-empty 8"}, 8, true}}},
        {"a pipe that its data callback drains never changes state",
         {Drain},
         {Record},
         {{Push, 64, "", {"data0 64"}, 0, false}, {Push, 2040, "", {"data0 2040"}, 0, false}}},
        {"a data callback after the draining one finds the pipe empty",
         {Drain, Keep},
         {Record},
         {{Push, 64, "", {"data0 64", "data1 0"}, 0, false}}},
        {"data callbacks run in registration order, each seeing the record queued",
         {Keep, Keep, Drain},
         {Record},
         {{Push, 64, "", {"data0 64", "data1 64", "data2 64"}, 0, false}}},
        {"state follows the number of records, not their bytes",
         {},
         {Record},
         {{Push, 0, "", {"state non-empty 0"}, 0, true},
          {Push, 0, "", {}, 0, true},
          {Pop, 0, "", {}, 0, true},
          {Pop, 0, "", {"state empty 0"}, 0, false}}},
        {"byte totals go beyond 32 bits",
         {Keep},
         {Record},
         {{Push, 3 * kGiB, "", {"data0 3221225472", "state non-empty 3221225472"}, 3 * kGiB, true},
          {Push, 3 * kGiB, "", {"data0 6442450944"}, 6 * kGiB, true},
          {Pop, 0, "", {}, 3 * kGiB, true}}},
        {"popping an empty pipe changes nothing",
         {Keep},
         {Record},
         {{Pop, 0, "Pipe is empty", {}, 0, false}, {Push, 1, "", {"data0 1", "state non-empty 1"}, 1, true}}},
        {"a null record changes nothing",
         {Keep},
         {Record},
         {{PushNull, 0, "You may not push NULL data onto a pipe", {}, 0, false},
          {Push, 1, "", {"data0 1", "state non-empty 1"}, 1, true}}},
        {"a state callback may drain the pipe it watches",
         {Keep},
         {DrainWhenNonEmpty},
         {{Push, 64, "", {"data0 64", "state non-empty 64", "state empty 0"}, 0, false},
          {Push, 8, "", {"data0 8", "state non-empty 8", "state empty 0"}, 0, false}}},
        {"a throwing data callback stops the later data callbacks but the consumer is still told",
         {Throw, Keep},
         {Record},
         {{Push, 64, dataFailed, {"data0 64", "state non-empty 64"}, 64, true},
          {Push, 8, dataFailed, {"data0 72"}, 72, true},
          {Pop, 0, "", {}, 8, true},
          {Pop, 0, "", {"state empty 0"}, 0, false}}},
        {"a data callback's exception wins over a state callback's",
         {Throw},
         {ThrowAlways},
         {{Push, 64, dataFailed, {"data0 64", "state non-empty 64"}, 64, true}}},
        {"a data callback that drains and then throws leaves no state change",
         {DrainThenThrow},
         {Record},
         {{Push, 64, dataFailed, {"data0 64"}, 0, false}}},
        {"a state callback throwing on push leaves the record queued and the transition reported",
         {Keep},
         {ThrowWhenNonEmpty},
         {{Push, 64, stateFailed, {"data0 64", "state non-empty 64"}, 64, true},
          {Push, 8, "", {"data0 72"}, 72, true}}},
        {"a state callback throwing on pop is logged and the popped record still reaches the reader",
         {},
         {ThrowWhenEmpty},
         {{Push, 64, "", {"state non-empty 64"}, 64, true},
          {Pop, 0, "", {"state empty 0"}, 0, false},
          {Push, 8, "", {"state non-empty 8"}, 8, true}}},
    };
}

// Runs each table row on a fresh pipe, with the row's callbacks registered in table order.
// Everything happens on one thread, so the events logged by an operation are complete when it
// returns.
TEST(PipeCallbackTest, PushAndPopSequencesRunTheExpectedCallbacks) {
    for (const auto& entry : SequenceCases()) {
        SCOPED_TRACE(entry.name);
        PipeWriter writer;
        PipeReader reader(writer);
        std::vector<std::string> events;
        // Declared after the pipe handles and the event list, so it is destroyed first and the
        // callbacks are released while everything they capture by reference still exists.
        std::vector<CallbackRegistration> registrations;

        for (size_t i = 0; i < entry.dataCallbacks.size(); ++i) {
            // The index and behaviour are captured by value because the loop variable is gone by
            // the time the callback runs; the other captures are references to locals that outlive
            // the registration.
            registrations.push_back(
                reader.RegisterDataCallback([&, i, behaviour = entry.dataCallbacks[i]](WorkingToken /*token*/) {
                    // Logged before any draining or throwing, so the entry shows the total the
                    // callback found and a callback that throws still leaves its trace.
                    events.push_back("data" + std::to_string(i) + " " + std::to_string(writer.GetQueuedBytes()));
                    if (behaviour == DataBehaviour::Drain || behaviour == DataBehaviour::DrainThenThrow) {
                        // Pops inside the push that triggered this callback, so the pipe has to
                        // accept calls from its own callbacks.
                        while (reader.HasData()) {
                            reader.Pop();
                        }
                    }
                    if (behaviour == DataBehaviour::Throw || behaviour == DataBehaviour::DrainThenThrow) {
                        throw std::runtime_error("data callback failed");
                    }
                }));
        }
        for (const auto behaviour : entry.stateCallbacks) {
            registrations.push_back(writer.RegisterStateCallback([&, behaviour](WorkingToken /*token*/) {
                // Read once at the start, so the logged text and the decision to throw rest on the
                // same state.
                const bool hasData = writer.HasData();
                events.push_back(std::string("state ") + (hasData ? "non-empty " : "empty ") +
                                 std::to_string(writer.GetQueuedBytes()));
                const bool fail = behaviour == StateBehaviour::ThrowAlways ||
                                  (behaviour == StateBehaviour::ThrowWhenNonEmpty && hasData) ||
                                  (behaviour == StateBehaviour::ThrowWhenEmpty && !hasData);
                if (fail) {
                    throw std::runtime_error("state callback failed");
                }
                // The pop that empties the pipe runs this callback again, nested in the first
                // call. The inner call logs "state empty 0", finds nothing to pop and returns, so
                // the recursion stops after one level.
                if (behaviour == StateBehaviour::DrainWhenNonEmpty) {
                    while (reader.HasData()) {
                        reader.Pop();
                    }
                }
            }));
        }

        for (size_t s = 0; s < entry.steps.size(); ++s) {
            const Step& step = entry.steps[s];
            SCOPED_TRACE("step " + std::to_string(s));
            // Cleared for each step, so the comparison covers only the callbacks of this operation
            // and not those of earlier steps.
            events.clear();
            // Turns an exception into its message so that a failing operation and a successful one
            // are compared in the same way; a step without an error expects an empty string.
            const std::string error = ErrorMessage([&] {
                switch (step.operation) {
                    case Operation::Push:
                        writer.Push(std::make_shared<TestRecord>(step.bytes));
                        break;
                    case Operation::PushNull:
                        writer.Push(nullptr);
                        break;
                    case Operation::Pop:
                        reader.Pop();
                        break;
                }
            });
            EXPECT_EQ(error, step.error);
            EXPECT_EQ(events, step.events);
            // Checked after failing operations too: a push whose callback threw still has its
            // record queued, while a refused null push leaves the total as it was.
            EXPECT_EQ(writer.GetQueuedBytes(), step.queuedBytesAfter);
            EXPECT_EQ(writer.HasData(), step.hasDataAfter);
            EXPECT_EQ(reader.HasData(), step.hasDataAfter);
        }
    }
}

// Registering must not run a callback by itself, not even to report the initial empty state. One
// counter serves both callbacks because neither may move it.
TEST(PipeCallbackTest, ANewPipeIsEmptyAndRunsNoCallbackBeforeItsFirstPush) {
    PipeWriter writer;
    PipeReader reader(writer);
    int runs = 0;
    auto data = reader.RegisterDataCallback([&](WorkingToken) { ++runs; });
    auto state = writer.RegisterStateCallback([&](WorkingToken) { ++runs; });
    EXPECT_TRUE(writer.IsValid());
    EXPECT_TRUE(reader.IsValid());
    EXPECT_FALSE(writer.HasData());
    EXPECT_FALSE(reader.HasData());
    EXPECT_EQ(writer.GetQueuedBytes(), 0u);
    EXPECT_EQ(runs, 0);
}

TEST(PipeCallbackTest, EmptyCallbacksAreRefused) {
    PipeWriter writer;
    PipeReader reader(writer);
    // The braces make a callback object with no function in it, and the refusal has to come at
    // registration rather than at the first push.
    EXPECT_EQ(ErrorMessage([&] { reader.RegisterDataCallback({}); }), "Cannot register a nullptr function");
    EXPECT_EQ(ErrorMessage([&] { writer.RegisterStateCallback({}); }), "Cannot register a nullptr function");
}

TEST(PipeCallbackTest, ACallbackRegisteredDuringARunTakesPartFromTheNextRun) {
    PipeWriter writer;
    PipeReader reader(writer);
    std::vector<std::string> events;
    // Declared outside the callback that fills it; a registration local to the callback would be
    // released as soon as that run ended.
    CallbackRegistration late;
    auto first = reader.RegisterDataCallback([&](WorkingToken) {
        events.push_back("first");
        // True only in the first run, when the list holds just the entry added above. In the
        // second run the size is 2 at this point, so no further callback is registered.
        if (events.size() == 1) {
            late = reader.RegisterDataCallback([&](WorkingToken) { events.push_back("late"); });
        }
    });
    writer.Push(std::make_shared<TestRecord>(1));
    EXPECT_EQ(events, (std::vector<std::string>{"first"}));
    writer.Push(std::make_shared<TestRecord>(1));
    EXPECT_EQ(events, (std::vector<std::string>{"first", "first", "late"}));
}

TEST(PipeCallbackTest, AReleasedRegistrationIsNoLongerCalled) {
    PipeWriter writer;
    PipeReader reader(writer);
    int dataRuns = 0;
    int stateRuns = 0;
    auto data = reader.RegisterDataCallback([&](WorkingToken) { ++dataRuns; });
    auto state = writer.RegisterStateCallback([&](WorkingToken) { ++stateRuns; });
    // Exercises both ways to let go of a callback: an explicit Reset, and assigning an empty
    // registration over the old one.
    data.Reset();
    state = CallbackRegistration();
    writer.Push(std::make_shared<TestRecord>(1));
    // The push fills the pipe and this pop empties it, so a state callback that was still
    // registered would have counted twice.
    reader.Pop();
    EXPECT_EQ(dataRuns, 0);
    EXPECT_EQ(stateRuns, 0);
}

// ---- Order of records

TEST(PipeOrderTest, RecordsComeOutInPushOrderWithTheSameObjects) {
    PipeWriter writer;
    PipeReader reader(writer);
    // Keeps a reference to each pushed record, so the comparisons below are of pointers and prove
    // that the very same objects come out.
    std::vector<std::shared_ptr<const Data>> pushed;
    for (uint64_t i = 0; i < 100; ++i) {
        pushed.push_back(std::make_shared<TestRecord>(i, 0, i));
        writer.Push(pushed.back());
        // One pop for every three pushes: i = 2 pops record 0, i = 5 pops record 1 and i = 98 pops
        // record 32. The queue thus keeps growing while its front moves on.
        if (i % 3 == 2) {
            // Interleave pops with pushes so the queue wraps around its storage.
            EXPECT_EQ(reader.Pop(), pushed[i / 3]);
        }
    }
    // The loop above made 33 pops, so 100 / 3 = 33 is the first record still queued.
    for (size_t i = 100 / 3; i < pushed.size(); ++i) {
        EXPECT_EQ(reader.Pop(), pushed[i]);
    }
    EXPECT_FALSE(reader.HasData());
    EXPECT_EQ(writer.GetQueuedBytes(), 0u);
}

// Backlogs around the queue's storage steps (it grows and shrinks in blocks of 64 records), each pushed whole, drained,
// and pushed again into the storage the drain left behind.
TEST(PipeOrderTest, BacklogsDrainInOrderAndTheDrainedPipeTakesTheNextOne) {
    PipeWriter writer;
    PipeReader reader(writer);
    int reports = 0;
    const CallbackRegistration registration = writer.RegisterStateCallback([&](WorkingToken) { ++reports; });
    // Runs on across the backlogs instead of restarting, so a record left over from an earlier
    // round would show a wrong number in a later one.
    uint64_t sequence = 0;
    for (const uint64_t backlog : {1u, 63u, 64u, 65u, 129u, 1000u, 64u, 3u}) {
        SCOPED_TRACE(backlog);
        const uint64_t first = sequence;
        for (uint64_t i = 0; i < backlog; ++i) {
            writer.Push(std::make_shared<TestRecord>(10, 0, sequence++));
        }
        EXPECT_EQ(writer.GetQueuedBytes(), 10 * backlog);
        for (uint64_t i = first; i < sequence; ++i) {
            // Preset to the value that is wrong for all but the last record, so a TryPop that left
            // the flag untouched would be noticed.
            bool empty = true;
            const auto record = reader.TryPop(&empty);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(AsTestRecord(record).mSequence, i);
            // The flag describes the pipe after the pop. In a backlog of 3 it is false, false,
            // true.
            EXPECT_EQ(empty, i + 1 == sequence);
        }
        EXPECT_FALSE(reader.HasData());
        EXPECT_EQ(writer.GetQueuedBytes(), 0u);
    }
    // Each backlog filled the pipe once and emptied it once.
    EXPECT_EQ(reports, 16);
}

// Pops from a pipe whenever its state callback reports records, the way a consumer that is scheduled by the pipe's
// state works; checks that each producer's records arrive in order.
class Consumer {
public:
    // The callback captures this, so the pipe reports to the object at this address for as long as
    // the registration lives. Any report wakes the consumer, whether the pipe was filled or
    // emptied; Run decides by looking at the pipe itself.
    Consumer(PipeWriter& watched, PipeReader& reader, size_t producers) : mReader(reader), mNextSequence(producers, 0) {
        mRegistration = watched.RegisterStateCallback([this](WorkingToken) {
            // The wait below checks HasData while holding this mutex. Taking it here keeps the
            // notification from falling between that check and the moment the thread sleeps, where
            // it would be lost.
            std::lock_guard lock(mMutex);
            ++mStateRuns;
            mWake.notify_all();
        });
    }

    // Pops until `expected` records have arrived.
    void Run(uint64_t expected) {
        // The outer loop sleeps until there is something to read and the inner one empties the
        // pipe with the mutex released. Checking HasData and then calling Pop is sound only
        // because a single thread pops from this reader's pipe; with a second one the pipe could
        // become empty in between.
        while (mReceived < expected) {
            {
                std::unique_lock lock(mMutex);
                // The predicate asks the pipe, not a flag, so records pushed before Run began are
                // found without a wake-up and a report of an emptied pipe just sends the thread
                // back to sleep.
                mWake.wait(lock, [this] { return mReader.HasData(); });
            }
            while (mReader.HasData()) {
                // Held in a named variable because the reference taken on the next line points
                // into the record and would dangle once the last owner is gone.
                const auto popped = mReader.Pop();
                const auto& record = AsTestRecord(popped);
                // The call to at() throws if a record names a producer beyond the number given to
                // the constructor, instead of writing past the vector.
                if (record.mSequence != mNextSequence.at(record.mProducer)) {
                    ++mOutOfOrder;
                }
                // Follows the record that really came, so a gap is counted once. Receiving 5, 7, 8
                // counts one error at 7 and none at 8.
                mNextSequence.at(record.mProducer) = record.mSequence + 1;
                ++mReceived;
            }
        }
    }

    uint64_t Received() const { return mReceived; }
    uint64_t OutOfOrder() const { return mOutOfOrder; }
    // Call after every thread that used the pipe has finished.
    uint64_t StateRuns() {
        std::lock_guard lock(mMutex);
        return mStateRuns;
    }

private:
    PipeReader& mReader;
    std::vector<uint64_t> mNextSequence;
    // Written without a lock by the thread in Run, as is mOutOfOrder; read either of them from
    // another thread only after joining that one.
    uint64_t mReceived = 0;
    uint64_t mOutOfOrder = 0;
    // Guards mStateRuns and pairs the state callback's wake-up with the consumer's wait; taken before the pipe's lock.
    std::mutex mMutex;
    std::condition_variable mWake;
    uint64_t mStateRuns = 0;
    // The last member, so it is destroyed first: the callback is released before the mutex and the
    // condition variable it uses.
    CallbackRegistration mRegistration;
};

// Pushes count records numbered from 0, after waiting at the latch so that all participating
// threads start together and really overlap.
void Produce(PipeWriter& writer, uint64_t producer, uint64_t count, std::latch& start) {
    start.arrive_and_wait();
    for (uint64_t i = 0; i < count; ++i) {
        // Sizes cycle from 16 to 22 bytes, so a byte total that subtracts the wrong record's size
        // is likely to end away from zero.
        writer.Push(std::make_shared<TestRecord>(16 + i % 7, producer, i));
    }
}

TEST(PipeOrderTest, OneProducerAndOneConsumerOnTwoThreadsKeepTheOrder) {
    Watchdog watchdog(120s, "one producer, one consumer");
    constexpr uint64_t kCount = 20000;
    PipeWriter writer;
    PipeReader reader(writer);
    // Built before the threads start, so its state callback is registered before the first push.
    Consumer consumer(writer, reader, 1);
    std::latch start(2);
    std::thread producer([&] { Produce(writer, 0, kCount, start); });
    std::thread consuming([&] {
        start.arrive_and_wait();
        consumer.Run(kCount);
    });
    producer.join();
    consuming.join();

    EXPECT_EQ(consumer.Received(), kCount);
    EXPECT_EQ(consumer.OutOfOrder(), 0u);
    EXPECT_FALSE(writer.HasData());
    EXPECT_EQ(writer.GetQueuedBytes(), 0u);
    // The pipe ends empty as it began, and each transition was reported once.
    EXPECT_EQ(consumer.StateRuns() % 2, 0u);
}

TEST(PipeOrderTest, SeveralProducersEachKeepTheirOrder) {
    Watchdog watchdog(120s, "several producers");
    constexpr uint64_t kProducers = 4;
    constexpr uint64_t kCount = 5000;
    PipeWriter writer;
    PipeReader reader(writer);
    Consumer consumer(writer, reader, kProducers);
    // Must equal the number of threads that arrive, here four producers and one consumer; with a
    // higher count they would all wait forever.
    std::latch start(kProducers + 1);
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < kProducers; ++p) {
        // The producer's number is captured by value, since the loop variable changes while the
        // threads are already running.
        producers.emplace_back([&, p] { Produce(writer, p, kCount, start); });
    }
    std::thread consuming([&] {
        start.arrive_and_wait();
        consumer.Run(kProducers * kCount);
    });
    for (auto& producer : producers) {
        producer.join();
    }
    consuming.join();

    EXPECT_EQ(consumer.Received(), kProducers * kCount);
    // Order is promised for each producer on its own. Records of different producers may
    // interleave freely, which is why the consumer keeps one expected number per producer.
    EXPECT_EQ(consumer.OutOfOrder(), 0u);
    EXPECT_EQ(writer.GetQueuedBytes(), 0u);
    EXPECT_EQ(consumer.StateRuns() % 2, 0u);
}

// Joins three pipes with data callbacks that pop from one and push to the next. The whole chain
// runs inside the producer's push: a push to the first pipe drains it into the second, whose
// callback drains it into the last. Only the last pipe has no data callback, so only there do
// records stay queued until the consumer thread takes them.
TEST(PipeOrderTest, ForwardingDataCallbacksKeepTheOrderThroughAChain) {
    Watchdog watchdog(120s, "forwarding chain");
    constexpr uint64_t kCount = 20000;
    PipeWriter first;
    PipeWriter second;
    PipeWriter last;
    PipeReader firstReader(first);
    PipeReader secondReader(second);
    PipeReader lastReader(last);
    std::atomic<uint64_t> firstStateRuns{0};
    std::atomic<uint64_t> secondStateRuns{0};
    auto forwardFirst = firstReader.RegisterDataCallback([&](WorkingToken) {
        while (firstReader.HasData()) {
            second.Push(firstReader.Pop());
        }
    });
    auto forwardSecond = secondReader.RegisterDataCallback([&](WorkingToken) {
        while (secondReader.HasData()) {
            last.Push(secondReader.Pop());
        }
    });
    auto watchFirst = first.RegisterStateCallback([&](WorkingToken) { ++firstStateRuns; });
    auto watchSecond = second.RegisterStateCallback([&](WorkingToken) { ++secondStateRuns; });
    // Watches the last pipe, the only one of the three whose state is meant to change.
    Consumer consumer(last, lastReader, 1);

    std::latch start(2);
    std::thread producer([&] { Produce(first, 0, kCount, start); });
    std::thread consuming([&] {
        start.arrive_and_wait();
        consumer.Run(kCount);
    });
    producer.join();
    consuming.join();

    EXPECT_EQ(consumer.Received(), kCount);
    EXPECT_EQ(consumer.OutOfOrder(), 0u);
    EXPECT_EQ(firstStateRuns.load(), 0u) << "a drained pipe never changes state";
    EXPECT_EQ(secondStateRuns.load(), 0u);
    EXPECT_EQ(first.GetQueuedBytes() + second.GetQueuedBytes() + last.GetQueuedBytes(), 0u);
}

// Two readers of one pipe popping at once, while a producer pushes: every record reaches exactly one of them, and
// each sees its share in push order.
TEST(PipeOrderTest, TwoReadersPoppingAtOnceTakeEveryRecordOnce) {
    Watchdog watchdog(120s, "two readers");
    constexpr uint64_t kCount = 20000;
    PipeWriter writer;
    PipeReader readers[] = {PipeReader(writer), PipeReader(writer)};
    std::latch start(3);
    std::atomic<uint64_t> taken{0};
    // One list per thread, each written only by its own reader and looked at after the join, so
    // they need no lock.
    std::vector<uint64_t> seen[2];
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
        consumers.emplace_back([&, c] {
            start.arrive_and_wait();
            // Both threads poll without sleeping until the shared count says that all records are
            // gone. A reader that finds the pipe empty simply tries again, because the other one
            // may have taken the record.
            while (taken.load() < kCount) {
                // TryPop tests and takes in one call. HasData followed by Pop could fail here, as
                // the other reader might take the last record between the two.
                if (auto record = readers[c].TryPop(nullptr)) {
                    seen[c].push_back(AsTestRecord(record).mSequence);
                    taken.fetch_add(1);
                }
            }
        });
    }
    // The producer runs on the test's own thread and is the third arrival the latch waits for.
    Produce(writer, 0, kCount, start);
    for (auto& consumer : consumers) {
        consumer.join();
    }

    std::vector<bool> arrived(kCount, false);
    for (const auto& share : seen) {
        // Records are pushed in ascending order, so each reader's share must ascend too, with gaps
        // where the other reader took a record. Equal neighbours would pass this check; the
        // arrived table catches those.
        EXPECT_TRUE(std::is_sorted(share.begin(), share.end()));
        for (const uint64_t sequence : share) {
            ASSERT_LT(sequence, kCount);
            EXPECT_FALSE(arrived[sequence]) << "record " << sequence << " popped twice";
            arrived[sequence] = true;
        }
    }
    // With no number seen twice and all of them below kCount, a total of kCount means that none is
    // missing.
    EXPECT_EQ(seen[0].size() + seen[1].size(), kCount);
    EXPECT_FALSE(writer.HasData());
    EXPECT_EQ(writer.GetQueuedBytes(), 0u);
}

// ---- Forwarders

// A forwarder is offered a record only where taking it cannot reorder records or hide the push from a data callback;
// a taken record never enters the pipe, and one left there is queued and announced to the forwarder afterwards.
TEST(PipeForwarderTest, OffersOnlyTheRecordOfAnEmptyPipeWithoutDataCallbacks) {
    struct Case {
        const char* name;
        bool takes;        // whether the forwarder takes what it is offered
        bool dataCallback; // a data callback registered as well
        bool queuedBefore; // a record queued before the forwarder was registered
        bool offered;
        std::vector<uint64_t> queuedAfter; // in the pipe after the push
    };
    const Case cases[] = {
        {"empty pipe, forwarder takes", true, false, false, true, {}},
        {"empty pipe, forwarder leaves it", false, false, false, true, {2}},
        {"a data callback is registered", true, true, false, false, {2}},
        {"a record is queued already", true, false, true, false, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeWriter writer;
        PipeReader reader(writer);
        int stateReports = 0;
        const CallbackRegistration state = writer.RegisterStateCallback([&](WorkingToken) { ++stateReports; });
        if (c.queuedBefore) {
            writer.Push(std::make_shared<TestRecord>(8, 0, 1));
        }
        std::vector<uint64_t> offered;
        std::vector<uint64_t> taken;
        int announced = 0;
        const CallbackRegistration forwarder =
            reader.RegisterForwarder([&](WorkingToken, std::shared_ptr<const Data>* record) {
                // The forwarder is called in two ways: with a pointer to a record it may take, or
                // with null to say that a record has been queued.
                if (record == nullptr) {
                    ++announced;
                    return;
                }
                offered.push_back(AsTestRecord(*record).mSequence);
                if (c.takes) {
                    taken.push_back(AsTestRecord(*record).mSequence);
                    // Clearing the caller's pointer is how the forwarder says it took the record.
                    // Left set, the record goes into the pipe and the forwarder is called again
                    // with null.
                    record->reset();
                }
            });
        CallbackRegistration data;
        if (c.dataCallback) {
            data = reader.RegisterDataCallback([](WorkingToken) {});
        }
        // The record queued in advance has already caused a state report, so only the difference
        // counts for the push under test.
        const int reportsBefore = stateReports;

        writer.Push(std::make_shared<TestRecord>(8, 0, 2));

        EXPECT_EQ(offered, c.offered ? std::vector<uint64_t>{2} : std::vector<uint64_t>{});
        const bool wasTaken = c.offered && c.takes;
        EXPECT_EQ(announced, wasTaken ? 0 : 1) << "a queued record is announced, a taken one is not";
        // A report is due only if this push filled an empty pipe. In the last case record 1 is
        // already there, so queueing record 2 reports nothing.
        EXPECT_EQ(stateReports - reportsBefore, !wasTaken && !c.queuedBefore ? 1 : 0);
        EXPECT_EQ(writer.GetQueuedBytes(), 8 * c.queuedAfter.size());
        std::vector<uint64_t> queued;
        // Popping comes after the other checks because emptying the pipe adds a state report of
        // its own.
        while (auto record = reader.TryPop(nullptr)) {
            queued.push_back(AsTestRecord(record).mSequence);
        }
        EXPECT_EQ(queued, c.queuedAfter);
    }
}

// ---- Handles and the one-reader rule

TEST(PipeHandleTest, AWriterMayHaveTwoReadersButNotThree) {
    PipeWriter writer;
    PipeReader reader(writer);
    // A second reader is allowed so that a consumer can change over to a new handle before
    // dropping the old one. Both see the same queue: what one pops is gone for the other.
    PipeReader replacement(writer);
    EXPECT_EQ(ErrorMessage([&] { PipeReader third(writer); }), "A pipe can only have one reader");

    // The refusal leaves the pipe and its handles working.
    writer.Push(std::make_shared<TestRecord>(5));
    EXPECT_TRUE(replacement.HasData());
    EXPECT_EQ(reader.Pop()->GetMemoryBytes(), 5u);
    EXPECT_FALSE(replacement.HasData());

    // Once the consumer drops its old reader, a new one may be made again.
    reader = PipeReader();
    EXPECT_FALSE(reader.IsValid());
    PipeReader next(writer);
    EXPECT_TRUE(next.IsValid());
}

TEST(PipeHandleTest, MovingHandlesDoesNotCountAsAnotherReader) {
    PipeWriter original;
    PipeReader reader(original);
    PipeReader moved(std::move(reader));
    // A default-made reader is empty and belongs to no pipe, while a default-made writer, as
    // assignedWriter below, brings its own pipe, which the assignment replaces.
    PipeReader assigned;
    assigned = std::move(moved);
    PipeWriter writer(std::move(original));
    PipeWriter assignedWriter;
    assignedWriter = std::move(writer);

    EXPECT_FALSE(reader.IsValid());   // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(moved.IsValid());    // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(original.IsValid()); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(writer.IsValid());   // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(assigned.IsValid());
    ASSERT_TRUE(assignedWriter.IsValid());

    // The reader was moved twice and still counts as one, so this second one is accepted and the
    // third is refused.
    PipeReader second(assignedWriter);
    EXPECT_EQ(ErrorMessage([&] { PipeReader third(assignedWriter); }), "A pipe can only have one reader");
    assignedWriter.Push(std::make_shared<TestRecord>(3));
    EXPECT_EQ(assigned.Pop()->GetMemoryBytes(), 3u);
}

TEST(PipeHandleTest, AssigningAReaderReleasesTheOneItHeld) {
    PipeWriter firstWriter;
    PipeWriter secondWriter;
    PipeReader reader(firstWriter);
    PipeReader replacement(firstWriter);
    reader = PipeReader(secondWriter); // the first pipe is down to two handles again
    // This constructor would throw if the assignment above had not given up the old place, since
    // replacement still holds the other one.
    PipeReader another(firstWriter);
    EXPECT_TRUE(another.IsValid());

    secondWriter.Push(std::make_shared<TestRecord>(9));
    EXPECT_EQ(reader.Pop()->GetMemoryBytes(), 9u);
}

TEST(PipeHandleTest, AnEmptyWriterGivesAnEmptyReader) {
    PipeWriter writer;
    PipeReader first(writer);
    // Both reader places of the pipe are taken, so the reader made from the emptied writer below
    // could not succeed by joining that pipe.
    PipeReader second(writer);
    PipeWriter moved(std::move(writer));
    PipeReader fromEmpty(writer); // NOLINT(bugprone-use-after-move): no handle count applies to an empty writer
    EXPECT_FALSE(fromEmpty.IsValid());
    EXPECT_FALSE(PipeReader().IsValid());
}

TEST(PipeHandleTest, TheReaderKeepsThePipeAfterTheWriterIsGone) {
    PipeReader reader;
    {
        PipeWriter writer;
        reader = PipeReader(writer);
        writer.Push(std::make_shared<TestRecord>(1, 0, 1));
        writer.Push(std::make_shared<TestRecord>(1, 0, 2));
    }
    ASSERT_TRUE(reader.HasData());
    // The popped pointer is a temporary that lives to the end of the statement, long enough for
    // the number to be read through the returned reference.
    EXPECT_EQ(AsTestRecord(reader.Pop()).mSequence, 1u);
    EXPECT_EQ(AsTestRecord(reader.Pop()).mSequence, 2u);
    EXPECT_FALSE(reader.HasData());
}

TEST(PipeHandleTest, TheLastHandleReleasesQueuedRecordsWithoutCallbacks) {
    std::vector<std::string> events;
    std::weak_ptr<const Data> queued;
    std::vector<std::weak_ptr<const Data>> backlog;
    // The registrations are declared outside the block so that they outlive both handles and are
    // released only after the pipe is gone.
    CallbackRegistration data;
    CallbackRegistration state;
    {
        PipeWriter writer;
        PipeReader reader(writer);
        data = reader.RegisterDataCallback([&](WorkingToken) { events.push_back("data"); });
        state = writer.RegisterStateCallback([&](WorkingToken) { events.push_back("state"); });
        auto record = std::make_shared<TestRecord>(1);
        queued = record;
        // Moved into the pipe, like the backlog records below, so the test keeps only weak
        // pointers and the expiry checks depend on the pipe alone.
        writer.Push(std::move(record));
        // A backlog over several blocks of the queue's storage, the first of them partly drained.
        for (uint64_t i = 0; i < 200; ++i) {
            auto more = std::make_shared<TestRecord>(1, 0, i);
            backlog.push_back(more);
            writer.Push(std::move(more));
        }
        // Removes the first record and nine of the backlog, leaving 191 of the 201 records for the
        // last handle to release.
        for (int i = 0; i < 10; ++i) {
            reader.Pop();
        }
        // Drops the events of the pushes above, so anything found after the block came from
        // destroying the handles.
        events.clear();
    }
    EXPECT_TRUE(queued.expired());
    for (const auto& record : backlog) {
        EXPECT_TRUE(record.expired());
    }
    EXPECT_TRUE(events.empty());
    // Registrations that outlive their pipe do nothing when released.
    data.Reset();
    state = CallbackRegistration();
}

// ---- TryPop and the emptiness reports

TEST(PipeTryPopTest, TellsWhetherThePopLeftThePipeEmpty) {
    PipeWriter writer;
    PipeReader reader(writer);
    int reports = 0;
    const CallbackRegistration registration = writer.RegisterStateCallback([&](WorkingToken) { ++reports; });

    bool empty = false;
    // Unlike Pop, TryPop does not throw on an empty pipe: it returns null and sets the flag, and
    // as nothing changed no report is made.
    EXPECT_EQ(reader.TryPop(&empty), nullptr);
    EXPECT_TRUE(empty);
    EXPECT_EQ(reports, 0);

    writer.Push(std::make_shared<TestRecord>(64, 0, 1));
    writer.Push(std::make_shared<TestRecord>(2040, 0, 2));
    EXPECT_EQ(reports, 1);
    auto first = reader.TryPop(&empty);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(AsTestRecord(first).mSequence, 1u);
    EXPECT_FALSE(empty);
    EXPECT_EQ(writer.GetQueuedBytes(), 2040u);
    // Taking the first of two records leaves the pipe non-empty, so the count stays at the one
    // report from the first push.
    EXPECT_EQ(reports, 1);
    auto second = reader.TryPop(); // the flag is optional
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(AsTestRecord(second).mSequence, 2u);
    // The report of the emptied pipe is made even though the caller did not ask for the flag.
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(writer.GetQueuedBytes(), 0u);
    EXPECT_FALSE(reader.HasData());
}

// A consumer that reads until TryPop says empty and then sleeps until a state callback reports the pipe non-empty must
// never sleep through a record: every record that lands in an empty pipe is either reported or was taken by a pop
// that the consumer made, whichever way the push and the consumer's pops interleave.
TEST(PipeTryPopTest, AConsumerThatSleepsOnEmptyIsAlwaysWokenForTheNextRecord) {
    const Watchdog watchdog(120s, "AConsumerThatSleepsOnEmpty");
    constexpr uint64_t kRecords = 20000;
    PipeWriter writer;
    PipeReader reader(writer);
    std::mutex mutex; // guards filled; a leaf lock
    std::condition_variable changed;
    bool filled = false;
    // Sets the flag on every report, including those of an emptied pipe, so a wake-up does not
    // promise a record.
    const CallbackRegistration registration = writer.RegisterStateCallback([&](WorkingToken) {
        {
            // Set under the mutex so that the consumer either sees the flag when it checks or is
            // already waiting when the notification comes.
            std::lock_guard lock(mutex);
            filled = true;
        }
        changed.notify_one();
    });

    std::thread producer([&] {
        for (uint64_t i = 0; i < kRecords; ++i) {
            writer.Push(std::make_shared<TestRecord>(8, 0, i));
            // Gives the consumer a chance to catch up and empty the pipe, so that the transitions
            // between empty and non-empty happen often.
            if (i % 7 == 0) {
                std::this_thread::yield();
            }
        }
    });
    uint64_t next = 0;
    while (next < kRecords) {
        {
            // Cleared before reading: a report from now on is for a record this round may not see.
            std::lock_guard lock(mutex);
            filled = false;
        }
        // Stops as soon as a pop reports that it took the last record, without another call to
        // find the pipe empty. A record pushed right after that pop lands in an empty pipe and is
        // therefore reported.
        for (bool empty = false; !empty;) {
            auto record = reader.TryPop(&empty);
            // Reached when a round starts with nothing queued, for instance after a report that
            // the pipe was emptied.
            if (record == nullptr) {
                break;
            }
            ASSERT_EQ(AsTestRecord(record).mSequence, next);
            ++next;
        }
        // After the last record no push will set the flag again, so the loop must not go on to
        // wait for one.
        if (next == kRecords) {
            break;
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return filled; });
    }
    producer.join();
    EXPECT_FALSE(reader.HasData());
}

// Data callbacks that drain the pipe as records arrive, on two pushing threads: a record one push leaves to the other's
// callback may be reported, but every report that the pipe filled is followed by one that it emptied, so a consumer
// that follows the reports ends with the pipe known empty.
TEST(PipeTryPopTest, ADrainedPipeReportsInPairsUnderConcurrentPushes) {
    const Watchdog watchdog(60s, "APipeDrainedByItsDataCallback");
    PipeWriter writer;
    PipeReader reader(writer);
    std::mutex mutex; // serialises the drains, as a forwarding lock does; a leaf lock
    std::atomic<uint64_t> drained{0};
    std::atomic<int> reports{0};
    const CallbackRegistration data = reader.RegisterDataCallback([&](WorkingToken) {
        std::lock_guard lock(mutex);
        for (bool empty = false; !empty;) {
            // Null here means that the other thread's callback took this push's record while this
            // one waited for the mutex.
            if (reader.TryPop(&empty) == nullptr) {
                break;
            }
            drained.fetch_add(1);
        }
    });
    // Only bumps an atomic and must not take the mutex: it can run inside a TryPop made by the
    // drain, which already holds it.
    const CallbackRegistration state = writer.RegisterStateCallback([&](WorkingToken) { reports.fetch_add(1); });
    std::latch ready(2);
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&] {
            ready.arrive_and_wait();
            for (int i = 0; i < 5000; ++i) {
                writer.Push(std::make_shared<TestRecord>(8));
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Two threads push 5000 records each. The data callbacks run inside the pushes and are the
    // only ones that pop, so after the join all 10000 must have been drained.
    EXPECT_EQ(drained.load(), 10000u);
    // Reports come in pairs at most: a record one producer's callback left behind for the other's to take.
    EXPECT_EQ(reports.load() % 2, 0);
    EXPECT_FALSE(reader.HasData());
}

} // namespace
