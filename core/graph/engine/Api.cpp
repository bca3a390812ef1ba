#include "graph/engine/Api.h"

namespace Tervan::Graph {

Api::~Api() = default;

} // namespace Tervan::Graph
