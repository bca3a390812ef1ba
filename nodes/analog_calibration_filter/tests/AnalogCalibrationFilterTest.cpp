#include "CalibrationFilterTestSupport.h"

#include "analog_calibration_filter/AnalogCalibrationFilter.h"
#include "analog_calibration_filter/AnalogCalibrationFilterState.h"
#include "analog_calibration_filter/SetCalibration.h"
#include "analog_calibration_filter/SetChannel.h"
#include "graph/engine/Data.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureEndData.h"
#include "iir_filter/Static2By3By5IirFilter_Simd.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"
#include "tervan_base/time/GraphTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace CalibrationFilterTest;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Graph::AnalogCalibrationFilter;
using Tervan::Graph::AnalogCalibrationFilterState;
using Tervan::Graph::Calibration;
using Tervan::Graph::CalibrationSet;
using Tervan::Graph::Data;
using Tervan::Graph::SamplingConfigurationData;
using Tervan::Graph::VectorData;
using TestSupport::CascadeCoefficients;
using TestSupport::NodeHarness;
namespace Sets = TestSupport::CalibrationFilterSets;

using Records = std::vector<std::shared_ptr<const Data>>;

constexpr const char* kNoRate = "The provided sample rate does not match the sample rates in our calibration data";
constexpr const char* kNoChannel = "The channel is not among the calibration sets of the provided sample rate";
constexpr const char* kUnsupported = "Data type is unsupported by AnalogCalibrationFilter";

const Samples& SamplesOf(const std::shared_ptr<const Data>& record) {
    const auto samples = std::dynamic_pointer_cast<const VectorData<int16_t>>(record);
    EXPECT_NE(samples, nullptr);
    return *samples->mData;
}

// The set's filter over `input` (whole blocks of 8 only), from zero state.
Samples RunFilter(const CalibrationSet& set, const Samples& input) {
    double rows[5][5];
    for (size_t row = 0; row < 5; ++row) {
        const auto& section = set.mDf1SosCoefficients[row];
        const double values[5] = {section.mB0, section.mB1, section.mB2, section.mA1, section.mA2};
        std::copy(std::begin(values), std::end(values), rows[row]);
    }
    Static2By3By5IirFilter_Simd filter(rows);
    Samples output(input.size() / 8 * 8);
    EXPECT_TRUE(filter.runFilter(input.data(), output.data(), output.size()));
    return output;
}

// What the set's filter gives for `input` (whole blocks of 8 only), without its first `impulseLength` outputs.
Samples Filtered(const CalibrationSet& set, const Samples& input) {
    Samples output = RunFilter(set, input);
    output.erase(output.begin(), output.begin() + std::min<ptrdiff_t>(set.mImpulseLength, std::ssize(output)));
    return output;
}

// What the set's filter gives for a whole capture of `input` once its end came: its outputs for the input up to its
// last sample, which come groupDelay samples later (the last sample held as input past the end), without the first
// `impulseLength`. With a negative group delay, the whole blocks filtered while the capture ran.
Samples Flushed(const CalibrationSet& set, const Samples& input) {
    if (input.empty()) {
        return {};
    }
    const auto size = static_cast<int64_t>(input.size());
    const int64_t end = std::max(size + set.mGroupDelay, size / 8 * 8);
    Samples padded(input);
    padded.resize(static_cast<size_t>((std::max(end, size) + 7) / 8 * 8), input.back());
    Samples output = RunFilter(set, padded);
    output.resize(static_cast<size_t>(std::max<int64_t>(end, 0)));
    output.erase(output.begin(), output.begin() + std::min<ptrdiff_t>(set.mImpulseLength, std::ssize(output)));
    return output;
}

// An analog calibration filter node with "in" and the outputs "out" 0 and 3, started, with the calibration and
// channel given set in its state first.
class FilterNode {
public:
    explicit FilterNode(std::optional<Calibration> calibration = TwoChannels(),
                        std::optional<int64_t> channel = std::nullopt)
        : mHarness("Tervan::Graph::AnalogCalibrationFilter") {
        if (calibration) {
            SetCalibration(*calibration);
        }
        if (channel) {
            SetChannel(*channel);
        }
        mHarness.AttachInput("in");
        mHarness.AttachOutput("out", 0);
        mHarness.AttachOutput("out", 3);
        EXPECT_TRUE(mHarness.Start());
    }

    void SetCalibration(const Calibration& calibration) {
        Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration action;
        action.mCalibration = calibration;
        mHarness.GetDispatcher().Dispatch(action);
    }

    void SetChannel(int64_t channel) {
        Tervan::Graph::AnalogCalibrationFilterActions::SetChannel action;
        action.mChannel = channel;
        mHarness.GetDispatcher().Dispatch(action);
    }

    // Pushes the record, runs the node, and returns what it sent, which both outputs must have received alike.
    Records Send(std::shared_ptr<const Data> record) {
        mHarness.Push(std::move(record));
        mHarness.RunUntilIdle();
        return Taken();
    }

    // The message of the refusal of `record`: what is thrown for a record the node cannot take at all, or else the
    // reason its one line gives for refusing the stream the record opens.
    std::string Refusal(std::shared_ptr<const Data> record) {
        TestSupport::LockedStdoutCapture output;
        mHarness.Push(std::move(record));
        const std::string message = TestSupport::RuntimeErrorMessage([&] { mHarness.RunUntilIdle(); });
        EXPECT_EQ(Taken(), Records{}) << message;
        if (message != "(nothing thrown)") {
            return message;
        }
        const auto lines = output.LinesStartingWith("AnalogCalibrationFilter refuses a stream at ");
        if (lines.size() != 1) {
            ADD_FAILURE() << "no refusal:\n" << output.Text();
            return {};
        }
        const std::string& line = lines.front();
        const size_t from = line.find("samples/s: ") + std::string("samples/s: ").size();
        return line.substr(from, line.find(". None of its samples") - from);
    }

    Records Taken() {
        Records first = mHarness.TakeOutput("out", 0);
        EXPECT_EQ(mHarness.TakeOutput("out", 3), first);
        return first;
    }

    void Restart() {
        mHarness.Stop();
        EXPECT_TRUE(mHarness.Start());
    }

    NodeHarness mHarness;
};

// Sends the samples record by record after a configuration; the output records (null where none was sent).
std::vector<std::shared_ptr<const Data>> SendInRecords(FilterNode& node,
                                                       const Samples& stream,
                                                       const std::vector<size_t>& sizes) {
    EXPECT_EQ(node.Send(Configuration()).size(), 1u);
    std::vector<std::shared_ptr<const Data>> outputs;
    size_t offset = 0;
    for (const size_t size : sizes) {
        const Records sent = node.Send(Record(Samples(stream.begin() + static_cast<ptrdiff_t>(offset),
                                                      stream.begin() + static_cast<ptrdiff_t>(offset + size))));
        EXPECT_LE(sent.size(), 1u);
        outputs.push_back(sent.empty() ? nullptr : sent.front());
        offset += size;
    }
    return outputs;
}

TEST(AnalogCalibrationFilterTest, DeclaresItsPortsAndNeedsOneInputAndAnOutput) {
    NodeHarness harness("Tervan::Graph::AnalogCalibrationFilter");
    const auto state = harness.GetStateAs<AnalogCalibrationFilterState>();
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->mCalibration);
    EXPECT_FALSE(state->mChannel);
    const std::vector<std::string> types = {"Tervan::Graph::VectorData<int16_t>",
                                            "Tervan::Graph::SamplingConfigurationData"};
    EXPECT_EQ(state->mInputPorts.at("in").mLength, 1u);
    EXPECT_EQ(state->mInputPorts.at("in").mSupportedDataTypes, types);
    EXPECT_EQ(state->mOutputPorts.at("out").mLength, 1000u);
    EXPECT_EQ(state->mOutputPorts.at("out").mSupportedDataTypes, types);

    harness.AttachInput("in");
    EXPECT_FALSE(harness.Start());
    harness.AttachOutput("out", 999);
    EXPECT_TRUE(harness.Start());
}

TEST(AnalogCalibrationFilterTest, WithoutCalibrationTheVeryRecordsPassThrough) {
    FilterNode node(std::nullopt);
    const auto configuration = Configuration();
    EXPECT_EQ(node.Send(configuration), Records{configuration});
    for (size_t size : {5u, 0u, 4096u}) {
        const auto record = Record(Noise(size));
        EXPECT_EQ(node.Send(record), Records{record}) << size;
    }
}

// The end of a capture passes on, the record itself, behind what was filtered before it. Without calibration it
// follows the samples as they came.
TEST(AnalogCalibrationFilterTest, TheEndOfACapturePassesOnBehindItsSamples) {
    FilterNode node(std::nullopt);
    const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(2);
    node.Send(Configuration());
    node.Send(Record(Noise(64)));
    EXPECT_EQ(node.Send(end), Records{end});
}

// The end of a capture ends its stream where the capture ends: the samples still carried, and the filtered samples the
// group delay still holds back, go on ahead of the end (the last sample held as input past it), so that the stream
// holds the capture's samples less (impulseLength - groupDelay) of them, the shift of its sample zero. Once per
// stream: the end of a capture the channel had no part in adds nothing.
TEST(AnalogCalibrationFilterTest, TheEndOfACaptureSendsWhatTheFilterStillHoldsBack) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        int64_t groupDelay;
        int64_t impulseLength;
    };
    const Case cases[] = {
        {"whole blocks", {64}, 4, 16},
        {"samples carried", {13, 30}, 4, 16},
        {"a delay of more than a block", {100}, 21, 40},
        {"a delay as long as the transient", {51}, 12, 12},
        {"without delay, samples carried", {29}, 0, 5},
        {"shorter than the transient", {9}, 4, 16},
        {"shorter than the transient less the delay", {5}, 4, 16},
        {"no samples", {}, 4, 16},
        {"empty records", {0, 0}, 4, 16},
    };
    for (const Case& c : cases) {
        const Calibration calibration = TwoChannels(c.groupDelay, c.impulseLength);
        FilterNode node(calibration, 1);
        const size_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), size_t{0});
        const Samples stream = Noise(total, static_cast<unsigned>(total) + 1);
        Samples joined;
        const auto take = [&](const Records& sent) {
            for (const auto& record : sent) {
                if (std::dynamic_pointer_cast<const VectorData<int16_t>>(record) != nullptr) {
                    joined.insert(joined.end(), SamplesOf(record).begin(), SamplesOf(record).end());
                }
            }
        };
        for (const auto& output : SendInRecords(node, stream, c.sizes)) {
            if (output != nullptr) {
                take({output});
            }
        }
        const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(7);
        const Records sent = node.Send(end);
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent.back(), end) << c.name;
        EXPECT_LE(sent.size(), 2u) << c.name;
        take(sent);
        const CalibrationSet& set = calibration.mCalibrationSets.at(kRate).at(1);
        EXPECT_EQ(joined, Flushed(set, stream)) << c.name;
        if (c.groupDelay >= 0 && std::ssize(stream) > c.impulseLength - c.groupDelay) {
            EXPECT_EQ(std::ssize(joined), std::ssize(stream) - (c.impulseLength - c.groupDelay)) << c.name;
        }
        EXPECT_EQ(node.Send(end), Records{end}) << c.name << ": a second end";
    }
}

TEST(AnalogCalibrationFilterTest, FiltersWholeBlocksOfTheStreamAndDropsTheTransient) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        int64_t impulseLength;
        // The sample count of each output record; -1 where no record is sent.
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"5, 5, 6", {5, 5, 6}, 0, {0, 8, 8}},
        {"four records of 8 with a transient of 20", {8, 8, 8, 8}, 20, {-1, -1, 4, 8}},
        {"fewer than a block", {3}, 0, {0}},
        {"transient across records", {13, 1000, 3, 7, 64}, 100, {-1, 908, 8, 0, 64}},
        {"short records inside the transient", {2, 2, 2, 2}, 3, {-1, -1, -1, 5}},
        {"one long record", {65536}, 37, {65536 - 37}},
    };
    for (const Case& c : cases) {
        for (const int64_t channel : {0, 1}) {
            const Calibration calibration = TwoChannels(std::min<int64_t>(4, c.impulseLength), c.impulseLength);
            FilterNode node(calibration, channel);
            const size_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), size_t{0});
            const Samples stream = Noise(total, static_cast<unsigned>(total));
            const auto outputs = SendInRecords(node, stream, c.sizes);

            Samples joined;
            for (size_t index = 0; index < outputs.size(); ++index) {
                if (outputs[index] == nullptr) {
                    EXPECT_EQ(c.expected[index], -1) << c.name << " record " << index;
                    continue;
                }
                const Samples& samples = SamplesOf(outputs[index]);
                EXPECT_EQ(static_cast<int>(samples.size()), c.expected[index]) << c.name << " record " << index;
                // Exactly the output's size: no spare capacity travels with the record.
                EXPECT_EQ(samples.capacity(), samples.size()) << c.name << " record " << index;
                joined.insert(joined.end(), samples.begin(), samples.end());
            }
            const CalibrationSet& set = calibration.mCalibrationSets.at(kRate).at(static_cast<size_t>(channel));
            EXPECT_EQ(joined, Filtered(set, stream)) << c.name << " channel " << channel;
        }
    }
}

TEST(AnalogCalibrationFilterTest, StaysWithinTwoStepsOfTheDoubleReference) {
    const Calibration calibration = TwoChannels(0, 0);
    for (const int64_t channel : {0, 1}) {
        FilterNode node(calibration, channel);
        const Samples stream = Noise(20000, 9);
        const auto outputs = SendInRecords(node, stream, {1000, 7, 9993, 9000});
        Samples joined;
        for (const auto& output : outputs) {
            joined.insert(joined.end(), SamplesOf(output).begin(), SamplesOf(output).end());
        }
        TestSupport::IirCascadeReference reference(channel == 0 ? Sets::FrontEndCorrection()
                                                                : Sets::ButterworthLowPass());
        const Samples expected = reference.Run(Samples(stream.begin(), stream.begin() + std::ssize(joined)));
        for (size_t n = 0; n < joined.size(); ++n) {
            ASSERT_LE(std::abs(joined[n] - expected[n]), 2) << "channel " << channel << " sample " << n;
        }
    }
}

TEST(AnalogCalibrationFilterTest, MovesTheTimeOfSampleZeroByTheTransientLessTheDelay) {
    struct Case {
        int64_t impulseLength;
        int64_t groupDelay;
    };
    GraphTime zero;
    zero.AddSamples(123456789, kRate);
    for (const Case& c : {Case{20, 5}, Case{12, 0}, Case{0, 0}, Case{64, 64}}) {
        FilterNode node(TwoChannels(c.groupDelay, c.impulseLength));
        const Records sent = node.Send(Configuration(kRate, zero, 2.5));
        ASSERT_EQ(sent.size(), 1u);
        const auto configuration = std::dynamic_pointer_cast<const SamplingConfigurationData>(sent.front());
        ASSERT_NE(configuration, nullptr);
        GraphTime expected = zero;
        expected.AddSamples(c.impulseLength - c.groupDelay, kRate);
        EXPECT_EQ(configuration->mSamplingConfiguration.mSampleRate, kRate);
        EXPECT_EQ(configuration->mSamplingConfiguration.mSampleZeroTime, expected)
            << c.impulseLength << " - " << c.groupDelay;
        EXPECT_NEAR(configuration->mSamplingConfiguration.mSampleZeroTime - zero,
                    static_cast<double>(c.impulseLength - c.groupDelay) / kRate, 1e-12);
        EXPECT_EQ(configuration->mAuxiliaryValue, 2.5);
        // The record says how far the stream's sample zero now lies after its capture's, on top of a delay it came
        // with: the stores place the capture by the capture's own sample zero.
        EXPECT_EQ(configuration->mDelaySamples, c.impulseLength - c.groupDelay);
        auto delayed = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{kRate, zero}, 0.0);
        delayed->mDelaySamples = 7;
        node.Restart();
        const Records again = node.Send(delayed);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(dynamic_cast<const SamplingConfigurationData&>(*again.front()).mDelaySamples,
                  7 + c.impulseLength - c.groupDelay);
    }
}

TEST(AnalogCalibrationFilterTest, RefusesRecordsOutOfOrderOrOfAnotherKind) {
    // A record that claims to be samples but is not one.
    struct FakeSamples : Data {
        FakeSamples() : Data(VectorData<int16_t>::TypeId()) {}
        size_t GetMemoryBytes() const override { return 0; }
    };
    for (const bool calibrated : {false, true}) {
        FilterNode node(calibrated ? std::optional<Calibration>(TwoChannels()) : std::nullopt);
        {
            // Samples without their stream's configuration have no place on a time line: dropped, with one line once
            // the next stream begins (whose record names no capture before it here).
            TestSupport::LockedStdoutCapture output;
            EXPECT_EQ(node.Send(Record(Noise(8))), Records{}) << calibrated;
            EXPECT_EQ(node.Send(Record(Noise(8))), Records{}) << calibrated;
            EXPECT_EQ(node.Refusal(std::make_shared<const VectorData<int32_t>>()), kUnsupported) << calibrated;
            EXPECT_EQ(node.Send(Configuration()).size(), 1u);
            EXPECT_EQ(output
                          .LinesStartingWith("AnalogCalibrationFilter drops 16 samples that reached it outside any "
                                             "stream, without their sampling configuration")
                          .size(),
                      1u)
                << output.Text();
        }
        EXPECT_EQ(node.Refusal(std::make_shared<const FakeSamples>()), kUnsupported) << calibrated;
        // The stream goes on.
        EXPECT_EQ(node.Send(Record(Noise(8))).size(), 1u);
    }
}

// A capture's stream as the disaggregator hands it on: its opening record, or the record of the same capture that a
// pipe added back gets `resume` samples into it.
std::shared_ptr<const SamplingConfigurationData> StreamOf(const std::shared_ptr<Tervan::Graph::CaptureCutoff>& capture,
                                                          int64_t resume = 0) {
    GraphTime zero;
    zero.AddSamples(resume, kRate);
    auto record = std::make_shared<SamplingConfigurationData>(Tervan::SamplingConfiguration{kRate, zero}, 0.0);
    record->mCapture = capture;
    record->mCaptureNumber = capture->Number();
    record->mResumeSample = resume;
    return record;
}

// The rest of a stream handed on behind a pipe added back, taking the capture up where the filter's stream stands,
// goes on as if the pipe had never gone (nothing is sent for it); one that takes it up elsewhere, or reaches a filter
// that never had the stream (a filter put in place of another during the capture), starts the stream there, from
// rest, its record saying where it takes the capture up and the filter's delay.
TEST(AnalogCalibrationFilterTest, TheRestOfAStreamGoesOnOrIsTakenUpWhereItBegins) {
    const CalibrationSet set = TwoChannels(4, 16).mCalibrationSets.at(kRate)[0];
    const Samples stream = Noise(64, 9);
    const auto part = [&](size_t from, size_t to) {
        return Record(
            Samples(stream.begin() + static_cast<ptrdiff_t>(from), stream.begin() + static_cast<ptrdiff_t>(to)));
    };
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 3);

    FilterNode straight(TwoChannels(4, 16));
    FilterNode resumed(TwoChannels(4, 16));
    Samples expected;
    Samples got;
    for (FilterNode* node : {&straight, &resumed}) {
        ASSERT_EQ(node->Send(StreamOf(capture)).size(), 1u);
    }
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 24}, {24, 40}, {40, 64}}) {
        if (from == 24) {
            EXPECT_EQ(resumed.Send(StreamOf(capture, 24)), Records{}) << "where the stream stands: nothing to say";
        }
        for (const auto& record : straight.Send(part(from, to))) {
            const Samples& samples = SamplesOf(record);
            expected.insert(expected.end(), samples.begin(), samples.end());
        }
        for (const auto& record : resumed.Send(part(from, to))) {
            const Samples& samples = SamplesOf(record);
            got.insert(got.end(), samples.begin(), samples.end());
        }
    }
    EXPECT_EQ(got, expected);

    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "a filter that never had the stream" : "a gap in the stream");
        FilterNode node(TwoChannels(4, 16));
        if (!fresh) {
            ASSERT_EQ(node.Send(StreamOf(capture)).size(), 1u);
            node.Send(part(0, 16));
        }
        const Records taken = node.Send(StreamOf(capture, 32));
        ASSERT_EQ(taken.size(), 1u);
        const auto& record = static_cast<const SamplingConfigurationData&>(*taken.front());
        EXPECT_EQ(record.mResumeSample, 32);
        EXPECT_EQ(record.mDelaySamples, set.mImpulseLength - set.mGroupDelay);
        EXPECT_EQ(record.mCapture.lock(), capture);
        GraphTime zero;
        zero.AddSamples(32 + set.mImpulseLength - set.mGroupDelay, kRate);
        EXPECT_NEAR(record.mSamplingConfiguration.mSampleZeroTime - zero, 0.0, 1e-12);
        const Records filtered = node.Send(part(32, 64));
        ASSERT_EQ(filtered.size(), 1u);
        EXPECT_EQ(SamplesOf(filtered.front()), Filtered(set, Samples(stream.begin() + 32, stream.end())))
            << "from rest, its transient dropped";
    }
}

// A capture's stream is filtered with the calibration and channel that held when the capture started, however late
// its stream reaches the filter (a capture started in a stopped graph, its records queued until the graph starts);
// one started after a new calibration takes that one.
TEST(AnalogCalibrationFilterTest, ACaptureKeepsTheCalibrationThatHeldWhenItStarted) {
    const Calibration before = TwoChannels(4, 16);
    const Calibration after = TwoChannels(2, 10);
    FilterNode node(before, 0);
    auto early = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 1);
    node.SetCalibration(after);
    node.SetChannel(1);
    auto late = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 2);
    const Samples stream = Noise(64, 3);
    const struct {
        std::shared_ptr<Tervan::Graph::CaptureCutoff> capture;
        const CalibrationSet& set;
    } cases[] = {{early, before.mCalibrationSets.at(kRate)[0]}, {late, after.mCalibrationSets.at(kRate)[1]}};
    for (const auto& c : cases) {
        SCOPED_TRACE("capture " + std::to_string(c.capture->Number()));
        const Records opened = node.Send(StreamOf(c.capture));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(static_cast<const SamplingConfigurationData&>(*opened.front()).mDelaySamples,
                  c.set.mImpulseLength - c.set.mGroupDelay);
        const Records filtered = node.Send(Record(stream));
        ASSERT_EQ(filtered.size(), 1u);
        EXPECT_EQ(SamplesOf(filtered.front()), Filtered(c.set, stream));
        node.Send(std::make_shared<const Tervan::Graph::CaptureEndData>(c.capture->Number(), c.capture));
    }
}

// A filter that took a capture's stream up with no calibration (one put in during the capture) passes it on as it
// comes until it is given one: from the next record on it filters, under a record that takes the capture up where the
// stream stands, moved by the set's delay. A calibration with no set for the stream refuses the rest, with its line.
TEST(AnalogCalibrationFilterTest, ACalibrationGivenDuringAStreamTakenWithoutOneFiltersTheRest) {
    const Calibration calibration = TwoChannels(4, 16);
    const CalibrationSet& set = calibration.mCalibrationSets.at(kRate)[0];
    struct Case {
        const char* name;
        Calibration given;
        bool refused;
    };
    for (const Case& c : {Case{"a set for the stream", calibration, false},
                          Case{"no set for its rate",
                               MakeCalibration({{kRate * 2, {MakeSet(Sets::FrontEndCorrection(), 4, 16)}}}), true}}) {
        SCOPED_TRACE(c.name);
        int notWhole = 0;
        auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 3, [&] { ++notWhole; });
        FilterNode node(std::nullopt);
        TestSupport::LockedStdoutCapture output;
        const auto opening = StreamOf(capture, 100);
        EXPECT_EQ(node.Send(opening), Records{opening});
        const auto first = Record(Noise(40, 1));
        EXPECT_EQ(node.Send(first), Records{first});

        node.SetCalibration(c.given);
        const Samples rest = Noise(64, 2);
        const Records sent = node.Send(Record(rest));
        if (c.refused) {
            EXPECT_EQ(sent, Records{});
            EXPECT_EQ(node.Send(Record(Noise(16, 3))), Records{});
            const auto lines = output.LinesStartingWith("AnalogCalibrationFilter refuses the rest of capture 3");
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_THAT(lines[0], testing::HasSubstr(std::string(kNoRate) + ". None of its samples on this channel "
                                                                            "pass from here: it is not stored whole"));
            EXPECT_EQ(notWhole, 1);
            continue;
        }
        ASSERT_EQ(sent.size(), 2u);
        const auto& taken = static_cast<const SamplingConfigurationData&>(*sent[0]);
        EXPECT_EQ(taken.mResumeSample, 140);
        EXPECT_EQ(taken.mDelaySamples, set.mImpulseLength - set.mGroupDelay);
        EXPECT_EQ(taken.mCaptureNumber, 3u);
        GraphTime zero;
        zero.AddSamples(140 + set.mImpulseLength - set.mGroupDelay, kRate);
        EXPECT_EQ(taken.mSamplingConfiguration, (SamplingConfiguration{kRate, zero}));
        EXPECT_EQ(SamplesOf(sent[1]), Filtered(set, rest));
        // The end flushes the rest, as for a stream filtered from its start.
        const Records ended = node.Send(std::make_shared<const Tervan::Graph::CaptureEndData>(3, capture));
        ASSERT_EQ(ended.size(), 2u);
        Samples whole = SamplesOf(sent[1]);
        const Samples& flushed = SamplesOf(ended[0]);
        whole.insert(whole.end(), flushed.begin(), flushed.end());
        EXPECT_EQ(whole, Flushed(set, rest));
        EXPECT_EQ(notWhole, 0);
    }
}

// A capture refused for a calibration the filter cannot use is named in one line, with the reason, and marked as not
// stored whole; the rest of its stream (a pipe added back) stays refused without another line.
TEST(AnalogCalibrationFilterTest, ARefusedCaptureIsNamedAndMarkedNotWhole) {
    int notWhole = 0;
    auto capture = std::make_shared<Tervan::Graph::CaptureCutoff>("Capture of device 7", 6, [&] { ++notWhole; });
    FilterNode node(MakeCalibration({{kRate * 2, {MakeSet(Sets::FrontEndCorrection(), 0, 0)}}}));
    TestSupport::LockedStdoutCapture output;
    EXPECT_EQ(node.Send(StreamOf(capture)), Records{});
    EXPECT_EQ(node.Send(Record(Noise(16))), Records{});
    EXPECT_EQ(node.Send(StreamOf(capture, 16)), Records{});
    EXPECT_EQ(node.Send(Record(Noise(16))), Records{});
    const auto lines = output.LinesStartingWith("AnalogCalibrationFilter refuses");
    ASSERT_EQ(lines.size(), 1u) << output.Text();
    EXPECT_THAT(lines[0], testing::StartsWith("AnalogCalibrationFilter refuses capture 6 (Capture of device 7) at "
                                              "1000000 samples/s: " +
                                              std::string(kNoRate) +
                                              ". None of its samples on this channel pass: it is not stored whole [ "));
    EXPECT_EQ(notWhole, 1);
}

// Every configuration starts a stream (each capture sends one), with or without a restart before it: a fresh filter,
// and the samples carried at the end of the previous stream do not lead the new one.
TEST(AnalogCalibrationFilterTest, EveryConfigurationStartsAFreshFilter) {
    for (const bool restart : {false, true}) {
        FilterNode node(TwoChannels(3, 3));
        const Samples stream = Noise(64, 4);
        EXPECT_EQ(node.Send(Configuration()).size(), 1u);
        const Records first = node.Send(Record(stream));
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(SamplesOf(node.Send(Record(Samples(5, 30000))).front()), Samples{});

        if (restart) {
            node.Restart();
        }
        EXPECT_EQ(node.Send(Configuration()).size(), 1u) << restart;
        const Records second = node.Send(Record(stream));
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(SamplesOf(second.front()), SamplesOf(first.front())) << restart;
    }
}

// A stop and a start in the middle of a stream (a graph Stop during a capture) go on with it: the filter keeps its
// state and the samples carried, as if the node had never stopped.
TEST(AnalogCalibrationFilterTest, ARestartGoesOnWithTheStream) {
    const Samples stream = Noise(40, 6);
    const std::vector<size_t> sizes{13, 11, 16};
    FilterNode straight(TwoChannels(3, 3));
    FilterNode restarted(TwoChannels(3, 3));
    EXPECT_EQ(straight.Send(Configuration()).size(), 1u);
    EXPECT_EQ(restarted.Send(Configuration()).size(), 1u);
    size_t offset = 0;
    for (const size_t size : sizes) {
        const auto part = Record(Samples(stream.begin() + static_cast<ptrdiff_t>(offset),
                                         stream.begin() + static_cast<ptrdiff_t>(offset + size)));
        offset += size;
        const Records expected = straight.Send(part);
        restarted.Restart();
        const Records sent = restarted.Send(part);
        ASSERT_EQ(sent.size(), expected.size());
        if (!sent.empty()) {
            EXPECT_EQ(SamplesOf(sent.front()), SamplesOf(expected.front()));
        }
    }
}

// A capture at another rate than the last, with no restart between (the captures of one run of the graph): its
// configuration goes on at its own rate, moved by its own set's delays, and its samples are filtered with that set
// from zero state; at a rate without a set it is refused with one line, and none of its samples goes on under the
// previous capture's configuration.
TEST(AnalogCalibrationFilterTest, ACaptureAtAnotherRateIsFilteredAndTimedAtItsOwnRate) {
    constexpr double kSlow = 625000.0;
    constexpr double kFast = 1250000.0;
    const Calibration calibration = MakeCalibration(
        {{kSlow, {MakeSet(Sets::FrontEndCorrection(), 4, 12)}}, {kFast, {MakeSet(Sets::ButterworthLowPass(), 2, 20)}}});
    FilterNode node(calibration, 0);
    const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(1);
    const Samples first = Noise(64, 7);
    const Samples second = Noise(96, 8);
    const struct {
        double rate;
        const Samples& samples;
    } captures[] = {{kSlow, first}, {kFast, second}, {kSlow, first}};
    for (const auto& capture : captures) {
        SCOPED_TRACE(capture.rate);
        const CalibrationSet& set = calibration.mCalibrationSets.at(capture.rate)[0];
        const Records configured = node.Send(Configuration(capture.rate));
        ASSERT_EQ(configured.size(), 1u);
        const auto& configuration = dynamic_cast<const SamplingConfigurationData&>(*configured.front());
        EXPECT_EQ(configuration.mSamplingConfiguration.mSampleRate, capture.rate);
        EXPECT_NEAR(configuration.mSamplingConfiguration.mSampleZeroTime - GraphTime{},
                    static_cast<double>(set.mImpulseLength - set.mGroupDelay) / capture.rate, 1e-12);
        const Records filtered = node.Send(Record(capture.samples));
        ASSERT_EQ(filtered.size(), 1u);
        EXPECT_EQ(SamplesOf(filtered.front()), Filtered(set, capture.samples));
        const Records ended = node.Send(end);
        ASSERT_EQ(ended.size(), 2u);
        EXPECT_EQ(ended.back(), end);
    }

    TestSupport::LockedStdoutCapture capture;
    EXPECT_EQ(node.Refusal(Configuration(2 * kFast)), kNoRate);
    EXPECT_EQ(node.Send(Record(second)), Records{});
    EXPECT_EQ(node.Send(Record(second)), Records{});
    EXPECT_EQ(node.Send(end), Records{end});
    EXPECT_EQ(node.Send(Configuration(kFast)).size(), 1u);
    EXPECT_EQ(SamplesOf(node.Send(Record(second)).front()),
              Filtered(calibration.mCalibrationSets.at(kFast)[0], second));
}

TEST(AnalogCalibrationFilterTest, AnUnknownRateIsRefusedAndACorrectedCalibrationTakesItsPlace) {
    FilterNode node(MakeCalibration({{kRate * 2, {MakeSet(Sets::FrontEndCorrection(), 0, 0)}}}));
    EXPECT_EQ(node.Refusal(Configuration(kRate)), kNoRate);
    // The refused stream's samples go nowhere, without a line each.
    EXPECT_EQ(node.Send(Record(Noise(16))), Records{});

    node.SetCalibration(TwoChannels());
    EXPECT_EQ(node.Send(Configuration(kRate)).size(), 1u);
    const Samples stream = Noise(16);
    const Records sent = node.Send(Record(stream));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(SamplesOf(sent.front()), Filtered(TwoChannels().mCalibrationSets.at(kRate)[0], stream));
}

TEST(AnalogCalibrationFilterTest, RefusesCalibrationItCannotUseAndTakesTheCorrectionAtTheNextStart) {
    struct Case {
        const char* name;
        Calibration calibration;
        int64_t channel;
        std::string message;
    };
    Calibration zeroRate = TwoChannels();
    zeroRate.mCalibrationSets.emplace(0.0, zeroRate.mCalibrationSets.at(kRate));
    // A set the channel does not use refuses the data all the same, and is the one named.
    Calibration secondSetLate = TwoChannels(4, 16);
    secondSetLate.mCalibrationSets.at(kRate)[1].mGroupDelay = 17;
    const std::string kSet0 = "set 0 of \"1000000.000000\"";
    const Case cases[] = {
        {"channel beyond the sets", TwoChannels(), 2, kNoChannel},
        {"negative channel", TwoChannels(), -1, kNoChannel},
        {"negative impulse length", TwoChannels(0, -8), 0, "The calibration data has a negative impulseLength"},
        {"rate 0", zeroRate, 0, "The calibration data has a sample rate of 0"},
        // Its first filtered samples kept would lie before the capture's first sample.
        {"a group delay longer than the impulse length", TwoChannels(4, 0), 0,
         "The calibration data has a groupDelay of 4, longer than the impulseLength of 0, in " + kSet0 +
             ": its filtered samples would begin before the capture"},
        {"a group delay longer than the impulse length in the set not used", secondSetLate, 0,
         "The calibration data has a groupDelay of 17, longer than the impulseLength of 16, in set 1 of "
         "\"1000000.000000\": its filtered samples would begin before the capture"},
        {"a negative group delay", TwoChannels(-4, 16), 0,
         "The calibration data has a negative groupDelay of -4 in " + kSet0 +
             ": a filter's output cannot come before its input"},
    };
    for (const Case& c : cases) {
        FilterNode node(c.calibration, c.channel);
        EXPECT_EQ(node.Refusal(Configuration()), c.message) << c.name;
        EXPECT_EQ(node.Send(Record(Noise(8))), Records{}) << c.name;

        node.SetCalibration(TwoChannels());
        node.SetChannel(1);
        EXPECT_EQ(node.Send(Configuration()).size(), 1u) << c.name;
        const Samples stream = Noise(24);
        const Records sent = node.Send(Record(stream));
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(SamplesOf(sent.front()), Filtered(TwoChannels().mCalibrationSets.at(kRate)[1], stream)) << c.name;
    }
}

TEST(AnalogCalibrationFilterTest, CalibrationSetDuringAStreamAppliesFromTheNextConfiguration) {
    FilterNode node; // no channel set: channel 0
    EXPECT_EQ(node.Send(Configuration()).size(), 1u);
    Calibration doubling = MakeCalibration({{kRate, {MakeSet(Sets::Identity(), 0, 0)}}});
    doubling.mCalibrationSets.at(kRate)[0].mDf1SosCoefficients[0].mB0 = 2.0;
    node.SetCalibration(doubling);

    const Samples stream = Noise(16, 2);
    EXPECT_EQ(SamplesOf(node.Send(Record(stream)).front()),
              Filtered(TwoChannels().mCalibrationSets.at(kRate)[0], stream));

    node.Restart();
    EXPECT_EQ(SamplesOf(node.Send(Record(stream)).front()).size(), 16u);
    EXPECT_EQ(node.Send(Configuration()).size(), 1u);
    const Samples small(8, 1000);
    EXPECT_EQ(SamplesOf(node.Send(Record(small)).front()), Samples(8, 2000));
}

// Records waiting at a stop (the rest of a capture a graph Stop ended, and its end) are kept, without a line, and
// handled after the start, in order.
TEST(AnalogCalibrationFilterTest, StoppingKeepsWaitingRecordsForTheStart) {
    FilterNode node;
    EXPECT_EQ(node.Send(Configuration()).size(), 1u);
    const Samples stream = Noise(16, 3);
    const std::shared_ptr<const Data> end = std::make_shared<const Tervan::Graph::CaptureEndData>(2);
    node.mHarness.Push(Record(Samples(stream.begin(), stream.begin() + 8)));
    node.mHarness.Push(Record(Samples(stream.begin() + 8, stream.end())));
    node.mHarness.Push(end);
    {
        TestSupport::LockedStdoutCapture capture;
        node.mHarness.Stop();
        EXPECT_EQ(capture.LinesStartingWith("AnalogCalibrationFilterInternals"), std::vector<std::string>{});
    }
    EXPECT_TRUE(node.mHarness.ShouldProcess());
    EXPECT_TRUE(node.mHarness.Start());
    node.mHarness.RunUntilIdle();
    const Records sent = node.Taken();
    ASSERT_EQ(sent.size(), 4u);
    Samples joined;
    for (size_t i = 0; i < 3; ++i) {
        joined.insert(joined.end(), SamplesOf(sent[i]).begin(), SamplesOf(sent[i]).end());
    }
    EXPECT_EQ(joined, Flushed(TwoChannels().mCalibrationSets.at(kRate)[0], stream));
    EXPECT_EQ(sent[3], end);
}

} // namespace
