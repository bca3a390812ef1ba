#pragma once

#include "graph/records/calibration/Calibration.h"

namespace Tervan::Graph {

// Refuses calibration data the calibration filter cannot use, with std::runtime_error:
// - "The calibration data has a sample rate of 0" for a set list keyed by rate 0 (a time cannot move by samples at
//   rate 0);
// - "The calibration data has a negative impulseLength" for a set whose leading transient would be a negative count;
// - for a set whose groupDelay is negative (its output would come before its input) or longer than its impulseLength
//   (its first samples kept would lie before the stream's first sample, at times the instrument gave nothing), a line
//   that names the set by its channel and the rate as its JSON key writes it, and its groupDelay, e.g.
//   "The calibration data has a groupDelay of 16, longer than the impulseLength of 4, in set 0 of "1250000.000000": its
//   filtered samples would begin before the capture".
// So impulseLength - groupDelay lies between 0 and impulseLength. The coefficient counts need no check here: a set
// holds exactly five sections, and the JSON reader refuses others.
void CheckCalibration(const Calibration& calibration);

} // namespace Tervan::Graph
