/*
 * Turns sample numbers into signed samples: the number divided by the rate gives a time, the time
 * picks a simulator, and that simulator's code is shifted down by 2048. GetSample does this for
 * one sample, while GetSamples works in passes through GetTimes and GetSamplesAt and has to give
 * the same values. The list is sorted on the first read after an Add, so reading can change state
 * too.
 */
#include "vantix_interface/simulation/AnalogSimulationGenerator.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/simulation/AnalogSimulator.h"
#include "vantix_interface/simulation/detail/WaveKernels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr S32 kMiddleCode = 2048;
// GetSamples makes this many samples at a time.
constexpr size_t kSamplesPerPass = 1'024;
// Sample numbers up to 2^53 are exact as doubles.
constexpr U64 kExactSampleNumbers = U64{1} << 53;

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

// The order holds only while the start times stay as they are: a changed one is not sorted in
// until the next Add clears mSorted.
void AnalogSimulationGenerator::Sort() {
    if (mSorted) {
        return;
    }
    // Stable, so that of simulators with equal start times the one added last applies.
    std::stable_sort(mSimulators.begin(), mSimulators.end(),
                     [](const AnalogSimulator* left, const AnalogSimulator* right) {
                         return left->GetStartTime() < right->GetStartTime();
                     });
    mStartTimesOrdered = std::none_of(mSimulators.begin(), mSimulators.end(), [](const AnalogSimulator* simulator) {
        return std::isnan(simulator->GetStartTime());
    });
    mSorted = true;
}

// Needs a sorted list that is not empty. With starts 0, 1 and 2, t = 1 gives the second simulator,
// because a start equal to t counts as begun. A NaN start compares false, so it does not stop the
// walk and is selected until a later entry replaces it.
AnalogSimulator* AnalogSimulationGenerator::Select(double t) {
    if (mSimulators.front()->GetStartTime() > t) {
        return nullptr;
    }
    AnalogSimulator* current = mSimulators.front();
    for (AnalogSimulator* simulator : mSimulators) {
        if (simulator->GetStartTime() > t) {
            break;
        }
        current = simulator;
    }
    return current;
}

S16 AnalogSimulationGenerator::GetSample(U64 sample) {
    if (mSimulators.empty()) {
        return 0;
    }
    Sort();
    const double t = static_cast<double>(sample) / static_cast<double>(mSampleRate);
    AnalogSimulator* current = Select(t);
    return current == nullptr ? S16{0} : static_cast<S16>(current->GetCode(t) - kMiddleCode);
}

void AnalogSimulationGenerator::GetTimes(U64 first, size_t count, double* times) const {
    const double rate = static_cast<double>(mSampleRate);
    // The kernel gets the first number as a double, so the whole range must be exact; above 2^53
    // neighbouring numbers can round to one value, and the loop adds as integers before
    // converting. Comparing with a difference avoids a sum of first and count that could wrap.
    if (first <= kExactSampleNumbers && count <= kExactSampleNumbers - first) {
        WaveKernels::Get().mTimes(static_cast<double>(first), rate, count, times);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        times[i] = static_cast<double>(first + i) / rate;
    }
}

void AnalogSimulationGenerator::GetSamplesAt(const double* times, size_t count, S16* samples) {
    if (mSimulators.empty()) {
        std::fill_n(samples, count, S16{0});
        return;
    }
    Sort();
    const auto fill = [&](AnalogSimulator* simulator, size_t from, size_t to) {
        if (simulator == nullptr) {
            std::fill(samples + from, samples + to, S16{0});
            return;
        }
        // The raw codes go straight into the output and are shifted in place, so no second buffer
        // is needed.
        simulator->GetCodes(times + from, to - from, samples + from);
        for (size_t i = from; i < to; ++i) {
            samples[i] = static_cast<S16>(samples[i] - kMiddleCode);
        }
    };
    // Start times that are not numbers have no place in the order: each sample looks for itself.
    if (!mStartTimesOrdered) {
        for (size_t i = 0; i < count; ++i) {
            fill(Select(times[i]), i, i + 1);
        }
        return;
    }
    // The simulator that applies at a time is the one before the first that starts later; as the times grow, it
    // applies until the next one's start.
    const auto startsLater = [](double t, const AnalogSimulator* simulator) { return t < simulator->GetStartTime(); };
    size_t done = 0;
    // With starts 0 and 1 and times 0.8, 0.9, 1.0 and 1.1, the first turn ends at index 2, since
    // 1.0 is not before the next start. The second turn gives the remaining two samples to the
    // second simulator.
    while (done < count) {
        const auto next = std::upper_bound(mSimulators.begin(), mSimulators.end(), times[done], startsLater);
        size_t end = count;
        if (next != mSimulators.end()) {
            const double nextStart = (*next)->GetStartTime();
            end = static_cast<size_t>(
                std::partition_point(times + done, times + count, [&](double t) { return t < nextStart; }) - times);
            // At least one sample is taken per turn, so the loop always moves on.
            end = std::max(end, done + 1);
        }
        fill(next == mSimulators.begin() ? nullptr : *(next - 1), done, end);
        done = end;
    }
}

void AnalogSimulationGenerator::GetSamples(U64 first, size_t count, S16* samples) {
    std::array<double, kSamplesPerPass> times;
    // 2,500 samples become passes of 1,024, 1,024 and 452. Each pass takes its times from absolute
    // sample numbers, so no rounding error builds up from one pass to the next.
    for (size_t done = 0; done < count;) {
        const size_t length = std::min(kSamplesPerPass, count - done);
        GetTimes(first + done, length, times.data());
        GetSamplesAt(times.data(), length, samples + done);
        done += length;
    }
}
