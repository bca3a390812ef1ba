#pragma once

#include "graph/engine/Api.h"
#include "tervan_base/UniquePtrCast.h"

#include <memory>
#include <mutex>
#include <utility>

namespace Tervan::Graph {

// The interface a consumer kind takes through SetApi, held in shared ownership: a pass copies it with Get and works
// with the copy, so SetApi and ClearApi may replace it while a pass still uses the old one.
template <typename Interface>
class NodeKindInterface {
public:
    // Takes `api` as the held interface, releasing the one held before. A null `api` throws std::runtime_error
    // "Cannot UniquePtrCast nullptr", another class "UniquePtrCast failed" (and `api` is destroyed); either way the
    // interface held before stays.
    void Set(std::unique_ptr<Api> api) {
        std::shared_ptr<Interface> taken = UniquePtrCast<Interface>(std::move(api));
        {
            std::lock_guard lock(mMutex);
            mInterface.swap(taken);
        }
        // The replaced interface goes here unless a pass still holds it.
    }

    // Releases the held interface, if any.
    void Clear() {
        std::shared_ptr<Interface> released;
        std::lock_guard lock(mMutex);
        mInterface.swap(released);
    }

    // The held interface; null when none is held.
    std::shared_ptr<Interface> Get() const {
        std::lock_guard lock(mMutex);
        return mInterface;
    }

private:
    // Guards mInterface. Taken inside the node's dispatch lock by SetApi and ClearApi; a pass never holds it while it
    // dispatches. Never held while an interface is destroyed.
    mutable std::mutex mMutex;
    std::shared_ptr<Interface> mInterface;
};

} // namespace Tervan::Graph
