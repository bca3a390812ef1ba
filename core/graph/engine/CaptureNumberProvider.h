#pragma once

#include "tervan_base/DependencyInjectionBase.h"

#include <atomic>
#include <cstdint>

namespace Tervan::Graph {

// Numbers the captures of one graph, whichever of its capture interface nodes takes them, from 1: the stores tell a
// graph's captures apart and in order by their numbers, and a client waits for a store to show the number of the
// capture it stopped, so a capture interface node put in the place of another numbers on from the last capture. The
// graph puts one in the injector of each of its children.
class CaptureNumberProvider : public virtual DependencyInjectionBase {
public:
    ~CaptureNumberProvider() override = default;

    // The number of the next capture.
    uint64_t Next() { return mLast.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<uint64_t> mLast{0};
};

} // namespace Tervan::Graph
