/*
 * Checks how records get from an upstream PipeWriter through a CompoundPipeInternals to the reader
 * that its GetOutput hands out. Connecting an input drains what is queued upstream into the
 * compound pipe's own pipe and then forwards each later push, so most cases push upstream and
 * compare what the output yields. The first cases replace and drop the source and run several
 * producers at once; the next look at the own pipe's state, callbacks and readers. The last ones
 * stall a push with HeldPush while another thread disconnects, reconnects or destroys the compound
 * pipe, and check that the operation waits for the stalled push.
 */
#include "graph/engine/Data.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/engine/pipes/detail/CompoundPipeInternals.h"
#include "graph/records/VectorData.h"
#include "support/JsonTestSupport.h"
#include "support/NumberedRecords.h"
#include "support/Watchdog.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::Data;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::WorkingToken;
using Tervan::Graph::Detail::CompoundPipeInternals;
using Record = Tervan::Graph::VectorData<uint64_t>;
using TestSupport::ErrorMessage;
using TestSupport::MakeRecord;
using TestSupport::PopAll;
using TestSupport::ValueOf;
using TestSupport::Watchdog;

// ---- Forwarding

TEST(CompoundPipeTest, ForwardsRecordsInOrderWithoutCopyingThem) {
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter upstream;
    compound.ConnectInput(PipeReader(upstream));

    // The shared pointers are kept so that the pops below can be compared by address: a copy with
    // equal values would fail.
    std::vector<std::shared_ptr<const Data>> pushed{MakeRecord(1), MakeRecord(2), MakeRecord(3)};
    for (const auto& record : pushed) {
        upstream.Push(record);
    }

    // Forwarding runs inside Push on this thread, so the source is already empty here without any
    // waiting.
    EXPECT_FALSE(upstream.HasData());
    for (const auto& record : pushed) {
        ASSERT_TRUE(output.HasData());
        EXPECT_EQ(output.Pop(), record);
    }
    EXPECT_FALSE(output.HasData());
}

TEST(CompoundPipeTest, ConnectMovesRecordsAlreadyQueuedUpstreamAheadOfLaterOnes) {
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter upstream;
    for (uint64_t value : {1, 2, 3}) {
        upstream.Push(MakeRecord(value));
    }

    compound.ConnectInput(PipeReader(upstream));
    EXPECT_FALSE(upstream.HasData());
    upstream.Push(MakeRecord(4));

    EXPECT_EQ(PopAll(output), (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST(CompoundPipeTest, DisconnectStopsForwardingAndKeepsForwardedRecords) {
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter upstream;
    compound.ConnectInput(PipeReader(upstream));
    upstream.Push(MakeRecord(1));

    compound.DisconnectInput();
    upstream.Push(MakeRecord(2));

    // Record 2 missing here shows only that it was not forwarded; the check on upstream below
    // shows that it was not lost either.
    EXPECT_EQ(PopAll(output), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(upstream.HasData()) << "a record pushed after the disconnect stays upstream";
    compound.DisconnectInput(); // nothing connected: nothing to do
}

TEST(CompoundPipeTest, ReconnectingReplacesTheSourceAndKeepsTheOutput) {
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter first;
    PipeWriter second;
    compound.ConnectInput(PipeReader(first));
    first.Push(MakeRecord(1));

    compound.ConnectInput(PipeReader(second));
    first.Push(MakeRecord(2));
    second.Push(MakeRecord(10));
    // Record 2 went into the first source after it was replaced, so it must not appear between 1
    // and 10.
    EXPECT_EQ(PopAll(output), (std::vector<uint64_t>{1, 10}));

    // The first source's pipe kept what was pushed while it was not connected.
    compound.ConnectInput(PipeReader(first));
    second.Push(MakeRecord(11));
    first.Push(MakeRecord(3));
    // The reconnect drains the waiting 2 before 3 is pushed, while 11 went into the second source
    // after that one was replaced and stays there.
    EXPECT_EQ(PopAll(output), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(second.HasData());
}

// Producers pushing into one source at once: a record pushed into the empty source goes straight on unless another
// push is forwarding, and then waits its turn in the source. Each producer's records keep their order, and none is
// lost or left behind.
TEST(CompoundPipeTest, ConcurrentProducersKeepTheirOrderThroughTheCompoundPipe) {
    const Watchdog watchdog(60s);
    constexpr uint64_t kProducers = 3;
    constexpr uint64_t kCount = 20000;
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter upstream;
    compound.ConnectInput(PipeReader(upstream));

    // One count for each producer and one for this thread, so that pushing and popping begin
    // together.
    std::latch start(kProducers + 1);
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            start.arrive_and_wait();
            for (uint64_t i = 0; i < kCount; ++i) {
                // The value carries both the producer and its position: 40007 is record 7 of
                // producer 2.
                upstream.Push(MakeRecord(p * kCount + i));
            }
        });
    }
    std::vector<uint64_t> next(kProducers, 0);
    uint64_t received = 0;
    uint64_t outOfOrder = 0;
    start.arrive_and_wait();
    // Ends only when all 60000 records have come out, so a lost record shows as a loop that never
    // finishes, not as a failed check.
    while (received < kProducers * kCount) {
        if (auto record = output.TryPop(nullptr)) {
            const uint64_t value = ValueOf(record);
            if (value % kCount != next[value / kCount]) {
                ++outOfOrder;
            }
            // Taken from the value received instead of being incremented, so one gap counts once:
            // after 0, 2, 3 only the 2 is out of order, since 3 is then expected.
            next[value / kCount] = value % kCount + 1;
            ++received;
        }
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_FALSE(upstream.HasData());
    EXPECT_FALSE(output.HasData());
}

// ---- Own pipe: state, callbacks, readers

TEST(CompoundPipeTest, CallbacksAndStateFollowTheOwnPipeTurningEmptyAndNonEmpty) {
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter upstream;
    compound.ConnectInput(PipeReader(upstream));
    std::vector<bool> seen; // the own pipe's emptiness at each callback; all on this thread
    // Declared after `seen` and `compound`, which the callback refers to, so it is destroyed
    // before either of them.
    const CallbackRegistration registration =
        compound.RegisterCallback([&](WorkingToken) { seen.push_back(compound.GetPipeState().hasData); });

    EXPECT_FALSE(compound.GetPipeState().hasData);
    EXPECT_EQ(compound.GetPipeState().byteCount, 0u);

    const auto first = MakeRecord(1);
    const auto second = MakeRecord(2);
    upstream.Push(first);
    upstream.Push(second);
    EXPECT_EQ(seen, (std::vector<bool>{true})) << "one callback per transition, not per record";
    EXPECT_TRUE(compound.GetPipeState().hasData);
    EXPECT_EQ(compound.GetPipeState().byteCount, first->GetMemoryBytes() + second->GetMemoryBytes());

    // Only the second pop empties the pipe, so the two together add a single false to `seen`.
    output.Pop();
    output.Pop();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_EQ(compound.GetPipeState().byteCount, 0u);
}

TEST(CompoundPipeTest, RefusesAThirdOutputReaderAndAnEmptyCallback) {
    CompoundPipeInternals compound;
    // Two readers are handed out before the refusal; both are held in variables so that they still
    // exist when the third is asked for.
    PipeReader reader = compound.GetOutput();
    PipeReader replacement = compound.GetOutput();
    EXPECT_EQ(ErrorMessage([&] { compound.GetOutput(); }), "A pipe can only have one reader");
    EXPECT_EQ(ErrorMessage([&] { compound.RegisterCallback({}); }), "Cannot register a nullptr function");
}

TEST(CompoundPipeTest, OutputReaderOutlivesTheCompoundPipe) {
    PipeWriter upstream;
    // Declared outside the block so that it outlives the compound pipe; the own pipe, with record
    // 1 in it, lives on through this reader.
    PipeReader output;
    {
        CompoundPipeInternals compound;
        output = compound.GetOutput();
        compound.ConnectInput(PipeReader(upstream));
        upstream.Push(MakeRecord(1));
    }
    upstream.Push(MakeRecord(2)); // no longer forwarded, and nothing refers to the gone compound pipe
    EXPECT_EQ(PopAll(output), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(upstream.HasData());
}

// ---- A forwarding call of the old source still running when the source is replaced or dropped

// Holds the first push into the pipe of `reader` at a forwarder registered on it, until the operation under test says
// it has returned, or for a while; a correct operation cannot return meanwhile. Registered on a source ahead of the
// compound pipe, it holds a push whose forwarding call has been prepared but not run yet: replacing or dropping the
// source waits for it, so the held record reaches the own pipe before the operation returns.
class HeldPush {
public:
    // The forwarder ignores its record argument and so never takes the record, which goes on as if
    // this forwarder were not there. It captures `this`, so the object must stay where it was
    // built.
    explicit HeldPush(PipeReader& reader)
        : mRegistration(reader.RegisterForwarder([this](WorkingToken, std::shared_ptr<const Data>*) { Hold(); })) {}

    void WaitUntilHeld() { mHeld.wait(); }

    // Ends the hold early. Callers first read what has arrived, because this call lets the held
    // push go on and would hide an operation that returned too soon.
    void OperationReturned() {
        std::lock_guard lock(mMutex);
        mReturned = true;
        mChanged.notify_all();
    }

private:
    void Hold() {
        std::unique_lock lock(mMutex);
        // mHolding is never reset, so later pushes pass straight through, also while the first
        // still waits. It also keeps mHeld, which has a count of one, from being counted down
        // twice.
        if (mHolding) {
            return;
        }
        mHolding = true;
        mHeld.count_down();
        // The wait releases mMutex, so OperationReturned can get in. It needs the time limit
        // because a correct operation is itself waiting for this push: without one, each would
        // wait for the other for ever.
        mChanged.wait_for(lock, 200ms, [this] { return mReturned; });
    }

    std::mutex mMutex; // guards mHolding and mReturned
    std::condition_variable mChanged;
    bool mHolding = false;
    bool mReturned = false;
    std::latch mHeld{1};
    // Declared last, so the members that Hold uses exist before a push can reach it and are
    // destroyed only after the registration.
    CallbackRegistration mRegistration;
};

enum class Replacement { Disconnect, ConnectAnother };

class CompoundPipeReplacementTest : public testing::TestWithParam<Replacement> {};

TEST_P(CompoundPipeReplacementTest, ARecordInFlightFromTheOldSourceArrivesBeforeTheCallReturns) {
    const Watchdog watchdog(30s);
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    PipeWriter upstream;
    PipeWriter another;
    PipeReader holdingReader(upstream);
    // Registered before the compound pipe connects, so that the push is stopped here before the
    // compound pipe's own forwarder has run.
    HeldPush held(holdingReader);
    compound.ConnectInput(PipeReader(upstream));

    std::thread producer([&] { upstream.Push(MakeRecord(1)); });
    // The replacer starts only once the push is held; otherwise the operation could finish before
    // there was anything to wait for.
    held.WaitUntilHeld();
    std::optional<bool> arrivedBeforeReturn;
    std::thread replacer([&] {
        if (GetParam() == Replacement::Disconnect) {
            compound.DisconnectInput();
        } else {
            // Nothing is ever pushed into `another`, so a record found in the output can only have
            // come from the old source.
            compound.ConnectInput(PipeReader(another));
        }
        arrivedBeforeReturn = output.HasData();
        held.OperationReturned();
    });
    replacer.join();
    producer.join();

    // An optional that was never set also differs from true. The joins above make the replacer's
    // write visible here without a lock.
    EXPECT_EQ(arrivedBeforeReturn, true);
    EXPECT_EQ(PopAll(output), (std::vector<uint64_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(Replacements,
                         CompoundPipeReplacementTest,
                         testing::Values(Replacement::Disconnect, Replacement::ConnectAnother),
                         [](const testing::TestParamInfo<Replacement>& info) {
                             // Becomes the last part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return info.param == Replacement::Disconnect ? std::string("Disconnect")
                                                                          : std::string("ConnectAnother");
                         });

TEST(CompoundPipeTest, DestructionWaitsForARunningForwardingCall) {
    const Watchdog watchdog(30s);
    PipeWriter upstream;
    PipeReader output;
    PipeReader holdingReader(upstream);
    HeldPush held(holdingReader);
    // On the heap so that the destroyer thread can run the destructor at a chosen moment, while
    // `output` stays readable.
    auto compound = std::make_unique<CompoundPipeInternals>();
    output = compound->GetOutput();
    compound->ConnectInput(PipeReader(upstream));

    std::thread producer([&] { upstream.Push(MakeRecord(1)); });
    held.WaitUntilHeld();
    std::optional<bool> arrivedBeforeReturn;
    std::thread destroyer([&] {
        compound.reset();
        arrivedBeforeReturn = output.HasData();
        held.OperationReturned();
    });
    destroyer.join();
    producer.join();

    EXPECT_EQ(arrivedBeforeReturn, true);
}

TEST(CompoundPipeTest, DisconnectWaitsForAConnectStillPushingTheRecordsItDrained) {
    const Watchdog watchdog(30s);
    CompoundPipeInternals compound;
    PipeReader output = compound.GetOutput();
    // Registered on the output this time, so what it holds is the connect's own push into the
    // compound pipe, not a producer's push upstream.
    HeldPush held(output);
    PipeWriter upstream;
    upstream.Push(MakeRecord(1));
    upstream.Push(MakeRecord(2));

    std::thread connector([&] { compound.ConnectInput(PipeReader(upstream)); }); // held after pushing record 1
    held.WaitUntilHeld();
    std::optional<std::vector<uint64_t>> arrivedBeforeReturn;
    std::thread disconnector([&] {
        compound.DisconnectInput();
        // The connecting thread cannot push record 2 until its held push of record 1 returns, so a
        // disconnect that came back early would find 2 missing here.
        arrivedBeforeReturn = PopAll(output);
        held.OperationReturned();
    });
    disconnector.join();
    connector.join();

    EXPECT_EQ(arrivedBeforeReturn, (std::vector<uint64_t>{1, 2}));
}

} // namespace
