#pragma once

#include "analyzer/DeviceCollection.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer_node/AnalyzerCallGate.h"
#include "analyzer_node/DigitalChannelData.h"
#include "analyzer_node/LoadedAnalyzerPlugin.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Analyzer;
class AnalyzerResults;

namespace Tervan::Graph {

// One analyzer made by a plug-in, with everything its code reaches: the plug-in entry (and with it the open library),
// the device collection handed to the analyzer with the channels it reads, and the way back into the node. The node
// and its call threads (AnalyzerCallThread: the loop's, the generator's, the text functions') share it, so nothing the
// analyzer uses goes away while a call of its runs, whatever the node does meanwhile: whichever of them lets go last
// gives the analyzer back to its plug-in, and only then can the library close.
class AnalyzerInstance {
public:
    static constexpr size_t kChannelCount = 16;
    using Channels = std::array<std::shared_ptr<DigitalChannelData>, kChannelCount>;

    // Takes over `analyzer`, made by `plugin`; the analyzer's callbacks reach `node` until Disconnect. `place` names
    // the node in the instance's lines (" in session 2 node 5"), which may come after the node is gone.
    AnalyzerInstance(std::shared_ptr<const LoadedAnalyzerPlugin> plugin,
                     Analyzer* analyzer,
                     DeviceCollection::Callbacks& node,
                     std::string place);
    // Gives the analyzer back to its plug-in (anything DestroyAnalyzer throws is logged, naming the plug-in and the
    // place), then lets go of the channels and of the plug-in entry.
    ~AnalyzerInstance();

    AnalyzerInstance(const AnalyzerInstance&) = delete;
    AnalyzerInstance& operator=(const AnalyzerInstance&) = delete;

    Analyzer& GetAnalyzer() const { return *mAnalyzer; }
    // Requests the analyzer's stop (the SDK's stop request, which does not wait). The request is final: the
    // analyzer's loop ends at its first check from then on, whenever it runs.
    void RequestStop();
    // Whether a stop was ever requested through RequestStop.
    bool WasStopRequested() const { return mStopRequested.load(); }
    const LoadedAnalyzerPlugin& GetPlugin() const { return *mPlugin; }
    // The collection to hand to the analyzer (Analyzer::Init).
    DeviceCollection& GetDevices() { return mDevices; }
    // The host's calls into the analyzer from its own threads, the analysis loop aside.
    AnalyzerCallGate& Calls() { return mCallGate; }

    // Puts the channels into the device collection, index k as the plug-in's channel k (none where null), in place of
    // those bound before. Only while no analysis runs on the analyzer.
    void BindChannels(const Channels& channels);

    // From now on the analyzer's callbacks no longer reach the node; waits for a callback in progress to return. What a
    // callback runs in the node is the node's own code, whose waits end once the analysis has been asked to stop. Must
    // not be called holding a lock that the node's callbacks take.
    void Disconnect();
    // The instance whose callback into the node the calling thread is in, or null: the node tells by it a callback of
    // the analyzer it holds from a late one of an analyzer it has let go of.
    static const AnalyzerInstance* Calling();

    // A host thread's use of results the analyzer handed over, outside the node's lock (see UseResults); it ends when
    // this is destroyed, which the instance must outlive.
    class ResultsUse {
    public:
        ResultsUse() = default;
        ResultsUse(ResultsUse&& other) noexcept;
        ResultsUse& operator=(ResultsUse&& other) noexcept;
        ~ResultsUse();

    private:
        friend class AnalyzerInstance;
        ResultsUse(AnalyzerInstance& instance, uint64_t id) : mInstance(&instance), mId(id) {}

        AnalyzerInstance* mInstance = nullptr;
        uint64_t mId = 0;
    };
    // Registers the use of `results` by the thread `user`. A hand-over of other results in their place
    // (SetAnalyzerResults) returns to the plug-in only once no use of them by another thread is left, since the plug-in
    // may free them then; this holds also after Disconnect.
    ResultsUse UseResults(AnalyzerResults* results, std::thread::id user);
    // The results the analyzer handed over last, also after Disconnect: a thread that uses others tells by it that its
    // own call into the plug-in has replaced them.
    AnalyzerResults* HandedOverResults() const;

private:
    // Passes the device collection's callbacks on to the node until closed.
    class Gate final : public DeviceCollection::Callbacks {
    public:
        Gate(AnalyzerInstance& owner, DeviceCollection::Callbacks& node) : mOwner(owner), mNode(&node) {}
        void OnSetResults(AnalyzerResults* results) override;
        void OnReportProgress(U64 sample) override;
        void Close();

    private:
        template <typename Call>
        void Forward(Call&& call);

        AnalyzerInstance& mOwner;
        // Guards mNode and mCalls; a leaf: the node is called without it.
        std::mutex mMutex;
        std::condition_variable mIdle;
        DeviceCollection::Callbacks* mNode;
        // Callbacks passed on and not yet returned.
        int mCalls = 0;
    };

    struct Use {
        uint64_t mId = 0;
        AnalyzerResults* mResults = nullptr;
        std::thread::id mUser;
    };
    // After the node has taken `results` in place of the results handed over before: waits until no other thread uses
    // those.
    void AwaitUsesOfReplaced(AnalyzerResults* results);
    void EndUse(uint64_t id);

    std::shared_ptr<const LoadedAnalyzerPlugin> mPlugin;
    Analyzer* mAnalyzer;
    const std::string mPlace;
    // Guards mUses, mNextUse and mHandedOver; a leaf.
    mutable std::mutex mUsesMutex;
    std::condition_variable mUsesEnded;
    std::vector<Use> mUses;
    uint64_t mNextUse = 0;
    AnalyzerResults* mHandedOver = nullptr;
    Gate mGate;
    std::atomic<bool> mStopRequested{false};
    AnalyzerCallGate mCallGate;
    DeviceCollection mDevices;
    Channels mChannels;
    std::array<std::unique_ptr<AnalyzerChannelData>, kChannelCount> mSdkChannels;
};

} // namespace Tervan::Graph
