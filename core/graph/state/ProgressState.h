#pragma once

#include "graph/engine/Port.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <map>
#include <memory>

namespace Tervan::Graph {

// The state base of a node that reports how far it has processed each input port. Node kinds combine it with
// NodeState; the combined record carries the kind's own type id and overrides Clone for its own class.
class ProgressState : public virtual Redux::State {
public:
    TERVAN_DECLARE_TYPE_ID();

    ProgressState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~ProgressState() override;

    // Per input port, the graph time of the latest sample the node has processed.
    std::map<Port, GraphTime> mLatestTimesProcessed;
};

} // namespace Tervan::Graph
