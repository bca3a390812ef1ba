#include "TimeTestSupport.h"

#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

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

// A discard's time stands for the last sample at or before it: a time short of a sample (by less than half a period,
// which rounding takes to that sample, but more than a thousandth of one) still means the one before, and a time at a
// sample within a thousandth of a period means that sample, however the product of time and rate lands.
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
        // A thousandth of a period is the bound: 1 ms before a sample at 2 Hz is the one before, 0.1 ms is at it.
        {2.0, zero, GraphTime::FromParts({999, 0.0}), -1},
        {2.0, zero, GraphTime::FromParts({999, 0.9}), 0},
        // 0.4 periods before sample 10000 at 10 MHz, which rounding would give.
        {10e6, GraphTime(), tenMegahertz.SampleToTime(10000) + -0.4e-7, 9999},
        {10e6, GraphTime(), tenMegahertz.SampleToTime(10000) + -0.6e-7, 9999},
        // At a sample's time, however it was reached; 1/3 and 1/13 do not land on whole products.
        {3.0, GraphTime(), SamplingConfiguration{3.0, GraphTime()}.SampleToTime(7), 7},
        {13.0, zero, SamplingConfiguration{13.0, zero}.SampleToTime(-5), -5},
        {100e6 / 7.0, zero, SamplingConfiguration{100e6 / 7.0, zero}.SampleToTime(123456789), 123456789},
        // Within a thousandth of a period of a sample is at it; a hundredth of a period before it is not.
        {1e6, GraphTime(), GraphTime::FromParts({1, -0.0000000000001}), 1000},
        {1e6, GraphTime(), GraphTime::FromParts({1, -0.0000009}), 1000},
        {1e6, GraphTime(), GraphTime::FromParts({1, 0.0000009}), 1000},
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

// The times a discard is given come from a store's data interval by a client's arithmetic: the end less one sample
// period, in GraphTime or in a double of milliseconds as a JSON client holds them. Each is rounded, by more the further
// the time lies from sample zero, and a sample zero moved by a rate change lies far from the samples. Whatever the
// store's length, rate and sample zero, a time within a small fraction of a period of a sample stands for that sample,
// and a time clearly between two samples for the earlier one. The reference is the sample each time was made from.
TEST(SamplingConfigurationTest, SampleAtOrBeforeFindsTheSampleATimeWasMadeFromOverLongStoresAndMovedZeros) {
    // Periods of 1/3 and 7/100e6 s are not whole in any unit.
    const double rates[] = {3.0, 13.0, 44100.0, 625e3, 1.25e6, 2.5e6, 100e6 / 7.0, 25e6, 50e6, 1e9 / 3.0, 500e6};
    const double lengths[] = {1.0, 10.0, 60.0, 600.0, 3600.0};
    std::mt19937_64 random(94);
    const auto uniform = [&random](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    // A client holding times as a double of milliseconds, as JSON gives them: the end less `periods` periods.
    const auto clientTime = [](const GraphTime& end, double periods, double rate) {
        const auto [milliseconds, fraction] = end.ToParts();
        const double value = static_cast<double>(milliseconds) + fraction - periods * 1000.0 / rate;
        const double whole = std::floor(value);
        return GraphTime::FromParts({static_cast<int64_t>(whole), value - whole});
    };

    int64_t misses = 0;
    int64_t checked = 0;
    std::string firstMisses;
    for (int round = 0; round < 4000; ++round) {
        const double rate = rates[round % std::size(rates)];
        const double length = lengths[(round / std::size(rates)) % std::size(lengths)];
        // No more than 1e11 samples: beyond, a double of samples no longer tells a tenth of a period apart.
        const auto count = static_cast<int64_t>(std::min(length * rate, 1e11));
        // Where the store's data begin, and its sample zero: at the epoch, at a wall-clock time, or moved by a rate
        // change so that the count so far ends where the samples did (far before the data, or after them).
        const GraphTime begin = GraphTime::FromParts({static_cast<int64_t>(uniform(0.0, 4e6)), uniform(0.0, 1.0)});
        GraphTime zero;
        int64_t first = 0;
        switch (round % 4) {
            case 0:
                break;
            case 1:
                zero = GraphTime::FromParts({1700000000123, uniform(0.0, 1.0)});
                break;
            default:
                first =
                    static_cast<int64_t>(uniform(0.0, 1.0) * static_cast<double>(count)) * (round % 4 == 2 ? 1 : -1);
                zero = begin;
                zero.AddSamples(-first, rate);
                break;
        }
        const SamplingConfiguration configuration{rate, zero};
        const int64_t sample = first + 1 + static_cast<int64_t>(uniform(0.0, 1.0) * static_cast<double>(count - 1));
        const GraphTime at = configuration.SampleToTime(sample);
        const GraphTime next = configuration.SampleToTime(sample + 1);
        const double between = uniform(0.1, 0.9);
        const double hair = uniform(-1e-4, 1e-4);
        // A double of milliseconds since the epoch cannot hold a wall-clock time to a fraction of these periods: a
        // JSON client computes with such times only where they lie near the epoch, as a capture's do.
        const bool nearTheEpoch = round % 4 != 1;
        const struct {
            const char* how;
            GraphTime time;
            int64_t expected;
            bool applies;
        } times[] = {
            {"at the sample", at, sample, true},
            {"the next sample's time less a period", next + -1.0 / rate, sample, true},
            {"a JSON client's next sample less a period", clientTime(next, 1.0, rate), sample, nearTheEpoch},
            {"a ten-thousandth of a period from the sample", at + hair / rate, sample, true},
            {"between the sample and the next", at + between / rate, sample, true},
            {"a JSON client's time between the sample and the next", clientTime(next, 1.0 - between, rate), sample,
             nearTheEpoch},
            {"between the sample before and the sample", at + -between / rate, sample - 1, true},
        };
        for (const auto& t : times) {
            if (!t.applies) {
                continue;
            }
            ++checked;
            const int64_t found = configuration.SampleAtOrBefore(t.time);
            if (found != t.expected) {
                if (++misses <= 5) {
                    firstMisses += std::string("\n") + t.how + ": rate " + std::to_string(rate) + ", sample " +
                                   std::to_string(sample) + " of " + std::to_string(count) + ", zero case " +
                                   std::to_string(round % 4) + ": found " + std::to_string(found);
                }
            }
        }
    }
    EXPECT_EQ(misses, 0) << "of " << checked << firstMisses;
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
