/*
 * Passes a record's type id to ConvertableObject and defines the destructor out of line.
 */
#include "graph/engine/Data.h"

namespace Tervan::Graph {

Data::Data(::Tervan::TypeId typeId) : ConvertableObject(typeId) {}

Data::~Data() = default;

} // namespace Tervan::Graph
