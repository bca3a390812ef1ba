#pragma once

#include <mutex>

namespace Tervan::Graph {

// Orders a node's passes against its starts and stops. A pass holds the gate from before it takes its first record to
// after it has pushed its last; a start and a stop take it too, so each waits for a pass that runs, and a pass that
// begins after a stop (its task was already running when the stop disabled it) finds the gate shut and does nothing
// until the next start. So what a pass sends reaches the consumers its outputs had when it began, ahead of anything a
// start hands the consumers put in their place.
//
// A pass must not dispatch synchronously while it holds the gate: a start or stop that waits for it holds the node's
// dispatch lock.
class PassGate {
public:
    // Held for the pass; empty (owns no lock) while the gate is shut, and the pass then does nothing.
    [[nodiscard]] std::unique_lock<std::mutex> EnterPass() {
        std::unique_lock lock(mMutex);
        if (!mOpen) {
            lock.unlock();
        }
        return lock;
    }
    // The start's hold: waits for a pass that runs, opens the gate, and keeps it for the start's changes of the
    // outputs.
    [[nodiscard]] std::unique_lock<std::mutex> Open() {
        std::unique_lock lock(mMutex);
        mOpen = true;
        return lock;
    }
    // The stop: waits for a pass that runs and shuts the gate.
    void Shut() {
        std::lock_guard lock(mMutex);
        mOpen = false;
    }
    // Waits for a pass that runs and keeps the gate as it is while the lock is held: for changes of the outputs that
    // are not a start (the node's end).
    [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(mMutex); }

private:
    // Guards mOpen; held by a whole pass. Taken inside the node's dispatch lock by starts and stops, never the other way.
    std::mutex mMutex;
    bool mOpen = false;
};

} // namespace Tervan::Graph
