#include "stores/DigitalStore.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalStore, "Tervan::Graph::DigitalStore")

DigitalStore::DigitalStore() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
