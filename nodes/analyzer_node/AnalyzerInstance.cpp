#include "analyzer_node/AnalyzerInstance.h"

#include "analyzer/Analyzer.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <exception>
#include <utility>

namespace Tervan::Graph {

namespace {

// The instance whose callback into the node the thread is in.
thread_local const AnalyzerInstance* tCalling = nullptr;

} // namespace

AnalyzerInstance::AnalyzerInstance(std::shared_ptr<const LoadedAnalyzerPlugin> plugin,
                                   Analyzer* analyzer,
                                   DeviceCollection::Callbacks& node)
    : mPlugin(std::move(plugin)), mAnalyzer(analyzer), mGate(*this, node), mDevices(&mGate) {}

AnalyzerInstance::~AnalyzerInstance() {
    try {
        mPlugin->DestroyAnalyzer(mAnalyzer);
    } catch (const std::exception& error) {
        TERVAN_LOG("Analyzer plug-in " + DiagnosticText::FromClient(mPlugin->GetName()) +
                   " failed to destroy its analyzer: " + DiagnosticText::FromClient(error.what()));
    } catch (...) {
        TERVAN_LOG("Analyzer plug-in " + DiagnosticText::FromClient(mPlugin->GetName()) +
                   " failed to destroy its analyzer with an unknown error");
    }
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
    mStopRequested.store(true);
    mAnalyzer->StopWorkerThread();
}

bool AnalyzerInstance::Disconnect(std::chrono::steady_clock::time_point deadline) {
    return mGate.Close(deadline);
}

const AnalyzerInstance* AnalyzerInstance::Calling() {
    return tCalling;
}

template <typename Call>
void AnalyzerInstance::Gate::Forward(Call&& call) {
    DeviceCollection::Callbacks* node = nullptr;
    {
        std::lock_guard lock(mMutex);
        if (mNode == nullptr) {
            return;
        }
        node = mNode;
        ++mCalls;
    }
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
        leave();
        throw;
    }
    leave();
}

void AnalyzerInstance::Gate::OnSetResults(AnalyzerResults* results) {
    Forward([results](DeviceCollection::Callbacks& node) { node.OnSetResults(results); });
}

void AnalyzerInstance::Gate::OnReportProgress(U64 sample) {
    Forward([sample](DeviceCollection::Callbacks& node) { node.OnReportProgress(sample); });
}

bool AnalyzerInstance::Gate::Close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mMutex);
    mNode = nullptr;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        mIdle.wait(lock, [this] { return mCalls == 0; });
        return true;
    }
    return mIdle.wait_until(lock, deadline, [this] { return mCalls == 0; });
}

} // namespace Tervan::Graph
