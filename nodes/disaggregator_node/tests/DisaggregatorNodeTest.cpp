#include "disaggregator_node/DisaggregatorNode.h"
#include "disaggregator_node/DisaggregatorState.h"
#include "disaggregator_node/DisaggregatorStateJsonConverter.h"
#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/Demultiplexers.h"
#include "graph/engine/Port.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/CaptureTransferData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "support/DisaggregatorSettingsBuilder.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Tervan::GraphTime;
using Tervan::Graph::ChannelVectors;
using Tervan::Graph::Data;
using Tervan::Graph::DisaggregatorNode;
using Tervan::Graph::DisaggregatorSettingsData;
using Tervan::Graph::DisaggregatorState;
using Tervan::Graph::Port;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;
using TestSupport::MixedCycle;
using TestSupport::NodeHarness;

using Records = std::vector<std::shared_ptr<const Data>>;
using Bytes = std::vector<uint8_t>;
using Times = std::map<Port, GraphTime>;

const std::string kDigital = "digital-out";
const std::string kAnalog = "analog-out";

std::shared_ptr<const VectorData<uint8_t>> Raw(Bytes bytes) {
    return std::make_shared<const VectorData<uint8_t>>(std::move(bytes));
}

Bytes Counting(size_t count, uint8_t first = 0) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The bytes of each raw record among `records`, in order; a record of another type fails the test.
std::vector<Bytes> BytesOf(const Records& records) {
    std::vector<Bytes> all;
    for (const auto& record : records) {
        if (record->GetTypeId() != VectorData<uint8_t>::TypeId()) {
            ADD_FAILURE() << "not a byte vector: " << record->GetTypeId().GetName();
            continue;
        }
        all.push_back(*static_cast<const VectorData<uint8_t>&>(*record).mData);
    }
    return all;
}

std::vector<std::vector<int16_t>> SamplesOf(const Records& records) {
    std::vector<std::vector<int16_t>> all;
    for (const auto& record : records) {
        if (record->GetTypeId() != VectorData<int16_t>::TypeId()) {
            ADD_FAILURE() << "not a sample vector: " << record->GetTypeId().GetName();
            continue;
        }
        all.push_back(*static_cast<const VectorData<int16_t>&>(*record).mData);
    }
    return all;
}

// The configuration a record carries; fails the test for another type.
Tervan::SamplingConfiguration ConfigurationOf(const std::shared_ptr<const Data>& record) {
    if (record->GetTypeId() != SamplingConfigurationData::TypeId()) {
        ADD_FAILURE() << "not a sampling configuration: " << record->GetTypeId().GetName();
        return {};
    }
    return static_cast<const SamplingConfigurationData&>(*record).mSamplingConfiguration;
}

// The end a record carries, with the number of its capture; fails the test for another type.
const Tervan::Graph::CaptureEndData& EndOf(const std::shared_ptr<const Data>& record) {
    static const Tervan::Graph::CaptureEndData none(0);
    if (record->GetTypeId() != Tervan::Graph::CaptureEndData::TypeId()) {
        ADD_FAILURE() << "not a capture's end: " << record->GetTypeId().GetName();
        return none;
    }
    return static_cast<const Tervan::Graph::CaptureEndData&>(*record);
}

// What a call throws: its type and the message of a runtime or logic error (others vary by library); empty for
// nothing thrown.
struct Thrown {
    std::string mType;
    std::string mMessage;
    friend bool operator==(const Thrown&, const Thrown&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Thrown& thrown) {
        return out << thrown.mType << " \"" << thrown.mMessage << "\"";
    }
};

Thrown Catch(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return {typeid(error).name(), error.what()};
    } catch (const std::logic_error& error) {
        return {typeid(error).name(), error.what()};
    } catch (const std::exception& error) {
        return {typeid(error).name(), ""};
    }
    return {};
}

Thrown RuntimeError(const std::string& message) {
    return {typeid(std::runtime_error).name(), message};
}

Thrown BadVariantAccess() {
    return {typeid(std::bad_variant_access).name(), ""};
}

const Thrown kNoSettings = RuntimeError("DisaggregatorNode requires DisaggregatorSettingsData before any other data");

// A disaggregator with "in" and every output index attached, started.
class DisaggregatorTest : public ::testing::Test {
protected:
    explicit DisaggregatorTest(size_t threads = 1) : mHarness(std::make_unique<DisaggregatorNode>(), threads) {
        mHarness.AttachInput("in");
        for (size_t channel = 0; channel < 16; ++channel) {
            mHarness.AttachOutput(kDigital, channel);
            mHarness.AttachOutput(kAnalog, channel);
        }
        EXPECT_TRUE(mHarness.Start());
    }

    // Pushes the record and runs one pass; what the pass threw.
    Thrown Pass(std::shared_ptr<const Data> record) {
        mHarness.Push(std::move(record));
        return Catch([&] { mHarness.Execute(); });
    }

    // Passes the record, which must be accepted, and forgets what it sent.
    void Accept(std::shared_ptr<const Data> record) {
        ASSERT_EQ(Pass(std::move(record)), Thrown{});
        TakeAll();
    }

    Records Take(const std::string& port, size_t channel) { return mHarness.TakeOutput(port, channel); }

    // Everything sent, by port; indexes that received nothing are left out.
    std::map<Port, Records> TakeAll() {
        std::map<Port, Records> all;
        for (const auto& port : {kDigital, kAnalog}) {
            for (size_t channel = 0; channel < 16; ++channel) {
                auto records = Take(port, channel);
                if (!records.empty()) {
                    all[Port{port, channel}] = std::move(records);
                }
            }
        }
        return all;
    }

    Times LatestTimes() {
        mHarness.WaitForQueuedActions();
        const auto state = mHarness.GetStateAs<DisaggregatorState>();
        EXPECT_NE(state, nullptr);
        return state == nullptr ? Times{} : state->mLatestTimesProcessed;
    }

    NodeHarness mHarness;
};

Times SameTime(const std::string& port, std::initializer_list<size_t> channels, GraphTime time) {
    Times times;
    for (const size_t channel : channels) {
        times[Port{port, channel}] = time;
    }
    return times;
}

Times EightDigitalAt(GraphTime time) {
    return SameTime(kDigital, {0, 1, 2, 3, 4, 5, 6, 7}, time);
}

// ---- State, converters, validity ----

TEST(DisaggregatorStateTest, InitialStateDeclaresThePortsAndNoProgress) {
    NodeHarness harness(std::make_unique<DisaggregatorNode>());
    EXPECT_EQ(DisaggregatorNode::GetTypeName().GetName(), "Tervan::Graph::DisaggregatorNode");
    const auto state = harness.GetStateAs<DisaggregatorState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->GetTypeId().GetName(), "Tervan::Graph::DisaggregatorState");
    EXPECT_EQ(state->mName, "unnamed");
    EXPECT_TRUE(state->mLatestTimesProcessed.empty());
    using Tervan::Graph::PortDescription;
    const std::string bytes = "Tervan::Graph::VectorData<uint8_t>";
    const std::string sampling = "Tervan::Graph::SamplingConfigurationData";
    EXPECT_EQ(state->mInputPorts.size(), 1u);
    EXPECT_EQ(state->mInputPorts.at("in"),
              (PortDescription{1, {bytes, "Tervan::Graph::DisaggregatorSettingsData"}, {}}));
    EXPECT_EQ(state->mOutputPorts.size(), 2u);
    EXPECT_EQ(state->mOutputPorts.at(kDigital), (PortDescription{16, {bytes, sampling}, {}}));
    EXPECT_EQ(state->mOutputPorts.at(kAnalog),
              (PortDescription{16, {"Tervan::Graph::VectorData<int16_t>", sampling}, {}}));
}

TEST(DisaggregatorStateTest, ConvertersComeInOrderAndTheStateRoundTrips) {
    DisaggregatorNode node;
    auto converters = node.GetConverters();
    std::vector<std::string> types;
    for (const auto& converter : converters) {
        types.push_back(converter->GetTypeName());
    }
    EXPECT_EQ(types,
              (std::vector<std::string>{"Tervan::Graph::DisaggregatorState", "Tervan::Graph::DisaggregatorSettingsData",
                                        "Tervan::Graph::VectorData<uint8_t>"}));

    DisaggregatorState state;
    state.mName = "split";
    state.mLatestTimesProcessed[Port{kAnalog, 3}] = GraphTime::FromParts({1234, 0.5});
    state.mLatestTimesProcessed[Port{kDigital, 0}] = GraphTime::FromParts({-7, 0});
    Tervan::Graph::DisaggregatorStateJsonConverter converter;
    Tervan::ConverterRegistry registry;
    const auto document = converter.ToJson(state, registry);
    const std::string text = TestSupport::Compact(document);
    EXPECT_THAT(text, testing::EndsWith(R"("type":"Tervan::Graph::DisaggregatorState"})"));
    const auto read = converter.FromJson(document, registry);
    const auto& copy = dynamic_cast<const DisaggregatorState&>(*read);
    EXPECT_EQ(copy.mName, "split");
    EXPECT_EQ(copy.mLatestTimesProcessed, state.mLatestTimesProcessed);
    EXPECT_EQ(TestSupport::Compact(converter.ToJson(copy, registry)), text);

    const auto other = TestSupport::Parse(R"({"type":"Tervan::Graph::NodeState"})");
    TestSupport::ExpectThrows<std::runtime_error>([&] { (void)converter.FromJson(other, registry); },
                                                  "unexpected type id", "another type");
}

TEST(DisaggregatorStateTest, StateJsonCarriesTheProgressMember) {
    NodeHarness harness(std::make_unique<DisaggregatorNode>());
    const std::string json = harness.GetStateJson();
    EXPECT_THAT(json, testing::HasSubstr(R"("latestTimesProcessed":[])"));
    EXPECT_THAT(json, testing::EndsWith(R"("type":"Tervan::Graph::DisaggregatorState"})"));
}

TEST(DisaggregatorStateTest, ValidWithTheInputAndAtLeastOneOutput) {
    struct Case {
        std::string mName;
        bool mInput;
        std::vector<Port> mOutputs;
        bool mValid;
    };
    const std::vector<Case> cases{
        {"nothing", false, {}, false},
        {"input only", true, {}, false},
        {"outputs only", false, {{kDigital, 0}, {kAnalog, 0}}, false},
        {"a digital output", true, {{kDigital, 15}}, true},
        {"an analog output", true, {{kAnalog, 2}}, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.mName);
        NodeHarness harness(std::make_unique<DisaggregatorNode>());
        if (entry.mInput) {
            harness.AttachInput("in");
        }
        for (const auto& port : entry.mOutputs) {
            harness.AttachOutput(port.name, port.index);
        }
        EXPECT_EQ(harness.IsValid(), entry.mValid);
    }
}

// ---- Settings first ----

TEST_F(DisaggregatorTest, RawDataBeforeSettingsIsRefusedAndSettingsAfterwardsAreAccepted) {
    EXPECT_EQ(Pass(Raw(Bytes(8))), kNoSettings);
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_EQ(Pass(TestSupport::VantixSettingsRecord(1e6)), Thrown{});
    EXPECT_EQ(TakeAll().size(), 8u);
    EXPECT_EQ(Pass(Raw(Bytes(8))), Thrown{});
    EXPECT_EQ(TakeAll().size(), 8u);
}

TEST_F(DisaggregatorTest, RecordsOfAnotherTypeAreRefused) {
    const auto stray = std::make_shared<SamplingConfigurationData>(TestSupport::Sampling(1e6), 0.0);
    EXPECT_EQ(Pass(stray), kNoSettings);
    Accept(TestSupport::VantixSettingsRecord(1e6));
    EXPECT_EQ(Pass(stray), RuntimeError("DisaggregatorNode received unexpected data type"));
    EXPECT_EQ(Pass(Raw(Bytes(8))), Thrown{});
}

// A stop is a pause: the settings go on after the restart, and the stream with them.
TEST_F(DisaggregatorTest, AfterARestartRawDataGoesOnUnderTheSettingsTaken) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    Accept(Raw(Bytes(8)));
    mHarness.Stop();
    ASSERT_TRUE(mHarness.Start());
    EXPECT_EQ(Pass(Raw(Bytes(8, 0xFF))), Thrown{});
    EXPECT_EQ(BytesOf(Take(kDigital, 0)), (std::vector<Bytes>{{0xFF}}));
    EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime::FromParts({0, 0.016})));
}

// ---- Sampling configurations and progress ----

TEST_F(DisaggregatorTest, SettingsAnnounceTheConfigurationOfEveryEnabledIndexOnly) {
    const GraphTime zero = GraphTime::FromParts({1'700'000'000'000, 0.25});
    const auto settings = TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::VantixPro16, 5e7, 1e7,
                                                           MixedCycle{5, 4, {0, 3}, {1}}, zero);
    // A configuration of a channel the layout does not carry is not sent.
    settings->mDigitalSamplingConfigurations[5] = TestSupport::Sampling(1.0, zero);
    ASSERT_EQ(Pass(settings), Thrown{});
    const auto sent = TakeAll();
    EXPECT_EQ(sent.size(), 3u);
    for (const auto& [port, rate] :
         std::vector<std::pair<Port, double>>{{{kDigital, 0}, 5e7}, {{kDigital, 3}, 5e7}, {{kAnalog, 1}, 1e7}}) {
        SCOPED_TRACE(port.name + " " + std::to_string(port.index));
        ASSERT_EQ(sent.count(port), 1u);
        ASSERT_EQ(sent.at(port).size(), 1u);
        const auto configuration = ConfigurationOf(sent.at(port)[0]);
        EXPECT_EQ(configuration.mSampleRate, rate);
        EXPECT_EQ(configuration.mSampleZeroTime, zero);
    }
    Times expected = SameTime(kDigital, {0, 3}, zero);
    expected[Port{kAnalog, 1}] = zero;
    EXPECT_EQ(LatestTimes(), expected);
}

TEST_F(DisaggregatorTest, LatestTimesFollowTheSamplesSentEvenBeforeUpdatesApply) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime()));
    // 8000 bytes are 8000 samples of each channel.
    Accept(Raw(Bytes(8000)));
    Accept(Raw(Bytes(8000)));
    EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime(0.016)));
    Accept(Raw(Bytes(8000)));
    EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime(0.024)));
}

TEST_F(DisaggregatorTest, AnalogProgressCountsSamplesAndNewSettingsResetIt) {
    const GraphTime zero(100.0);
    Accept(TestSupport::Vantix4SettingsRecord(1e6, 5e5, zero));
    // 16 bytes: 16 digital samples per channel (2 bytes each) and 8 analog samples.
    ASSERT_EQ(Pass(Raw(Bytes(16, 0x01))), Thrown{});
    const auto sent = TakeAll();
    EXPECT_EQ(BytesOf(sent.at(Port{kDigital, 0})), (std::vector<Bytes>{{0x55, 0x55}}));
    EXPECT_EQ(SamplesOf(sent.at(Port{kAnalog, 0})), (std::vector<std::vector<int16_t>>{std::vector<int16_t>(8, 1)}));
    Times expected = SameTime(kDigital, {0, 1, 2, 3}, zero + 16e-6);
    expected[Port{kAnalog, 0}] = zero + 16e-6;
    EXPECT_EQ(LatestTimes(), expected);

    Accept(TestSupport::Vantix4SettingsRecord(1e6, 0, zero));
    EXPECT_EQ(LatestTimes(), SameTime(kDigital, {0, 1, 2, 3}, zero));
}

// An update queued before a settings reset must not overwrite the reset when the pool gets to it after.
TEST(DisaggregatorProgressTest, AnUpdateQueuedBeforeSettingsNeverLandsAfterThem) {
    TestSupport::Watchdog watchdog;
    NodeHarness harness(std::make_unique<DisaggregatorNode>(), 1);
    harness.AttachInput("in");
    harness.AttachOutput(kDigital, 0);
    ASSERT_TRUE(harness.Start());
    harness.Push(TestSupport::VantixSettingsRecord(1e6));
    harness.Execute();
    harness.WaitForQueuedActions();

    // Holds the store's one pool thread, so that queued updates wait.
    std::latch held(1);
    std::latch release(1);
    harness.GetInjector().GetPool().SubmitTask([&] {
        held.count_down();
        release.wait();
    });
    held.wait();
    harness.Push(Raw(Bytes(800)));
    harness.Execute();
    harness.Push(TestSupport::VantixSettingsRecord(1e6));
    harness.Execute();
    release.count_down();
    harness.WaitForQueuedActions();
    const auto state = harness.GetStateAs<DisaggregatorState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->mLatestTimesProcessed, EightDigitalAt(GraphTime()));
}

// ---- Reassembly ----

TEST_F(DisaggregatorTest, UnitsSplitAcrossRecordsAreReassembled) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    // Input byte t is the sample at time t of all eight channels.
    Bytes stream(16);
    for (size_t t = 0; t < stream.size(); ++t) {
        stream[t] = static_cast<uint8_t>(t < 8 ? 0x01 : 0x80);
    }
    ASSERT_EQ(Pass(Raw(Bytes(stream.begin(), stream.begin() + 5))), Thrown{});
    EXPECT_TRUE(TakeAll().empty());
    ASSERT_EQ(Pass(Raw(Bytes(stream.begin() + 5, stream.end()))), Thrown{});
    const auto sent = TakeAll();
    ASSERT_EQ(sent.size(), 8u);
    for (size_t channel = 0; channel < 8; ++channel) {
        const std::vector<Bytes> expected{{static_cast<uint8_t>(channel == 0 ? 0xFF : 0x00)},
                                          {static_cast<uint8_t>(channel == 7 ? 0xFF : 0x00)}};
        EXPECT_EQ(BytesOf(sent.at(Port{kDigital, channel})), expected) << channel;
    }
    EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime(16e-6)));
}

TEST_F(DisaggregatorTest, TheNodeHoldsOnlyTheIncompleteUnitAndLetsTheTransferGo) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    auto transfer = std::make_shared<VectorData<uint8_t>>(Bytes(13));
    std::weak_ptr<const Bytes> bytes = transfer->mData;
    ASSERT_EQ(Pass(std::move(transfer)), Thrown{});
    EXPECT_EQ(mHarness.GetMemoryTotal(), 5);
    EXPECT_TRUE(bytes.expired());
    EXPECT_EQ(Pass(Raw(Bytes(3))), Thrown{});
    EXPECT_EQ(mHarness.GetMemoryTotal(), 0);
    EXPECT_EQ(Pass(Raw(Bytes(2))), Thrown{});
    EXPECT_EQ(mHarness.GetMemoryTotal(), 2);
    // A stop keeps the incomplete unit for the restart, and its figure with it.
    mHarness.Stop();
    EXPECT_EQ(mHarness.GetMemoryTotal(), 2);
}

TEST_F(DisaggregatorTest, NewSettingsDropTheIncompleteUnit) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    Accept(Raw(Bytes(3, 0xFF)));
    Accept(TestSupport::VantixSettingsRecord(1e6));
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x00))), Thrown{});
    const auto sent = TakeAll();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(BytesOf(sent.at(Port{kDigital, 0})), (std::vector<Bytes>{{0x00}}));
    EXPECT_EQ(mHarness.GetMemoryTotal(), 0);
}

// What a stop finds queued (the rest of a capture a graph Stop ended, with its end) and an incomplete unit stay, with
// no line, and go out after the restart in order, the end last: every store of the capture still learns of its end.
TEST_F(DisaggregatorTest, ShutdownKeepsPendingRecordsAndTheIncompleteUnitForTheRestart) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    Accept(Raw(Bytes(4, 0x01)));
    const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(1);
    mHarness.Push(Raw(Bytes(4, 0x01)));
    mHarness.Push(Raw(Bytes(8, 0x02)));
    mHarness.Push(end);
    TestSupport::LockedStdoutCapture capture;
    mHarness.Stop();
    EXPECT_EQ(capture.LinesStartingWith("DisaggregatorNodeInternals"), std::vector<std::string>{});
    EXPECT_TRUE(mHarness.ShouldProcess());
    EXPECT_GT(mHarness.GetMemoryTotal(), 0);

    ASSERT_TRUE(mHarness.Start());
    mHarness.RunUntilIdle();
    const auto sent = TakeAll();
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(BytesOf(Records(sent.at(Port{kDigital, 0}).begin(), sent.at(Port{kDigital, 0}).end() - 1)),
              (std::vector<Bytes>{{0xFF}, {0x00}}));
    EXPECT_EQ(BytesOf(Records(sent.at(Port{kDigital, 1}).begin(), sent.at(Port{kDigital, 1}).end() - 1)),
              (std::vector<Bytes>{{0x00}, {0xFF}}));
    for (const auto& [port, records] : sent) {
        EXPECT_EQ(EndOf(records.back()).mCaptureNumber, 1u) << port.name << " " << port.index;
    }
    EXPECT_EQ(mHarness.GetMemoryTotal(), 0);
}

// An index attached by a restart in the middle of a stream gets its channel's configuration before anything else,
// with sample zero where the stream now is, so that its samples keep their times.
TEST_F(DisaggregatorTest, AnIndexAttachedByARestartGetsTheConfigurationWhereTheStreamIs) {
    mHarness.DetachOutput(kDigital, 3);
    // A capture's end since: the index had no part in the stream that follows.
    Accept(std::make_shared<const Tervan::Graph::CaptureEndData>(1));
    Accept(TestSupport::VantixSettingsRecord(1e6));
    Accept(Raw(Bytes(800)));
    mHarness.Stop();
    mHarness.AttachOutput(kDigital, 3);
    ASSERT_TRUE(mHarness.Start());
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x08))), Thrown{});
    const Records sent = Take(kDigital, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(EndOf(sent[0]).mCaptureNumber, 1u) << "the end it held while its pipe was out";
    const Tervan::SamplingConfiguration moved = ConfigurationOf(sent[1]);
    EXPECT_EQ(moved.mSampleRate, 1e6);
    EXPECT_EQ(moved.mSampleZeroTime, GraphTime::FromParts({0, 0.8}));
    EXPECT_EQ(static_cast<const SamplingConfigurationData&>(*sent[1]).mResumeSample, 800)
        << "it takes the capture up 800 samples in";
    EXPECT_EQ(BytesOf({sent[2]}), (std::vector<Bytes>{{0xFF}}));
    // Indexes that were attached all along get nothing but the samples.
    EXPECT_EQ(Take(kDigital, 2).size(), 1u);
}

// Once the memory floor has cut a capture off, its transfers that are still queued go unstored, all in one pass, and
// the line that counts them comes when the last of them is gone; transfers of no capture are never dropped.
TEST_F(DisaggregatorTest, TransfersOfACaptureCutOffByTheMemoryFloorAreDroppedUnstored) {
    Accept(TestSupport::VantixSettingsRecord(1e6));
    TestSupport::LockedStdoutCapture capture;
    auto cutoff = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7");
    const auto transfer = [&](uint8_t level, size_t count = 8) {
        return std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(count, level), cutoff);
    };
    ASSERT_EQ(Pass(transfer(0x01)), Thrown{});
    EXPECT_EQ(BytesOf(Take(kDigital, 0)), (std::vector<Bytes>{{0xFF}}));
    TakeAll();

    mHarness.Push(transfer(0x01));
    mHarness.Push(transfer(0x01, 16));
    cutoff->Cut();
    mHarness.Push(transfer(0x01));
    mHarness.Push(Raw(Bytes(8, 0x02)));
    mHarness.Push(transfer(0x01));
    ASSERT_EQ(Catch([&] { mHarness.Execute(); }), Thrown{});
    const auto sent = TakeAll();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(BytesOf(sent.at(Port{kDigital, 1})), (std::vector<Bytes>{{0xFF}}));
    EXPECT_EQ(BytesOf(sent.at(Port{kDigital, 0})), (std::vector<Bytes>{{0x00}}));
    EXPECT_TRUE(mHarness.ShouldProcess());
    ASSERT_EQ(Catch([&] { mHarness.Execute(); }), Thrown{});
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_FALSE(mHarness.ShouldProcess());
    EXPECT_EQ(mHarness.GetMemoryTotal(), 0);

    const std::string prefix = "Capture of device 7: ";
    EXPECT_TRUE(capture.LinesStartingWith(prefix).empty()) << "the capture's cutoff is still held";
    cutoff.reset();
    const auto lines = capture.LinesStartingWith(prefix);
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    EXPECT_THAT(lines[0], testing::StartsWith(prefix + "4 transfers, 40 bytes (0 MiB), still queued when the capture "
                                                       "memory floor ended the capture were dropped, not stored [ "));
}

// A capture's transfers that reach the node before any settings (the capture's settings went elsewhere) are dropped
// with one line that names the capture, which is marked as not stored whole; raw data of no capture is refused.
TEST_F(DisaggregatorTest, TransfersOfACaptureWhoseSettingsNeverCameAreDroppedWithOneLineForTheCapture) {
    TestSupport::LockedStdoutCapture capture;
    int notWhole = 0;
    auto cutoff = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 4, [&] { ++notWhole; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Pass(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), cutoff)), Thrown{});
    }
    EXPECT_EQ(Pass(Raw(Bytes(8))), kNoSettings);
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_EQ(notWhole, 1);
    const auto lines = capture.LinesStartingWith("DisaggregatorNode drops");
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    EXPECT_THAT(lines[0],
                testing::StartsWith("DisaggregatorNode drops the transfers of capture 4 (Capture of device 7) "
                                    "that reach it without the capture's DisaggregatorSettingsData: the "
                                    "capture is not stored whole [ "));
}

// The end of a capture goes out behind the samples made of the capture, on every attached index, whether the
// capture enabled its channel or not (before any settings too): every store fed from here learns of it.
TEST_F(DisaggregatorTest, TheEndOfACaptureFollowsItsSamplesOnEveryAttachedIndex) {
    const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(3);
    ASSERT_EQ(Pass(end), Thrown{});
    EXPECT_EQ(TakeAll().size(), 32u);

    Accept(TestSupport::VantixSettingsRecord(1e6));
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x04))), Thrown{});
    ASSERT_EQ(Pass(end), Thrown{});
    const auto sent = TakeAll();
    ASSERT_EQ(sent.size(), 32u);
    for (const auto& [port, records] : sent) {
        SCOPED_TRACE(port.name + " " + std::to_string(port.index));
        EXPECT_EQ(EndOf(records.back()).mCaptureNumber, 3u);
        EXPECT_EQ(records.size(), port.name == kDigital && port.index < 8 ? 2u : 1u);
    }
}

// An index whose pipe goes in the middle of a stream takes the stream on, held by the node (in its memory figure); a
// pipe added back gets it behind the stream's configuration from where it was held (the capture taken up there),
// which a consumer that had the stream finds where it stands and any other takes the stream up from. Once the
// capture's end has passed, it takes nothing more; one whose pipe goes between captures takes the next capture.
TEST_F(DisaggregatorTest, AnIndexWhosePipeGoesDuringAStreamTakesItOnForAPipeAddedBack) {
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 2);
    auto settings = TestSupport::VantixSettingsRecord(1e6);
    settings->mCapture = capture;
    Accept(settings);
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x01))), Thrown{});
    EXPECT_EQ(BytesOf(Take(kDigital, 0)), (std::vector<Bytes>{{0xFF}}));
    mHarness.DetachOutput(kDigital, 0);
    ASSERT_EQ(Pass(Raw(Bytes(16, 0x01))), Thrown{});
    EXPECT_TRUE(Take(kDigital, 0).empty()) << "held by the node while the pipe is out";
    EXPECT_GT(mHarness.GetPipeBytes(), 0) << "what it holds counts in the node's memory";
    mHarness.AttachOutput(kDigital, 0);
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x00))), Thrown{});
    const Records resumed = Take(kDigital, 0);
    ASSERT_EQ(resumed.size(), 3u);
    const auto& from = static_cast<const SamplingConfigurationData&>(*resumed[0]);
    EXPECT_EQ(ConfigurationOf(resumed[0]).mSampleZeroTime, GraphTime::FromParts({0, 0.008}));
    EXPECT_EQ(from.mResumeSample, 8) << "where the held samples take the capture up";
    EXPECT_EQ(from.mCapture.lock(), capture);
    EXPECT_EQ(BytesOf({resumed.begin() + 1, resumed.end()}), (std::vector<Bytes>{{0xFF, 0xFF}, {0x00}}));
    EXPECT_EQ(mHarness.GetMemoryTotal(), 0);
    TakeAll();

    // Added back with nothing more coming in: what it held goes out all the same.
    mHarness.DetachOutput(kDigital, 0);
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x01))), Thrown{});
    mHarness.AttachOutput(kDigital, 0);
    mHarness.RunUntilIdle();
    EXPECT_EQ(Take(kDigital, 0).size(), 2u);
    TakeAll();

    const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(2, capture);
    mHarness.DetachOutput(kDigital, 1);
    ASSERT_EQ(Pass(end), Thrown{});
    EXPECT_TRUE(Take(kDigital, 1).empty());
    mHarness.AttachOutput(kDigital, 1);
    mHarness.RunUntilIdle();
    const Records ended = Take(kDigital, 1);
    ASSERT_EQ(ended.size(), 2u) << "the stream's configuration where it was held, and the end";
    EXPECT_EQ(static_cast<const SamplingConfigurationData&>(*ended[0]).mResumeSample, 40);
    EXPECT_EQ(EndOf(ended[1]).mCaptureNumber, 2u);
    ASSERT_TRUE(EndOf(ended[1]).mExtent.has_value());
    EXPECT_EQ(*EndOf(ended[1]).mExtent, (Tervan::Graph::CaptureExtent{1e6, 40})) << "how far the stream ran";
    TakeAll();
    // One whose pipe goes between captures takes the next capture, held.
    mHarness.DetachOutput(kDigital, 2);
    ASSERT_EQ(Pass(TestSupport::VantixSettingsRecord(1e6)), Thrown{});
    ASSERT_EQ(Pass(Raw(Bytes(8, 0x04))), Thrown{});
    EXPECT_TRUE(Take(kDigital, 2).empty()) << "held";
    mHarness.AttachOutput(kDigital, 2);
    mHarness.RunUntilIdle();
    const Records held = Take(kDigital, 2);
    ASSERT_EQ(held.size(), 2u) << "the stream from its start: no configuration of its own needed";
    EXPECT_EQ(ConfigurationOf(held[0]).mSampleRate, 1e6);
    EXPECT_EQ(static_cast<const SamplingConfigurationData&>(*held[0]).mResumeSample, 0);
    EXPECT_EQ(BytesOf({held[1]}), (std::vector<Bytes>{{0xFF}}));
}

// The end of a capture carries, on each index the capture enabled, how far the index's stream ran past the capture's
// sample zero; an index the capture did not enable, and an end of a capture whose settings never reached the node,
// carry none.
TEST_F(DisaggregatorTest, EachEndSaysHowFarItsStreamRan) {
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 3);
    auto settings = TestSupport::VantixSettingsRecord(1e6);
    settings->mCapture = capture;
    Accept(settings);
    ASSERT_EQ(Pass(Raw(Bytes(24, 0x01))), Thrown{});
    TakeAll();
    ASSERT_EQ(Pass(std::make_shared<const Tervan::Graph::CaptureEndData>(3, capture)), Thrown{});
    for (const auto& [port, records] : TakeAll()) {
        SCOPED_TRACE(port.name + " " + std::to_string(port.index));
        ASSERT_EQ(records.size(), 1u);
        if (port.name != kDigital || port.index >= 8) {
            EXPECT_FALSE(EndOf(records[0]).mExtent.has_value()) << "not enabled";
            continue;
        }
        ASSERT_TRUE(EndOf(records[0]).mExtent.has_value());
        EXPECT_EQ(*EndOf(records[0]).mExtent, (Tervan::Graph::CaptureExtent{1e6, 24}));
    }
    auto other = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 4);
    ASSERT_EQ(Pass(std::make_shared<const Tervan::Graph::CaptureEndData>(4, other)), Thrown{});
    for (const auto& [port, records] : TakeAll()) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_FALSE(EndOf(records[0]).mExtent.has_value()) << port.name << " " << port.index;
    }
}

// The transfers of a capture follow one another: one after a gap (the node's input was cut during the capture) drops
// the rest of the stream with one line, and so does one after the capture's end (it came back through a pipe added
// again at the capture interface node); the capture is marked as not stored whole, and its end still goes out.
TEST_F(DisaggregatorTest, TransfersAfterAGapOrAfterTheirCapturesEndAreDroppedWithOneLine) {
    TestSupport::LockedStdoutCapture output;
    for (const bool gap : {true, false}) {
        SCOPED_TRACE(gap ? "a gap" : "after the end");
        int notWhole = 0;
        auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 5, [&] { ++notWhole; });
        const auto transfer = [&](uint64_t sequence) {
            return std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8, 0x01), capture, sequence);
        };
        const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(5, capture);
        auto settings = TestSupport::VantixSettingsRecord(1e6);
        settings->mCapture = capture;
        ASSERT_EQ(Pass(settings), Thrown{});
        const auto opening = Take(kDigital, 0);
        ASSERT_EQ(opening.size(), 1u);
        EXPECT_EQ(static_cast<const SamplingConfigurationData&>(*opening[0]).mCapture.lock(), capture)
            << "the stream's opening record names its capture";
        TakeAll();
        ASSERT_EQ(Pass(transfer(0)), Thrown{});
        EXPECT_EQ(Take(kDigital, 0).size(), 1u);
        if (gap) {
            for (const uint64_t sequence : {3, 4}) {
                ASSERT_EQ(Pass(transfer(sequence)), Thrown{});
            }
            ASSERT_EQ(Pass(end), Thrown{});
            const Records ended = Take(kDigital, 0);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(EndOf(ended[0]).mCaptureNumber, 5u);
        } else {
            ASSERT_EQ(Pass(transfer(1)), Thrown{});
            ASSERT_EQ(Pass(end), Thrown{});
            EXPECT_EQ(Take(kDigital, 0).size(), 2u);
            ASSERT_EQ(Pass(transfer(2)), Thrown{});
        }
        EXPECT_TRUE(Take(kDigital, 0).empty());
        TakeAll();
        EXPECT_EQ(notWhole, 1);
    }
    const auto lines = output.LinesStartingWith("DisaggregatorNode drops");
    ASSERT_EQ(lines.size(), 2u) << output.Text();
    EXPECT_THAT(lines[0],
                testing::StartsWith("DisaggregatorNode drops the transfers of capture 5 (Capture of device 7) "
                                    "from transfer 3 on: transfers 1 to 2 never reached it (its input was "
                                    "cut during the capture): the capture is not stored whole [ "));
    EXPECT_THAT(lines[1],
                testing::StartsWith("DisaggregatorNode drops the transfers of capture 5 (Capture of device 7) "
                                    "that reach it without the capture's DisaggregatorSettingsData"));
}

// A started disaggregator, "digital-out" 0 attached, that took the settings of `capture`.
std::unique_ptr<NodeHarness> StartedOn(const std::shared_ptr<Tervan::Graph::CaptureCutoff>& capture) {
    auto harness = std::make_unique<NodeHarness>(std::make_unique<DisaggregatorNode>());
    harness->AttachInput("in");
    harness->AttachOutput(kDigital, 0);
    EXPECT_TRUE(harness->Start());
    auto settings = TestSupport::VantixSettingsRecord(1e6);
    settings->mCapture = capture;
    harness->Push(settings);
    harness->RunUntilIdle();
    return harness;
}

// A disaggregator removed with a capture still queued on its input names it on the log and marks the capture as not
// stored whole.
TEST(DisaggregatorRemovalTest, WhatACaptureLeftQueuedIsNamedWhenTheNodeGoes) {
    TestSupport::LockedStdoutCapture output;
    int notWhole = 0;
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 5, [&] { ++notWhole; });
    {
        auto node = StartedOn(capture);
        NodeHarness& harness = *node;
        harness.Stop();
        for (uint64_t sequence = 0; sequence < 2; ++sequence) {
            harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), capture, sequence));
        }
        harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(5, capture));
    }
    const auto lines = output.LinesStartingWith("DisaggregatorNode was removed");
    ASSERT_EQ(lines.size(), 1u) << output.Text();
    EXPECT_THAT(lines[0], testing::StartsWith("DisaggregatorNode was removed with 2 transfers of capture 5 and the end "
                                              "of capture 5 still queued on its input: they are not stored [ "));
    EXPECT_EQ(notWhole, 1);
}

// Each capture queued is counted on its own; what an output held for a pipe that never came back is named as well,
// and every capture something of which goes is marked as not stored whole.
TEST(DisaggregatorRemovalTest, QueuedCapturesAreCountedEachAndHeldOutputIsNamed) {
    TestSupport::LockedStdoutCapture output;
    int notWhole[2] = {};
    auto first = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 1, [&] { ++notWhole[0]; });
    auto second = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 2, [&] { ++notWhole[1]; });
    {
        NodeHarness harness(std::make_unique<DisaggregatorNode>());
        harness.AttachInput("in");
        harness.AttachOutput(kDigital, 0);
        harness.AttachOutput(kDigital, 1);
        ASSERT_TRUE(harness.Start());
        auto settings = TestSupport::VantixSettingsRecord(1e6);
        settings->mCapture = first;
        harness.Push(settings);
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), first, 0));
        harness.RunUntilIdle();
        harness.DetachOutput(kDigital, 0);
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(16), first, 1));
        harness.RunUntilIdle();
        harness.Stop();
        for (uint64_t sequence = 2; sequence < 5; ++sequence) {
            harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), first, sequence));
        }
        harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(1, first));
        for (uint64_t sequence = 0; sequence < 2; ++sequence) {
            harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), second, sequence));
        }
    }
    const auto lines = output.LinesStartingWith("DisaggregatorNode was removed");
    ASSERT_EQ(lines.size(), 2u) << output.Text();
    // The record that takes the stream up where the hold began, and the samples held behind it.
    EXPECT_THAT(lines[0], testing::StartsWith("DisaggregatorNode was removed holding 2 records of capture 1 on "
                                              "\"digital-out\" 0 for a pipe to be added back: what they hold is not "
                                              "stored [ "));
    EXPECT_THAT(lines[1],
                testing::StartsWith("DisaggregatorNode was removed with 3 transfers of capture 1, 2 transfers "
                                    "of capture 2 and the end of capture 1 still queued on its input: they "
                                    "are not stored [ "));
    EXPECT_EQ(notWhole[0], 1);
    EXPECT_EQ(notWhole[1], 1);
}

// What a pass sent on an output after its pipe went, before the node learnt of it (the pipe removed in a stopped graph
// while the pass ran), goes with the node too, and is named with the end of its capture.
TEST(DisaggregatorRemovalTest, WhatAnOutputSentAfterItsPipeWentIsNamed) {
    TestSupport::LockedStdoutCapture output;
    int notWhole = 0;
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 1, [&] { ++notWhole; });
    {
        auto node = StartedOn(capture);
        NodeHarness& harness = *node;
        harness.DropOutputReader(kDigital, 0);
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), capture, 0));
        harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(1, capture));
        harness.RunUntilIdle();
    }
    const auto lines = output.LinesStartingWith("DisaggregatorNode was removed");
    ASSERT_EQ(lines.size(), 1u) << output.Text();
    EXPECT_THAT(lines[0],
                testing::StartsWith("DisaggregatorNode was removed holding 3 records of capture 1 on "
                                    "\"digital-out\" 0 for a pipe to be added back, the end of capture 1 among "
                                    "them: what they hold is not stored [ "));
    EXPECT_EQ(notWhole, 1);
}

// An output attached at two starts whose consumer was replaced in between, while the node did not run (every output
// gone, or the node stopped), gives the new consumer the record that takes the stream up where it stands, and then the
// rest.
TEST(DisaggregatorHandOverTest, AConsumerReplacedWhileTheNodeDidNotRunTakesTheStreamUpWhereItStands) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the node stopped" : "its only output gone");
        auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 1);
        auto node = StartedOn(capture);
        NodeHarness& harness = *node;
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), capture, 0));
        harness.RunUntilIdle();
        EXPECT_EQ(harness.TakeOutput(kDigital, 0).size(), 2u);
        if (stopped) {
            harness.Stop();
        }
        harness.DetachOutput(kDigital, 0);
        harness.DropOutputReader(kDigital, 0);
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), capture, 1));
        harness.AttachOutput(kDigital, 0);
        ASSERT_TRUE(harness.Start());
        harness.RunUntilIdle();
        const Records taken = harness.TakeOutput(kDigital, 0);
        ASSERT_EQ(taken.size(), 2u);
        const auto opening = std::dynamic_pointer_cast<const SamplingConfigurationData>(taken[0]);
        ASSERT_NE(opening, nullptr) << taken[0]->GetTypeId().GetName();
        EXPECT_EQ(opening->mResumeSample, 8);
        EXPECT_EQ(opening->mCaptureNumber, 1u);
        EXPECT_EQ(BytesOf({taken[1]}).size(), 1u);
    }
}

// An output whose pipe went keeps, once its hold is over, the end of every capture that passes for the pipe added
// back, which gets them behind what it held, each saying whether the output sent the capture's stream without it (it
// was enabled for it), so that a store behind that holds nothing of the capture knows that it lacks it.
TEST(DisaggregatorHandOverTest, AnOutputWhosePipeWentKeepsTheEndsOfLaterCapturesSayingWhichStreamsItMissed) {
    const auto capture = [](uint64_t number) {
        return std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", number);
    };
    const auto first = capture(1);
    const auto second = capture(2);
    const auto unsent = capture(3);
    NodeHarness harness(std::make_unique<DisaggregatorNode>());
    harness.AttachInput("in");
    harness.AttachOutput(kDigital, 0);
    harness.AttachOutput(kDigital, 1);
    ASSERT_TRUE(harness.Start());
    for (const auto& [number, cutoff] : {std::pair{1, first}, std::pair{2, second}}) {
        auto settings = TestSupport::VantixSettingsRecord(1e6);
        settings->mCapture = cutoff;
        harness.Push(settings);
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), cutoff, 0));
        harness.RunUntilIdle();
        if (number == 1) {
            harness.DetachOutput(kDigital, 0);
        }
        harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), cutoff, 1));
        harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(number, cutoff));
        harness.RunUntilIdle();
    }
    // The end of a capture whose settings never came: no stream went out.
    harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(3, unsent));
    harness.RunUntilIdle();
    harness.TakeOutput(kDigital, 0);
    harness.AttachOutput(kDigital, 0);
    harness.RunUntilIdle();
    const Records resumed = harness.TakeOutput(kDigital, 0);
    ASSERT_EQ(resumed.size(), 5u);
    EXPECT_NE(std::dynamic_pointer_cast<const SamplingConfigurationData>(resumed[0]), nullptr);
    EXPECT_EQ(BytesOf({resumed[1]}).size(), 1u);
    std::vector<std::pair<uint64_t, bool>> ends;
    for (size_t at = 2; at < resumed.size(); ++at) {
        ends.emplace_back(EndOf(resumed[at]).mCaptureNumber, EndOf(resumed[at]).mStreamMissed);
    }
    EXPECT_EQ(ends, (std::vector<std::pair<uint64_t, bool>>{{1, false}, {2, true}, {3, false}}));
    ASSERT_TRUE(EndOf(resumed[3]).mExtent.has_value());
    EXPECT_EQ(EndOf(resumed[3]).mExtent->mSamples, 16);
}

// The end of a capture none of whose records reached the disaggregator (it ran while the capture interface node's
// output had no pipe) goes on to every output in use, with one line that names it, marked as not stored whole. The
// outputs its own settings enable (which the end's capture carries, whatever an earlier capture enabled) end as streams
// that went out without their consumer, as long as the capture at their own rates, so that their stores fill it and
// name it; no stream opens on any output, and the others end as outputs the capture did not enable. A capture whose
// transfers it dropped for want of their settings is named by that line alone.
TEST(DisaggregatorHandOverTest, TheEndOfACaptureNoneOfWhichReachedItEndsTheOutputsItsOwnSettingsEnable) {
    using Tervan::Graph::CaptureExtent;
    struct Case {
        const char* name;
        bool transfersDropped;
        bool settingsCarried;
    };
    const Case cases[] = {{"nothing of it came", false, false},
                          {"its transfers dropped", true, false},
                          {"nothing of it came, its settings carried by its capture", false, true}};
    // Digital channel 2 and analog channel 0 first, then digital 0 and analog 1: 16 digital samples at 4 MHz and 4
    // analog ones at 1 MHz a unit, 10 units long.
    const auto earlier =
        TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::Vantix8, 4e6, 1e6, MixedCycle{1, 1, {2}, {0}});
    const auto own =
        TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::Vantix8, 4e6, 1e6, MixedCycle{1, 1, {0}, {1}});
    const std::vector<Port> outputs{{kDigital, 0}, {kDigital, 2}, {kAnalog, 0}, {kAnalog, 1}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        TestSupport::LockedStdoutCapture output;
        int marks = 0;
        auto first = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 2);
        auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 3, [&] { ++marks; });
        if (each.settingsCarried) {
            capture->SetSettings(own);
        }
        NodeHarness harness(std::make_unique<DisaggregatorNode>());
        harness.AttachInput("in");
        for (const Port& port : outputs) {
            harness.AttachOutput(port.name, port.index);
        }
        ASSERT_TRUE(harness.Start());
        auto settings = std::make_shared<DisaggregatorSettingsData>(*earlier);
        settings->mCapture = first;
        harness.Push(settings);
        harness.Push(std::make_shared<const Tervan::Graph::CaptureEndData>(2, first));
        harness.RunUntilIdle();
        for (const Port& port : outputs) {
            harness.TakeOutput(port.name, port.index);
        }
        if (each.transfersDropped) {
            harness.Push(std::make_shared<const Tervan::Graph::CaptureTransferData>(Bytes(8), capture, 5));
        }
        auto end = std::make_shared<Tervan::Graph::CaptureEndData>(3, capture);
        end->mCaptureLength = CaptureExtent{4e6, 160};
        harness.Push(end);
        harness.RunUntilIdle();
        for (const Port& port : outputs) {
            SCOPED_TRACE(port.name + " " + std::to_string(port.index));
            const Records ended = harness.TakeOutput(port.name, port.index);
            ASSERT_EQ(ended.size(), 1u) << "the end alone";
            const auto& sent = EndOf(ended[0]);
            EXPECT_EQ(sent.mCaptureNumber, 3u);
            std::optional<CaptureExtent> expected;
            if (each.settingsCarried && port == Port{kDigital, 0}) {
                expected = CaptureExtent{4e6, 160};
            } else if (each.settingsCarried && port == Port{kAnalog, 1}) {
                expected = CaptureExtent{1e6, 40};
            }
            EXPECT_EQ(sent.mExtent, expected);
            EXPECT_EQ(sent.mStreamMissed, expected.has_value());
        }
        const auto lines = output.LinesStartingWith("DisaggregatorNode gets the end of capture 3");
        if (each.transfersDropped) {
            EXPECT_TRUE(lines.empty()) << output.Text();
            EXPECT_EQ(output.LinesStartingWith("DisaggregatorNode drops the transfers of capture 3").size(), 1u);
        } else {
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_THAT(lines[0],
                        testing::StartsWith("DisaggregatorNode gets the end of capture 3 (Capture of device 7), "
                                            "none of which reached it: the stores of the channels it enabled lack all "
                                            "of it; the capture is not stored whole [ "));
        }
        EXPECT_EQ(marks, 1);
    }
}

TEST(DisaggregatorOutputsTest, OnlyAttachedIndexesReceiveRecords) {
    NodeHarness harness(std::make_unique<DisaggregatorNode>());
    harness.AttachInput("in");
    harness.AttachOutput(kDigital, 2);
    ASSERT_TRUE(harness.Start());
    harness.Push(TestSupport::VantixSettingsRecord(1e6));
    harness.Push(Raw(Bytes(8, 0x04)));
    harness.RunUntilIdle();
    const auto sent = harness.TakeOutput(kDigital, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(BytesOf({sent[1]}), (std::vector<Bytes>{{0xFF}}));
    // An index nobody reads keeps nothing back for a reader that comes later.
    auto late = harness.GetDock().GetOutputReader(kDigital, 3);
    EXPECT_FALSE(late.HasData());
    harness.WaitForQueuedActions();
    EXPECT_EQ(harness.GetStateAs<DisaggregatorState>()->mLatestTimesProcessed, EightDigitalAt(GraphTime(8e-6)));
}

// ---- Every model through the node, against its demultiplexer ----

TEST_F(DisaggregatorTest, EachModelsChannelsLeaveOnTheirIndexes) {
    struct Case {
        std::string mName;
        std::shared_ptr<DisaggregatorSettingsData> mSettings;
        std::function<void(const Bytes&, ChannelVectors&)> mDemultiplex;
        size_t mUnit;
    };
    const auto mixed =
        TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::Vantix8, 5e7, 1e7, {5, 4, {0, 1}, {0}});
    const auto pro =
        TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::VantixPro8, 1e7, 1e6, {3, 2, {7}, {2, 4}});
    const auto sixteen = TestSupport::Vantix16SettingsRecord(1e6, {1, 8, 14});
    const std::vector<Case> cases{
        {"Vantix16", sixteen,
         [&](const Bytes& b, ChannelVectors& v) {
             Tervan::Graph::DemultiplexVantix16(b, std::get<Tervan::Graph::Vantix16Settings>(sixteen->mModelSettings),
                                                v);
         },
         6},
        {"Vantix8", mixed,
         [&](const Bytes& b, ChannelVectors& v) {
             Tervan::Graph::DemultiplexVantix8(b, std::get<Tervan::Graph::Vantix8Settings>(mixed->mModelSettings), v);
         },
         44},
        {"VantixPro8", pro,
         [&](const Bytes& b, ChannelVectors& v) {
             Tervan::Graph::DemultiplexVantix8(b, std::get<Tervan::Graph::Vantix8Settings>(pro->mModelSettings), v);
         },
         60},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.mName);
        Accept(entry.mSettings);
        const Bytes stream = Counting(entry.mUnit * 3, 7);
        ChannelVectors expected;
        entry.mDemultiplex(stream, expected);
        ASSERT_EQ(Pass(Raw(stream)), Thrown{});
        const auto sent = TakeAll();
        size_t filled = 0;
        for (size_t channel = 0; channel < 16; ++channel) {
            if (expected.mDigital[channel]) {
                ++filled;
                EXPECT_EQ(BytesOf(sent.at(Port{kDigital, channel})), (std::vector<Bytes>{*expected.mDigital[channel]}));
            }
            if (expected.mAnalog[channel]) {
                ++filled;
                EXPECT_EQ(SamplesOf(sent.at(Port{kAnalog, channel})),
                          (std::vector<std::vector<int16_t>>{*expected.mAnalog[channel]}));
            }
        }
        EXPECT_EQ(sent.size(), filled);
    }
}

// ---- Refused settings ----

struct RefusedSettingsCase {
    std::string mName;
    std::function<std::shared_ptr<DisaggregatorSettingsData>()> mMake;
    Thrown mError;
};

std::vector<RefusedSettingsCase> RefusedSettingsCases() {
    return {
        {"unknown device", [] { return std::make_shared<DisaggregatorSettingsData>(); },
         RuntimeError("DeviceType::Unknown is not valid")},
        {"alternative of another model",
         [] {
             auto settings = TestSupport::Vantix4SettingsRecord(1e6, 0);
             settings->mDeviceType = Tervan::Graph::DeviceType::Vantix16;
             return settings;
         },
         BadVariantAccess()},
        {"sixteen channels, none enabled", [] { return TestSupport::Vantix16SettingsRecord(1e6, {}); },
         RuntimeError("Vantix16 settings enable no channel")},
        {"word and group sizes of no device",
         [] {
             auto settings =
                 TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::Vantix8, 1e6, 1e6, {1, 1, {0}, {0}});
             std::get<Tervan::Graph::Vantix8Settings>(settings->mModelSettings).mAnalogGroupBytes = 12;
             return settings;
         },
         RuntimeError("Vantix8 settings need digital words of 2 bytes with analog groups of 6, or 4 with 12")},
        {"empty cycle",
         [] {
             return TestSupport::MixedSettingsRecord(Tervan::Graph::DeviceType::VantixPro8, 1e6, 1e6, {1, 1, {}, {}});
         },
         RuntimeError("Vantix8 settings describe an empty full cycle")},
    };
}

TEST_F(DisaggregatorTest, RefusedSettingsRefuseLaterTransfersUntilValidSettingsArrive) {
    for (const auto& refused : RefusedSettingsCases()) {
        SCOPED_TRACE(refused.mName);
        Accept(TestSupport::VantixSettingsRecord(1e6));
        Accept(Raw(Bytes(8000)));
        Accept(Raw(Bytes(5)));
        EXPECT_EQ(Pass(refused.mMake()), refused.mError);
        EXPECT_TRUE(TakeAll().empty());
        EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime(0.008)));
        // The queue still works in the old units: the 3 bytes complete one, which the refused settings cannot split.
        EXPECT_EQ(Pass(Raw(Bytes(3))), refused.mError);
        EXPECT_EQ(Pass(Raw(Bytes(16))), refused.mError);
        EXPECT_TRUE(TakeAll().empty());
        EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime(0.008)));

        Accept(TestSupport::VantixSettingsRecord(1e6));
        ASSERT_EQ(Pass(Raw(Bytes(8))), Thrown{});
        EXPECT_EQ(BytesOf(Take(kDigital, 0)), (std::vector<Bytes>{{0x00}}));
        TakeAll();
    }
}

TEST(DisaggregatorRefusalTest, RefusedFirstSettingsRefuseTransfersForTheSameReason) {
    for (const auto& refused : RefusedSettingsCases()) {
        SCOPED_TRACE(refused.mName);
        NodeHarness harness(std::make_unique<DisaggregatorNode>());
        harness.AttachInput("in");
        harness.AttachOutput(kDigital, 0);
        ASSERT_TRUE(harness.Start());
        harness.Push(refused.mMake());
        EXPECT_EQ(Catch([&] { harness.Execute(); }), refused.mError);
        harness.Push(Raw(Bytes(64)));
        EXPECT_EQ(Catch([&] { harness.Execute(); }), refused.mError);
        EXPECT_EQ(harness.GetMemoryTotal(), 0);
    }
}

TEST_F(DisaggregatorTest, AVantixRecordOfAnotherAlternativeIsAcceptedButCannotSplitBlocks) {
    auto settings = TestSupport::Vantix16SettingsRecord(1e6, {0});
    settings->mDeviceType = Tervan::Graph::DeviceType::Vantix;
    for (size_t channel = 0; channel < 8; ++channel) {
        settings->mDigitalSamplingConfigurations[channel] = TestSupport::Sampling(2e6);
    }
    ASSERT_EQ(Pass(settings), Thrown{});
    EXPECT_EQ(TakeAll().size(), 8u);
    EXPECT_EQ(Pass(Raw(Bytes(8))), BadVariantAccess());
    EXPECT_EQ(Pass(Raw(Bytes(8))), BadVariantAccess());
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_EQ(LatestTimes(), EightDigitalAt(GraphTime()));
}

} // namespace
