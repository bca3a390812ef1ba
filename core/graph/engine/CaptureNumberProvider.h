#pragma once

#include "tervan_base/DependencyInjectionBase.h"
#include "tervan_base/time/GraphTime.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace Tervan::Graph {

// Numbers the captures of one graph, whichever of its capture interface nodes takes them, from 1, and lays them on the
// graph's capture line, each where the captures before it ended (the first at the epoch). The stores tell a graph's
// captures apart and in order by their numbers, and place each by its start on the line; a client waits for a store
// to show the number of the capture it stopped. So a capture interface node put in the place of another numbers on
// from the last capture, and its captures lie after the last one. The graph puts one in the injector of each of its
// children. Thread-safe.
class CaptureNumberProvider : public virtual DependencyInjectionBase {
public:
    // A capture as it begins: its number and where it starts on the line.
    struct Begun {
        uint64_t mNumber = 0;
        GraphTime mStart;
    };

    ~CaptureNumberProvider() override = default;

    // The next capture: it starts where the captures that ended so far end.
    Begun Begin() {
        std::lock_guard lock(mMutex);
        return {++mLast, mEnd};
    }
    // A capture ended at `end` on the line: the next one starts there, or later where another ended later.
    void End(const GraphTime& end) {
        std::lock_guard lock(mMutex);
        mEnd = std::max(mEnd, end);
    }

private:
    // Guards both members; taken by no one else.
    std::mutex mMutex;
    uint64_t mLast = 0;
    GraphTime mEnd;
};

} // namespace Tervan::Graph
