#include "signal_views/DigitalRenderer.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalRenderer, "Tervan::Graph::DigitalRenderer")

DigitalRenderer::DigitalRenderer() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
