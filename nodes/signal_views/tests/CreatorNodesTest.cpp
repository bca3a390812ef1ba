/*
 * Tests the two graph nodes that turn raw device vectors into signal chunks: 16-bit samples become
 * AnalogData, and packed bytes become DigitalData that carries its sample rate as an exact
 * fraction. The fixture tests push records into one input, run the node and compare what arrives
 * at two outputs, often by pointer to show that a record was passed on rather than rebuilt. A
 * configuration has to come before the data, because it opens the analog stream and sets the
 * digital rate. The nodes keep this state between passes, so the order of feeds within a test
 * matters, and taking the outputs empties them for the next check. Tests about ports, starting and
 * handed interfaces build their own harness, since the fixture's is already attached and started.
 */
#include "graph/engine/Api.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "sample_data/AnalogData.h"
#include "sample_data/DigitalData.h"
#include "signal_views/AnalogCreatorNode.h"
#include "signal_views/DigitalCreatorNode.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using Tervan::Digital::BitState;
using Tervan::Graph::AnalogCreatorNode;
using Tervan::Graph::AnalogData;
using Tervan::Graph::Api;
using Tervan::Graph::Data;
using Tervan::Graph::DigitalCreatorNode;
using Tervan::Graph::DigitalData;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;
using TestSupport::NodeHarness;
using TestSupport::RuntimeErrorMessage;

using Records = std::vector<std::shared_ptr<const Data>>;

// The record comes back const, which suits tests that set nothing but the rate. A test that ties
// the configuration to a capture has to build the record itself, because mCapture must be set
// before the record is shared as const.
std::shared_ptr<const SamplingConfigurationData> Configuration(double rate) {
    return std::make_shared<const SamplingConfigurationData>(Tervan::SamplingConfiguration{rate, {}}, 0.0);
}

std::shared_ptr<const VectorData<int16_t>> Samples(std::vector<int16_t> samples) {
    return std::make_shared<const VectorData<int16_t>>(std::move(samples));
}

// The digital creator reads eight samples from each byte, so Bytes({0x0F, 0xF0}) stands for 16
// samples.
std::shared_ptr<const VectorData<uint8_t>> Bytes(std::vector<uint8_t> bytes) {
    return std::make_shared<const VectorData<uint8_t>>(std::move(bytes));
}

// The ratio of the one DigitalData in `records`.
std::pair<int64_t, int64_t> RatioOf(const Records& records) {
    EXPECT_EQ(records.size(), 1u);
    // The check is repeated as a plain condition because EXPECT_EQ carries on after a failure, and
    // gtest's ASSERT macros can't be used in a function that returns a value. Without it, an empty
    // list would be indexed. The {0, 0} returned here matches no ratio that the tests expect, so
    // the caller's comparison fails as well.
    if (records.size() != 1 || records[0]->GetTypeId() != DigitalData::TypeId()) {
        ADD_FAILURE() << "expected one DigitalData";
        return {0, 0};
    }
    // The static_cast is valid only because the type id was compared above.
    return static_cast<const DigitalData&>(*records[0]).GetRatio();
}

// A creator of the given kind with "in" and two outputs ("out" 0 and 7), started.
class CreatorTest : public ::testing::Test {
protected:
    explicit CreatorTest(const std::string& type) : mHarness(type) {
        mHarness.AttachInput("in");
        mHarness.AttachOutput("out", 0);
        mHarness.AttachOutput("out", 7);
        // A constructor can't use ASSERT_TRUE, so a failed start is recorded and the test body
        // still runs.
        EXPECT_TRUE(mHarness.Start());
    }

    // What both outputs received; they must have received the very same record objects.
    Records Sent() {
        auto first = mHarness.TakeOutput("out", 0);
        const auto second = mHarness.TakeOutput("out", 7);
        // Comparing vectors of shared_ptr compares addresses, so equal copies of the records would
        // fail here.
        EXPECT_EQ(first, second) << "every output gets the same records, shared";
        return first;
    }

    // Pushes, runs until idle and returns the error message of the first failing pass ("" for none).
    std::string Feed(const Records& records) {
        // The whole list is queued before the first pass, so a test sees the node work through a
        // backlog rather than one record at a time.
        for (const auto& record : records) {
            mHarness.Push(record);
        }
        try {
            // An exception ends the run at the failing pass. Tests that expect an error therefore
            // put the offending record last, and what earlier passes sent can still be read with
            // Sent().
            mHarness.RunUntilIdle();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // Tests use the harness directly when they need a single pass, the exact exception type, or a
    // stop and restart.
    NodeHarness mHarness;
};

class AnalogCreatorTest : public CreatorTest {
protected:
    AnalogCreatorTest() : CreatorTest("Tervan::Graph::AnalogCreatorNode") {}
};

class DigitalCreatorTest : public CreatorTest {
protected:
    DigitalCreatorTest() : CreatorTest("Tervan::Graph::DigitalCreatorNode") {}
};

// ---- Both creators

// The end of a capture passes on behind the chunks made before it, the record itself, for the store.
TEST_F(AnalogCreatorTest, PassesTheEndOfACaptureOnBehindItsChunks) {
    const Records end{std::make_shared<const Tervan::Graph::CaptureEndData>(4)};
    EXPECT_EQ(Feed({Configuration(1e6), Samples({1, 2}), end[0]}), "");
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    // Index 2 follows the configuration at 0 and the chunk at 1. The pointer comparison shows that
    // the end record was not rebuilt.
    EXPECT_EQ(sent[2], end[0]);
}

TEST_F(DigitalCreatorTest, PassesTheEndOfACaptureOnBehindItsChunks) {
    const Records end{std::make_shared<const Tervan::Graph::CaptureEndData>(4)};
    EXPECT_EQ(Feed({Configuration(1e6), Bytes({0x0F}), end[0]}), "");
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], end[0]);
}

TEST(CreatorNodesTest, InitialStatesDeclareTheirPorts) {
    struct Case {
        std::string type;
        std::string json;
    };
    // The JSON is compared as an exact string, so key order and spacing count too. The two cases
    // differ only in the node type, the vector type taken by "in" and the chunk type given by
    // "out".
    const std::vector<Case> cases{
        {"Tervan::Graph::AnalogCreatorNode",
         R"({"type":"Tervan::Graph::NodeState","name":"unnamed","category":"Node","memoryBytes":0,)"
         R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,"apisAccepted":null,)"
         R"("inputPorts":{"in":{"length":1,"supportedDataTypes":["Tervan::Graph::VectorData<int16_t>",)"
         R"("Tervan::Graph::SamplingConfigurationData"],"attachedIndexes":[]}},)"
         R"("outputPorts":{"out":{"length":100,"supportedDataTypes":["Tervan::Graph::AnalogData",)"
         R"("Tervan::Graph::SamplingConfigurationData"],"attachedIndexes":[]}},"serializationStatus":null})"},
        {"Tervan::Graph::DigitalCreatorNode",
         R"({"type":"Tervan::Graph::NodeState","name":"unnamed","category":"Node","memoryBytes":0,)"
         R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,"apisAccepted":null,)"
         R"("inputPorts":{"in":{"length":1,"supportedDataTypes":["Tervan::Graph::VectorData<uint8_t>",)"
         R"("Tervan::Graph::SamplingConfigurationData"],"attachedIndexes":[]}},)"
         R"("outputPorts":{"out":{"length":100,"supportedDataTypes":["Tervan::Graph::DigitalData",)"
         R"("Tervan::Graph::SamplingConfigurationData"],"attachedIndexes":[]}},"serializationStatus":null})"},
    };
    for (const auto& c : cases) {
        // The harness is neither attached nor started, which is why the expected state is
        // "Invalid" and the attachedIndexes lists are empty.
        NodeHarness harness(c.type);
        EXPECT_EQ(harness.GetKernel().GetTypeId().GetName(), c.type);
        EXPECT_EQ(harness.GetStateJson(), c.json) << c.type;
        EXPECT_TRUE(harness.GetKernel().GetConverters().empty()) << c.type;
        EXPECT_EQ(harness.GetKernel().GetApi(), nullptr) << c.type;
    }
}

TEST(CreatorNodesTest, RunOnlyWithOneInputAndAnOutput) {
    struct Case {
        const char* description;
        bool input;
        bool output;
        bool valid;
    };
    const std::vector<Case> cases{
        {"nothing attached", false, false, false},
        {"no pipe on in", false, true, false},
        {"no pipe on out", true, false, false},
        {"both", true, true, true},
    };
    for (const std::string type : {"Tervan::Graph::AnalogCreatorNode", "Tervan::Graph::DigitalCreatorNode"}) {
        for (const auto& c : cases) {
            NodeHarness harness(type);
            if (c.input) {
                harness.AttachInput("in");
            }
            if (c.output) {
                // A single pipe at an index as high as 99 is enough; the node does not need output
                // 0 to be in use.
                harness.AttachOutput("out", 99);
            }
            // A refused start returns false and must also leave the state at Invalid, so both the
            // result and the state are checked.
            EXPECT_EQ(harness.Start(), c.valid) << type << ": " << c.description;
            EXPECT_EQ(harness.GetState()->mExecutionState,
                      c.valid ? NodeExecutionState::Executing : NodeExecutionState::Invalid)
                << type << ": " << c.description;
        }
    }
}

TEST(CreatorNodesTest, HandedInterfaceIsDroppedWithoutError) {
    // The destructor reports through a reference to a flag outside the object, so the test can
    // still read the flag once the object is gone.
    struct Tracked : Api {
        explicit Tracked(bool& destroyed) : mDestroyed(destroyed) {}
        ~Tracked() override { mDestroyed = true; }
        bool& mDestroyed;
    };
    for (const std::string type : {"Tervan::Graph::AnalogCreatorNode", "Tervan::Graph::DigitalCreatorNode"}) {
        NodeHarness harness(type);
        bool destroyed = false;
        harness.SetApi(std::make_unique<Tracked>(destroyed));
        // The flag is read straight after SetApi, before any pass, so the node must have let go of
        // the interface within that call.
        EXPECT_TRUE(destroyed) << type;
        // Clearing when nothing is held has to be harmless; an exception here would fail the test.
        harness.ClearApi();
    }
}

// ---- Analog creator

// A creator whose input joined a capture's stream in its middle (connected during the capture, or taking what its
// predecessor left) has no time line for its samples: it drops them with one line, passes the capture's end on, and
// marks the capture as not stored whole; the next stream goes through as ever.
TEST_F(AnalogCreatorTest, SamplesOfAStreamJoinedInItsMiddleAreDroppedWithOneLine) {
    // The capture has to exist before the first feed, or the line printed during it would be
    // missed.
    TestSupport::LockedStdoutCapture output;
    int notWhole = 0;
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 2, [&] { ++notWhole; });
    // No configuration arrives, so the end record is the only one here that links the dropped
    // samples to capture 2.
    const Records end{std::make_shared<const Tervan::Graph::CaptureEndData>(2, capture)};
    EXPECT_EQ(Feed({Samples({1}), Samples({2}), end[0]}), "");
    EXPECT_EQ(Sent(), end);
    EXPECT_EQ(notWhole, 1);
    // A configuration opens a new stream, so the two records sent are the configuration and one
    // chunk.
    EXPECT_EQ(Feed({Configuration(1e6), Samples({3})}), "");
    EXPECT_EQ(Sent().size(), 2u);
    // The lines are counted after the second stream, so a count of one shows both that the two
    // dropped vectors share a line and that the complete stream adds none. The "2 samples" in the
    // text is one sample from each of the two vectors.
    const auto lines = output.LinesStartingWith("AnalogCreatorNode drops ");
    ASSERT_EQ(lines.size(), 1u) << output.Text();
    EXPECT_THAT(lines[0], testing::HasSubstr("drops 2 samples of capture 2 that reached it outside the capture's "
                                             "stream, without its sampling configuration"));
}

// A pipe moved from one disaggregator output to another and back hands the creator what the output it left held: the
// end of an earlier capture can come in the middle of a later capture's stream. It does not end that stream, whose
// samples all go on, and the creator drops it; the stream's own end still ends it, and samples after that are dropped.
TEST_F(AnalogCreatorTest, TheEndOfAnEarlierCaptureLeavesALaterStreamOpen) {
    TestSupport::LockedStdoutCapture output;
    // The callback's ++ creates the entry for its capture, so an empty map means that no capture
    // was marked. The callback holds the number by value because it outlives the call that made
    // it.
    std::map<uint64_t, int> notWhole;
    auto capture = [&](uint64_t number) {
        return std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", number,
                                                              [&notWhole, number] { ++notWhole[number]; });
    };
    const auto earlier = capture(4);
    const auto later = capture(5);
    // Built as non-const so that mCapture can be set, which tells the creator that this stream
    // belongs to capture 5 and lets it tell the two end records apart.
    auto opening = std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{1e6, {}}, 0.0);
    opening->mCapture = later;
    const auto earlierEnd = std::make_shared<const Tervan::Graph::CaptureEndData>(4, earlier);
    const auto laterEnd = std::make_shared<const Tervan::Graph::CaptureEndData>(5, later);

    EXPECT_EQ(Feed({opening, Samples({1}), earlierEnd, Samples({2}), Samples({3}), laterEnd}), "");
    const auto sent = Sent();
    // Six records go in and five come out: the opening, three chunks and the end of capture 5. The
    // end of capture 4 is the one missing.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], opening);
    for (size_t chunk = 1; chunk <= 3; ++chunk) {
        EXPECT_EQ(sent[chunk]->GetTypeId(), AnalogData::TypeId()) << chunk;
    }
    EXPECT_EQ(sent[4], laterEnd);
    EXPECT_TRUE(notWhole.empty());
    EXPECT_TRUE(output.LinesStartingWith("AnalogCreatorNode drops ").empty()) << output.Text();

    // Closed by its own end, the stream takes no more samples, and an end then is passed on as ever.
    EXPECT_EQ(Feed({Samples({4}), earlierEnd}), "");
    // With no stream open, the same end record that was dropped before now goes through, while the
    // sample ahead of it is lost.
    EXPECT_EQ(Sent(), Records{earlierEnd});
    // The loss is counted against capture 4, whose end came after the dropped sample, although the
    // stream before it belonged to capture 5.
    EXPECT_EQ(notWhole[4], 1);
    EXPECT_EQ(output.LinesStartingWith("AnalogCreatorNode drops ").size(), 1u);
}

TEST_F(AnalogCreatorTest, WrapsVectorsWithoutCopyingAndForwardsConfigurationsUnchanged) {
    const auto configuration = Configuration(1e6);
    const auto samples = Samples({3, -7, 12, 0});
    const auto empty = Samples({});
    EXPECT_EQ(Feed({configuration, samples, empty}), "");

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], configuration) << "the configuration record itself";

    ASSERT_EQ(sent[1]->GetTypeId(), AnalogData::TypeId());
    const auto& chunk = static_cast<const AnalogData&>(*sent[1]);
    ASSERT_EQ(chunk.GetSampleCount(), 4u);
    EXPECT_EQ(chunk.GetSample(1), -7);
    // The range covers all four samples 3, -7, 12 and 0, so the lowest is -7 and the highest 12.
    EXPECT_EQ(chunk.GetMinMax({0, 4}), (Tervan::Graph::MinMax{-7, 12}));
    // One owner is the input vector record and the other is the chunk. Both outputs hold the same
    // chunk and so add no owner; a copy of the samples would leave the count at 1.
    EXPECT_EQ(samples->mData.use_count(), 2) << "the chunk shares the vector's samples";

    ASSERT_EQ(sent[2]->GetTypeId(), AnalogData::TypeId());
    // An empty vector within a stream still gives a chunk, with no samples, rather than being
    // skipped.
    EXPECT_EQ(static_cast<const AnalogData&>(*sent[2]).GetSampleCount(), 0u);
}

TEST_F(AnalogCreatorTest, RefusesOtherRecordsAndConsumesThem) {
    // The list holds the vector type meant for the digital creator and both finished chunk types,
    // so the analog creator refuses even the type it produces itself.
    const Records refused{
        Bytes({1}),
        std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(2, int16_t{1})),
        std::make_shared<const DigitalData>(nullptr, nullptr, 1, 1),
    };
    for (const auto& record : refused) {
        mHarness.Push(record);
        EXPECT_EQ(RuntimeErrorMessage([&] { mHarness.Execute(); }), "Data type is unsupported by AnalogCreator")
            << typeid(*record).name();
        // If the failing record stayed in the input, the next pass would meet it again and the
        // records behind it would be held up.
        EXPECT_FALSE(mHarness.ShouldProcess()) << "the record is consumed";
    }
    EXPECT_TRUE(Sent().empty());
}

// ---- Digital creator

TEST_F(DigitalCreatorTest, DropsVectorsUntilTheFirstConfiguration) {
    // Without a configuration there is no rate to encode with, so the vectors vanish without an
    // error, whether or not they hold bytes.
    EXPECT_EQ(Feed({Bytes({0xFF}), Bytes({})}), "");
    EXPECT_TRUE(Sent().empty());
}

TEST_F(DigitalCreatorTest, EncodesVectorsWithTheRateOfTheLastConfiguration) {
    const auto first = Configuration(12.5);
    const auto second = Configuration(100000000.0);
    // The second configuration arrives between vectors, so the first chunk must keep 25/2 while
    // the later one gets 100000000/1.
    EXPECT_EQ(Feed({first, Bytes({0x0F, 0xF0}), second, Bytes({0x01}), Bytes({})}), "");

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], first);
    EXPECT_EQ(sent[2], second);

    ASSERT_EQ(sent[1]->GetTypeId(), DigitalData::TypeId());
    const auto& chunk = static_cast<const DigitalData&>(*sent[1]);
    ASSERT_EQ(chunk.GetSampleCount(), 16u);
    EXPECT_EQ(chunk.GetRatio(), (std::pair<int64_t, int64_t>{25, 2}));
    for (uint64_t n = 0; n < 16; ++n) {
        // Least significant bit first: 0x0F gives four highs then four lows, 0xF0 four lows then four highs.
        const bool high = n < 4 || n >= 12;
        EXPECT_EQ(chunk.GetBitState(n), high ? BitState::High : BitState::Low) << n;
    }

    // RatioOf accepts exactly one record, so the chunk is wrapped in a list of its own.
    EXPECT_EQ(RatioOf({sent[3]}), (std::pair<int64_t, int64_t>{100000000, 1}));
    ASSERT_EQ(sent[4]->GetTypeId(), DigitalData::TypeId());
    EXPECT_EQ(static_cast<const DigitalData&>(*sent[4]).GetSampleCount(), 0u);
}

TEST_F(DigitalCreatorTest, KeepsSampleRatesAsExactFractions) {
    struct Case {
        double rate;
        int64_t numerator;
        int64_t denominator;
    };
    // A finite double is a whole number times a power of two, so it has an exact fraction,
    // expected here in lowest terms with the sign on the numerator: 12.5 is 25/2. For 0.1 the
    // result is the fraction of the nearest double, with denominator 2^55, and not 1/10. The edges
    // are a denominator of 2^62 and, as numerator, 2^63 - 1024, since doubles just below 2^63 lie
    // 1024 apart.
    const std::vector<Case> cases{
        {100000000.0, 100000000, 1},
        {500000000.0, 500000000, 1},
        {12.5, 25, 2},
        {1.5, 3, 2},
        {0.1, 3602879701896397, 36028797018963968},
        {-1000000.0, -1000000, 1},
        {std::ldexp(1.0, -20), 1, 1048576},
        {std::ldexp(1.0, -62), 1, int64_t{1} << 62},
        {std::ldexp(-3.0, -40), -3, int64_t{1} << 40},
        {std::ldexp(1.0, 62), int64_t{1} << 62, 1},
        // The largest double below 2^63.
        {std::nextafter(std::ldexp(1.0, 63), 0.0), 9223372036854774784, 1},
    };
    // One creator serves all the cases, so each configuration must replace the rate of the case
    // before it.
    for (const auto& c : cases) {
        EXPECT_EQ(Feed({Configuration(c.rate), Bytes({0x01})}), "") << c.rate;
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 2u) << c.rate;
        EXPECT_EQ(RatioOf({sent[1]}), (std::pair<int64_t, int64_t>{c.numerator, c.denominator})) << c.rate;
    }
}

TEST_F(DigitalCreatorTest, RefusesRatesWithoutAFittingFractionAndKeepsTheRateBefore) {
    struct Case {
        double rate;
        const char* message;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // An int64_t ends at 2^63 - 1, so 2^63 fits neither as numerator nor, for the rate 2^-63, as
    // denominator. The rate -2^63 is refused too, although int64_t could hold that value, so the
    // limit applies to the size without the sign.
    const std::vector<Case> cases{
        {std::ldexp(1.0, 70), "Number too large"},
        {std::ldexp(1.0, 63), "Number too large"},
        {-std::ldexp(1.0, 63), "Number too large"},
        {std::ldexp(1.0, -63), "Number too small"},
        {0.0001, "Number too small"}, // exact denominator 2^66
        {1e-300, "Number too small"},
        {std::numeric_limits<double>::denorm_min(), "Number too small"},
        {infinity, "Number is not finite"},
        {-infinity, "Number is not finite"},
        {std::numeric_limits<double>::quiet_NaN(), "Number is not finite"},
    };
    const auto before = Configuration(12.5);
    EXPECT_EQ(Feed({before}), "");
    // Takes the forwarded configuration away, so that the emptiness check in the first case sees
    // only what that case sent.
    Sent();
    for (const auto& c : cases) {
        mHarness.Push(Configuration(c.rate));
        try {
            // Feed would keep only the message. Calling Execute directly lets the test require
            // std::range_error; an exception of another type is not caught here and fails the
            // test.
            mHarness.Execute();
            ADD_FAILURE() << c.rate << ": nothing thrown";
        } catch (const std::range_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.rate;
        }
        EXPECT_TRUE(Sent().empty()) << c.rate << ": a refused configuration is not forwarded";
        EXPECT_EQ(Feed({Bytes({0x01})}), "") << c.rate;
        // The ratio is still 25/2 from the configuration fed before the loop, so a refused rate
        // neither replaces nor clears the one in use.
        EXPECT_EQ(RatioOf(Sent()), (std::pair<int64_t, int64_t>{25, 2})) << c.rate;
    }
}

TEST_F(DigitalCreatorTest, RateOfZeroIsForwardedButDataAtItIsRefused) {
    const auto zero = Configuration(0.0);
    EXPECT_EQ(Feed({zero}), "");
    EXPECT_EQ(Sent(), Records{zero});
    // The zero rate raises its error only when data needs it, unlike the rates that are refused as
    // soon as their configuration arrives.
    EXPECT_EQ(Feed({Bytes({0x01})}), "Cannot encode digital data at a sample rate of 0");
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(mHarness.ShouldProcess());

    // Negative zero compares equal to zero and gives the same error. The one record sent is the
    // configuration, which was passed on before the vector failed.
    EXPECT_EQ(Feed({Configuration(-0.0), Bytes({0x01})}), "Cannot encode digital data at a sample rate of 0");
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(DigitalCreatorTest, RefusesOtherRecordsAndConsumesThem) {
    // Mirrors the analog test: the int16_t vector that the other creator accepts is refused here,
    // as are both finished chunk types.
    const Records refused{
        Samples({1}),
        std::make_shared<const DigitalData>(nullptr, nullptr, 1, 1),
        std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(2, int16_t{1})),
    };
    for (const auto& record : refused) {
        mHarness.Push(record);
        EXPECT_EQ(RuntimeErrorMessage([&] { mHarness.Execute(); }), "Data type is unsupported by DigitalCreator")
            << typeid(*record).name();
        EXPECT_FALSE(mHarness.ShouldProcess()) << "the record is consumed";
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(DigitalCreatorTest, RateSurvivesARestart) {
    EXPECT_EQ(Feed({Configuration(12.5)}), "");
    mHarness.Stop();
    ASSERT_TRUE(mHarness.Start());
    // Empties the outputs of anything left from before the restart, so that RatioOf below finds
    // exactly one record.
    Sent();
    // No configuration is sent after the restart. Had the rate been lost, this vector would be
    // dropped as it is before a first configuration, and RatioOf would report a failure.
    EXPECT_EQ(Feed({Bytes({0x0F})}), "");
    EXPECT_EQ(RatioOf(Sent()), (std::pair<int64_t, int64_t>{25, 2}));
}

} // namespace
