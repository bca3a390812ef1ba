#include "signal_views/AnalogRenderer.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogRenderer, "Tervan::Graph::AnalogRenderer")

AnalogRenderer::AnalogRenderer() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
