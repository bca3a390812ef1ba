#pragma once

#include <rapidjson/fwd.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace Tervan {

struct SamplingConfiguration;

// A point (or span) of graph time: whole milliseconds since the Unix epoch plus a fraction of a millisecond.
//
// The value is kept normalised: the fraction lies strictly between -1 and 1 and, when both parts are non-zero, has
// the sign of the milliseconds (-1.5 ms is -1 and -0.5). Comparisons allow an epsilon of 1e-15 seconds, taken from
// the left operand.
//
// Arithmetic never throws. Where a result would leave the range of the 64-bit millisecond count, the count saturates
// at the nearest end of the range; a fraction that is not a number is kept (such a time differs from every time).
//
// A sample rate of 0 moves nothing: sample-to-time conversions and AddSamples with rate 0 leave the time where it is
// (every sample lies at the time of sample zero), and TimeToSample with rate 0 gives sample 0.
class GraphTime {
public:
    // System clock time points in nanoseconds since the epoch, on every platform.
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    // Whole milliseconds and the fraction of a millisecond.
    using Parts = std::pair<int64_t, double>;

    static constexpr double kEpsilonSeconds = 1e-15;

    // The epoch.
    constexpr GraphTime() = default;
    explicit GraphTime(TimePoint timePoint);
    explicit GraphTime(double secondsSinceEpoch);
    // The time of `sample` (see SamplingConfiguration::SampleToTime).
    GraphTime(int64_t sample, const SamplingConfiguration& configuration);
    // As GraphTimeFromJson.
    explicit GraphTime(const rapidjson::Value& json);

    static GraphTime FromParts(const Parts& parts);
    Parts ToParts() const { return {mMilliseconds, mFraction}; }

    // The operating system's real-time clock, read directly.
    static GraphTime Now();

    TimePoint ToTimePoint() const;
    double ToSeconds() const;

    GraphTime& operator+=(double seconds);
    GraphTime& operator-=(double seconds);
    GraphTime operator+(double seconds) const;
    // The difference in seconds.
    double operator-(const GraphTime& other) const;

    bool operator==(const GraphTime& other) const;
    bool operator!=(const GraphTime& other) const;
    bool operator<(const GraphTime& other) const;
    bool operator<=(const GraphTime& other) const;
    bool operator>(const GraphTime& other) const;
    bool operator>=(const GraphTime& other) const;

    // Moves the time by `count` samples (backward when negative); of the configuration only the rate is used.
    void AddSamples(int64_t count, const SamplingConfiguration& configuration);
    void AddSamples(int64_t count, double sampleRate);

private:
    GraphTime(int64_t milliseconds, double fraction);

    void Normalise();
    // Adds a number of milliseconds held in a double, split into its whole and fractional parts.
    void AddMilliseconds(double milliseconds);

    int64_t mMilliseconds = 0;
    double mFraction = 0.0;
    double mEpsilon = kEpsilonSeconds;
};

} // namespace Tervan
