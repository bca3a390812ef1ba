#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/TypeId.h"

#include <optional>
#include <string>

namespace Tervan::Graph::NodeActions {

// Asks a store node to read its data back from the file at mPath, limited to mReadInterval when one is given.
// Carried out by the store nodes' thunks; the path is only carried here, never opened.
struct StartDeserialization : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StartDeserialization();

    std::string mPath;
    std::optional<SampleInterval> mReadInterval;
};

} // namespace Tervan::Graph::NodeActions
