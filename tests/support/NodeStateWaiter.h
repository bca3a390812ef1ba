#pragma once

// Waiting for a node's published state, for the node and graph suites.

#include "graph/engine/Node.h"
#include "graph/state/NodeState.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace TestSupport {

// Waits until the node's state satisfies `done`, testing it again at every notification of the node's store (so it
// takes no sleep to see a change, and misses none: it subscribes before the first test). Returns whether `done` held
// before `timeout`; the timeout only bounds how long a fault takes to show.
inline bool WaitForNodeState(Tervan::Graph::Node& node,
                             const std::function<bool(const Tervan::Graph::NodeState&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    struct Signal {
        std::mutex mMutex; // guards mChanges; a leaf lock
        std::condition_variable mChanged;
        uint64_t mChanges = 0;
    };
    const auto signal = std::make_shared<Signal>();
    const auto registration = node.Subscribe([signal](Tervan::Graph::WorkingToken) {
        {
            std::lock_guard lock(signal->mMutex);
            ++signal->mChanges;
        }
        signal->mChanged.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(signal->mMutex);
    for (;;) {
        const uint64_t seen = signal->mChanges;
        lock.unlock();
        if (done(*node.GetState())) {
            return true;
        }
        lock.lock();
        if (!signal->mChanged.wait_until(lock, deadline, [&] { return signal->mChanges != seen; })) {
            return false;
        }
    }
}

} // namespace TestSupport
