#include "graph/engine/pipes/detail/PipeByteAccount.h"

#include "tervan_base/diagnostics/Assert.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

PipeByteAccount::PipeByteAccount(uint64_t band, std::function<void(int64_t)> sink)
    : mBand(band), mSink(std::move(sink)) {
    TERVAN_ASSERT(band > 0);
}

void PipeByteAccount::Hand(uint64_t now, std::atomic<uint64_t>& sampled) noexcept {
    // The difference of two counts that never exceed what memory holds.
    const auto change = static_cast<int64_t>(now - sampled.load(std::memory_order_relaxed));
    sampled.store(now, std::memory_order_relaxed);
    if (change == 0 || !mSink) {
        return;
    }
    try {
        mSink(change);
    } catch (const std::exception& error) {
        // A memory trigger keeps a change whose callback failed, so the change counts as handed on; only this
        // report of the figure is lost.
        TERVAN_LOG(std::string("Reporting queued pipe bytes failed: ") + error.what());
    } catch (...) {
        TERVAN_LOG("Reporting queued pipe bytes failed");
    }
}

} // namespace Tervan::Graph::Detail
