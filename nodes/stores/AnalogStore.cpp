#include "stores/AnalogStore.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogStore, "Tervan::Graph::AnalogStore")

AnalogStore::AnalogStore() : MinimalKernel(TypeId()) {}

} // namespace Tervan::Graph
