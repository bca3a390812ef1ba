/*
 * Tests two graph nodes that answer a measurement request at a cursor time with one record: an
 * analog one over 16-bit samples and a digital one over Low and High levels. The measuring tests
 * cut a signal into chunks of chosen sizes, wrap the store in the node's interface, drive the node
 * through Measurer and compare the record with an expectation given in sample numbers.
 * Expectations are written out by hand or come from NaiveAnalog and NaiveDigital, which walk a
 * flat vector and so know nothing of chunks. The last test measures while other threads swap the
 * interface and append to the store.
 */
#include "graph/engine/Api.h"
#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/records/VectorData.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "signal_views/AnalogMeasurer.h"
#include "signal_views/DigitalMeasurer.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "support/DigitalChunks.h"
#include "support/JsonTestSupport.h"
#include "support/NodeHarness.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
// The folder's test files compile as one batch and their helpers share short names: this file's have a namespace of
// their own.
namespace MeasurerTesting {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Digital::BitState;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::AnalogMeasurer;
using Tervan::Graph::AnalogStoreApi;
using Tervan::Graph::Api;
using Tervan::Graph::Data;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::DigitalMeasurer;
using Tervan::Graph::DigitalStoreApi;
using Tervan::Graph::MeasurementData;
using Tervan::Graph::MeasurementRequestData;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::VectorData;
using TestSupport::NodeHarness;
using TestSupport::RuntimeErrorMessage;

constexpr BitState kLow = Tervan::Digital::BitState_impl::Low;
constexpr BitState kHigh = Tervan::Digital::BitState_impl::High;

// These names create the node in NodeHarness and are also compared with the kernel's own type
// name, so they have to match it exactly, namespaces included.
constexpr const char* kAnalogType = "Tervan::Graph::AnalogMeasurer";
constexpr const char* kDigitalType = "Tervan::Graph::DigitalMeasurer";

// Neighbouring samples lie 1 ms apart, so a width of 5 samples is expected as 0.005 s.
constexpr double kRate = 1000.0;
// Sample 0 does not lie at time zero, so a forgotten offset shows up, and the zero time expected
// for an analog cursor outside the store cannot be mistaken for a nearby sample.
const GraphTime kZeroTime(100.0);
const SamplingConfiguration kConfiguration{kRate, kZeroTime};

// The time of sample n in the test stores.
GraphTime T(int64_t n) {
    // Interval ends are compared for exact equality with this value. A negative n is allowed and
    // gives the cursor times before the first sample.
    return SamplingConfiguration::SampleToTime(n, kZeroTime, kRate);
}

std::shared_ptr<const MeasurementRequestData> Request(
    uint64_t id,
    const GraphTime& cursor,
    double threshold = MeasurementRequestData::kDefaultValueSignificanceThreshold) {
    // The threshold is set while the record is still mutable. From then on it is const, because
    // the node and the later comparison of id and time use the same object.
    auto request = std::make_shared<MeasurementRequestData>(id, cursor);
    request->mValueSignificanceThreshold = threshold;
    return request;
}

// A request for sample n, a little off the sample's own time so that it has to be rounded to it.
std::shared_ptr<const MeasurementRequestData> RequestAt(uint64_t id, int64_t n, double threshold = 0.05) {
    // Sample 12 is asked for at 100.0123 s. A measured result carries the rounded 100.012 s and an
    // unmeasured one the 100.0123 s unchanged, so the time alone tells the two apart.
    return Request(id, T(n) + 0.3 / kRate, threshold);
}

// Sizes of consecutive chunks holding `total` samples: every `size` samples, the rest last.
std::vector<size_t> EvenSplit(size_t total, size_t size) {
    // A size of 0 would never advance the loop. EvenSplit(40, 7) gives 7, 7, 7, 7, 7, 5, and a
    // total of 0 gives no chunks.
    std::vector<size_t> sizes;
    for (size_t at = 0; at < total; at += size) {
        sizes.push_back(std::min(size, total - at));
    }
    return sizes;
}

// Random chunk sizes adding up to `total`, with an empty chunk now and then.
std::vector<size_t> RandomSplit(std::mt19937_64& random, size_t total) {
    std::vector<size_t> sizes;
    size_t at = 0;
    while (at < total) {
        // An empty chunk is followed by a non-empty one in the same turn, so the list never ends
        // with an empty chunk.
        if (random() % 8 == 0) {
            sizes.push_back(0);
        }
        // Sizes run from 1 to total / 3 + 1, which is 1 to 11 for 30 samples. The minimum cuts the
        // last chunk so that the sum is exactly the total.
        const size_t size = std::min<size_t>(1 + random() % (total / 3 + 1), total - at);
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

// The sizes may not add up to more than the values, since the iterators of a chunk are formed
// before the sum is checked. Passing nullopt leaves the collection without a sampling
// configuration.
AnalogDataCollection AnalogCollection(const std::vector<int16_t>& values,
                                      const std::vector<size_t>& sizes,
                                      std::optional<SamplingConfiguration> configuration = kConfiguration) {
    AnalogDataCollection collection({});
    if (configuration) {
        collection.SetSamplingConfiguration(*configuration);
    }
    size_t at = 0;
    for (const size_t size : sizes) {
        // Each chunk owns a copy of its part of the values, so the collection does not depend on
        // the caller's vector.
        auto chunk = std::make_shared<const std::vector<int16_t>>(values.begin() + at, values.begin() + at + size);
        collection.AddData(std::make_shared<const AnalogData>(std::move(chunk)));
        at += size;
    }
    EXPECT_EQ(at, values.size());
    return collection;
}

// A chunk holding the levels as maximal runs.
std::shared_ptr<const DigitalData> DigitalChunk(const BitState* levels, size_t count) {
    return TestSupport::DigitalChunkOfLevels({levels, count}, 1000);
}

// Cutting by size can split a run: in chunks of 7, the High run 10-14 of Pulses() lies partly in
// samples 7-13 and partly in 14-20, though a measurer has to see one level.
DigitalDataCollection DigitalCollection(const std::vector<BitState>& levels,
                                        const std::vector<size_t>& sizes,
                                        std::optional<SamplingConfiguration> configuration = kConfiguration) {
    DigitalDataCollection collection({});
    if (configuration) {
        collection.SetSamplingConfiguration(*configuration);
    }
    size_t at = 0;
    for (const size_t size : sizes) {
        collection.AddData(DigitalChunk(levels.data() + at, size));
        at += size;
    }
    EXPECT_EQ(at, levels.size());
    return collection;
}

// Runs of the given lengths, starting Low and alternating.
std::vector<BitState> Runs(const std::vector<size_t>& lengths) {
    std::vector<BitState> levels;
    BitState level = kLow;
    for (const size_t length : lengths) {
        levels.insert(levels.end(), length, level);
        // The level flips after each length, even a zero: Runs({2, 3, 4}) is 2 Low, 3 High, 4 Low,
        // while Runs({0, 5}) is five High samples.
        level = level == kLow ? kHigh : kLow;
    }
    return levels;
}

// Goes into failure messages, so that the failing split can be rebuilt by hand.
std::string Describe(const std::vector<size_t>& sizes) {
    std::ostringstream text;
    text << "chunks";
    for (const size_t size : sizes) {
        text << " " << size;
    }
    return text.str();
}

// A started measurer with outputs "out" 0 and 3, reading the interface given.
class Measurer {
public:
    // All connections are made before Start, which succeeds just when an input, an output and an
    // interface are there. A failed start is recorded and construction goes on.
    Measurer(const std::string& type, std::unique_ptr<Api> api) : mHarness(type) {
        mHarness.AttachInput("in");
        mHarness.AttachOutput("out", 0);
        mHarness.AttachOutput("out", 3);
        mHarness.SetApi(std::move(api));
        EXPECT_TRUE(mHarness.Start());
    }

    // Sends the request and returns the one result that both outputs received, the same record.
    std::shared_ptr<const MeasurementData> Measure(const std::shared_ptr<const MeasurementRequestData>& request) {
        mHarness.Push(request);
        mHarness.RunUntilIdle();
        const auto first = mHarness.TakeOutput("out", 0);
        const auto second = mHarness.TakeOutput("out", 3);
        // The vectors hold shared pointers, so this compares identity and not contents.
        EXPECT_EQ(first, second) << "every output gets the same record";
        EXPECT_EQ(first.size(), 1u) << "one result per request";
        // The type is checked before the static cast below. On failure an empty record is
        // returned, so that callers can still dereference the result.
        if (first.size() != 1 || first[0]->GetTypeId() != MeasurementData::TypeId()) {
            ADD_FAILURE() << "expected one MeasurementData";
            return std::make_shared<const MeasurementData>();
        }
        const auto result = std::static_pointer_cast<const MeasurementData>(first[0]);
        EXPECT_EQ(result->mId, request->mId);
        return result;
    }

    NodeHarness& Harness() { return mHarness; }

private:
    NodeHarness mHarness;
};

Measurer AnalogMeasurerOn(const AnalogDataCollection& collection) {
    // The object is built directly in the caller's variable, so this works whether or not a
    // NodeHarness can be moved.
    return Measurer(kAnalogType, std::make_unique<AnalogStoreApi>(collection));
}

Measurer DigitalMeasurerOn(const DigitalDataCollection& collection) {
    return Measurer(kDigitalType, std::make_unique<DigitalStoreApi>(collection));
}

// The cursor time is left out because it depends on the case: the request's own time, the rounded
// sample time or zero.
bool NothingMeasured(const MeasurementData& result) {
    return !result.mCursorValue && !result.mMinValue && !result.mMaxValue && !result.mWidth && !result.mPeriod &&
           !result.mRiseFallTime;
}

// The result of a request that could not be measured: its id and its own cursor time, nothing else.
void ExpectUnmeasured(const MeasurementData& result,
                      const MeasurementRequestData& request,
                      const std::string& context) {
    EXPECT_EQ(result.mId, request.mId) << context;
    // Both parts of the time are compared exactly: the request's time has to come back as it was,
    // not rounded to a sample.
    EXPECT_EQ(result.mCursorTime.ToParts().first, request.mCursorTime.ToParts().first) << context;
    const double fraction = request.mCursorTime.ToParts().second;
    // NaN is unequal to itself, so an echoed NaN fraction needs its own check.
    if (std::isnan(fraction)) {
        EXPECT_TRUE(std::isnan(result.mCursorTime.ToParts().second)) << context;
    } else {
        EXPECT_EQ(result.mCursorTime.ToParts().second, fraction) << context;
    }
    EXPECT_TRUE(NothingMeasured(result)) << context;
}

// Durations of sample counts, compared with the rounding of time differences allowed.
void ExpectSeconds(double actual, int64_t samples, const std::string& context) {
    // The tolerance is a hundred millionth of a sample period: it absorbs the rounding of a
    // difference of times near 100 s, while a result one sample off still fails.
    EXPECT_NEAR(actual, static_cast<double>(samples) / kRate, 1e-11) << context;
}

void ExpectInterval(const Tervan::TimeRange& interval, int64_t begin, int64_t end, const std::string& context) {
    // Unlike durations, interval ends are times of samples and not differences, so no tolerance is
    // given.
    EXPECT_TRUE(interval.mBegin == T(begin)) << context << ": interval begin, expected sample " << begin;
    EXPECT_TRUE(interval.mEnd == T(end)) << context << ": interval end, expected sample " << end;
}

// ---------------------------------------------------------------------------------------------------------------------
// Analog expectations and the naive reference

struct RiseFall {
    // The first sample strictly beyond the 10 % level on the way from the cursor value to the
    // extreme. The value stored with it is the sample's own and need not equal the level.
    int64_t mTenSample = 0;
    int mTenValue = 0;
    // Searched for after the 10 % sample, so the two never coincide: a jump from 50 to 100 at
    // sample 4 that stays there gives samples 4 and 5.
    int64_t mNinetySample = 0;
    int mNinetyValue = 0;
};

// One cycle around the cursor value: the signal departs to one side, crosses to the other at
// mEdgeA and back at mEdgeB. Tests fill it by position, so the field order matters: {true, 8, 12,
// 0, 8, 100, 4, ...} is upward with edges 8 and 12, minimum 0 at sample 8 and maximum 100 at
// sample 4.
struct AnalogCycle {
    bool mUpward = true;
    // The first sample strictly on the other side. A sample equal to the cursor value is not yet a
    // crossing.
    int64_t mEdgeA = 0;
    int64_t mEdgeB = 0;
    int mMinValue = 0;
    int64_t mMinSample = 0;
    int mMaxValue = 0;
    int64_t mMaxSample = 0;
    // Empty when a level truncates to the extreme itself or no further sample passes it. The rest
    // of the cycle is still reported.
    std::optional<RiseFall> mRiseFall;
};

// In sample numbers; no cursor means the cursor lay outside the stored samples.
struct AnalogExpectation {
    std::optional<int64_t> mCursor;
    int mCursorValue = 0;
    // Empty when the stored samples do not complete a cycle. Then just the cursor's time and value
    // are expected.
    std::optional<AnalogCycle> mCycle;
};

// Checks in three stages: no cursor, cursor only, full cycle. A failing ASSERT leaves just this
// function, so a caller's loop has to look at HasFailure() if it wants to stop.
void ExpectAnalog(const MeasurementData& result, const AnalogExpectation& expected, const std::string& context) {
    if (!expected.mCursor) {
        // Outside the store the analog record carries a zero time, while the digital one still
        // carries the rounded cursor time.
        EXPECT_TRUE(result.mCursorTime == GraphTime()) << context << ": cursor time stays zero";
        EXPECT_TRUE(NothingMeasured(result)) << context;
        return;
    }
    const int64_t c = *expected.mCursor;
    EXPECT_TRUE(result.mCursorTime == T(c)) << context << ": cursor time of sample " << c;
    ASSERT_TRUE(result.mCursorValue) << context;
    EXPECT_EQ(result.mCursorValue->mValue, expected.mCursorValue) << context;
    EXPECT_EQ(result.mCursorValue->mPlusOrMinus, 0.0) << context;
    if (!expected.mCycle) {
        EXPECT_FALSE(result.mMinValue || result.mMaxValue || result.mWidth || result.mPeriod || result.mRiseFallTime)
            << context << ": only the cursor";
        return;
    }
    const AnalogCycle& cycle = *expected.mCycle;
    // These four come together or not at all. The digital measurer, in contrast, can report a
    // width without a period.
    ASSERT_TRUE(result.mMinValue && result.mMaxValue && result.mWidth && result.mPeriod) << context;
    EXPECT_EQ(result.mMinValue->mValue.mValue, cycle.mMinValue) << context << ": min";
    EXPECT_TRUE(result.mMinValue->mTime == T(cycle.mMinSample)) << context << ": min at " << cycle.mMinSample;
    EXPECT_EQ(result.mMaxValue->mValue.mValue, cycle.mMaxValue) << context << ": max";
    EXPECT_TRUE(result.mMaxValue->mTime == T(cycle.mMaxSample)) << context << ": max at " << cycle.mMaxSample;

    ExpectSeconds(result.mWidth->mWidth.mValue, cycle.mEdgeA - c, context + ": width");
    ExpectInterval(result.mWidth->mGraphInterval, c, cycle.mEdgeA, context + ": width");

    const int64_t period = cycle.mEdgeB - c;
    const int64_t width = cycle.mEdgeA - c;
    ExpectSeconds(result.mPeriod->mPeriod.mValue, period, context + ": period");
    EXPECT_NEAR(result.mPeriod->mFrequency.mValue, kRate / static_cast<double>(period), 1e-6) << context;
    // The duty cycle is the share of time above the cursor value. A cycle that starts downward
    // spends its first part below, so a width of 5 in a period of 9 gives (9 - 5) / 9 = 4/9.
    const double above = static_cast<double>(cycle.mUpward ? width : period - width);
    EXPECT_NEAR(result.mPeriod->mDutyCycle.mValue, above / static_cast<double>(period), 1e-9) << context << ": duty";
    ExpectInterval(result.mPeriod->mGraphInterval, c, cycle.mEdgeB, context + ": period");
    EXPECT_EQ(result.mPeriod->mPeriod.mPlusOrMinus + result.mPeriod->mFrequency.mPlusOrMinus +
                  result.mPeriod->mDutyCycle.mPlusOrMinus + result.mWidth->mWidth.mPlusOrMinus,
              0.0)
        << context;

    if (!cycle.mRiseFall) {
        EXPECT_FALSE(result.mRiseFallTime) << context << ": no rise or fall time";
        return;
    }
    const RiseFall& edge = *cycle.mRiseFall;
    ASSERT_TRUE(result.mRiseFallTime) << context;
    ExpectSeconds(result.mRiseFallTime->mRiseFallTime.mValue, edge.mNinetySample - edge.mTenSample,
                  context + ": rise/fall");
    EXPECT_EQ(result.mRiseFallTime->mTenPercentValue.mValue, edge.mTenValue) << context;
    EXPECT_EQ(result.mRiseFallTime->mNinetyPercentValue.mValue, edge.mNinetyValue) << context;
    ExpectInterval(result.mRiseFallTime->mGraphInterval, edge.mTenSample, edge.mNinetySample, context + ": rise/fall");
}

// The measurement done sample by sample over plain values (sample 0 first), levels in full integers.
AnalogExpectation NaiveAnalog(const std::vector<int16_t>& s, int64_t c, int threshold) {
    // Example with Trapezoids, c = 3 and threshold 10: cv is 50, the signal exceeds 60 at sample
    // 4, is below 50 at 8, below 40 at 9 and above 50 at 12, so the edges are 8 and 12. In every
    // search n stands for "not found".
    const auto n = static_cast<int64_t>(s.size());
    AnalogExpectation expected;
    if (c < 0 || c >= n) {
        return expected;
    }
    expected.mCursor = c;
    const int cv = s[c];
    expected.mCursorValue = cv;
    // Strictly after the start and strictly above the level: a search never returns the sample it
    // starts from, which the steps below depend on.
    const auto above = [&](int64_t from, int level) {
        for (int64_t i = from + 1; i < n; ++i) {
            if (s[i] > level) {
                return i;
            }
        }
        return n;
    };
    const auto below = [&](int64_t from, int level) {
        for (int64_t i = from + 1; i < n; ++i) {
            if (s[i] < level) {
                return i;
            }
        }
        return n;
    };
    const int64_t up = above(c, cv + threshold);
    const int64_t down = below(c, cv - threshold);
    if (up == n && down == n) {
        return expected;
    }
    AnalogCycle cycle;
    // With a threshold of 0 or more no sample is both above the upper and below the lower level,
    // so up and down differ here. One that was not found is n and loses the comparison.
    cycle.mUpward = up < down;
    const bool upward = cycle.mUpward;
    // The way back is judged against the cursor value alone, without the threshold.
    cycle.mEdgeA = upward ? below(up, cv) : above(down, cv);
    if (cycle.mEdgeA == n) {
        return expected;
    }
    // The search starts after mEdgeA, so the crossing sample does not count as the second
    // departure. In 10, 20, 5, 10, 10 the crossing is at sample 2 and nothing later is below 10,
    // so there is no cycle.
    const int64_t opposite = upward ? below(cycle.mEdgeA, cv - threshold) : above(cycle.mEdgeA, cv + threshold);
    if (opposite == n) {
        return expected;
    }
    cycle.mEdgeB = upward ? above(opposite, cv) : below(opposite, cv);
    if (cycle.mEdgeB == n) {
        return expected;
    }
    // The start values are the ends of the 16-bit range, so no sample can be missed. Both ranges
    // are non-empty, as each edge lies after the point before it.
    int firstMin = 32767;
    int firstMax = -32768;
    for (int64_t i = c; i < cycle.mEdgeA; ++i) {
        firstMin = std::min<int>(firstMin, s[i]);
        firstMax = std::max<int>(firstMax, s[i]);
    }
    int secondMin = 32767;
    int secondMax = -32768;
    for (int64_t i = cycle.mEdgeA; i < cycle.mEdgeB; ++i) {
        secondMin = std::min<int>(secondMin, s[i]);
        secondMax = std::max<int>(secondMax, s[i]);
    }
    // Returns the first sample that reaches the extreme, so a plateau is reported at its start.
    const auto firstReaching = [&](int64_t from, int64_t end, auto reaches) {
        for (int64_t i = from; i < end; ++i) {
            if (reaches(s[i])) {
                return i;
            }
        }
        ADD_FAILURE() << "extreme not reached in its half";
        return end;
    };
    // The maximum comes from the part above the cursor value and the minimum from the part below
    // it.
    cycle.mMaxValue = upward ? firstMax : secondMax;
    cycle.mMinValue = upward ? secondMin : firstMin;
    const auto reachesMax = [&](int value) { return value >= cycle.mMaxValue; };
    const auto reachesMin = [&](int value) { return value <= cycle.mMinValue; };
    // The first part can be searched from c + 1, because the departure has gone beyond the value
    // at c.
    cycle.mMaxSample =
        upward ? firstReaching(c + 1, cycle.mEdgeA, reachesMax) : firstReaching(cycle.mEdgeA, cycle.mEdgeB, reachesMax);
    cycle.mMinSample =
        upward ? firstReaching(cycle.mEdgeA, cycle.mEdgeB, reachesMin) : firstReaching(c + 1, cycle.mEdgeA, reachesMin);

    const double x = upward ? cycle.mMaxValue : cycle.mMinValue;
    const double v = cv;
    // Levels are truncated towards zero to whole codes. From 50 to 100 they are 55 and 95. From 7
    // to 8, 7.1 and 7.9 both become 7, but from -7 to -6, -6.9 and -6.1 both become -6, the
    // extreme itself.
    const int ten = static_cast<int>(upward ? std::trunc((x - v) * 0.1 + v) : std::trunc(v - (v - x) * 0.1));
    const int ninety = static_cast<int>(upward ? std::trunc((x - v) * 0.9 + v) : std::trunc(v - (v - x) * 0.9));
    // No sample of the first part lies strictly beyond its extreme, so a level equal to the
    // extreme would not be passed there.
    if (ten != x && ninety != x) {
        const int64_t tenSample = upward ? above(c, ten) : below(c, ten);
        // These searches run to the end of the samples and not just to mEdgeA: in 0, 1, 0, -1, -1,
        // 1 with c = 0 both levels are 0, the 10 % sample is 1 and the 90 % sample is 5.
        const int64_t ninetySample = tenSample == n ? n : upward ? above(tenSample, ninety) : below(tenSample, ninety);
        if (ninetySample != n) {
            cycle.mRiseFall = RiseFall{tenSample, s[tenSample], ninetySample, s[ninetySample]};
        }
    }
    expected.mCycle = cycle;
    return expected;
}

// ---------------------------------------------------------------------------------------------------------------------
// Digital expectations and the naive reference

struct DigitalExpectation {
    // Need not lie inside the store: the rounded cursor time is expected there too.
    int64_t mCursor = 0;
    // The level holding the cursor [start, next edge), and the edge after it.
    std::optional<std::pair<int64_t, int64_t>> mLevel;
    // Empty when the level after the cursor's runs to the last sample. The width is then known and
    // the period is not.
    std::optional<int64_t> mFollowingEdge;
    // Compared just when mFollowingEdge is set.
    double mDutyCycle = 0.0;
};

void ExpectDigital(const MeasurementData& result, const DigitalExpectation& expected, const std::string& context) {
    EXPECT_TRUE(result.mCursorTime == T(expected.mCursor)) << context << ": cursor time of sample " << expected.mCursor;
    EXPECT_FALSE(result.mCursorValue || result.mMinValue || result.mMaxValue || result.mRiseFallTime) << context;
    if (!expected.mLevel) {
        EXPECT_FALSE(result.mWidth || result.mPeriod) << context << ": only the cursor time";
        return;
    }
    const auto [start, next] = *expected.mLevel;
    ASSERT_TRUE(result.mWidth) << context;
    ExpectSeconds(result.mWidth->mWidth.mValue, next - start, context + ": width");
    ExpectInterval(result.mWidth->mGraphInterval, start, next, context + ": width");
    if (!expected.mFollowingEdge) {
        EXPECT_FALSE(result.mPeriod) << context << ": no period";
        return;
    }
    // The period starts at the beginning of the level, not at the cursor as on the analog side.
    const int64_t period = *expected.mFollowingEdge - start;
    ASSERT_TRUE(result.mPeriod) << context;
    ExpectSeconds(result.mPeriod->mPeriod.mValue, period, context + ": period");
    EXPECT_NEAR(result.mPeriod->mFrequency.mValue, kRate / static_cast<double>(period), 1e-6) << context;
    EXPECT_NEAR(result.mPeriod->mDutyCycle.mValue, expected.mDutyCycle, 1e-12) << context << ": duty";
    ExpectInterval(result.mPeriod->mGraphInterval, start, *expected.mFollowingEdge, context + ": period");
}

// For Pulses() and c = 12 the level starts at 10, the next edge is 15 and the one after it 30:
// width 5, period 20 and, as the cursor's level is High, duty cycle 5 / 20 = 0.25.
DigitalExpectation NaiveDigital(const std::vector<BitState>& levels, int64_t c) {
    const auto n = static_cast<int64_t>(levels.size());
    DigitalExpectation expected;
    expected.mCursor = c;
    if (c < 0 || c >= n) {
        return expected;
    }
    int64_t start = c;
    while (start > 0 && levels[start - 1] == levels[start]) {
        --start;
    }
    // A level that reaches back to sample 0 may have begun earlier, so its width is unknown and
    // just the cursor time is expected.
    if (start == 0) {
        return expected;
    }
    const auto edgeAfter = [&](int64_t from) {
        for (int64_t s = from + 1; s < n; ++s) {
            // An edge carries the number of the first sample of the new level.
            if (levels[s] != levels[s - 1]) {
                return s;
            }
        }
        return n;
    };
    const int64_t next = edgeAfter(c);
    // The last level has no visible end, so it has no width either.
    if (next == n) {
        return expected;
    }
    expected.mLevel = std::make_pair(start, next);
    const int64_t following = edgeAfter(next);
    if (following == n) {
        return expected;
    }
    expected.mFollowingEdge = following;
    // The High part is either the cursor's level or the one after it. A Low level of 15 samples
    // followed by 10 High ones gives 10 / 25 = 0.4.
    const int64_t high = levels[c] == kHigh ? next - start : following - next;
    expected.mDutyCycle = static_cast<double>(high) / static_cast<double>(following - start);
    return expected;
}

// ---------------------------------------------------------------------------------------------------------------------
// The node kinds

TEST(MeasurersTest, InitialStatesDeclarePortsAndTheAcceptedInterface) {
    struct Case {
        std::string type;
        std::string api;
    };
    const std::vector<Case> cases{{kAnalogType, "Tervan::Graph::AnalogStoreApi"},
                                  {kDigitalType, "Tervan::Graph::DigitalStoreApi"}};
    for (const auto& c : cases) {
        NodeHarness harness(c.type);
        EXPECT_EQ(harness.GetKernel().GetTypeId().GetName(), c.type);
        // The whole state is compared as one string, so a changed port name, length, accepted type
        // or key order fails here. The texts expected for the two kinds differ just in the
        // accepted interface.
        EXPECT_EQ(harness.GetStateJson(),
                  R"({"type":"Tervan::Graph::NodeState","name":"unnamed","category":"Node","memoryBytes":0,)"
                  R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,)"
                  R"("apisAccepted":{"compatibleTypes":[")" +
                      c.api +
                      R"("],"connectedIndexes":[],"highestValidIndex":0},)"
                      R"("inputPorts":{"in":{"length":1,"supportedDataTypes":)"
                      R"(["Tervan::Graph::MeasurementRequestData"],"attachedIndexes":[]}},)"
                      R"("outputPorts":{"out":{"length":1000,"supportedDataTypes":)"
                      R"(["Tervan::Graph::MeasurementData"],"attachedIndexes":[]}},"serializationStatus":null})")
            << c.type;
        std::vector<std::string> converters;
        for (const auto& converter : harness.GetKernel().GetConverters()) {
            converters.push_back(converter->GetTypeName());
        }
        EXPECT_EQ(converters,
                  (std::vector<std::string>{"Tervan::Graph::MeasurementRequestData", "Tervan::Graph::MeasurementData"}))
            << c.type;
        EXPECT_EQ(harness.GetKernel().GetApi(), nullptr) << c.type;
    }
}

TEST(MeasurersTest, RunOnlyWithOneInputAnOutputAndAStoreInterface) {
    struct Case {
        const char* description;
        bool input;
        bool output;
        bool api;
        bool valid;
    };
    // The three middle rows each take one connection away from the complete set, so each
    // requirement is tested alone.
    const std::vector<Case> cases{
        {"nothing", false, false, false, false},     {"no interface", true, true, false, false},
        {"no pipe on in", false, true, true, false}, {"no pipe on out", true, false, true, false},
        {"all three", true, true, true, true},
    };
    const AnalogDataCollection analog({});
    const DigitalDataCollection digital({});
    for (const std::string type : {kAnalogType, kDigitalType}) {
        for (const auto& c : cases) {
            NodeHarness harness(type);
            if (c.input) {
                harness.AttachInput("in");
            }
            if (c.output) {
                // The highest index of an output port of length 1000, the length shown in the
                // initial state.
                harness.AttachOutput("out", 999);
            }
            if (c.api) {
                // One branch has to be converted to unique_ptr<Api> explicitly, because pointers
                // to two unrelated interface classes give the conditional expression no common
                // type.
                harness.SetApi(type == kAnalogType ? std::unique_ptr<Api>(std::make_unique<AnalogStoreApi>(analog))
                                                   : std::make_unique<DigitalStoreApi>(digital));
            }
            EXPECT_EQ(harness.Start(), c.valid) << type << ": " << c.description;
            EXPECT_EQ(harness.GetState()->mExecutionState,
                      c.valid ? NodeExecutionState::Executing : NodeExecutionState::Invalid)
                << type << ": " << c.description;
        }
    }
}

TEST(MeasurersTest, RefusedInterfaceLeavesTheHeldOneConnected) {
    // An interface of neither kind. Its destructor sets the caller's flag, which shows that a
    // refused interface is destroyed and not kept.
    struct Tracked : Api {
        explicit Tracked(bool& destroyed) : mDestroyed(destroyed) {}
        ~Tracked() override { mDestroyed = true; }
        bool& mDestroyed;
    };
    const auto analog = AnalogCollection({5, 6, 7, 8, 9, 10}, {2, 4});
    const auto digital = DigitalCollection(Runs({2, 3, 4}), {9});
    struct Case {
        std::string type;
        // Factories and not objects, because SetApi takes ownership and a case needs its own kind
        // of interface twice.
        std::function<std::unique_ptr<Api>()> own;
        std::function<std::unique_ptr<Api>()> other;
    };
    const std::vector<Case> cases{
        {kAnalogType, [&] { return std::make_unique<AnalogStoreApi>(analog); },
         [&] { return std::make_unique<DigitalStoreApi>(digital); }},
        {kDigitalType, [&] { return std::make_unique<DigitalStoreApi>(digital); },
         [&] { return std::make_unique<AnalogStoreApi>(analog); }},
    };
    for (const auto& c : cases) {
        Measurer measurer(c.type, c.own());
        auto& kernel = measurer.Harness().GetKernel();
        // All three refusals come before the checks of validity and measuring, so a setter that
        // let go of the held interface before checking the new one would fail below.
        EXPECT_EQ(RuntimeErrorMessage([&] { kernel.SetApi(nullptr, 0); }), "Cannot UniquePtrCast nullptr") << c.type;
        EXPECT_EQ(RuntimeErrorMessage([&] { kernel.SetApi(c.other(), 0); }), "UniquePtrCast failed") << c.type;
        bool destroyed = false;
        EXPECT_EQ(RuntimeErrorMessage([&] { kernel.SetApi(std::make_unique<Tracked>(destroyed), 0); }),
                  "UniquePtrCast failed")
            << c.type;
        EXPECT_TRUE(destroyed) << c.type << ": the refused interface is destroyed";
        EXPECT_TRUE(measurer.Harness().IsValid()) << c.type;
        const auto result = measurer.Measure(RequestAt(1, 3));
        // The rounded time proves that the store was used: without an interface the request's own
        // 100.0033 s would come back.
        EXPECT_TRUE(result->mCursorTime == T(3)) << c.type << ": still measured through the held interface";

        kernel.ClearApi(0);
        EXPECT_FALSE(measurer.Harness().IsValid()) << c.type;
        // The second clear finds nothing held and still may not throw.
        kernel.ClearApi(0);
        kernel.SetApi(c.own(), 17);
        EXPECT_TRUE(measurer.Harness().IsValid()) << c.type << ": the index is ignored";
    }
}

TEST(MeasurersTest, OtherRecordsFailThePassAndAreConsumed) {
    const auto analog = AnalogCollection({5, 6, 7, 8, 9, 10}, {2, 4});
    const auto digital = DigitalCollection(Runs({2, 3, 4}), {9});
    struct Case {
        std::string type;
        std::function<std::unique_ptr<Api>()> api;
        std::string message;
    };
    const std::vector<Case> cases{
        {kAnalogType, [&] { return std::make_unique<AnalogStoreApi>(analog); },
         "AnalogMeasurer requires data of type Tervan::Graph::MeasurementRequestData"},
        {kDigitalType, [&] { return std::make_unique<DigitalStoreApi>(digital); },
         "DigitalMeasurer requires data of type Tervan::Graph::MeasurementRequestData"},
    };
    for (const auto& c : cases) {
        Measurer measurer(c.type, c.api());
        auto& harness = measurer.Harness();
        harness.Execute();
        EXPECT_TRUE(harness.TakeOutput("out", 0).empty()) << c.type << ": an empty input sends nothing";

        harness.Push(std::make_shared<const VectorData<int16_t>>(std::vector<int16_t>{1, 2}));
        EXPECT_EQ(RuntimeErrorMessage([&] { harness.Execute(); }), c.message);
        // A record left in the input would make each later pass fail again, and the requests
        // behind it would never be reached.
        EXPECT_FALSE(harness.ShouldProcess()) << c.type << ": the record is consumed";
        EXPECT_TRUE(harness.TakeOutput("out", 0).empty()) << c.type;
        EXPECT_TRUE(harness.TakeOutput("out", 3).empty()) << c.type;

        const auto result = measurer.Measure(RequestAt(8, 4));
        EXPECT_TRUE(result->mCursorTime == T(4)) << c.type << ": the node goes on measuring";
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Analog measurer

// 0, 0, 0, 50, 100, 100, 100, 50 again and again.
std::vector<int16_t> Trapezoids(size_t count) {
    // Cursors at 3 or 7 modulo 8 sit on 50, with samples on both sides. On 0 or 100 no cycle can
    // complete, as nothing lies below or above.
    const int16_t pattern[] = {0, 0, 0, 50, 100, 100, 100, 50};
    std::vector<int16_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = pattern[i % 8];
    }
    return values;
}

TEST(AnalogMeasurerTest, MeasuresTheRisingCycleFromItsFirstExcursion) {
    const auto values = Trapezoids(40);
    // The last split starts chunks at samples 4, 5, 8 and 12, which are the 10 % sample, the 90 %
    // sample, the first edge and the second edge. Chunks of one sample make each search step cross
    // a border.
    for (const auto& sizes : {EvenSplit(40, 40), EvenSplit(40, 1), EvenSplit(40, 4), EvenSplit(40, 5),
                              std::vector<size_t>{4, 0, 1, 3, 4, 28}}) {
        auto measurer = AnalogMeasurerOn(AnalogCollection(values, sizes));
        const auto result = measurer.Measure(RequestAt(42, 3, 10.0));
        const std::string context = Describe(sizes);
        ExpectAnalog(*result, {3, 50, AnalogCycle{true, 8, 12, 0, 8, 100, 4, RiseFall{4, 100, 5, 100}}}, context);
        // The figures spelled out.
        ASSERT_TRUE(result->mPeriod && result->mWidth && result->mRiseFallTime) << context;
        EXPECT_NEAR(result->mWidth->mWidth.mValue, 0.005, 1e-12) << context;
        // The signal repeats every 8 samples, yet the period is 9: it runs from the cursor at
        // sample 3 to sample 12, the first one strictly above 50 on the next rise.
        EXPECT_NEAR(result->mPeriod->mPeriod.mValue, 0.009, 1e-12) << context;
        EXPECT_NEAR(result->mPeriod->mFrequency.mValue, kRate / 9, 1e-6) << context;
        EXPECT_NEAR(result->mPeriod->mDutyCycle.mValue, 5.0 / 9, 1e-12) << context;
        EXPECT_NEAR(result->mRiseFallTime->mRiseFallTime.mValue, 0.001, 1e-12) << context;
    }
}

TEST(AnalogMeasurerTest, MeasuresTheFallingCycleWithTheDutyCycleAboveTheCursorValue) {
    const auto values = Trapezoids(40);
    // The last split ends a chunk right at the cursor, sample 7, and puts an empty chunk just
    // before the first edge at sample 12.
    for (const auto& sizes : {EvenSplit(40, 40), EvenSplit(40, 3), std::vector<size_t>{8, 4, 0, 28}}) {
        auto measurer = AnalogMeasurerOn(AnalogCollection(values, sizes));
        const auto result = measurer.Measure(RequestAt(7, 7, 10.0));
        const std::string context = Describe(sizes);
        // From 50 at sample 7 the signal is below 40 at 8, above 50 at 12, above 60 at 13 and
        // below 50 at 16. The 10 % and 90 % levels are 45 and 5, passed at samples 8 and 9.
        ExpectAnalog(*result, {7, 50, AnalogCycle{false, 12, 16, 0, 8, 100, 12, RiseFall{8, 0, 9, 0}}}, context);
        ASSERT_TRUE(result->mPeriod) << context;
        EXPECT_NEAR(result->mPeriod->mDutyCycle.mValue, 4.0 / 9, 1e-12) << context;
    }
}

TEST(AnalogMeasurerTest, ReportsWhatTheCursorPositionAllows) {
    struct Case {
        const char* description;
        std::vector<int16_t> values;
        int64_t cursor;
        double threshold;
        AnalogExpectation expected;
    };
    // All limits are strict: with threshold 10 a sample of 10 does not depart from 0. A threshold
    // of 0.05 acts as 0, so a departure of one code is enough. On the lowest value the rise is
    // found, but no sample falls below the cursor value afterwards.
    const std::vector<Case> cases{
        {"cursor on the last sample", Trapezoids(40), 39, 10.0, {39, 50, std::nullopt}},
        {"cursor on the lowest value: nothing crosses back below it", Trapezoids(40), 0, 10.0, {0, 0, std::nullopt}},
        {"cursor before the first sample", Trapezoids(40), -1, 10.0, {}},
        {"cursor after the last sample", Trapezoids(40), 40, 10.0, {}},
        {"a flat signal", std::vector<int16_t>(20, -7), 3, 0.05, {3, -7, std::nullopt}},
        {"no departure beyond the threshold", {0, 5, -5, 10, -10, 5}, 0, 10.0, {0, 0, std::nullopt}},
        {"the default threshold takes any departure",
         {0, 1, 0, -1, -1, 1},
         0,
         0.05,
         {0, 0, AnalogCycle{true, 3, 5, -1, 3, 1, 1, RiseFall{1, 1, 5, 1}}}},
        {"never returning to the cursor value", {10, 20, 30, 40, 50}, 0, 0.05, {0, 10, std::nullopt}},
        {"crossing back, but no sample below after the crossing", {10, 20, 5, 10, 10}, 0, 0.05, {0, 10, std::nullopt}},
        {"the second half not completed", {10, 20, 5, 4, 3}, 0, 0.05, {0, 10, std::nullopt}},
        {"an excursion of one code above a positive value",
         {7, 8, 8, 6, 6, 8},
         0,
         0.05,
         {0, 7, AnalogCycle{true, 3, 5, 6, 3, 8, 1, RiseFall{1, 8, 2, 8}}}},
        {"an excursion of one code above a negative value",
         {-7, -6, -6, -8, -8, -6},
         0,
         0.05,
         {0, -7, AnalogCycle{true, 3, 5, -8, 3, -6, 1, std::nullopt}}},
        {"no 90 % sample after the 10 % sample",
         {0, 100, -100, -100, 50},
         0,
         0.05,
         {0, 0, AnalogCycle{true, 2, 4, -100, 2, 100, 1, std::nullopt}}},
    };
    for (const auto& c : cases) {
        // The braces make a list with one size, so the signal is a single chunk. A vector built
        // with parentheses would hold that many sizes of 0.
        auto measurer = AnalogMeasurerOn(AnalogCollection(c.values, {c.values.size()}));
        ExpectAnalog(*measurer.Measure(RequestAt(1, c.cursor, c.threshold)), c.expected, c.description);
    }
}

TEST(AnalogMeasurerTest, LevelsBeyondTheSampleCodesAreNeverCrossed) {
    // Computed in 16 bits, cv + thr would wrap to a level every sample lies above (or cv - thr to one every sample
    // lies below), and a cycle would be reported.
    struct Case {
        const char* description;
        std::vector<int16_t> values;
        AnalogExpectation expected;
    };
    // Near the top, 32760 + 10 = 32770 lies above the largest code 32767 and would wrap to -32766.
    // The fall below 32750 at sample 4 and the return above 32760 at sample 7 are found, but the
    // second departure would need a sample above 32770.
    const std::vector<Case> cases{
        {"near the top", {32760, 32765, 32765, 32760, 0, 0, 32760, 32765, 32760}, {0, 32760, std::nullopt}},
        {"near the bottom", {-32760, -32765, -32765, -32760, 0, 0, -32760, -32765, -32760}, {0, -32760, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto measurer = AnalogMeasurerOn(AnalogCollection(c.values, {4, 5}));
        const auto result = measurer.Measure(RequestAt(1, 0, 10.0));
        ExpectAnalog(*result, c.expected, c.description);
        ExpectAnalog(*result, NaiveAnalog(c.values, 0, 10), std::string(c.description) + " (reference)");
    }
    // The extremes of the sample codes themselves are measured.
    const std::vector<int16_t> extremes{0, 32767, 32767, -32768, -32768, 32767};
    auto measurer = AnalogMeasurerOn(AnalogCollection(extremes, {2, 4}));
    // Both 32767 and -32768 still depart from 0 by more than 32766. The 10 % and 90 % levels are
    // 3276 and 29490.
    ExpectAnalog(*measurer.Measure(RequestAt(1, 0, 32766.0)),
                 {0, 0, AnalogCycle{true, 3, 5, -32768, 3, 32767, 1, RiseFall{1, 32767, 2, 32767}}}, "full swing");
}

TEST(AnalogMeasurerTest, MatchesANaiveMeasurementOverRandomSignalsAndChunkSplits) {
    // The seed is fixed and the numbers are plain remainders of a generator whose sequence the C++
    // standard defines, so a failing round can be repeated on any platform.
    std::mt19937_64 random(20240611);
    // Two of the bases lie 5 codes from the ends of the 16-bit range, so cursor value plus or
    // minus threshold can go beyond it.
    const std::vector<int> bases{0, 32762, -32763, 1000};
    for (int round = 0; round < 40; ++round) {
        const size_t count = 20 + random() % 300;
        const int base = bases[round % bases.size()];
        const int spread = 1 + static_cast<int>(random() % 12);
        std::vector<int16_t> values(count);
        int level = base;
        for (auto& value : values) {
            // A random walk with jumps, kept within the sample codes.
            level += static_cast<int>(random() % (2 * spread + 1)) - spread;
            if (random() % 16 == 0) {
                level = base + static_cast<int>(random() % 41) - 20;
            }
            level = std::clamp(level, -32768, 32767);
            value = static_cast<int16_t>(level);
        }
        const auto sizes = RandomSplit(random, count);
        auto measurer = AnalogMeasurerOn(AnalogCollection(values, sizes));
        for (int probe = 0; probe < 25; ++probe) {
            // Runs from -2 to count + 1, so cursors on both sides outside the store are probed
            // too.
            const int64_t cursor = static_cast<int64_t>(random() % (count + 4)) - 2;
            const int threshold = static_cast<int>(random() % 3 == 0 ? 0 : random() % (2 * spread + 2));
            // The fraction may not change the result: a request for 3.75 has to measure like the 3
            // given to the reference.
            const double requested = threshold + (random() % 2 == 0 ? 0.0 : 0.75);
            const auto result = measurer.Measure(RequestAt(static_cast<uint64_t>(probe), cursor, requested));
            ExpectAnalog(*result, NaiveAnalog(values, cursor, threshold),
                         "round " + std::to_string(round) + " cursor " + std::to_string(cursor) + " threshold " +
                             std::to_string(threshold) + " " + Describe(sizes));
            // Ends the test at the first mismatch, whose context names the round, cursor,
            // threshold and split.
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Digital measurer

// Low for samples 0-9, High for 10-14, Low for 15-29, High for 30-39.
std::vector<BitState> Pulses() {
    return Runs({10, 5, 15, 10});
}

TEST(DigitalMeasurerTest, MeasuresTheLevelAtTheCursorAndTheLevelAfterIt) {
    const auto levels = Pulses();
    struct Case {
        const char* description;
        int64_t cursor;
        DigitalExpectation expected;
    };
    // Width and period belong to the level and not to the cursor, so cursors 10, 12 and 14 differ
    // just in the cursor time. The first level has no visible beginning and the last no visible
    // end, so neither is measured.
    const std::vector<Case> cases{
        {"inside a high pulse", 12, {12, std::make_pair(10, 15), 30, 0.25}},
        {"on the first sample of a level", 10, {10, std::make_pair(10, 15), 30, 0.25}},
        {"on the last sample of a level", 14, {14, std::make_pair(10, 15), 30, 0.25}},
        {"in a low level followed by the last level", 20, {20, std::make_pair(15, 30), std::nullopt, 0.0}},
        {"on the edge of the last level", 30, {30}},
        {"in the first level", 5, {5}},
        {"on the first sample", 0, {0}},
        {"on the last sample", 39, {39}},
        {"before the first sample", -3, {-3}},
        {"after the last sample", 40, {40}},
    };
    // Single-sample chunks cut every run into pieces, the split 10, 5, 15, 10 puts each edge on a
    // chunk border, and the last split leaves sample 29, the end of the Low level, alone in a
    // chunk.
    for (const auto& sizes : {EvenSplit(40, 40), EvenSplit(40, 1), EvenSplit(40, 7), std::vector<size_t>{10, 5, 15, 10},
                              std::vector<size_t>{11, 0, 4, 14, 1, 10}}) {
        auto measurer = DigitalMeasurerOn(DigitalCollection(levels, sizes));
        for (const auto& c : cases) {
            ExpectDigital(*measurer.Measure(RequestAt(5, c.cursor)), c.expected,
                          std::string(c.description) + ", " + Describe(sizes));
        }
    }
    auto measurer = DigitalMeasurerOn(DigitalCollection(levels, {40}));
    const auto result = measurer.Measure(RequestAt(1, 12));
    ASSERT_TRUE(result->mWidth && result->mPeriod);
    EXPECT_NEAR(result->mWidth->mWidth.mValue, 0.005, 1e-12);
    EXPECT_NEAR(result->mPeriod->mPeriod.mValue, 0.020, 1e-12);
    EXPECT_NEAR(result->mPeriod->mFrequency.mValue, kRate / 20, 1e-9);
    EXPECT_DOUBLE_EQ(result->mPeriod->mDutyCycle.mValue, 0.25);
}

TEST(DigitalMeasurerTest, TheLevelBeforeTheFirstVisibleSampleIsUnknown) {
    // After a discard the reader begins at sample 10, on the edge itself: no earlier edge is visible.
    auto collection = DigitalCollection(Pulses(), {10, 10, 20});
    collection.DiscardDataOlderThan(9);
    auto measurer = DigitalMeasurerOn(collection);
    // The pulse 10-14 is still stored in full, but whether the level began at sample 10 can no
    // longer be seen, so no width is expected.
    ExpectDigital(*measurer.Measure(RequestAt(1, 12)), {12}, "level begins at the first visible sample");
    ExpectDigital(*measurer.Measure(RequestAt(2, 5)), {5}, "before the first visible sample");
    // Sample numbers do not shift with a discard: the level is still reported from 15 to 30.
    ExpectDigital(*measurer.Measure(RequestAt(3, 20)), {20, std::make_pair(15, 30), std::nullopt, 0.0},
                  "a level that begins after it");
}

TEST(DigitalMeasurerTest, MatchesANaiveMeasurementOverRandomLevelsAndChunkSplits) {
    std::mt19937_64 random(77);
    for (int round = 0; round < 40; ++round) {
        const size_t count = 30 + random() % 600;
        std::vector<BitState> levels;
        auto level = static_cast<BitState>(random() & 1);
        while (levels.size() < count) {
            // About one run in four has 20 to 219 samples and the others 1 to 6, so a level can
            // span several chunks and a chunk can hold many edges.
            const size_t length = random() % 4 == 0 ? 20 + random() % 200 : 1 + random() % 6;
            levels.insert(levels.end(), std::min(length, count - levels.size()), level);
            level = level == kLow ? kHigh : kLow;
        }
        const auto sizes = RandomSplit(random, count);
        auto measurer = DigitalMeasurerOn(DigitalCollection(levels, sizes));
        for (int probe = 0; probe < 25; ++probe) {
            const int64_t cursor = static_cast<int64_t>(random() % (count + 4)) - 2;
            ExpectDigital(
                *measurer.Measure(RequestAt(static_cast<uint64_t>(probe), cursor)), NaiveDigital(levels, cursor),
                "round " + std::to_string(round) + " cursor " + std::to_string(cursor) + " " + Describe(sizes));
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Requests that cannot be measured

// Both kinds over the same situation: an analog store of trapezoids and a digital store of pulses.
struct StoreSetup {
    // BothMeasurers({}) therefore uses the common configuration, while passing {std::nullopt}
    // gives stores that have none.
    std::optional<SamplingConfiguration> mConfiguration = kConfiguration;
};

// The analog measurer comes first and the digital one second, and a test below indexes them that
// way. They are held by pointer, so growth of the vector does not move them.
std::vector<std::unique_ptr<Measurer>> BothMeasurers(const StoreSetup& setup) {
    std::vector<std::unique_ptr<Measurer>> measurers;
    measurers.push_back(std::make_unique<Measurer>(kAnalogType, std::make_unique<AnalogStoreApi>(AnalogCollection(
                                                                    Trapezoids(40), {16, 24}, setup.mConfiguration))));
    measurers.push_back(std::make_unique<Measurer>(
        kDigitalType, std::make_unique<DigitalStoreApi>(DigitalCollection(Pulses(), {16, 24}, setup.mConfiguration))));
    return measurers;
}

TEST(MeasurersTest, StoresWithoutAUsableSamplingConfigurationEchoTheCursorTime) {
    struct Case {
        const char* description;
        std::optional<SamplingConfiguration> configuration;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Without a finite positive rate a time cannot be turned into a sample number, so the
    // request's time is expected back with its offset of 0.3 sample periods still in it.
    const std::vector<Case> cases{
        {"no configuration yet", std::nullopt},
        {"rate 0", SamplingConfiguration{0.0, kZeroTime}},
        {"negative rate", SamplingConfiguration{-kRate, kZeroTime}},
        {"infinite rate", SamplingConfiguration{infinity, kZeroTime}},
        {"rate not a number", SamplingConfiguration{nan, kZeroTime}},
    };
    for (const auto& c : cases) {
        for (auto& measurer : BothMeasurers({c.configuration})) {
            const auto request = RequestAt(11, 12);
            ExpectUnmeasured(*measurer->Measure(request), *request, c.description);
        }
    }
}

TEST(MeasurersTest, InvalidRequestNumbersGetTheUnmeasuredResult) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* description;
        std::shared_ptr<const MeasurementRequestData> request;
        bool analogOnly;
    };
    const std::vector<Case> cases{
        {"cursor time not a number", Request(1, GraphTime::FromParts({100000, nan})), false},
        {"threshold not a number", RequestAt(3, 12, nan), true},
        {"threshold infinite", RequestAt(4, 12, infinity), true},
        {"threshold minus infinity", RequestAt(5, 12, -infinity), true},
        {"threshold negative", RequestAt(6, 12, -1.0), true},
        {"threshold beyond the sample codes", RequestAt(7, 12, 32768.0), true},
        {"threshold far beyond the sample codes", RequestAt(8, 12, 1e300), true},
    };
    for (const auto& c : cases) {
        auto measurers = BothMeasurers({});
        ExpectUnmeasured(*measurers[0]->Measure(c.request), *c.request, std::string("analog: ") + c.description);
        const auto digital = measurers[1]->Measure(c.request);
        if (c.analogOnly) {
            // A digital level has no amplitude, so the threshold plays no part and sample 12 is
            // measured as usual.
            ExpectDigital(*digital, NaiveDigital(Pulses(), 12), std::string("digital ignores the ") + c.description);
        } else {
            ExpectUnmeasured(*digital, *c.request, std::string("digital: ") + c.description);
        }
    }
    // Thresholds just inside the accepted range.
    auto measurers = BothMeasurers({});
    // Thresholds strictly between -1 and 32768 pass, with the fraction dropped: -0.99 measures
    // like 0 and 32767.9 like 32767, while -1.0 and 32768.0 are refused above.
    ExpectAnalog(*measurers[0]->Measure(RequestAt(9, 3, -0.99)), NaiveAnalog(Trapezoids(40), 3, 0), "threshold -0.99");
    ExpectAnalog(*measurers[0]->Measure(RequestAt(9, 3, 32767.9)), NaiveAnalog(Trapezoids(40), 3, 32767),
                 "threshold 32767.9");
}

TEST(MeasurersTest, CursorTimesBeyondTheSampleNumbersGetTheUnmeasuredResult) {
    // At a billion samples per second, a time 10^10 s after sample zero lies beyond the 64-bit sample numbers.
    const SamplingConfiguration fast{1e9, GraphTime()};
    // The product is 10^19, and a signed 64-bit number ends near 9.2 * 10^18. Converting such a
    // double to an integer is undefined in C++, so the range has to be checked first, at both
    // ends.
    const std::vector<GraphTime> times{GraphTime(1e10), GraphTime(-1e10)};
    for (const auto& time : times) {
        for (auto& measurer : BothMeasurers({fast})) {
            // Request and not RequestAt, because T counts from kZeroTime at kRate and these stores
            // use another configuration.
            const auto request = Request(3, time);
            ExpectUnmeasured(*measurer->Measure(request), *request, "time " + std::to_string(time.ToSeconds()));
        }
    }
}

TEST(MeasurersTest, AClearedInterfaceStillGetsEveryRequestAnswered) {
    for (auto& measurer : BothMeasurers({})) {
        // The node was started with an interface and loses it while running. The requests that
        // follow have to be answered with their own cursor time, not dropped or failed.
        measurer->Harness().GetKernel().ClearApi(0);
        for (uint64_t id = 0; id < 3; ++id) {
            const auto request = RequestAt(id, 12);
            ExpectUnmeasured(*measurer->Measure(request), *request, "after ClearApi");
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Concurrency

// While one thread sends requests and runs the passes, another keeps replacing and clearing the interface and a third
// keeps appending to the store: every request gets exactly one result, in order, measured or not.
TEST(MeasurersTest, InterfaceChangesAndAppendsDuringPassesLoseNoRequest) {
    // The main thread and the changer wait for each other's flags without a time limit of their
    // own, so a missed hand-over would otherwise hang the test.
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "interface changes during passes");
    struct Case {
        std::string type;
        std::function<std::unique_ptr<Api>()> api;
        std::function<void()> append;
    };
    // Both stores are captured by reference: the changer builds interfaces from them while the
    // appender adds chunks. They outlive the threads, which are joined at the end of each case.
    auto analog = AnalogCollection(Trapezoids(400), {100, 300});
    auto digital = DigitalCollection(Runs({10, 5, 15, 10, 20, 20}), {80});
    // 64 samples are eight whole patterns and the 400 stored ones are fifty, so the appended
    // signal goes on without a break.
    const auto analogChunk =
        std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(Trapezoids(64)));
    const auto pulses = Runs({3, 5, 2, 6});
    const std::vector<Case> cases{
        {kAnalogType, [&] { return std::make_unique<AnalogStoreApi>(analog); },
         [&] { analog.AddData(std::shared_ptr<const AnalogData>(analogChunk)); }},
        {kDigitalType, [&] { return std::make_unique<DigitalStoreApi>(digital); },
         [&] { digital.AddData(DigitalChunk(pulses.data(), pulses.size())); }},
    };
    constexpr uint64_t kRequests = 300;
    // Every kHeldEvery-th request is answered while the changer is held just after handing over an interface, so that
    // some passes are sure to have one however the threads are scheduled; the others race with the changes. Prime to
    // the 50 cursors, so the held requests meet every cursor.
    constexpr uint64_t kHeldEvery = 7;
    for (const auto& c : cases) {
        // What an undisturbed measurer gives for every cursor, before anything is appended.
        std::map<int64_t, std::shared_ptr<const MeasurementData>> undisturbed;
        {
            Measurer reference(c.type, c.api());
            // The same cursors, 12 to 61, that 12 + id % 50 gives below. The map has to be filled
            // before the appender starts, because the store grows from then on.
            for (int64_t cursor = 12; cursor < 62; ++cursor) {
                undisturbed[cursor] = reference.Measure(RequestAt(static_cast<uint64_t>(cursor), cursor));
            }
        }
        Measurer measurer(c.type, c.api());
        auto& harness = measurer.Harness();
        auto& kernel = harness.GetKernel();
        std::atomic<bool> done{false};
        // The hand-over works with two flags: this thread raises holdRequested, the changer
        // installs an interface, raises held and stops, this thread runs its pass and lowers
        // holdRequested, and the changer lowers held and goes on.
        std::atomic<bool> holdRequested{false};
        std::atomic<bool> held{false};
        // Counts the changer, the appender and this thread, so none of them begins before all
        // three are running.
        std::latch ready(3);
        std::thread changer([&] {
            ready.arrive_and_wait();
            for (uint64_t i = 0; !done.load(); ++i) {
                // Two interfaces are set for each clear. The clearing turn skips the hold, so held
                // is never raised while the node has no interface.
                if (i % 3 == 2) {
                    kernel.ClearApi(0);
                    continue;
                }
                kernel.SetApi(c.api(), 0);
                if (holdRequested.load()) {
                    held = true;
                    held.notify_all();
                    // Blocks while the flag is still true, which keeps the interface in place
                    // until the pass of the main thread is over.
                    holdRequested.wait(true);
                    held = false;
                    held.notify_all();
                }
            }
        });
        std::thread appender([&] {
            ready.arrive_and_wait();
            // Bounded: each appended chunk lengthens the searches of the later requests.
            for (uint64_t i = 0; i < kRequests && !done.load(); ++i) {
                c.append();
            }
        });
        ready.arrive_and_wait();
        size_t measured = 0;
        for (uint64_t id = 0; id < kRequests; ++id) {
            const bool hold = id % kHeldEvery == 0;
            if (hold) {
                // Needs no notify: the changer reads this flag after each SetApi and does not
                // sleep until it becomes true.
                holdRequested = true;
                held.wait(false);
            }
            harness.Push(RequestAt(id, 12 + static_cast<int64_t>(id % 50)));
            // One pass per request keeps the results in the order of the ids and their number
            // equal to kRequests.
            harness.Execute();
            if (hold) {
                holdRequested = false;
                holdRequested.notify_all();
                // Until the changer has let go, a further hold could see the flag of this one.
                held.wait(true);
            }
        }
        // Set after the last hold was released, so the changer is not blocked and will see it. No
        // ASSERT may stand between the start of the threads and the joins: it would return from
        // the test, and destroying a joinable std::thread terminates the program.
        done = true;
        changer.join();
        appender.join();

        // The results stayed in the outputs during the run. All 300 fit, as the port length is
        // 1000.
        const auto sent = harness.TakeOutput("out", 0);
        EXPECT_EQ(harness.TakeOutput("out", 3), sent) << c.type;
        ASSERT_EQ(sent.size(), kRequests) << c.type;
        for (uint64_t id = 0; id < kRequests; ++id) {
            ASSERT_EQ(sent[id]->GetTypeId(), MeasurementData::TypeId());
            const auto& result = static_cast<const MeasurementData&>(*sent[id]);
            EXPECT_EQ(result.mId, id) << c.type;
            const int64_t cursor = 12 + static_cast<int64_t>(id % 50);
            if (id % kHeldEvery == 0) {
                // Answered with an interface held: what the data before the appends gives is measured the same way
                // (appended samples lie after every cycle it finds).
                const auto& expected = *undisturbed.at(cursor);
                EXPECT_TRUE(result.mCursorTime == expected.mCursorTime) << c.type << " request " << id;
                // Just a width that existed before the appends is compared, because appends can
                // complete what was open: digital cursor 61 lies in the last High level, which
                // gets an end when a Low sample follows, and cursor 45 gains a period.
                if (expected.mWidth) {
                    EXPECT_TRUE(result.mWidth && result.mWidth->mWidth.mValue == expected.mWidth->mWidth.mValue)
                        << c.type << " request " << id;
                }
            }
            if (result.mWidth) {
                ++measured;
                EXPECT_TRUE(result.mCursorTime == T(cursor)) << c.type << " request " << id;
            } else {
                // The rounded time means that an interface was there but gave no width, the
                // request's own time that there was none during the pass.
                EXPECT_TRUE(result.mCursorTime == T(cursor) || result.mCursorTime == T(cursor) + 0.3 / kRate)
                    << c.type << " request " << id;
            }
        }
        // The held requests guarantee this: request 0 with cursor 12 has a digital width, and
        // request 7 with cursor 19 sits on 50 in the trapezoids and has a full analog cycle.
        EXPECT_GT(measured, 0u) << c.type << ": some requests were measured";
    }
}

} // namespace MeasurerTesting
} // namespace
