#include "vantix_interface/simulation/AnalogSimulationGenerator.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/simulation/AnalogSimulator.h"

#include <algorithm>

namespace {

constexpr S32 kMiddleCode = 2048;

} // namespace

AnalogSimulationGenerator::AnalogSimulationGenerator(U32 sampleRate, U32 bitCount)
    : mSampleRate(sampleRate), mBitCount(bitCount) {}

void AnalogSimulationGenerator::Add(AnalogSimulator* simulator) {
    if (simulator == nullptr) {
        TERVAN_ASSERT_FAIL("invalid analog simulator");
    }
    mSimulators.push_back(simulator);
    mSorted = false;
}

S16 AnalogSimulationGenerator::GetSample(U64 sample) {
    if (mSimulators.empty()) {
        return 0;
    }
    if (!mSorted) {
        // Stable, so that of simulators with equal start times the one added last applies.
        std::stable_sort(mSimulators.begin(), mSimulators.end(),
                         [](const AnalogSimulator* left, const AnalogSimulator* right) {
                             return left->GetStartTime() < right->GetStartTime();
                         });
        mSorted = true;
    }
    const double t = static_cast<double>(sample) / static_cast<double>(mSampleRate);
    if (mSimulators.front()->GetStartTime() > t) {
        return 0;
    }
    AnalogSimulator* current = mSimulators.front();
    for (AnalogSimulator* simulator : mSimulators) {
        if (simulator->GetStartTime() > t) {
            break;
        }
        current = simulator;
    }
    return static_cast<S16>(current->GetCode(t) - kMiddleCode);
}

void AnalogSimulationGenerator::GetSamples(U64 first, size_t count, S16* samples) {
    for (size_t i = 0; i < count; ++i) {
        samples[i] = GetSample(first + i);
    }
}
