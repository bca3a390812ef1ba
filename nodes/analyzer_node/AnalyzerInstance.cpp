/*
 * Ties a plug-in's analyzer to its channels and its way back into the node, and orders how they
 * end. A callback enters through Gate::Forward, which counts it and marks the thread, so that
 * Calling can tell whose callback is running; Close turns new ones away and waits for the count to
 * reach zero. A hand-over of results then goes on to AwaitUsesOfReplaced, which holds the
 * plug-in's thread until EndUse has removed the other threads' uses of the old results. Neither
 * the gate's mutex nor the uses' is held while the node is called.
 */
#include "analyzer_node/AnalyzerInstance.h"

#include "analyzer/Analyzer.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Tervan::Graph {

namespace {

// The instance whose callback into the node the thread is in.
thread_local const AnalyzerInstance* tCalling = nullptr;

} // namespace

AnalyzerInstance::AnalyzerInstance(std::shared_ptr<const LoadedAnalyzerPlugin> plugin,
                                   Analyzer* analyzer,
                                   DeviceCollection::Callbacks& node,
                                   std::string place)
    : mPlugin(std::move(plugin)), mAnalyzer(analyzer), mPlace(std::move(place)), mGate(*this, node), mDevices(&mGate) {}

AnalyzerInstance::~AnalyzerInstance() {
    try {
        // The channels are still bound at this point, as the plug-in's clean-up may reach them.
        // Nothing may be thrown out of a destructor, hence the two handlers.
        mPlugin->DestroyAnalyzer(mAnalyzer);
    } catch (const std::exception& error) {
        TERVAN_LOG("Analyzer plug-in " + mPlugin->QuotedName() + mPlace +
                   " failed to destroy its analyzer: " + DiagnosticText::FromClient(error.what()));
    } catch (...) {
        TERVAN_LOG("Analyzer plug-in " + mPlugin->QuotedName() + mPlace +
                   " failed to destroy its analyzer with an unknown error");
    }
    // Borrowed pointers go before what they point to: the collection refers to mSdkChannels, and
    // those were built on raw pointers into mChannels.
    mDevices.ClearChannelData();
    for (size_t index = kChannelCount; index-- > 0;) {
        mSdkChannels[index].reset();
    }
    for (size_t index = kChannelCount; index-- > 0;) {
        mChannels[index].reset();
    }
}

void AnalyzerInstance::BindChannels(const Channels& channels) {
    mDevices.ClearChannelData();
    for (auto& channel : mSdkChannels) {
        channel.reset();
    }
    mChannels = channels;
    for (size_t index = 0; index < kChannelCount; ++index) {
        if (mChannels[index] != nullptr) {
            mSdkChannels[index] =
                std::make_unique<AnalyzerChannelData>(mChannels[index].get(), mChannels[index]->GetWindow());
            mDevices.SetChannelData(static_cast<U32>(index), mSdkChannels[index].get());
        }
    }
}

void AnalyzerInstance::RequestStop() {
    // Set before the request, so whoever sees the loop end because of it finds WasStopRequested
    // true.
    mStopRequested.store(true);
    mAnalyzer->StopWorkerThread();
}

void AnalyzerInstance::Disconnect() {
    mGate.Close();
}

const AnalyzerInstance* AnalyzerInstance::Calling() {
    return tCalling;
}

template <typename Call>
void AnalyzerInstance::Gate::Forward(Call&& call) {
    DeviceCollection::Callbacks* node = nullptr;
    {
        // Reading mNode and counting the call under one lock leaves Close no gap: either the call
        // finds null, or Close finds it counted.
        std::lock_guard lock(mMutex);
        if (mNode == nullptr) {
            return;
        }
        node = mNode;
        ++mCalls;
    }
    // Callbacks can nest on one thread, so the previous value is kept and put back instead of
    // null.
    const AnalyzerInstance* const outer = std::exchange(tCalling, &mOwner);
    const auto leave = [this, outer] {
        tCalling = outer;
        std::lock_guard lock(mMutex);
        if (--mCalls == 0) {
            mIdle.notify_all();
        }
    };
    try {
        call(*node);
    } catch (...) {
        // A callback that throws must be counted out too, or Close would wait forever.
        leave();
        throw;
    }
    leave();
}

void AnalyzerInstance::Gate::OnSetResults(AnalyzerResults* results) {
    Forward([results](DeviceCollection::Callbacks& node) { node.OnSetResults(results); });
    // Outside the callback: the wait is for the host's threads, which may be in the plug-in's code, and holds up no
    // Disconnect.
    mOwner.AwaitUsesOfReplaced(results);
}

void AnalyzerInstance::Gate::OnReportProgress(U64 sample) {
    Forward([sample](DeviceCollection::Callbacks& node) { node.OnReportProgress(sample); });
}

void AnalyzerInstance::Gate::Close() {
    std::unique_lock lock(mMutex);
    mNode = nullptr;
    // Must not be reached from inside a callback of this gate: that callback's own count would
    // keep mCalls above 0.
    mIdle.wait(lock, [this] { return mCalls == 0; });
}

AnalyzerInstance::ResultsUse::ResultsUse(ResultsUse&& other) noexcept
    : mInstance(std::exchange(other.mInstance, nullptr)), mId(other.mId) {}

AnalyzerInstance::ResultsUse& AnalyzerInstance::ResultsUse::operator=(ResultsUse&& other) noexcept {
    if (this != &other) {
        // Takes over the use held so far and ends it at the closing brace, after the new one is in
        // place.
        ResultsUse ended(std::move(*this));
        mInstance = std::exchange(other.mInstance, nullptr);
        mId = other.mId;
    }
    return *this;
}

AnalyzerInstance::ResultsUse::~ResultsUse() {
    if (mInstance != nullptr) {
        mInstance->EndUse(mId);
    }
}

AnalyzerInstance::ResultsUse AnalyzerInstance::UseResults(AnalyzerResults* results, std::thread::id user) {
    std::lock_guard lock(mUsesMutex);
    // The ids tell apart two uses of the same results by the same thread, so ending one leaves the
    // other registered.
    const uint64_t id = ++mNextUse;
    mUses.push_back(Use{id, results, user});
    return ResultsUse(*this, id);
}

void AnalyzerInstance::EndUse(uint64_t id) {
    std::lock_guard lock(mUsesMutex);
    std::erase_if(mUses, [id](const Use& use) { return use.mId == id; });
    mUsesEnded.notify_all();
}

AnalyzerResults* AnalyzerInstance::HandedOverResults() const {
    std::lock_guard lock(mUsesMutex);
    return mHandedOver;
}

void AnalyzerInstance::AwaitUsesOfReplaced(AnalyzerResults* results) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mUsesMutex);
    // Recorded before the wait, and also when the gate is closed, so HandedOverResults already
    // gives the new results while this thread waits.
    AnalyzerResults* const replaced = std::exchange(mHandedOver, results);
    if (replaced == nullptr || replaced == results) {
        return;
    }
    // The calling thread's own uses don't count, since it would wait for itself. With uses of A by
    // threads 1 and 2, a hand-over of B on thread 1 waits for thread 2 only.
    mUsesEnded.wait(lock, [this, replaced, self] {
        return std::none_of(mUses.begin(), mUses.end(),
                            [replaced, self](const Use& use) { return use.mResults == replaced && use.mUser != self; });
    });
}

} // namespace Tervan::Graph
