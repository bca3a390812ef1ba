#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::StoreActions {

// A client's command that a store discard data older than a time. The store kinds that accept it act on it in thunks
// of their own.
struct SetDiscardDataOlderThan : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetDiscardDataOlderThan();

    GraphTime mDiscardOlderThan;
};

} // namespace Tervan::Graph::StoreActions
