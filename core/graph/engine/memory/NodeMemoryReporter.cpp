#include "graph/engine/memory/detail/NodeMemoryReporter.h"

#include "graph/actions/node/SetMemoryBytes.h"

#include <utility>

namespace Tervan::Graph::Detail {

NodeMemoryReporter::NodeMemoryReporter(std::shared_ptr<Redux::ReduxStore::Dispatcher> dispatcher)
    : mDispatcher(std::move(dispatcher)) {}

void NodeMemoryReporter::Report(uint64_t sequence, uint64_t total) {
    std::lock_guard lock(mMutex);
    if (!mDispatcher || sequence <= mHighestSequence) {
        return;
    }
    auto action = std::make_unique<NodeActions::SetMemoryBytes>();
    action->mMemoryBytes = total;
    // Nobody waits for the update: the store logs a failure to apply it.
    mDispatcher->DispatchAsync(std::move(action));
    mHighestSequence = sequence;
}

void NodeMemoryReporter::Close() {
    std::shared_ptr<Redux::ReduxStore::Dispatcher> dispatcher;
    {
        std::lock_guard lock(mMutex);
        dispatcher = std::move(mDispatcher);
    }
    // Released outside the lock: it may be the store's last owner.
}

} // namespace Tervan::Graph::Detail
