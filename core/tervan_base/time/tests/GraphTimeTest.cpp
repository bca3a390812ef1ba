/*
 * Checks GraphTime's normalisation, comparison, arithmetic and conversions, mostly through tables
 * of cases run in a loop. FromParts builds the inputs and ToParts exposes the stored milliseconds
 * and fraction, so expectations are stated on the representation and not just on the total.
 * Results that must be exact go through ExpectParts or EXPECT_EQ, while fractions that pass
 * through floating-point scaling get a tolerance. Rows with kMin, kMax, infinite or huge values
 * pin down saturation at the ends of the 64-bit range. The tests share no state and can run in any
 * order.
 */
#include "TimeTestSupport.h"

#include "tervan_base/time/GraphTime.h"

#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

using Tervan::GraphTime;

using TimeTest::kMax;
using TimeTest::kMin;

// Compares both stored parts exactly, including the sign of a zero fraction.
void ExpectParts(const GraphTime& time, int64_t milliseconds, double fraction, const std::string& context) {
    const auto [m, f] = time.ToParts();
    EXPECT_EQ(m, milliseconds) << context;
    EXPECT_EQ(f, fraction) << context;
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(f), std::signbit(fraction)) << context << ": sign of the fraction";
}

TEST(GraphTimeTest, IsASmallPlainValueAndDefaultsToTheEpoch) {
    // Three 8-byte members, the milliseconds, the fraction and the epsilon, with no padding. A new
    // member breaks the build here, not a test run.
    static_assert(sizeof(GraphTime) == 24);
    static_assert(std::is_trivially_copyable_v<GraphTime>);
    ExpectParts(GraphTime(), 0, 0.0, "default");
}

TEST(GraphTimeTest, NormalisesParts) {
    struct Case {
        int64_t m;
        double f;
        int64_t expectedM;
        double expectedF;
    };
    // Each row keeps the total and changes only its split: (5, -0.25) is 4.75 ms, so one
    // millisecond moves over to give (4, 0.75). Expected fractions are compared exactly, which is
    // why one is written as -0.999 + 1.0: that sum need not be the same double as the literal
    // 0.001.
    const Case cases[] = {
        {5, -0.25, 4, 0.75},
        {-5, 0.25, -4, -0.75},
        {3, -2.5, 0, 0.5}, // carried to (1, -0.5), then made to agree in sign
        {0, -0.5, 0, -0.5},
        {0, 2.5, 2, 0.5},
        {0, -2.5, -2, -0.5},
        {-1, -0.5, -1, -0.5},
        {7, 0.0, 7, 0.0},
        {7, -0.0, 7, -0.0}, // a zero fraction never moves the milliseconds, whatever its sign
        {-7, -0.0, -7, -0.0},
        {-7, 0.0, -7, 0.0},
        {5, -1.0, 4, -0.0}, // modf gives the fraction the sign of the value
        {-3, 1.0, -2, 0.0},
        {2, 1.75, 3, 0.75},
        {-2, 0.75, -1, -0.25},
        {1, -0.999, 0, -0.999 + 1.0},
        {kMax, 0.5, kMax, 0.5},
        {kMin, -0.5, kMin, -0.5},
        {kMax, -0.5, kMax - 1, 0.5},
        {kMin, 0.5, kMin + 1, -0.5},
        // Carries beyond the 64-bit range saturate instead of overflowing.
        {kMax, 3.5, kMax, 0.5},
        {kMin, -3.5, kMin, -0.5},
        {0, 1e300, kMax, 0.0},
    };
    for (const auto& c : cases) {
        // to_string keeps the minus of a negative zero, so the rows for 0.0 and -0.0 can be told
        // apart in a failure message.
        const std::string context = "(" + std::to_string(c.m) + ", " + std::to_string(c.f) + ")";
        ExpectParts(GraphTime::FromParts({c.m, c.f}), c.expectedM, c.expectedF, context);
    }
}

TEST(GraphTimeTest, ComparesWithinOneFemtosecond) {
    // Exactly one of equal, less and greater is true in each row; the loop relies on this to
    // derive the expectations for the other three operators.
    struct Case {
        GraphTime a;
        GraphTime b;
        bool equal;
        bool less;
        bool greater;
    };
    const Case cases[] = {
        {GraphTime(), GraphTime(), true, false, false},
        // 1e-13 ms is 1e-16 s: within the epsilon both ways.
        {GraphTime::FromParts({0, 0.0}), GraphTime::FromParts({0, 1e-13}), true, false, false},
        {GraphTime::FromParts({0, 1e-13}), GraphTime::FromParts({0, 0.0}), true, false, false},
        // 1e-11 ms is 1e-14 s: beyond it.
        {GraphTime::FromParts({0, 0.0}), GraphTime::FromParts({0, 1e-11}), false, true, false},
        {GraphTime::FromParts({0, 1e-11}), GraphTime::FromParts({0, 0.0}), false, false, true},
        {GraphTime::FromParts({1, 0.0}), GraphTime::FromParts({0, 0.999}), false, false, true},
        {GraphTime::FromParts({-1, -0.5}), GraphTime::FromParts({-1, -0.25}), false, true, false},
        {GraphTime::FromParts({1700000000000, 0.5}), GraphTime::FromParts({1700000000000, 0.5}), true, false, false},
        // Differences beyond the 64-bit range stay defined.
        {GraphTime::FromParts({kMax, 0.0}), GraphTime::FromParts({kMin, 0.0}), false, false, true},
        {GraphTime::FromParts({kMin, 0.0}), GraphTime::FromParts({kMax, 0.0}), false, true, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.a == c.b, c.equal) << i;
        EXPECT_EQ(c.a != c.b, !c.equal) << i;
        EXPECT_EQ(c.a < c.b, c.less) << i;
        EXPECT_EQ(c.a > c.b, c.greater) << i;
        // Not greater means less or equal only for ordered times. A NaN fraction breaks that rule,
        // so it has a test of its own and no row here.
        EXPECT_EQ(c.a <= c.b, !c.greater) << i;
        EXPECT_EQ(c.a >= c.b, !c.less) << i;
    }
}

TEST(GraphTimeTest, TimeWhoseFractionIsNotANumberDiffersFromEverything) {
    // The NaN has to survive the normalisation in FromParts for the checks below to mean anything.
    const GraphTime nan = GraphTime::FromParts({1, std::nan("")});
    // Comparing the object with itself rules out any shortcut that treats the same address as
    // equal.
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
    EXPECT_TRUE(nan != GraphTime());
    EXPECT_FALSE(nan < GraphTime());
    EXPECT_FALSE(nan > GraphTime());
}

TEST(GraphTimeTest, DifferenceIsInSeconds) {
    // Worked in milliseconds: 10 - 4 = 6 and 0.25 - 0.75 = -0.5, together 5.5 ms or 0.0055 s.
    EXPECT_DOUBLE_EQ(GraphTime::FromParts({10, 0.25}) - GraphTime::FromParts({4, 0.75}), 0.0055);
    EXPECT_DOUBLE_EQ(GraphTime::FromParts({4, 0.75}) - GraphTime::FromParts({10, 0.25}), -0.0055);
    // Exact equality is possible because the counts differ by exactly 1. Had both times been
    // turned into seconds first, doubles near 1.7e9 would lie about 2.4e-7 apart and the
    // difference would be off.
    EXPECT_EQ(GraphTime::FromParts({1700000000001, 0.0}) - GraphTime::FromParts({1700000000000, 0.0}), 0.001);
    // The whole milliseconds are subtracted as integers first, so the fraction survives large counts.
    EXPECT_DOUBLE_EQ(GraphTime::FromParts({4503599627370496, 0.5}) - GraphTime::FromParts({4503599627370496, 0.25}),
                     0.00025);
    // The difference is 2^64 - 1 ms, twice what a signed 64-bit count can hold, so subtracting the
    // counts as int64_t would overflow.
    EXPECT_DOUBLE_EQ(GraphTime::FromParts({kMax, 0.0}) - GraphTime::FromParts({kMin, 0.0}), 18446744073709551.615);
}

TEST(GraphTimeTest, AddsAndSubtractsSeconds) {
    struct Case {
        GraphTime start;
        double seconds; // added; negative values subtract
        int64_t m;
        double f;
    };
    // The first two rows cross zero, where both parts must change sign together: -1.5 ms plus 2 ms
    // is 0.5 ms, and 0.5 ms minus 2 ms is -1.5 ms, stored as (-1, -0.5).
    const Case cases[] = {
        {GraphTime::FromParts({-1, -0.5}), 0.002, 0, 0.5},
        {GraphTime::FromParts({0, 0.5}), -0.002, -1, -0.5},
        {GraphTime(), 1.5, 1500, 0.0},
        {GraphTime::FromParts({10, 0.75}), 0.0005, 11, 0.25},
        {GraphTime::FromParts({10, 0.75}), -0.01075, 0, 0.0},
        {GraphTime::FromParts({kMax, 0.0}), 1e300, kMax, 0.0},
        {GraphTime::FromParts({kMin, 0.0}), -1e300, kMin, 0.0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        GraphTime added = c.start;
        added += c.seconds;
        GraphTime subtracted = c.start;
        // Subtracting the negated seconds must equal adding them, so one expected result serves
        // all three operators.
        subtracted -= -c.seconds;
        const GraphTime sum = c.start + c.seconds;
        for (const GraphTime& result : {added, subtracted, sum}) {
            const auto [m, f] = result.ToParts();
            EXPECT_EQ(m, c.m) << i;
            // Scaling seconds to milliseconds rounds, so the fraction may be slightly off; the
            // whole count still has to match exactly.
            EXPECT_NEAR(f, c.f, 1e-9) << i;
        }
    }
    const GraphTime start = GraphTime::FromParts({3, 0.5});
    const GraphTime later = start + 1.0;
    ExpectParts(start, 3, 0.5, "operator+ leaves its operand");
    ExpectParts(later, 1003, 0.5, "operator+");
}

TEST(GraphTimeTest, ConvertsFromAndToSystemClockNanoseconds) {
    struct Case {
        int64_t nanoseconds;
        int64_t m;
        double f;
        int64_t back; // ToTimePoint rounds the fraction with +0.5 and truncation toward zero
    };
    // The -1500000 row does not come back unchanged: the fraction -0.5 is -500000 ns, adding 0.5
    // and truncating gives -499999, and with -1000000 from the whole millisecond the result is
    // -1499999. In the same way -1 ns becomes -0.5 and truncates to 0.
    const Case cases[] = {
        {0, 0, 0.0, 0},
        {1500000, 1, 0.5, 1500000},
        {-1500000, -1, -0.5, -1499999},
        {999999, 0, 0.999999, 999999},
        {1700000000123456789, 1700000000123, 0.456789, 1700000000123456789},
        {-1, 0, -1e-6, 0},
    };
    for (const auto& c : cases) {
        const GraphTime time{GraphTime::TimePoint(std::chrono::nanoseconds(c.nanoseconds))};
        const auto [m, f] = time.ToParts();
        EXPECT_EQ(m, c.m) << c.nanoseconds;
        EXPECT_DOUBLE_EQ(f, c.f) << c.nanoseconds;
        EXPECT_EQ(time.ToTimePoint().time_since_epoch().count(), c.back) << c.nanoseconds;
    }
    // Times beyond the nanosecond range saturate.
    EXPECT_EQ(GraphTime::FromParts({kMax, 0.5}).ToTimePoint().time_since_epoch().count(), kMax);
    // A 64-bit nanosecond count reaches only about 9.2e12 ms either side of the epoch, so scaling
    // these milliseconds to nanoseconds would overflow without the clamp.
    EXPECT_EQ(GraphTime::FromParts({kMin, -0.5}).ToTimePoint().time_since_epoch().count(), kMin);
}

TEST(GraphTimeTest, ConvertsFromAndToSeconds) {
    struct Case {
        double seconds;
        int64_t m;
        double f;
    };
    // The negative row shows both parts taking the sign: -0.0015 s is -1.5 ms, stored as (-1,
    // -0.5).
    const Case cases[] = {
        {0.0, 0, 0.0}, {1.5, 1500, 0.0}, {-0.0015, -1, -0.5}, {1700000000.25, 1700000000250, 0.0}, {0.00025, 0, 0.25},
    };
    for (const auto& c : cases) {
        const GraphTime time(c.seconds);
        const auto [m, f] = time.ToParts();
        EXPECT_EQ(m, c.m) << c.seconds;
        EXPECT_NEAR(f, c.f, 1e-9) << c.seconds;
        EXPECT_DOUBLE_EQ(time.ToSeconds(), c.seconds) << c.seconds;
    }
    // An infinite value has no fractional part left to keep, so the stored fraction must be
    // exactly 0.0 beside the saturated count.
    ExpectParts(GraphTime(std::numeric_limits<double>::infinity()), kMax, 0.0, "infinite seconds saturate");
    EXPECT_TRUE(GraphTime(std::nan("")) != GraphTime(std::nan("")));
}

TEST(GraphTimeTest, NowReadsTheSystemClock) {
    const auto before = std::chrono::system_clock::now();
    const GraphTime now = GraphTime::Now();
    const auto after = std::chrono::system_clock::now();
    // The reading is bracketed by two others, with 1 ms of slack on each side for differences
    // between the ways of reading the clock. The bound is written as + -0.001 because operator-
    // takes a GraphTime and the constructor from seconds is explicit. A clock set back between the
    // readings would fail the test.
    EXPECT_GE(now, GraphTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(before)) + -0.001);
    EXPECT_LE(now, GraphTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(after)) + 0.001);
}

TEST(GraphTimeTest, AddsSamples) {
    struct Case {
        GraphTime start;
        int64_t count;
        double rate;
        int64_t m;
        double f;
    };
    // At 4000 samples per second one sample lasts 0.25 ms, so three samples back from 10.5 ms is
    // 9.75 ms. In the last row kMax / 1e-300 exceeds the largest double and becomes infinite,
    // which saturates the count and leaves no fraction.
    const Case cases[] = {
        {GraphTime(), 1000, 1000.0, 1000, 0.0},
        {GraphTime(), -3, 2.0, -1500, 0.0},
        {GraphTime::FromParts({10, 0.5}), 1, 4000.0, 10, 0.75},
        {GraphTime::FromParts({10, 0.5}), -3, 4000.0, 9, 0.75},
        {GraphTime::FromParts({10, 0.5}), 12345, 0.0, 10, 0.5}, // rate 0 moves nothing
        {GraphTime::FromParts({10, 0.5}), 0, 1e9, 10, 0.5},
        {GraphTime(), kMax, 1e-300, kMax, 0.0}, // saturates
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        GraphTime byRate = c.start;
        byRate.AddSamples(c.count, c.rate);
        GraphTime byConfiguration = c.start;
        // Only the configuration's rate is used, not its time of sample zero.
        byConfiguration.AddSamples(c.count, Tervan::SamplingConfiguration{c.rate, GraphTime::FromParts({99, 0.5})});
        // Both overloads must agree; if the configuration's 99.5 ms leaked into the result, the
        // second one would miss the expected parts.
        for (const GraphTime& result : {byRate, byConfiguration}) {
            const auto [m, f] = result.ToParts();
            EXPECT_EQ(m, c.m) << i;
            EXPECT_DOUBLE_EQ(f, c.f) << i;
        }
    }
}

} // namespace
