#pragma once

#include "graph/engine/memory/MemoryManagerProvider.h"

namespace Tervan::Graph {

// Creates one memory manager at construction and hands out that manager.
class DefaultMemoryManagerProvider : public MemoryManagerProvider {
public:
    DefaultMemoryManagerProvider();
    ~DefaultMemoryManagerProvider() override;

    std::shared_ptr<MemoryManager> GetMemoryManager() override;

private:
    std::shared_ptr<MemoryManager> mMemoryManager;
};

} // namespace Tervan::Graph
