#pragma once

#include "graph/engine/memory/MemoryTrigger.h"

#include <memory>

namespace Tervan::Graph {

namespace Detail {
class MemoryManagerInternals;
} // namespace Detail

// Hands out memory triggers and keeps a registry of the live ones. It holds its triggers only weakly: a trigger lives
// as long as its owners and may outlive the manager.
class MemoryManager : public std::enable_shared_from_this<MemoryManager> {
public:
    MemoryManager();
    virtual ~MemoryManager();
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    // A new trigger with count and sequence 0, entered in the registry; releasing its last owner removes it from the
    // registry (when the manager still exists) and destroys it. The configuration's step must be greater than 0.
    std::shared_ptr<MemoryTrigger> CreateMemoryTrigger(const MemoryTrigger::Configuration& configuration);

private:
    // Shared, because the deleters of the triggers refer to it weakly.
    std::shared_ptr<Detail::MemoryManagerInternals> mInternals;
};

} // namespace Tervan::Graph
