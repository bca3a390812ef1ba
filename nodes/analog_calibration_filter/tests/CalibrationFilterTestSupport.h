/*
 * Builds the inputs a calibration filter is tested with: calibration data keyed by rate, a
 * sampling configuration and sample records. MakeSet turns reference coefficients into one
 * channel's set, MakeCalibration wraps a map of such sets, and TwoChannels joins the two under
 * kRate. Configuration defaults to that same rate, so a calibration and a configuration built with
 * defaults belong together.
 */
#pragma once

// Calibration data and records for the calibration filter's suites.

#include "graph/records/calibration/Calibration.h"
#include "graph/records/calibration/CalibrationSet.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "support/IirCascadeReference.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace CalibrationFilterTest {

using Samples = std::vector<int16_t>;

// A rate with sets for two channels in the calibration data of these suites.
constexpr double kRate = 1e6;

inline Tervan::Graph::CalibrationSet MakeSet(const TestSupport::CascadeCoefficients& coefficients,
                                             int64_t groupDelay,
                                             int64_t impulseLength) {
    Tervan::Graph::CalibrationSet set;
    for (size_t row = 0; row < 5; ++row) {
        // Columns 0 to 4 of a row go to b0, b1, b2, a1 and a2 in that order with their signs kept,
        // so a reference using the opposite sign for a1 and a2 would need converting first.
        auto& section = set.mDf1SosCoefficients[row];
        section.mB0 = coefficients.rows[row][0];
        section.mB1 = coefficients.rows[row][1];
        section.mB2 = coefficients.rows[row][2];
        section.mA1 = coefficients.rows[row][3];
        section.mA2 = coefficients.rows[row][4];
    }
    set.mGroupDelay = groupDelay;
    set.mImpulseLength = impulseLength;
    return set;
}

// The key is the rate and the position in its vector is the channel, so the order of the sets
// matters. One voltage range is stored however many channels there are.
inline Tervan::Graph::Calibration MakeCalibration(std::map<double, std::vector<Tervan::Graph::CalibrationSet>> sets) {
    Tervan::Graph::Calibration calibration;
    calibration.mDeviceId = "4F2A";
    calibration.mFullScaleVoltageRanges = {{-10.0, 10.0}};
    calibration.mCalibrationSets = std::move(sets);
    return calibration;
}

// kRate: channel 0 the front-end correction, channel 1 the Butterworth low pass; both with the given delays.
inline Tervan::Graph::Calibration TwoChannels(int64_t groupDelay = 4, int64_t impulseLength = 4) {
    return MakeCalibration(
        {{kRate,
          {MakeSet(TestSupport::CalibrationFilterSets::FrontEndCorrection(), groupDelay, impulseLength),
           MakeSet(TestSupport::CalibrationFilterSets::ButterworthLowPass(), groupDelay, impulseLength)}}});
}

inline std::shared_ptr<const Tervan::Graph::SamplingConfigurationData> Configuration(double rate = kRate,
                                                                                     Tervan::GraphTime zero = {},
                                                                                     double auxiliary = 0.0) {
    return std::make_shared<const Tervan::Graph::SamplingConfigurationData>(Tervan::SamplingConfiguration{rate, zero},
                                                                            auxiliary);
}

inline std::shared_ptr<const Tervan::Graph::VectorData<int16_t>> Record(Samples samples) {
    return std::make_shared<const Tervan::Graph::VectorData<int16_t>>(std::move(samples));
}

// The same seed repeats the same samples with one standard library; the distribution's algorithm
// is not fixed by the standard, so exact values must not be hard-coded.
inline Samples Noise(size_t count, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-20000, 20000);
    Samples samples(count);
    for (auto& sample : samples) {
        // The bounds of ±20000 fit in int16_t, so the cast changes no value.
        sample = static_cast<int16_t>(value(random));
    }
    return samples;
}

} // namespace CalibrationFilterTest
