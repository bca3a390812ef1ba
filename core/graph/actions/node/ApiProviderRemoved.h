#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::NodeActions {

// Tells a node that the node whose interface it holds in interface slot mIndex was removed from the graph while still
// connected. The interface stays held (its readers fail from now on); a kernel with work waiting on that interface
// registers a thunk to end it at once, also in a stopped graph, where no pass would come to find the provider gone.
// Other kernels leave it unhandled.
struct ApiProviderRemoved : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    ApiProviderRemoved();

    uint64_t mIndex = 0;
};

} // namespace Tervan::Graph::NodeActions
