#pragma once

#include "graph/records/calibration/Calibration.h"

namespace Tervan::Graph {

// Refuses calibration data the calibration filter cannot use, with std::runtime_error:
// - "The calibration data has a sample rate of 0" for a set list keyed by rate 0 (a time cannot move by samples at
//   rate 0);
// - "The calibration data has a negative impulseLength" for a set whose leading transient would be a negative count;
// - "The calibration data has a groupDelay too far from its impulseLength" for a set whose impulseLength - groupDelay
//   does not fit 64 bits.
// The coefficient counts need no check here: a set holds exactly five sections, and the JSON reader refuses others.
void CheckCalibration(const Calibration& calibration);

} // namespace Tervan::Graph
