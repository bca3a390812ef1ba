#pragma once

#include "iir_filter/NumericVectorT.h"

#include <cstddef>
#include <vector>

class SimdIirFilterPrototype;

// Derives the block form of a per-sample filter: for a block of `blockSize` inputs, every output and every new state
// as a fixed linear combination of the block's inputs (oldest first) and the states before the block.
//
// The prototype may keep the same quantity in several internal states; each internal state is mapped to one of the
// distinct actual states with a scale (internal = scale x actual), and each actual state has one canonical internal
// state, mapped with scale 1, whose value after a block is the actual state's new value. The derivation runs the
// prototype on unit vectors over the basis {block inputs, actual states}, so its results are the coefficients.
//
// Used once per filter construction, by one thread, never on the sample path. Faults are printed on standard output.
class SimdIirFilterConverter {
public:
    struct InternalState {
        size_t actualState = 0;
        // 0 means not mapped.
        double scale = 0.0;
    };

    // Stores both and lets the prototype declare its states; `prototype` must outlive the converter.
    SimdIirFilterConverter(size_t blockSize, SimdIirFilterPrototype* prototype);

    // Sizes the tables for `internalCount` internal and `actualCount` actual states, no state mapped and no
    // dependence limit. With equal non-zero counts every internal state is mapped to the actual state of its index,
    // canonically, with scale 1.
    void initialize(size_t internalCount, size_t actualCount);

    // Maps internal state `internal` to actual state `actual` with `scale`; `canonical` makes it the actual state's
    // canonical internal state. Ignored when either index is out of range.
    void mapInternalState(size_t internal, size_t actual, double scale, bool canonical);

    // Lets the new value of actual state `actual` depend on old actual states 0 to limit-1 only (a limit not below
    // the actual state count means no limit). `actual` must be below the actual state count.
    void setActualStateDependenceLimit(size_t actual, size_t limit);

    // True when every internal state is mapped and every actual state's canonical internal state is mapped to it with
    // scale 1; prints one line per fault.
    bool checkSetup();

    // Fills `outputs` (blockSize rows) and `states` (one row per actual state), each a row of blockSize + actual state
    // count coefficients, then checks that every internal state agrees with its mapping and that no state depends on
    // an old state beyond its limit, to within 10^(thresholdDb / 20). False, after printing the first fault, when the
    // setup or a check fails; a failed setup leaves both vectors as they were.
    bool solveFilter(std::vector<NumericVectorT<double>>& outputs,
                     std::vector<NumericVectorT<double>>& states,
                     int thresholdDb);

    size_t blockSize = 0;
    SimdIirFilterPrototype* prototype = nullptr;
    size_t internalStateCount = 0;
    size_t actualStateCount = 0;
    std::vector<InternalState> internalStates;
    std::vector<size_t> canonicalInternalStates;
    std::vector<size_t> dependenceLimits;
};
