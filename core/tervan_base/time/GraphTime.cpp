/*
 * Keeps a point in time as whole milliseconds in an int64 plus a fraction of a millisecond in a
 * double, so large times keep their fine part. Constructors and arithmetic turn their input into
 * milliseconds and end in Normalise, which carries whole milliseconds out of the fraction and
 * makes the two signs agree. Integer steps saturate at the int64 limits instead of overflowing.
 * Comparisons all go through the difference in seconds and share one tolerance, mEpsilon.
 */
#include "tervan_base/time/GraphTime.h"

#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/time/TimeJson.h"

#include <cmath>
#include <limits>

namespace Tervan {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
// 2^63: the first double above the int64 range; -2^63 is the lowest int64 itself.
constexpr double kInt64Bound = 9223372036854775808.0;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// Truncation toward zero that stays defined outside the int64 range (saturates; not a number gives 0).
int64_t SaturatingTruncate(double value) {
    // Must come first: comparisons with a NaN are false, so it would fall through to the cast,
    // which is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= kInt64Bound) {
        return kMaxInt64;
    }
    // Strictly below, unlike the upper test, because -2^63 itself fits in an int64 and 2^63 does
    // not.
    if (value < -kInt64Bound) {
        return kMinInt64;
    }
    return static_cast<int64_t>(value);
}

// The limit is compared before adding, since signed overflow is undefined. Subtracting a `right`
// of the tested sign from the limit cannot itself overflow.
int64_t SaturatingAdd(int64_t left, int64_t right) {
    if (right > 0 && left > kMaxInt64 - right) {
        return kMaxInt64;
    }
    if (right < 0 && left < kMinInt64 - right) {
        return kMinInt64;
    }
    return left + right;
}

// left - right in 64-bit integers when that fits, else in doubles.
double MillisecondDifference(int64_t left, int64_t right) {
    if ((right > 0 && left < kMinInt64 + right) || (right < 0 && left > kMaxInt64 + right)) {
        // Beyond 2^53 the doubles round, but here the true difference is far larger than that
        // rounding.
        return static_cast<double>(left) - static_cast<double>(right);
    }
    return static_cast<double>(left - right);
}

} // namespace

GraphTime::GraphTime(int64_t milliseconds, double fraction) : mMilliseconds(milliseconds), mFraction(fraction) {
    Normalise();
}

GraphTime::GraphTime(TimePoint timePoint) {
    const int64_t nanoseconds = timePoint.time_since_epoch().count();
    // Division truncates toward zero and the remainder takes the sign of the dividend, so
    // -1,500,000 ns gives -1 ms and a fraction of -0.5.
    mMilliseconds = nanoseconds / kNanosecondsPerMillisecond;
    mFraction = static_cast<double>(nanoseconds % kNanosecondsPerMillisecond) / 1e6;
    Normalise();
}

GraphTime::GraphTime(double secondsSinceEpoch) {
    // Coarser than the TimePoint constructor: near 1.7e9 seconds, neighbouring doubles are about
    // 0.24 microseconds apart.
    AddMilliseconds(secondsSinceEpoch * 1000.0);
}

GraphTime::GraphTime(int64_t sample, const SamplingConfiguration& configuration)
    : GraphTime(configuration.SampleToTime(sample)) {}

GraphTime::GraphTime(const rapidjson::Value& json) : GraphTime(GraphTimeFromJson(json)) {}

GraphTime GraphTime::FromParts(const Parts& parts) {
    // The parts need not be in normal form: 5 and -0.25 become 4 and 0.75.
    return GraphTime(parts.first, parts.second);
}

GraphTime GraphTime::Now() {
    return GraphTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

GraphTime::TimePoint GraphTime::ToTimePoint() const {
    int64_t nanoseconds;
    // Clamped before multiplying, which would overflow for more than about 9.2e12 milliseconds
    // either way.
    if (mMilliseconds > kMaxInt64 / kNanosecondsPerMillisecond) {
        nanoseconds = kMaxInt64;
    } else if (mMilliseconds < kMinInt64 / kNanosecondsPerMillisecond) {
        nanoseconds = kMinInt64;
    } else {
        nanoseconds = mMilliseconds * kNanosecondsPerMillisecond;
    }
    nanoseconds = SaturatingAdd(nanoseconds, SaturatingTruncate(mFraction * 1e6 + 0.5));
    return TimePoint(std::chrono::nanoseconds(nanoseconds));
}

double GraphTime::ToSeconds() const {
    return (static_cast<double>(mMilliseconds) + mFraction) / 1000.0;
}

GraphTime& GraphTime::operator+=(double seconds) {
    AddMilliseconds(seconds * 1000.0);
    return *this;
}

GraphTime& GraphTime::operator-=(double seconds) {
    AddMilliseconds(-seconds * 1000.0);
    return *this;
}

GraphTime GraphTime::operator+(double seconds) const {
    GraphTime sum = *this;
    sum += seconds;
    return sum;
}

double GraphTime::operator-(const GraphTime& other) const {
    // Whole parts and fractions are subtracted separately, so the small fractions are not rounded
    // away against large millisecond counts.
    return (MillisecondDifference(mMilliseconds, other.mMilliseconds) + (mFraction - other.mFraction)) / 1000.0;
}

// Equality within a tolerance is not transitive: two times can both equal a third and still differ
// from each other.
bool GraphTime::operator==(const GraphTime& other) const {
    return std::fabs(*this - other) <= mEpsilon;
}

// Written as the negation, so that a difference that is not a number counts as different.
bool GraphTime::operator!=(const GraphTime& other) const {
    return !(std::fabs(*this - other) <= mEpsilon);
}

// Times closer than mEpsilon are neither less nor greater, while <= and >= both hold. If the
// difference is not a number, all four orderings are false.
bool GraphTime::operator<(const GraphTime& other) const {
    return (*this - other) < -mEpsilon;
}

bool GraphTime::operator<=(const GraphTime& other) const {
    return (*this - other) <= mEpsilon;
}

bool GraphTime::operator>(const GraphTime& other) const {
    return (*this - other) > mEpsilon;
}

bool GraphTime::operator>=(const GraphTime& other) const {
    return (*this - other) >= -mEpsilon;
}

void GraphTime::AddSamples(int64_t count, const SamplingConfiguration& configuration) {
    AddSamples(count, configuration.mSampleRate);
}

void GraphTime::AddSamples(int64_t count, double sampleRate) {
    // A zero rate leaves the time unchanged instead of adding an infinite or undefined amount.
    if (sampleRate == 0.0) {
        return;
    }
    // Divided first, then scaled: stored times depend on this order of rounding.
    AddMilliseconds((static_cast<double>(count) / sampleRate) * 1000.0);
}

void GraphTime::AddMilliseconds(double milliseconds) {
    double whole = 0.0;
    // Both parts carry the sign of the input: -1.25 splits into -1 and -0.25. An infinite input
    // gives a zero fraction and saturates the whole part; a NaN leaves the milliseconds alone and
    // makes the fraction NaN.
    const double fraction = std::modf(milliseconds, &whole);
    mMilliseconds = SaturatingAdd(mMilliseconds, SaturatingTruncate(whole));
    mFraction += fraction;
    Normalise();
}

void GraphTime::Normalise() {
    // Whole milliseconds move over first, 1.5 becoming 1 and 0.5, so that the sign step below
    // needs to shift by one at most.
    if (mFraction <= -1.0 || mFraction >= 1.0) {
        double whole = 0.0;
        mFraction = std::modf(mFraction, &whole);
        mMilliseconds = SaturatingAdd(mMilliseconds, SaturatingTruncate(whole));
    }
    // The fraction's sign is its sign bit, so -0.0 counts as negative (but zero never moves).
    if (mFraction != 0.0 && mMilliseconds != 0 && std::signbit(mFraction) != (mMilliseconds < 0)) {
        // Moving toward zero cannot overflow.
        if (std::signbit(mFraction)) {
            // 5 ms and -0.25 become 4 ms and 0.75, the same instant.
            mMilliseconds -= 1;
            mFraction += 1.0;
        } else {
            // -3 ms and 0.25 become -2 ms and -0.75.
            mMilliseconds += 1;
            mFraction -= 1.0;
        }
    }
}

} // namespace Tervan
