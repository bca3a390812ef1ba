#pragma once

#include "graph/state/NodeState.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/TimeRange.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Tervan::Graph {

// The state base of a store node: the span of graph time the store holds data for and its discard age. Only ever the
// base of a store kind's own state class, whose type id the record carries.
class StoreState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();

    StoreState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~StoreState() override;

    // The span of graph time the store holds data for.
    TimeRange mDataInterval;
    // The store discards data older than this.
    GraphTime mDiscardOlderThan;
    // The number of the last capture whose end reached the store (the capture interface node's "captureNumber"):
    // every sample of it that reached the store is stored. Absent until a capture's end comes.
    std::optional<uint64_t> mStoredCaptureNumber;
};

} // namespace Tervan::Graph
