#pragma once

#include <vector>

// The transitions of one simulated channel as an analyzer's simulation descriptor records them: sample numbers at the
// descriptor's rate, in the order recorded, in a list that may grow between reads. The simulated devices read it by
// index and never change it.
using SimulatedTransitionList = std::vector<unsigned long long>;
