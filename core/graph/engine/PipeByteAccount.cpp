#include "graph/engine/detail/PipeByteAccount.h"

#include "tervan_base/Assert.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

PipeByteAccount::PipeByteAccount(uint64_t step, std::function<void(int64_t)> sink)
    : mStep(step), mSink(std::move(sink)) {
    TERVAN_ASSERT(step > 0);
}

void PipeByteAccount::Sample() noexcept {
    if (mBytes.load(std::memory_order_relaxed) == mSampled.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(mMutex);
    const uint64_t now = mBytes.load(std::memory_order_relaxed);
    // The difference of two counts that never exceed what memory holds.
    const auto change = static_cast<int64_t>(now - mSampled.load(std::memory_order_relaxed));
    mSampled.store(now, std::memory_order_relaxed);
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
