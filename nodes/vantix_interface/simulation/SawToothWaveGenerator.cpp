#include "vantix_interface/simulation/SawToothWaveGenerator.h"

#include <cmath>

SawToothWaveGenerator::SawToothWaveGenerator(double minimum, double maximum, double frequency, double startTime)
    : AnalogSimulator(minimum, maximum, frequency, startTime) {}

S32 SawToothWaveGenerator::GetCode(double t) {
    // Without a period the wave stays where it starts, at the middle.
    if (mFrequency == 0.0) {
        return ScaleToCode(0.5);
    }
    const double periods = t / (1.0 / mFrequency);
    return ScaleToCode(periods - std::floor(periods + 0.5) + 0.5);
}
