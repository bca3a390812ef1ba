#pragma once

#include "graph/engine/memory/MemoryManager.h"
#include "tervan_base/DependencyInjectionBase.h"

#include <memory>

namespace Tervan::Graph {

// Gives every node of a server the one memory manager they share.
class MemoryManagerProvider : public virtual DependencyInjectionBase {
public:
    ~MemoryManagerProvider() override = default;
    virtual std::shared_ptr<MemoryManager> GetMemoryManager() = 0;
};

} // namespace Tervan::Graph
