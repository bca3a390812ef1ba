#pragma once

namespace Tervan::Graph {

// A programming interface that one node offers to another. The concrete interfaces derive from it; a consumer
// down-casts the owned Api it is given to the interface it expects with UniquePtrCast.
class Api {
public:
    virtual ~Api();
};

} // namespace Tervan::Graph
