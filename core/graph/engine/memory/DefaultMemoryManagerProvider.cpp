/*
 * Builds the memory manager in the constructor, so GetMemoryManager only copies a shared pointer
 * and needs no lock.
 */
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"

namespace Tervan::Graph {

DefaultMemoryManagerProvider::DefaultMemoryManagerProvider() : mMemoryManager(std::make_shared<MemoryManager>()) {}

DefaultMemoryManagerProvider::~DefaultMemoryManagerProvider() = default;

std::shared_ptr<MemoryManager> DefaultMemoryManagerProvider::GetMemoryManager() {
    return mMemoryManager;
}

} // namespace Tervan::Graph
