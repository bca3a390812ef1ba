#include "signal_views/AnalogMeasurer.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogMeasurer, "Tervan::Graph::AnalogMeasurer")

AnalogMeasurer::AnalogMeasurer() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
