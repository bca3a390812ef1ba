#pragma once

#include <rapidjson/document.h>

#include <cstdint>

namespace Tervan {

// One numbered snapshot of a session's graph state (GraphInstance::GetState).
struct GraphStateSnapshot {
    // The graph state's JSON as the instance's converter registry writes it.
    rapidjson::Document mGraphState;
    // 0 for an instance's first snapshot, then one more for each; a higher number never holds an older state.
    int32_t mSequenceNumber = 0;
};

} // namespace Tervan
