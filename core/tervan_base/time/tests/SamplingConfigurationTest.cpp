#include "TimeTestSupport.h"

#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Tervan::GraphTime;
using Tervan::SampleInterval;
using Tervan::SamplingConfiguration;
using Tervan::TimeRange;

using TimeTest::kMax;
using TimeTest::kMin;

TEST(SamplingConfigurationTest, DefaultHasRateZeroAtTheEpoch) {
    const SamplingConfiguration configuration;
    EXPECT_EQ(configuration.mSampleRate, 0.0);
    EXPECT_EQ(configuration.mSampleZeroTime.ToParts(), GraphTime::Parts(0, 0.0));
}

TEST(SamplingConfigurationTest, SampleToTimeTable) {
    struct Case {
        double rate;
        GraphTime zero;
        int64_t sample;
        int64_t m;
        double f;
    };
    const GraphTime someTime = GraphTime::FromParts({1700000000123, 0.25});
    const Case cases[] = {
        {3.0, someTime, 0, 1700000000123, 0.25},
        {3.0, GraphTime(), 1, 333, (1.0 / 3.0) * 1000.0 - 333.0},
        // Divided first, then scaled: 1000 / 13 would end in ...692 instead of ...693.
        {13.0, GraphTime(), 1, 76, (1.0 / 13.0) * 1000.0 - 76.0},
        {1000.0, someTime, 1, 1700000000124, 0.25},
        {1000.0, someTime, -1, 1700000000122, 0.25},
        {4000.0, someTime, 3, 1700000000124, 0.0},
        {4000.0, GraphTime::FromParts({0, 0.5}), -3, 0, -0.25},
        {2.0, GraphTime(), -3, -1500, 0.0},
        {500e6, someTime, 1000000000, 1700000002123, 0.25},
        {-1000.0, GraphTime(), 5, -5, 0.0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const SamplingConfiguration configuration{c.rate, c.zero};
        const GraphTime results[] = {
            configuration.SampleToTime(c.sample),
            SamplingConfiguration::SampleToTime(c.sample, c.zero, c.rate),
            GraphTime(c.sample, configuration),
        };
        for (const GraphTime& result : results) {
            const auto [m, f] = result.ToParts();
            EXPECT_EQ(m, c.m) << i;
            EXPECT_DOUBLE_EQ(f, c.f) << i;
        }
    }
    EXPECT_NE((1.0 / 13.0) * 1000.0, 1000.0 / 13.0);
}

TEST(SamplingConfigurationTest, TimeToSampleRoundsHalvesAwayFromZero) {
    struct Case {
        double rate;
        GraphTime zero;
        GraphTime time;
        int64_t sample;
    };
    const GraphTime zero = GraphTime::FromParts({1000, 0.0});
    const Case cases[] = {
        // At 2 samples per second a sample lasts 500 ms; half of one is 250 ms.
        {2.0, GraphTime(), GraphTime::FromParts({1250, 0.0}), 3},   // half after sample 2
        {2.0, GraphTime(), GraphTime::FromParts({-1250, 0.0}), -3}, // half before sample -2
        {2.0, GraphTime(), GraphTime::FromParts({1249, 0.0}), 2},
        {2.0, GraphTime(), GraphTime::FromParts({-1249, 0.0}), -2},
        {2.0, zero, GraphTime::FromParts({1250, 0.0}), 1}, // half after sample 0
        {2.0, zero, GraphTime::FromParts({750, 0.0}), -1},
        {2.0, zero, zero, 0},
        {1e9, zero, GraphTime::FromParts({1000, 0.0000016}), 2}, // 1.6 ns after sample 0
        {44100.0, GraphTime(), GraphTime(1.0), 44100},
        {-2.0, GraphTime(), GraphTime::FromParts({1000, 0.0}), -2},
        // Far beyond the 64-bit sample range: saturated, not undefined.
        {1e300, GraphTime(), GraphTime::FromParts({1, 0.0}), kMax},
        {1e300, GraphTime(), GraphTime::FromParts({-1, 0.0}), kMin},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const SamplingConfiguration configuration{c.rate, c.zero};
        EXPECT_EQ(configuration.TimeToSample(c.time), c.sample) << i;
        EXPECT_EQ(SamplingConfiguration::TimeToSample(c.time, c.zero, c.rate), c.sample) << i;
    }
}

// A discard's time stands for the last sample at or before it: a time a hair short of a sample (by less than half a
// period, which rounding takes to that sample) still means the one before, and a time at a sample within the epsilon
// means that sample, however the product of time and rate lands.
TEST(SamplingConfigurationTest, SampleAtOrBeforeTakesTheLastSampleNotAfterTheTime) {
    struct Case {
        double rate;
        GraphTime zero;
        GraphTime time;
        int64_t sample;
    };
    const GraphTime zero = GraphTime::FromParts({1000, 0.0});
    const SamplingConfiguration tenMegahertz{10e6, GraphTime()};
    const Case cases[] = {
        {2.0, GraphTime(), GraphTime::FromParts({1250, 0.0}), 2},
        {2.0, GraphTime(), GraphTime::FromParts({1499, 0.0}), 2},
        {2.0, GraphTime(), GraphTime::FromParts({1500, 0.0}), 3},
        {2.0, GraphTime(), GraphTime::FromParts({-1250, 0.0}), -3},
        {2.0, zero, zero, 0},
        {2.0, zero, GraphTime::FromParts({999, 0.9}), -1},
        // 0.4 periods before sample 10000 at 10 MHz, which rounding would give.
        {10e6, GraphTime(), tenMegahertz.SampleToTime(10000) + -0.4e-7, 9999},
        {10e6, GraphTime(), tenMegahertz.SampleToTime(10000) + -0.6e-7, 9999},
        // At a sample's time, however it was reached; 1/3 and 1/13 do not land on whole products.
        {3.0, GraphTime(), SamplingConfiguration{3.0, GraphTime()}.SampleToTime(7), 7},
        {13.0, zero, SamplingConfiguration{13.0, zero}.SampleToTime(-5), -5},
        {100e6 / 7.0, zero, SamplingConfiguration{100e6 / 7.0, zero}.SampleToTime(123456789), 123456789},
        // Within the epsilon of a sample is at it; just past the epsilon before it is not.
        {1e6, GraphTime(), GraphTime::FromParts({1, -0.0000000000001}), 1000},
        {1e6, GraphTime(), GraphTime::FromParts({1, -0.00001}), 999},
        {1e300, GraphTime(), GraphTime::FromParts({1, 0.0}), kMax},
        {1e300, GraphTime(), GraphTime::FromParts({-1, 0.0}), kMin},
        // Without an order in time: as TimeToSample.
        {0.0, zero, GraphTime::FromParts({5000, 0.0}), 0},
        {-2.0, GraphTime(), GraphTime::FromParts({1000, 0.0}), -2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const SamplingConfiguration configuration{c.rate, c.zero};
        EXPECT_EQ(configuration.SampleAtOrBefore(c.time), c.sample) << i;
        EXPECT_EQ(SamplingConfiguration::SampleAtOrBefore(c.time, c.zero, c.rate), c.sample) << i;
    }
}

TEST(SamplingConfigurationTest, SamplesSurviveTheRoundTripThroughTime) {
    const double rates[] = {1.0, 3.0, 13.0, 44100.0, 1e6, 12e6, 100e6 / 7.0, 500e6};
    const GraphTime zeros[] = {GraphTime(), GraphTime::FromParts({1700000000123, 0.456789}),
                               GraphTime::FromParts({-5, -0.5})};
    const int64_t samples[] = {0, 1, -1, 7, 123456789, 1000000000000, -1000000000000};
    for (double rate : rates) {
        for (const GraphTime& zero : zeros) {
            const SamplingConfiguration configuration{rate, zero};
            for (int64_t sample : samples) {
                EXPECT_EQ(configuration.TimeToSample(configuration.SampleToTime(sample)), sample)
                    << "rate " << rate << " sample " << sample;
                EXPECT_EQ(configuration.SampleAtOrBefore(configuration.SampleToTime(sample)), sample)
                    << "rate " << rate << " sample " << sample;
            }
        }
    }
}

TEST(SamplingConfigurationTest, RangesConvertBothEnds) {
    const SamplingConfiguration configuration{1000.0, GraphTime::FromParts({500, 0.5})};
    const TimeRange range = configuration.SampleRangeToTimeRange(SampleInterval{-2, 10});
    EXPECT_EQ(range.mBegin.ToParts(), GraphTime::Parts(498, 0.5));
    EXPECT_EQ(range.mEnd.ToParts(), GraphTime::Parts(510, 0.5));
    EXPECT_EQ(configuration.TimeRangeToSampleRange(range), (SampleInterval{-2, 10}));
    // The begin is not required to lie before the end.
    const TimeRange reversed{GraphTime::FromParts({510, 0.5}), GraphTime::FromParts({498, 0.5})};
    EXPECT_EQ(configuration.TimeRangeToSampleRange(reversed), (SampleInterval{10, -2}));
    EXPECT_EQ(SamplingConfiguration::TimeRangeToSampleRange(reversed, configuration.mSampleZeroTime, 1000.0),
              (SampleInterval{10, -2}));
    EXPECT_EQ(
        SamplingConfiguration::SampleRangeToTimeRange(SampleInterval{-2, 10}, configuration.mSampleZeroTime, 1000.0),
        range);
}

TEST(SamplingConfigurationTest, RateZeroPlacesEverySampleAtTheTimeOfSampleZero) {
    const GraphTime zero = GraphTime::FromParts({1700000000123, 0.25});
    for (double rate : {0.0, -0.0}) {
        const SamplingConfiguration configuration{rate, zero};
        for (int64_t sample : {int64_t{0}, int64_t{1}, int64_t{-1}, kMax, kMin}) {
            EXPECT_EQ(configuration.SampleToTime(sample).ToParts(), zero.ToParts()) << sample;
            GraphTime moved = zero;
            moved.AddSamples(sample, rate);
            EXPECT_EQ(moved.ToParts(), zero.ToParts()) << sample;
        }
        for (const GraphTime& time : {zero, GraphTime(), GraphTime::FromParts({kMax, 0.5})}) {
            EXPECT_EQ(configuration.TimeToSample(time), 0);
        }
        const TimeRange range = configuration.SampleRangeToTimeRange(SampleInterval{-5, 5});
        EXPECT_EQ(range.mBegin.ToParts(), zero.ToParts());
        EXPECT_EQ(range.mEnd.ToParts(), zero.ToParts());
        EXPECT_EQ(configuration.TimeRangeToSampleRange(TimeRange{GraphTime(), zero + 10.0}), (SampleInterval{0, 0}));
    }
}

TEST(SamplingConfigurationTest, ExtremeSamplesAndRatesStayDefined) {
    // Far outside any real capture; the milliseconds saturate instead of overflowing.
    const SamplingConfiguration tiny{1e-300, GraphTime()};
    EXPECT_EQ(tiny.SampleToTime(kMax).ToParts().first, kMax);
    EXPECT_EQ(tiny.SampleToTime(kMin).ToParts().first, kMin);
    const SamplingConfiguration late{1.0, GraphTime::FromParts({kMax - 1, 0.0})};
    EXPECT_EQ(late.SampleToTime(1000000).ToParts().first, kMax);
}

TEST(SamplingConfigurationTest, Equality) {
    const GraphTime zero = GraphTime::FromParts({100, 0.5});
    const SamplingConfiguration base{1000.0, zero};
    EXPECT_TRUE(base == (SamplingConfiguration{1000.0, zero}));
    EXPECT_FALSE(base != (SamplingConfiguration{1000.0, zero}));
    // Rates compare exactly: one bit apart is different.
    const SamplingConfiguration nextRate{std::nextafter(1000.0, 2000.0), zero};
    EXPECT_FALSE(base == nextRate);
    EXPECT_TRUE(base != nextRate);
    // Times of sample zero compare within the epsilon.
    EXPECT_TRUE(base == (SamplingConfiguration{1000.0, GraphTime::FromParts({100, 0.5 + 1e-13})}));
    EXPECT_TRUE(base != (SamplingConfiguration{1000.0, GraphTime::FromParts({100, 0.5 + 1e-11})}));
    EXPECT_TRUE(SamplingConfiguration() == SamplingConfiguration());
}

TEST(TimeRangeTest, EqualityComparesBothEndsWithinTheEpsilon) {
    const TimeRange range{GraphTime::FromParts({1, 0.5}), GraphTime::FromParts({2, 0.5})};
    EXPECT_TRUE(range == (TimeRange{GraphTime::FromParts({1, 0.5 + 1e-13}), GraphTime::FromParts({2, 0.5})}));
    EXPECT_TRUE(range != (TimeRange{GraphTime::FromParts({1, 0.5}), GraphTime::FromParts({2, 0.6})}));
    EXPECT_TRUE(range != (TimeRange{GraphTime::FromParts({1, 0.6}), GraphTime::FromParts({2, 0.5})}));
    EXPECT_FALSE(range != range);
    EXPECT_TRUE(TimeRange() == TimeRange());
}

} // namespace
