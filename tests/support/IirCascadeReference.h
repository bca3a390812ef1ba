#pragma once

// The double-precision reference of the calibration filter and the coefficient sets its tests and benchmarks use.
// Header-only, so that the benchmarks (built without the test libraries) share it.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace TestSupport {

// One section as {b0, b1, b2, a1, a2}, the denominator being 1 + a1 z^-1 + a2 z^-2.
using Section = std::array<double, 5>;
// Five sections in cascade order, row 0 filtering the input: the form the filter takes.
struct CascadeCoefficients {
    double rows[5][5];
};

inline CascadeCoefficients FromSections(const std::array<Section, 5>& sections) {
    CascadeCoefficients coefficients{};
    for (size_t row = 0; row < 5; ++row) {
        for (size_t column = 0; column < 5; ++column) {
            coefficients.rows[row][column] = sections[row][column];
        }
    }
    return coefficients;
}

// The cascade in double precision, one sample at a time, every section in direct form I. Outputs are rounded to
// nearest (ties to even) and saturated to 16 bits, as the SIMD filters store them.
class IirCascadeReference {
public:
    explicit IirCascadeReference(const CascadeCoefficients& coefficients) : mCoefficients(coefficients) {}

    void Reset() { mStates = {}; }

    // The unrounded output for input x.
    double Step(double x) {
        for (size_t section = 0; section < 5; ++section) {
            const double* c = mCoefficients.rows[section];
            State& s = mStates[section];
            const double y = c[0] * x + c[1] * s.x1 + c[2] * s.x2 - c[3] * s.y1 - c[4] * s.y2;
            s.x2 = s.x1;
            s.x1 = x;
            s.y2 = s.y1;
            s.y1 = y;
            x = y;
        }
        return x;
    }

    static int16_t ToSample(double value) {
        // A NaN saturates high, as in the SIMD filters.
        if (std::isnan(value) || value >= 32767.0) {
            return 32767;
        }
        if (value <= -32768.0) {
            return -32768;
        }
        return static_cast<int16_t>(std::nearbyint(value));
    }

    void Run(const int16_t* input, int16_t* output, size_t count) {
        for (size_t index = 0; index < count; ++index) {
            output[index] = ToSample(Step(input[index]));
        }
    }

    std::vector<int16_t> Run(const std::vector<int16_t>& input) {
        std::vector<int16_t> output(input.size());
        Run(input.data(), output.data(), input.size());
        return output;
    }

private:
    struct State {
        double x1 = 0.0;
        double x2 = 0.0;
        double y1 = 0.0;
        double y2 = 0.0;
    };

    CascadeCoefficients mCoefficients;
    std::array<State, 5> mStates{};
};

// Section designs of the audio equalizer cookbook, normalised so that a0 = 1; frequencies are fractions of the
// sample rate.
namespace CookbookSection {

struct Prototype {
    double w0;
    double cosine;
    double alpha;
};

inline Prototype Shape(double frequency, double q) {
    const double w0 = 2.0 * std::numbers::pi * frequency;
    return {w0, std::cos(w0), std::sin(w0) / (2.0 * q)};
}

inline Section Normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

inline Section LowPass(double frequency, double q) {
    const Prototype p = Shape(frequency, q);
    return Normalised((1 - p.cosine) / 2, 1 - p.cosine, (1 - p.cosine) / 2, 1 + p.alpha, -2 * p.cosine, 1 - p.alpha);
}

inline Section Peaking(double frequency, double q, double gainDb) {
    const Prototype p = Shape(frequency, q);
    const double a = std::pow(10.0, gainDb / 40.0);
    return Normalised(1 + p.alpha * a, -2 * p.cosine, 1 - p.alpha * a, 1 + p.alpha / a, -2 * p.cosine, 1 - p.alpha / a);
}

inline Section HighShelf(double frequency, double q, double gainDb) {
    const Prototype p = Shape(frequency, q);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double root = 2 * std::sqrt(a) * p.alpha;
    return Normalised(a * ((a + 1) + (a - 1) * p.cosine + root), -2 * a * ((a - 1) + (a + 1) * p.cosine),
                      a * ((a + 1) + (a - 1) * p.cosine - root), (a + 1) - (a - 1) * p.cosine + root,
                      2 * ((a - 1) - (a + 1) * p.cosine), (a + 1) - (a - 1) * p.cosine - root);
}

} // namespace CookbookSection

// The calibration filter sets of the tests and benchmarks.
namespace CalibrationFilterSets {

// Every section passes its input through.
inline CascadeCoefficients Identity() {
    return {{{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}};
}

// A front-end correction of the kind a calibration produces: a gentle lift and dip in the passband, a high-frequency
// shelf for the input stage's roll-off, and a band limit below the Nyquist frequency.
inline CascadeCoefficients FrontEndCorrection() {
    using namespace CookbookSection;
    return FromSections({Peaking(0.02, 0.7, 1.5), Peaking(0.12, 1.2, -2.0), HighShelf(0.25, 0.7, 3.0),
                         Peaking(0.35, 2.0, 1.0), LowPass(0.45, 0.7071)});
}

// A tenth-order Butterworth low pass at a fifth of the sample rate: sharper poles (section Q up to 3.2), the
// harder case for single precision.
inline CascadeCoefficients ButterworthLowPass() {
    std::array<Section, 5> sections{};
    for (size_t k = 0; k < sections.size(); ++k) {
        const double angle = std::numbers::pi * static_cast<double>(2 * k + 1) / 20.0;
        sections[k] = CookbookSection::LowPass(0.2, 1.0 / (2.0 * std::sin(angle)));
    }
    return FromSections(sections);
}

} // namespace CalibrationFilterSets

} // namespace TestSupport
