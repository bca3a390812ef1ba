#pragma once

#include "tervan_base/time/SamplingConfiguration.h"

#include <string>

namespace Tervan::Graph {

// The shortest text without an exponent that reads back as the same double ("2500000", "0.25").
std::string ShortestNumberText(double value);

// "781250 samples/s with sample zero at 0 ms": a sampling configuration as the lines of the stores and signal views
// write it, the time in Unix milliseconds and every number the shortest text without an exponent that reads back as
// the same double.
std::string SamplingConfigurationText(const SamplingConfiguration& configuration);

// The start of the line of a node that refuses a sampling configuration record because it would re-time the samples
// the node holds: "<node> refuses a sampling configuration of <refused>: it would re-time the samples it holds, at
// <held>".
std::string RefusedConfigurationText(const std::string& node,
                                     const SamplingConfiguration& held,
                                     const SamplingConfiguration& refused);

} // namespace Tervan::Graph
