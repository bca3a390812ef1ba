#pragma once

#include "graph/serialization/SerializationMode.h"

namespace Tervan::Graph {

// The progress of a node's serialization or deserialization.
struct SerializationStatus {
    SerializationMode mMode = SerializationMode::Serializing;
    // How far it has come, in percent.
    double mPercentComplete = 0.0;
};

} // namespace Tervan::Graph
