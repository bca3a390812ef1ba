/*
 * Turns a recursive filter into fixed coefficient rows by running its prototype symbolically: each
 * number is replaced by a vector of its weights over the block's inputs and the old states. The
 * prototype declares its state mapping during construction; solveFilter then checks that mapping,
 * seeds the internal states from it, runs one block and reads the rows from the outputs and
 * canonical states. Two last checks compare the result with the declared mapping and dependence
 * limits.
 */
#include "iir_filter/SimdIirFilterConverter.h"

#include "iir_filter/SimdIirFilterPrototype.h"

#include <cmath>
#include <cstdio>

SimdIirFilterConverter::SimdIirFilterConverter(size_t blockSize, SimdIirFilterPrototype* prototype)
    : blockSize(blockSize), prototype(prototype) {
    // Runs last, because the prototype calls back into this object, whose members are all
    // initialised by now.
    prototype->initializeConverter(*this);
}

void SimdIirFilterConverter::initialize(size_t internalCount, size_t actualCount) {
    internalStateCount = internalCount;
    actualStateCount = actualCount;
    internalStates.resize(internalCount);
    // Index 0 is a placeholder: until a canonical mapping is made, checkSetup can accept it only
    // for the actual state that internal state 0 maps to.
    canonicalInternalStates.assign(actualCount, 0);
    dependenceLimits.assign(actualCount, actualCount);
    if (internalCount == actualCount && internalCount != 0) {
        for (size_t index = 0; index < internalCount; ++index) {
            mapInternalState(index, index, 1.0, true);
        }
    }
}

void SimdIirFilterConverter::mapInternalState(size_t internal, size_t actual, double scale, bool canonical) {
    if (internal >= internalStateCount || actual >= actualStateCount) {
        return;
    }
    internalStates[internal] = {actual, scale};
    if (canonical) {
        canonicalInternalStates[actual] = internal;
    }
}

void SimdIirFilterConverter::setActualStateDependenceLimit(size_t actual, size_t limit) {
    dependenceLimits[actual] = limit;
}

bool SimdIirFilterConverter::checkSetup() {
    bool good = true;
    for (size_t internal = 0; internal < internalStateCount; ++internal) {
        // A NaN scale compares unequal to 0 and so counts as mapped.
        if (internalStates[internal].scale == 0.0) {
            std::printf("Internal state %u does not appear to be mapped\n", static_cast<unsigned>(internal));
            good = false;
        }
    }
    for (size_t actual = 0; actual < actualStateCount; ++actual) {
        const size_t canonical = canonicalInternalStates[actual];
        const bool mapped = canonical < internalStateCount && internalStates[canonical].actualState == actual &&
                            internalStates[canonical].scale != 0.0;
        if (!mapped) {
            std::printf("Actual state %u does not have a canonical internal state mapped\n",
                        static_cast<unsigned>(actual));
            good = false;
        } else if (internalStates[canonical].scale != 1.0) {
            std::printf("Actual state %u has a non-unity scale on its canonical internal state mapping\n",
                        static_cast<unsigned>(actual));
            good = false;
        }
    }
    std::fflush(stdout);
    return good;
}

bool SimdIirFilterConverter::solveFilter(std::vector<NumericVectorT<double>>& outputs,
                                         std::vector<NumericVectorT<double>>& states,
                                         int thresholdDb) {
    if (!checkSetup()) {
        return false;
    }
    outputs.resize(blockSize);
    states.resize(actualStateCount);

    // Basis: the block's inputs, oldest first, then the actual states before the block.
    const size_t width = blockSize + actualStateCount;
    std::vector<NumericVectorT<double>> values;
    values.reserve(internalStateCount);
    for (const InternalState& mapping : internalStates) {
        NumericVectorT<double> value(width);
        // Copies of one quantity start on the same column, differing only by scale. With a block
        // of 4, an internal state mapped to actual state 2 with scale 1 starts as 1 in column 6
        // and 0 elsewhere.
        value[blockSize + mapping.actualState] = mapping.scale;
        values.push_back(std::move(value));
    }
    for (size_t sample = 0; sample < blockSize; ++sample) {
        NumericVectorT<double> input(width);
        input[sample] = 1.0;
        // Updates values in place, so later samples build on earlier ones. For y = x + 0.5 y[-1]
        // and a block of 2, with columns x0, x1 and old y, the outputs are {1, 0, 0.5} and then
        // {0.5, 1, 0.25}; the second is also the new state.
        outputs[sample] = prototype->runFilter(std::move(input), values);
    }
    for (size_t actual = 0; actual < actualStateCount; ++actual) {
        // Copied, not moved, as the check below still reads the canonical values. Both results are
        // filled by now, so a failing check returns false with them overwritten.
        states[actual] = values[canonicalInternalStates[actual]];
    }

    // Computed in single precision: -120 dB gives 1e-6 as a float, widened.
    const double tolerance = static_cast<double>(std::pow(10.0f, static_cast<float>(thresholdDb) / 20.0f));
    // Differences are compared with "exceeds", so a NaN passes both checks.
    for (size_t internal = 0; internal < internalStateCount; ++internal) {
        const InternalState& mapping = internalStates[internal];
        const size_t canonical = canonicalInternalStates[mapping.actualState];
        if (canonical == internal) {
            continue;
        }
        for (size_t element = 0; element < width; ++element) {
            if (std::fabs(values[internal][element] - values[canonical][element] * mapping.scale) > tolerance) {
                std::printf("ERROR: Mapped state %u != %u * %lf\n", static_cast<unsigned>(internal),
                            static_cast<unsigned>(canonical), mapping.scale);
                std::fflush(stdout);
                return false;
            }
        }
    }
    for (size_t actual = 0; actual < actualStateCount; ++actual) {
        // The default limit equals the state count, which leaves this loop empty. With 12 states
        // and a limit of 4, the weights of old states 4 to 11 must stay within the tolerance;
        // input weights are not examined.
        for (size_t old = dependenceLimits[actual]; old < actualStateCount; ++old) {
            if (std::fabs(states[actual][blockSize + old]) > tolerance) {
                std::printf("ERROR: Actual state %u depends on state %u\n", static_cast<unsigned>(actual),
                            static_cast<unsigned>(old));
                std::fflush(stdout);
                return false;
            }
        }
    }
    return true;
}
