/*
 * Creates memory triggers and records each by id through a weak pointer, so the registry does not
 * prolong a trigger's life. Release runs back through the custom deleter, which removes the entry,
 * if the registry still exists, before deleting the trigger.
 */
#include "graph/engine/memory/MemoryManager.h"

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/sync/RankedMutex.h"

#include <map>
#include <mutex>

namespace Tervan::Graph {

namespace Detail {

class MemoryManagerInternals : public std::enable_shared_from_this<MemoryManagerInternals> {
public:
    virtual ~MemoryManagerInternals() = default;

    std::shared_ptr<MemoryTrigger> CreateMemoryTrigger(const MemoryTrigger::Configuration& configuration) {
        // A step of 0 would divide by zero at the first Add, far from the faulty configuration.
        TERVAN_ASSERT(configuration.mStep > 0);
        auto* trigger = new MemoryTrigger(configuration);
        const uint32_t id = trigger->GetId();
        // The deleter holds the registry weakly; a shared capture would keep it alive as long as
        // any trigger.
        std::shared_ptr<MemoryTrigger> owner(trigger, [registry = weak_from_this()](MemoryTrigger* released) {
            if (auto internals = registry.lock()) {
                internals->Remove(released->GetId());
            }
            delete released;
        });
        // Taken after owner is declared, so if emplace throws, the lock is released before owner's
        // deleter takes the same mutex in Remove.
        std::lock_guard lock(mMutex);
        mTriggers.emplace(id, owner);
        return owner;
    }

private:
    void Remove(uint32_t id) {
        std::lock_guard lock(mMutex);
        mTriggers.erase(id);
    }

    // Guards mTriggers; taken with no trigger lock held.
    RankedMutex mMutex{LockRank::kMemoryManager};
    std::map<uint32_t, std::weak_ptr<MemoryTrigger>> mTriggers;
};

} // namespace Detail

MemoryManager::MemoryManager() : mInternals(std::make_shared<Detail::MemoryManagerInternals>()) {}

MemoryManager::~MemoryManager() = default;

std::shared_ptr<MemoryTrigger> MemoryManager::CreateMemoryTrigger(const MemoryTrigger::Configuration& configuration) {
    return mInternals->CreateMemoryTrigger(configuration);
}

} // namespace Tervan::Graph
