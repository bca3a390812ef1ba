#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Tervan {

// One numbered snapshot of a session's graph state, written as compact JSON text (GraphInstance::GetStateText).
struct GraphStateText {
    // The graph state's JSON as GraphInstance::GetState gives it, written compactly; shared by the snapshots of one
    // state and never changed.
    std::shared_ptr<const std::string> mGraphState;
    // Numbered as GraphInstance::GetState numbers its snapshots, from the same count.
    int32_t mSequenceNumber = 0;
};

} // namespace Tervan
