#pragma once

#include "graph/serialization/WriteMode.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <string>

namespace Tervan::Graph::NodeActions {

// Asks a store node to spill its data into the file at mPath. Carried out by the store nodes' thunks; the path is
// only carried here, never opened.
struct StartSerialization : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StartSerialization();

    std::string mPath;
    WriteMode mWriteMode = WriteMode::Overwrite;
};

} // namespace Tervan::Graph::NodeActions
