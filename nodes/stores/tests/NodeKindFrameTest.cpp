#include "graph/engine/Api.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/state/CloneStateRecord.h"
#include "graph/state/NodeState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/NodeKindInterface.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tervan::Graph::AcceptedApis;
using Tervan::Graph::Api;
using Tervan::Graph::Data;
using Tervan::Graph::Kernel;
using Tervan::Graph::NodeCategory;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::NodeKindDescription;
using Tervan::Graph::NodeKindFrame;
using Tervan::Graph::NodeKindInterface;
using Tervan::Graph::NodeState;
using Tervan::Graph::PortDescription;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;
using Tervan::Redux::ReduxStore;
using TestSupport::NodeHarness;
using TestSupport::RuntimeErrorMessage;
using Records = std::vector<std::shared_ptr<const Data>>;

// A state record of a kind's own class, to show that the whole record is built and kept.
class FrameTestState : public NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    FrameTestState() : Tervan::Redux::State(TypeId()) {}
    std::shared_ptr<Tervan::Redux::State> Clone() const override { return Tervan::Graph::CloneStateRecord(*this); }
    int64_t mOwnMember = 42;
};

TERVAN_DEFINE_TYPE_ID(FrameTestState, "Tervan::Graph::Tests::FrameTestState")

class TestApi : public Api {
public:
    explicit TestApi(int value, std::shared_ptr<std::atomic<int>> destroyed = nullptr)
        : mValue(value), mDestroyed(std::move(destroyed)) {}
    ~TestApi() override {
        if (mDestroyed) {
            ++*mDestroyed;
        }
    }
    const int mValue;

private:
    std::shared_ptr<std::atomic<int>> mDestroyed;
};

class OtherApi : public Api {
public:
    explicit OtherApi(bool& destroyed) : mDestroyed(destroyed) {}
    ~OtherApi() override { mDestroyed = true; }

private:
    bool& mDestroyed;
};

const NodeKindDescription& TestDescription() {
    static const NodeKindDescription description{
        {{"in", 1, {"Tervan::Graph::VectorData<int16_t>", "Tervan::Graph::SamplingConfigurationData"}}},
        {{"out", 4, {"Tervan::Graph::VectorData<int16_t>"}}},
        "Tervan::Graph::Tests::ProvidedApi",
        "Tervan::Graph::Tests::TestApi",
    };
    return description;
}

// A small kind built on the frame: forwards vectors, refuses everything else, takes a TestApi.
class FrameTestKind : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    FrameTestKind() : Kernel(TypeId()) {}

    std::shared_ptr<NodeState> GetInitialState() override {
        return TestDescription().MakeInitialState<FrameTestState>();
    }
    void Initialize(ReduxStore&,
                    Tervan::Graph::InternalPipeDock&& dock,
                    Tervan::DependencyInjector injector,
                    const Configuration&) override {
        mFrame.Initialize(std::move(dock), std::move(injector));
    }
    bool IsValid(ReduxStore::Dispatcher& dispatcher) override {
        const auto state = NodeKindFrame::GetNodeState(dispatcher);
        return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
               NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1;
    }
    void StartExecution(ReduxStore::Dispatcher& dispatcher) override { mFrame.Start(dispatcher); }
    void Execute(ReduxStore::Dispatcher&) override {
        const auto item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        if (NodeKindFrame::RecordAs<VectorData<int16_t>>(item) == nullptr) {
            throw std::runtime_error("Data type is unsupported by FrameTestKind");
        }
        mFrame.Push(item);
    }
    void ShutdownExecution(ReduxStore::Dispatcher&) override {}
    void SetApi(std::unique_ptr<Api> api, size_t) override { mInterface.Set(std::move(api)); }
    void ClearApi(size_t) override { mInterface.Clear(); }

    NodeKindFrame mFrame;
    NodeKindInterface<TestApi> mInterface;
};

TERVAN_DEFINE_TYPE_ID(FrameTestKind, "Tervan::Graph::Tests::FrameTestKind")

std::shared_ptr<const Data> Vector(std::vector<int16_t> samples) {
    return std::make_shared<const VectorData<int16_t>>(std::move(samples));
}

std::shared_ptr<const Data> Configuration() {
    return std::make_shared<const SamplingConfigurationData>(Tervan::SamplingConfiguration{1000.0, {}}, 0.0);
}

class NodeKindFrameTest : public ::testing::Test {
protected:
    NodeKindFrameTest() : mHarness(std::make_unique<FrameTestKind>()) {}

    FrameTestKind& Kind() { return mHarness.GetKernelAs<FrameTestKind>(); }

    NodeHarness mHarness;
};

// ---- Initial state

TEST_F(NodeKindFrameTest, InitialStateIsTheKindsRecordWithFirstNodeStateMembersAndDeclaredPorts) {
    const auto state = mHarness.GetStateAs<FrameTestState>();
    ASSERT_NE(state, nullptr) << "the record must be of the kind's own class";
    EXPECT_EQ(state->GetTypeId(), FrameTestState::TypeId());
    EXPECT_EQ(state->mOwnMember, 42);
    EXPECT_EQ(state->mName, "unnamed");
    EXPECT_EQ(state->mCategory, NodeCategory::Node);
    EXPECT_EQ(state->mMemoryBytes, 0u);
    EXPECT_EQ(state->mExecutionState, NodeExecutionState::Invalid);
    EXPECT_EQ(state->mExecutionPriority, 0u);
    EXPECT_EQ(state->mApiProvided, "Tervan::Graph::Tests::ProvidedApi");
    ASSERT_TRUE(state->mApisAccepted.has_value());
    EXPECT_EQ(state->mApisAccepted->mCompatibleTypes, std::vector<std::string>{"Tervan::Graph::Tests::TestApi"});
    EXPECT_TRUE(state->mApisAccepted->mConnectedIndexes.empty());
    EXPECT_EQ(state->mApisAccepted->mHighestValidIndex, 0u);
    EXPECT_FALSE(state->mSerializationStatus.has_value());

    ASSERT_EQ(state->mInputPorts.size(), 1u);
    EXPECT_EQ(
        state->mInputPorts.at("in"),
        (PortDescription{1, {"Tervan::Graph::VectorData<int16_t>", "Tervan::Graph::SamplingConfigurationData"}, {}}));
    ASSERT_EQ(state->mOutputPorts.size(), 1u);
    EXPECT_EQ(state->mOutputPorts.at("out"), (PortDescription{4, {"Tervan::Graph::VectorData<int16_t>"}, {}}));
}

TEST(NodeKindDescriptionTest, KindWithoutInterfacesPublishesBothAsNull) {
    const NodeKindDescription description{{{"in", 1, {"A"}}}, {{"out", 100, {"B", "C"}}}};
    const auto state = description.MakeInitialState();
    EXPECT_EQ(state->GetTypeId(), NodeState::TypeId());
    EXPECT_FALSE(state->mApiProvided.has_value());
    EXPECT_FALSE(state->mApisAccepted.has_value());

    Tervan::Graph::NodeStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    const auto json = TestSupport::Compact(converter.ToJson(*state, registry));
    EXPECT_EQ(json, R"({"type":"Tervan::Graph::NodeState","name":"unnamed","category":"Node","memoryBytes":0,)"
                    R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,"apisAccepted":null,)"
                    R"("inputPorts":{"in":{"length":1,"supportedDataTypes":["A"],"attachedIndexes":[]}},)"
                    R"("outputPorts":{"out":{"length":100,"supportedDataTypes":["B","C"],"attachedIndexes":[]}},)"
                    R"("serializationStatus":null})");
}

// ---- Validity

TEST(NodeKindFrameCountTest, CountsAttachedIndexesAndZeroForAMissingPort) {
    const NodeKindFrame::PortMap ports{{"in", PortDescription{16, {}, {3, 0, 7}}},
                                       {"none", PortDescription{1, {}, {}}}};
    EXPECT_EQ(NodeKindFrame::CountAttached(ports, "in"), 3u);
    EXPECT_EQ(NodeKindFrame::CountAttached(ports, "none"), 0u);
    EXPECT_EQ(NodeKindFrame::CountAttached(ports, "missing"), 0u);
}

TEST_F(NodeKindFrameTest, StartingWithoutAnInputPipeLeavesTheNodeInvalidAndOpensNothing) {
    mHarness.AttachOutput("out", 0);
    EXPECT_FALSE(mHarness.Start());
    EXPECT_EQ(mHarness.GetState()->mExecutionState, NodeExecutionState::Invalid);
    EXPECT_EQ(Kind().mFrame.GetWriterCount(), 0u);
}

// ---- Pipe ends

TEST_F(NodeKindFrameTest, OneWriterPerAttachedOutputIndexEachGettingTheSameRecord) {
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 3);
    mHarness.AttachOutput("out", 0);
    ASSERT_TRUE(mHarness.Start());
    EXPECT_EQ(mHarness.GetState()->mExecutionState, NodeExecutionState::Executing);
    EXPECT_EQ(Kind().mFrame.GetWriterCount(), 2u);

    const auto first = Vector({1, 2});
    const auto second = Vector({3});
    mHarness.Push(first);
    mHarness.Push(second);
    EXPECT_EQ(mHarness.RunUntilIdle(), 2u) << "one item per pass";

    for (const size_t index : {0, 3}) {
        const auto sent = mHarness.TakeOutput("out", index);
        ASSERT_EQ(sent.size(), 2u) << index;
        EXPECT_EQ(sent[0], first) << "the same record object, not a copy";
        EXPECT_EQ(sent[1], second);
    }
}

TEST_F(NodeKindFrameTest, ExecuteWithNothingWaitingSendsNothing) {
    mHarness.Execute(); // before any start: no reader yet
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 0);
    ASSERT_TRUE(mHarness.Start());
    mHarness.Execute();
    EXPECT_TRUE(mHarness.TakeOutput("out", 0).empty());
}

TEST_F(NodeKindFrameTest, RestartsReplaceTheWritersAndKeepReadingTheSameInput) {
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 1);
    mHarness.Push(Vector({1})); // queued before the first start
    ASSERT_TRUE(mHarness.Start());
    for (int restart = 0; restart < 3; ++restart) {
        mHarness.Stop();
        ASSERT_TRUE(mHarness.Start());
    }
    // A connection change on an executing node restarts it as well.
    mHarness.AttachOutput("out", 2);
    EXPECT_EQ(mHarness.GetState()->mExecutionState, NodeExecutionState::Executing);
    EXPECT_EQ(Kind().mFrame.GetWriterCount(), 2u) << "writers of earlier starts must not pile up";

    mHarness.Push(Vector({2}));
    mHarness.RunUntilIdle();
    EXPECT_EQ(mHarness.TakeOutput("out", 1).size(), 2u);
    EXPECT_EQ(mHarness.TakeOutput("out", 2).size(), 2u);
}

TEST_F(NodeKindFrameTest, RefusedConnectionLeavesAnExecutingNodeRunningWithItsWriters) {
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 0);
    ASSERT_TRUE(mHarness.Start());
    EXPECT_EQ(RuntimeErrorMessage([&] { mHarness.AttachOutput("out", 0); }),
              "specified port index is already occupied");
    EXPECT_EQ(mHarness.GetState()->mExecutionState, NodeExecutionState::Executing);
    EXPECT_EQ(Kind().mFrame.GetWriterCount(), 1u);
    mHarness.Push(Vector({1}));
    mHarness.RunUntilIdle();
    EXPECT_EQ(mHarness.TakeOutput("out", 0).size(), 1u);
}

TEST_F(NodeKindFrameTest, UnsupportedRecordFailsThePassIsConsumedAndTheNextOneIsHandled) {
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 0);
    ASSERT_TRUE(mHarness.Start());
    mHarness.Push(Configuration());
    mHarness.Push(Vector({5}));
    EXPECT_EQ(RuntimeErrorMessage([&] { mHarness.Execute(); }), "Data type is unsupported by FrameTestKind");
    EXPECT_TRUE(mHarness.TakeOutput("out", 0).empty());
    EXPECT_EQ(mHarness.RunUntilIdle(), 1u);
    EXPECT_EQ(mHarness.TakeOutput("out", 0).size(), 1u);
}

TEST(NodeKindFrameRecordTest, RecordAsMatchesByTypeIdOnly) {
    const auto vector = Vector({1});
    EXPECT_EQ(NodeKindFrame::RecordAs<VectorData<int16_t>>(vector).get(), vector.get());
    EXPECT_EQ(NodeKindFrame::RecordAs<VectorData<uint8_t>>(vector), nullptr);
    EXPECT_EQ(NodeKindFrame::RecordAs<SamplingConfigurationData>(vector), nullptr);
    EXPECT_EQ(NodeKindFrame::RecordAs<VectorData<int16_t>>(nullptr), nullptr);
}

// ---- Interfaces

TEST_F(NodeKindFrameTest, SetApiRefusesNullAndForeignInterfacesKeepingTheHeldOne) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    mHarness.SetApi(std::make_unique<TestApi>(1, destroyed));
    ASSERT_NE(Kind().mInterface.Get(), nullptr);

    EXPECT_EQ(RuntimeErrorMessage([&] { Kind().SetApi(nullptr, 0); }), "Cannot UniquePtrCast nullptr");
    bool otherDestroyed = false;
    EXPECT_EQ(RuntimeErrorMessage([&] { Kind().SetApi(std::make_unique<OtherApi>(otherDestroyed), 0); }),
              "UniquePtrCast failed");
    EXPECT_TRUE(otherDestroyed) << "a refused interface is destroyed";
    ASSERT_NE(Kind().mInterface.Get(), nullptr);
    EXPECT_EQ(Kind().mInterface.Get()->mValue, 1);
    EXPECT_EQ(*destroyed, 0);

    // A pass's copy keeps a replaced interface alive until the pass lets go of it.
    auto inUse = Kind().mInterface.Get();
    mHarness.SetApi(std::make_unique<TestApi>(2, destroyed));
    EXPECT_EQ(Kind().mInterface.Get()->mValue, 2);
    EXPECT_EQ(*destroyed, 0);
    inUse.reset();
    EXPECT_EQ(*destroyed, 1);

    mHarness.ClearApi();
    EXPECT_EQ(Kind().mInterface.Get(), nullptr);
    EXPECT_EQ(*destroyed, 2);
    mHarness.ClearApi(); // nothing held
}

// ---- Converters

TEST(NodeKindConvertersTest, MakesOneOfEachInTheOrderGiven) {
    const auto converters = Tervan::Graph::MakeConverters<Tervan::ToFromJsonConverter<VectorData<uint8_t>>,
                                                          Tervan::Graph::NodeStateJsonConverter>();
    ASSERT_EQ(converters.size(), 2u);
    EXPECT_EQ(converters[0]->GetTypeName(), "Tervan::Graph::VectorData<uint8_t>");
    EXPECT_EQ(converters[1]->GetTypeName(), "Tervan::Graph::NodeState");
    EXPECT_TRUE(Tervan::Graph::MakeConverters<>().empty());
}

// ---- Concurrency

// A pass may still run while the node restarts or its interface changes (the engine does not wait for it).
TEST_F(NodeKindFrameTest, PassesOverlappingRestartsAndInterfaceChangesStaySound) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(30), "frame stress");
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 0);
    ASSERT_TRUE(mHarness.Start());

    constexpr int kRecords = 2000;
    std::latch started(2);
    std::atomic<bool> done{false};
    std::thread pass([&] {
        started.arrive_and_wait();
        for (int i = 0; i < kRecords; ++i) {
            mHarness.Push(Vector({static_cast<int16_t>(i)}));
            Kind().Execute(mHarness.GetDispatcher());
            if (const auto api = Kind().mInterface.Get()) {
                EXPECT_GE(api->mValue, 0);
            }
        }
        done = true;
    });
    started.arrive_and_wait();
    for (int round = 0; !done; ++round) {
        if (round % 2 == 0) {
            ASSERT_TRUE(mHarness.Start()); // a restart replaces the writer list
        } else {
            mHarness.SetApi(std::make_unique<TestApi>(round));
        }
    }
    pass.join();

    // The current list delivers, and restarts do not pile writers up.
    mHarness.TakeOutput("out", 0);
    mHarness.Push(Vector({-1}));
    mHarness.RunUntilIdle();
    EXPECT_EQ(mHarness.TakeOutput("out", 0).size(), 1u);
    EXPECT_EQ(Kind().mFrame.GetWriterCount(), 1u);
}

// A start of the running node (a graph Start while the graph runs, a pipe change at the node) while a pass pushes: the
// pass may still hold the list the start replaced, and each index keeps its pipe, so its consumer gets every record
// once, in order. Here index 0 stays attached while index 1 comes and goes and plain starts come in between.
TEST_F(NodeKindFrameTest, StartsOfTheRunningNodeLoseNoRecordAPassPushes) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "frame start stress");
    mHarness.AttachInput("in");
    mHarness.AttachOutput("out", 0);
    ASSERT_TRUE(mHarness.Start());

    constexpr int kRecords = 3000;
    std::latch started(2);
    std::atomic<bool> done{false};
    std::thread pass([&] {
        started.arrive_and_wait();
        for (int i = 0; i < kRecords; ++i) {
            mHarness.Push(Vector({static_cast<int16_t>(i)}));
            Kind().Execute(mHarness.GetDispatcher());
            watchdog.Progress();
        }
        done = true;
    });
    started.arrive_and_wait();
    for (int round = 0; !done; ++round) {
        switch (round % 3) {
            case 0:
                ASSERT_TRUE(mHarness.Start());
                break;
            case 1:
                mHarness.AttachOutput("out", 1);
                break;
            default:
                mHarness.DetachOutput("out", 1);
                break;
        }
    }
    pass.join();

    std::vector<int16_t> received;
    for (const auto& record : mHarness.TakeOutput("out", 0)) {
        received.push_back(NodeKindFrame::RecordAs<VectorData<int16_t>>(record)->mData->at(0));
    }
    std::vector<int16_t> sent(kRecords);
    std::iota(sent.begin(), sent.end(), int16_t{0});
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "index 0 lost or reordered records";
}

// ---- Kinds that carry captures

// Passes every record on, as a creator does, and carries captures.
class CarryingKind : public FrameTestKind {
public:
    void Initialize(ReduxStore& store,
                    Tervan::Graph::InternalPipeDock&& dock,
                    Tervan::DependencyInjector injector,
                    const Configuration& configuration) override {
        FrameTestKind::Initialize(store, std::move(dock), std::move(injector), configuration);
        mFrame.CarryCaptures("CarryingKind", VectorData<int16_t>::TypeId());
    }
    bool ShouldProcess(const std::map<Tervan::Graph::Port, Tervan::Graph::PipeState>& states) override {
        return mFrame.HasHoldsDue() || Kernel::ShouldProcess(states);
    }
    void ShutdownExecution(ReduxStore::Dispatcher&) override { mFrame.Shutdown(); }
    void Execute(ReduxStore::Dispatcher&) override {
        const auto pass = mFrame.EnterPass();
        if (!pass) {
            return;
        }
        if (const auto item = mFrame.Pop()) {
            const auto* vector = dynamic_cast<const VectorData<int16_t>*>(item.get());
            mFrame.Push(item, vector != nullptr ? static_cast<int64_t>(vector->mData->size()) : int64_t{0});
        }
    }
};

// The opening record of capture `capture` (none for null), saying that `previous`, numbered `previousNumber`, came
// before it on its output.
std::shared_ptr<const SamplingConfigurationData> OpeningOf(
    const std::shared_ptr<Tervan::Graph::CaptureCutoff>& capture,
    const std::shared_ptr<Tervan::Graph::CaptureCutoff>& previous = nullptr,
    uint64_t previousNumber = 0) {
    auto opening = std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{1000.0, {}}, 0.0);
    opening->mCapture = capture;
    opening->mCaptureNumber = capture != nullptr ? capture->Number() : 0;
    opening->mPreviousCapture = previous;
    opening->mPreviousCaptureNumber = previousNumber;
    return opening;
}

std::shared_ptr<const Data> EndOf(const std::shared_ptr<Tervan::Graph::CaptureCutoff>& capture) {
    return std::make_shared<const Tervan::Graph::CaptureEndData>(capture->Number(), capture);
}

// An output whose pipe goes in the middle of a capture's stream keeps taking the stream, held by the node for a pipe
// added back, up to the capture's end, and nothing after; the pipe added back gets, first, the record that takes the
// stream up where the output began to hold it (its sample zero and the sample of the capture moved on by the samples
// sent before), then what was held, then the record that takes up the stream that runs now. One whose pipe goes between
// captures takes the next capture so, from its start; a pipe added in the middle of a stream it had no part in takes
// the stream up where it stands.
TEST(NodeKindFrameCarryTest, AnOutputRemovedDuringAStreamHoldsItUpToTheCapturesEnd) {
    NodeHarness harness(std::make_unique<CarryingKind>());
    harness.AttachInput("in");
    harness.AttachOutput("out", 0);
    harness.AttachOutput("out", 1);
    ASSERT_TRUE(harness.Start());
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 7);
    auto opening = std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{1000.0, {}}, 0.0);
    opening->mCapture = capture;
    opening->mDelaySamples = 3;
    const auto first = Vector({1, 1, 1});
    harness.Push(opening);
    harness.Push(first);
    harness.RunUntilIdle();
    EXPECT_EQ(harness.TakeOutput("out", 0), (Records{opening, first}));
    harness.TakeOutput("out", 1);

    harness.DetachOutput("out", 0);
    const auto second = Vector({2});
    const auto end = std::make_shared<const Tervan::Graph::CaptureEndData>(7, capture);
    harness.Push(second);
    harness.Push(end);
    harness.Push(Configuration());
    harness.Push(Vector({3}));
    harness.RunUntilIdle();
    EXPECT_TRUE(harness.TakeOutput("out", 0).empty()) << "held by the node";
    EXPECT_EQ(harness.TakeOutput("out", 1).size(), 4u);

    // Added back after the capture's end: what it held, behind the record that takes the stream up where it began to
    // hold, even with nothing more coming in; then the stream that runs now, taken up where it stands.
    harness.AttachOutput("out", 0);
    harness.RunUntilIdle();
    const Records resumed = harness.TakeOutput("out", 0);
    ASSERT_EQ(resumed.size(), 4u);
    const auto taken = NodeKindFrame::RecordAs<SamplingConfigurationData>(resumed[0]);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->mResumeSample, 3) << "the three samples sent before";
    EXPECT_EQ(taken->mDelaySamples, 3);
    EXPECT_EQ(taken->mCapture.lock(), capture);
    EXPECT_NEAR(taken->mSamplingConfiguration.mSampleZeroTime - Tervan::GraphTime{}, 0.003, 1e-12);
    EXPECT_EQ((Records{resumed[1], resumed[2]}), (Records{second, end})) << "held up to the capture's end";
    const auto now = NodeKindFrame::RecordAs<SamplingConfigurationData>(resumed[3]);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->mResumeSample, 1) << "after the one sample of the stream that runs";

    // Removed and added back to the same consumer before the node ran: it stands where it did.
    harness.DetachOutput("out", 0);
    harness.AttachOutput("out", 0);
    harness.RunUntilIdle();
    EXPECT_TRUE(harness.TakeOutput("out", 0).empty());
    harness.Push(Configuration());
    harness.RunUntilIdle();
    harness.TakeOutput("out", 0);
    harness.DetachOutput("out", 0);
    harness.Push(Vector({4}));
    harness.RunUntilIdle();
    TestSupport::LockedStdoutCapture output;
    harness.AttachOutput("out", 0);
    harness.RunUntilIdle();
    const Records again = harness.TakeOutput("out", 0);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(NodeKindFrame::RecordAs<SamplingConfigurationData>(again[0]), nullptr) << "the stream taken up, then";
    EXPECT_EQ(again[1]->GetTypeId(), VectorData<int16_t>::TypeId()) << "the held sample";
    // A pipe added in the middle of a stream takes it up where it stands, and the stream's end.
    harness.DetachOutput("out", 1);
    harness.AttachOutput("out", 2);
    const auto fifth = Vector({5});
    harness.Push(fifth);
    const auto joinedEnd = std::make_shared<const Tervan::Graph::CaptureEndData>(8);
    harness.Push(joinedEnd);
    harness.RunUntilIdle();
    const Records joined = harness.TakeOutput("out", 2);
    ASSERT_EQ(joined.size(), 3u);
    const auto join = NodeKindFrame::RecordAs<SamplingConfigurationData>(joined[0]);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->mResumeSample, 1) << "after the sample the stream carried before";
    EXPECT_EQ((Records{joined[1], joined[2]}), (Records{fifth, joinedEnd}));
    EXPECT_TRUE(output.Text().empty()) << output.Text();
    const auto next = Configuration();
    harness.Push(next);
    harness.RunUntilIdle();
    EXPECT_EQ(harness.TakeOutput("out", 2), Records{next});
    harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(9));
    harness.RunUntilIdle();
    harness.TakeOutput("out", 0);
    // A pipe removed between captures holds the next capture, up to its end, and nothing after: the pipe added back
    // gets it from its start, then takes up the stream that runs.
    harness.DetachOutput("out", 0);
    const Records held{Configuration(), Vector({5}), std::make_shared<const Tervan::Graph::CaptureEndData>(10)};
    for (const auto& record : held) {
        harness.Push(record);
    }
    harness.Push(Configuration());
    harness.RunUntilIdle();
    harness.AttachOutput("out", 0);
    harness.RunUntilIdle();
    const Records back = harness.TakeOutput("out", 0);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ((Records{back[0], back[1], back[2]}), held);
    EXPECT_NE(NodeKindFrame::RecordAs<SamplingConfigurationData>(back[3]), nullptr);
}

// Samples that reach a kind that carries captures in the middle of a stream whose opening record it never took are
// dropped; one line names their capture once the input tells which it is, and marks that capture alone: its end, the
// next capture's record (which names the capture before it, whose end was lost on the way), or, when the node goes
// first, what is still queued on its input. With nothing to tell it, the line names none and nothing is marked.
TEST(NodeKindFrameCarryTest, SamplesOfAStreamJoinedInItsMiddleAreChargedToTheirOwnCapture) {
    enum class Then { End, NextCapture, NextCaptureTakenUp, RemovedWithTheEndQueued, RemovedWithNothingQueued };
    struct Case {
        const char* name;
        Then then;
        const char* line;
    };
    const Case cases[] = {
        {"its end comes", Then::End,
         "CarryingKind drops 2 samples of capture 4 that reached it outside the capture's stream, without its "
         "sampling configuration"},
        {"the next capture's record comes", Then::NextCapture,
         "CarryingKind drops 2 samples of capture 4 that reached it outside the capture's stream"},
        {"a record that takes the next capture up in its middle comes", Then::NextCaptureTakenUp,
         "CarryingKind drops 2 samples of capture 5 that reached it outside the capture's stream"},
        {"removed with its end queued", Then::RemovedWithTheEndQueued,
         "CarryingKind drops 2 samples of capture 4 that reached it outside the capture's stream"},
        {"removed with nothing queued", Then::RemovedWithNothingQueued,
         "CarryingKind drops 2 samples that reached it outside any stream, without their sampling configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LockedStdoutCapture output;
        std::map<uint64_t, int> marks;
        const auto capture = [&](uint64_t number) {
            return std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", number,
                                                                  [&marks, number] { ++marks[number]; });
        };
        const auto joined = capture(4);
        const auto next = capture(5);
        {
            NodeHarness harness(std::make_unique<CarryingKind>());
            harness.AttachInput("in");
            harness.AttachOutput("out", 0);
            ASSERT_TRUE(harness.Start());
            harness.Push(Vector({1}));
            harness.Push(Vector({2}));
            harness.RunUntilIdle();
            EXPECT_TRUE(harness.TakeOutput("out", 0).empty());
            switch (c.then) {
                case Then::End:
                    harness.Push(EndOf(joined));
                    break;
                case Then::NextCapture:
                    harness.Push(OpeningOf(next, joined, 4));
                    harness.Push(Vector({3}));
                    harness.Push(EndOf(next));
                    break;
                case Then::NextCaptureTakenUp:
                    // They lay in the middle of that capture's stream, before where the record takes it up.
                    harness.Push(OpeningOf(next, joined, 4)->TakingUp(2));
                    harness.Push(Vector({3}));
                    harness.Push(EndOf(next));
                    break;
                case Then::RemovedWithTheEndQueued:
                    harness.Stop();
                    harness.Push(EndOf(joined));
                    break;
                case Then::RemovedWithNothingQueued:
                    break;
            }
            if (c.then != Then::RemovedWithTheEndQueued) {
                // (A stopped node takes nothing.)
                harness.RunUntilIdle();
            }
            if (c.then == Then::NextCapture || c.then == Then::NextCaptureTakenUp) {
                EXPECT_EQ(harness.TakeOutput("out", 0).size(), 3u) << "the next capture passes whole";
            }
        }
        const auto lines = output.LinesStartingWith("CarryingKind drops ");
        ASSERT_EQ(lines.size(), 1u) << output.Text();
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        const std::map<uint64_t, int> expected = c.then == Then::RemovedWithNothingQueued ? std::map<uint64_t, int>{}
                                                 : c.then == Then::NextCaptureTakenUp ? std::map<uint64_t, int>{{5, 1}}
                                                                                      : std::map<uint64_t, int>{{4, 1}};
        EXPECT_EQ(marks, expected);
    }
}

// An output index whose pipe went and whose hold ended keeps, for the pipe added back, the end of every later
// capture: the pipe gets them behind what it held, each saying whether the capture's stream went out without it (so
// that a store behind that holds nothing of the capture knows that it lacks it), the end alone of one it missed
// nothing of not.
TEST(NodeKindFrameCarryTest, AnIndexWhoseHoldEndedKeepsTheEndsOfLaterCapturesSayingWhichStreamsItMissed) {
    TestSupport::LockedStdoutCapture output;
    const auto capture = [](uint64_t number) {
        return std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", number);
    };
    const auto held = capture(7);
    const auto missed = capture(8);
    const auto alone = capture(9);
    NodeHarness harness(std::make_unique<CarryingKind>());
    harness.AttachInput("in");
    harness.AttachOutput("out", 0);
    harness.AttachOutput("out", 1);
    ASSERT_TRUE(harness.Start());
    harness.Push(OpeningOf(held));
    harness.RunUntilIdle();
    harness.DetachOutput("out", 0);
    for (const auto& record :
         Records{Vector({1}), EndOf(held), OpeningOf(missed, held, 7), Vector({2}), EndOf(missed), EndOf(alone)}) {
        harness.Push(record);
    }
    harness.RunUntilIdle();
    EXPECT_EQ(harness.TakeOutput("out", 1).size(), 7u);

    harness.TakeOutput("out", 0);
    harness.AttachOutput("out", 0);
    harness.RunUntilIdle();
    const Records resumed = harness.TakeOutput("out", 0);
    ASSERT_EQ(resumed.size(), 5u);
    EXPECT_NE(NodeKindFrame::RecordAs<SamplingConfigurationData>(resumed[0]), nullptr);
    std::vector<std::pair<uint64_t, bool>> ends;
    for (size_t at = 2; at < resumed.size(); ++at) {
        const auto end = NodeKindFrame::RecordAs<Tervan::Graph::CaptureEndData>(resumed[at]);
        ASSERT_NE(end, nullptr);
        ends.emplace_back(end->mCaptureNumber, end->mStreamMissed);
    }
    EXPECT_EQ(ends, (std::vector<std::pair<uint64_t, bool>>{{7, false}, {8, true}, {9, false}}));
    EXPECT_EQ(output.Text().find("CarryingKind"), std::string::npos) << output.Text();
}

// An index attached at two starts whose consumer was replaced in between, while the node did not run (its only output
// gone, the node stopped, or the pipe removed and another added before a pass could begin to hold), gives the new
// consumer the record that takes the stream up where it stands, ahead of the rest; between streams it gives nothing
// more.
TEST(NodeKindFrameCarryTest, AConsumerReplacedWhileTheNodeDidNotRunTakesTheStreamUpWhereItStands) {
    enum class Meanwhile { OnlyOutputGone, Stopped, ReplacedBeforeAPass };
    for (const auto meanwhile : {Meanwhile::OnlyOutputGone, Meanwhile::Stopped, Meanwhile::ReplacedBeforeAPass}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        const auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 2);
        NodeHarness harness(std::make_unique<CarryingKind>());
        harness.AttachInput("in");
        harness.AttachOutput("out", 0);
        if (meanwhile == Meanwhile::ReplacedBeforeAPass) {
            // Another output keeps the node running while the pipe is replaced.
            harness.AttachOutput("out", 1);
        }
        ASSERT_TRUE(harness.Start());
        harness.Push(OpeningOf(capture));
        harness.Push(Vector({1, 2, 3}));
        harness.RunUntilIdle();
        EXPECT_EQ(harness.TakeOutput("out", 0).size(), 2u);
        if (meanwhile == Meanwhile::Stopped) {
            harness.Stop();
        }
        harness.DetachOutput("out", 0);
        harness.DropOutputReader("out", 0);
        if (meanwhile != Meanwhile::ReplacedBeforeAPass) {
            harness.Push(Vector({4}));
        }
        harness.AttachOutput("out", 0);
        if (meanwhile == Meanwhile::ReplacedBeforeAPass) {
            harness.Push(Vector({4}));
        } else {
            ASSERT_TRUE(harness.Start());
        }
        harness.RunUntilIdle();
        const Records taken = harness.TakeOutput("out", 0);
        ASSERT_EQ(taken.size(), 2u);
        const auto opening = NodeKindFrame::RecordAs<SamplingConfigurationData>(taken[0]);
        ASSERT_NE(opening, nullptr);
        EXPECT_EQ(opening->mResumeSample, 3);
        EXPECT_EQ(opening->mCapture.lock(), capture);
        EXPECT_EQ(taken[1]->GetTypeId(), VectorData<int16_t>::TypeId());

        // Between streams a new consumer gets the next stream as it comes.
        harness.Push(EndOf(capture));
        harness.RunUntilIdle();
        harness.TakeOutput("out", 0);
        harness.Stop();
        harness.DetachOutput("out", 0);
        harness.DropOutputReader("out", 0);
        harness.AttachOutput("out", 0);
        ASSERT_TRUE(harness.Start());
        harness.RunUntilIdle();
        EXPECT_TRUE(harness.TakeOutput("out", 0).empty());
    }
}

// A kind that carries captures, removed with records of a capture still queued: one line names them and the capture's
// end among them, and the capture is marked as not stored whole, through its opening record or its end.
TEST(NodeKindFrameCarryTest, RecordsOfACaptureQueuedWhenTheNodeGoesAreNamedAndTheCaptureMarked) {
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "its opening record taken" : "only its end queued");
        TestSupport::LockedStdoutCapture output;
        int marks = 0;
        auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 3, [&] { ++marks; });
        {
            NodeHarness harness(std::make_unique<CarryingKind>());
            harness.AttachInput("in");
            harness.AttachOutput("out", 0);
            ASSERT_TRUE(harness.Start());
            if (opened) {
                auto opening =
                    std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{1000.0, {}}, 0.0);
                opening->mCapture = capture;
                harness.Push(opening);
                harness.RunUntilIdle();
            }
            harness.Push(Vector({1}));
            harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(3, opened ? nullptr : capture));
        }
        EXPECT_NE(output.Text().find("CarryingKind was removed with 2 records of capture 3 still queued on its input, "
                                     "the end of capture 3 among them: what they hold is not stored"),
                  std::string::npos)
            << output.Text();
        EXPECT_EQ(marks, 1);
    }
    // What a pass sent on an output after its pipe went, before the node learnt of it (the pipe removed in a stopped
    // graph while the pass ran), goes with the node as well, and is named.
    {
        TestSupport::LockedStdoutCapture output;
        int marks = 0;
        auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 4, [&] { ++marks; });
        {
            NodeHarness harness(std::make_unique<CarryingKind>());
            harness.AttachInput("in");
            harness.AttachOutput("out", 0);
            ASSERT_TRUE(harness.Start());
            auto opening = std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{1000.0, {}}, 0.0);
            opening->mCapture = capture;
            harness.Push(opening);
            harness.RunUntilIdle();
            harness.TakeOutput("out", 0);
            harness.DropOutputReader("out", 0);
            harness.Push(Vector({1}));
            harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(4, capture));
            harness.RunUntilIdle();
        }
        EXPECT_NE(
            output.Text().find("CarryingKind was removed holding 2 records of capture 4 on \"out\" 0 for a pipe to "
                               "be added back, the end of capture 4 among them: what they hold is not stored"),
            std::string::npos)
            << output.Text();
        EXPECT_EQ(marks, 1);
    }
    // A node put in and removed before it ever started names what reached its input, also a capture whose cutoff is
    // gone by then (its number names it).
    {
        TestSupport::LockedStdoutCapture output;
        {
            NodeHarness harness(std::make_unique<CarryingKind>());
            harness.AttachInput("in");
            harness.AttachOutput("out", 0);
            auto gone = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 6);
            harness.Push(OpeningOf(gone));
            gone.reset();
            harness.Push(Vector({1}));
        }
        EXPECT_NE(output.Text().find("CarryingKind was removed with 2 records of capture 6 still queued on its input: "
                                     "what they hold is not stored"),
                  std::string::npos)
            << output.Text();
    }
    // A kind that does not carry captures says nothing.
    TestSupport::LockedStdoutCapture output;
    {
        NodeHarness harness(std::make_unique<FrameTestKind>());
        harness.AttachInput("in");
        harness.Push(Vector({1}));
    }
    EXPECT_EQ(output.Text().find("was removed"), std::string::npos);
}

// A stop while a pass is sending waits for it: what the pass sends reaches the consumer before the stop returns. A pass
// whose task was already running when the stop came finds the node stopped and takes nothing, so nothing it would send
// reaches a consumer put in place afterwards ahead of the record that takes the stream up.
TEST(NodeKindFrameCarryTest, AStopWaitsForAPassThatSendsAndAPassAfterItDoesNothing) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    std::atomic<bool> armed{false};
    std::latch sending(1);
    std::latch release(1);
    std::mutex eventsMutex; // guards events
    std::vector<std::string> events;
    const auto note = [&](const std::string& event) {
        std::lock_guard lock(eventsMutex);
        events.push_back(event);
    };
    NodeHarness harness(std::make_unique<CarryingKind>());
    harness.AttachInput("in");
    harness.AttachOutput("out", 0);
    ASSERT_TRUE(harness.Start());
    const auto receiving = harness.ReceiveOutput("out", 0, [&](const std::shared_ptr<const Data>&) {
        if (armed.exchange(false)) {
            sending.count_down();
            release.wait();
            note("sent");
        }
    });
    harness.Push(OpeningOf(std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 3)));
    armed.store(true);
    std::thread pass([&] { harness.Execute(); });
    sending.wait();
    std::thread stop([&] {
        harness.Stop();
        note("stopped");
    });
    // The pass is let go after a while in which the stop would have returned had it not waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.count_down();
    pass.join();
    stop.join();
    EXPECT_EQ(events, (std::vector<std::string>{"sent", "stopped"}));

    harness.Push(Vector({1}));
    harness.Execute();
    EXPECT_TRUE(harness.GetDock().InputsEmpty() == false) << "a pass after the stop takes nothing";
}

// A start (the pipe of "out" 1 put in front of another consumer) while a pass carrying a capture sends: the start waits
// for the pass, whose records reach the consumer the index had when it began, and the new consumer gets the record that
// takes the stream up after them, ahead of anything else.
TEST(NodeKindFrameCarryTest, AStartBesideAPassHandsTheNewConsumerTheStreamAfterWhatThePassSent) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    std::atomic<bool> armed{false};
    std::latch sending(1);
    std::latch release(1);
    NodeHarness harness(std::make_unique<CarryingKind>());
    harness.AttachInput("in");
    harness.AttachOutput("out", 0);
    harness.AttachOutput("out", 1);
    ASSERT_TRUE(harness.Start());
    const auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 5", 3);
    harness.Push(OpeningOf(capture));
    harness.RunUntilIdle();
    harness.TakeOutput("out", 1);
    const auto pausing = harness.ReceiveOutput("out", 0, [&](const std::shared_ptr<const Data>&) {
        if (armed.exchange(false)) {
            sending.count_down();
            release.wait();
        }
    });
    armed.store(true);
    harness.Push(Vector({1, 2, 3}));
    const Records first = harness.ReplaceConsumerWhileAPassSends("out", 1, sending, release);
    harness.Push(Vector({4}));
    harness.RunUntilIdle();
    ASSERT_EQ(first.size(), 1u) << "what the pass sent went to the consumer it began with";
    const Records next = harness.TakeOutput("out", 1);
    ASSERT_EQ(next.size(), 2u);
    const auto opening = NodeKindFrame::RecordAs<SamplingConfigurationData>(next[0]);
    ASSERT_NE(opening, nullptr) << next[0]->GetTypeId().GetName();
    EXPECT_EQ(opening->mResumeSample, 3);
}

} // namespace
