#include "signal_views/DigitalMeasurer.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalMeasurer, "Tervan::Graph::DigitalMeasurer")

DigitalMeasurer::DigitalMeasurer() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
