#pragma once

// Shared by the analyzer host node's suites: the test plug-ins' files, and a node kernel in a harness whose clock the
// test moves.

#include "analyzer_node/AnalyzerNode.h"
#include "analyzer_node/actions/LegacyAnalyzerActions.h"
#include "analyzer_node/state/LegacyAnalyzerState.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/SessionIdProvider.h"
#include "graph/records/BitState.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "stores/DigitalStoreApi.h"
#include "support/ManualClock.h"
#include "support/NodeHarness.h"
#include "tervan_base/Utilities.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace AnalyzerNodeTestSupport {

#ifdef ANALYZER_NODE_TEST_PLUGIN_DIR
// The library file of test plug-in `name` (the target name: "EdgeCounter", "NullName", ...).
inline std::filesystem::path PluginFile(const std::string& name) {
    return std::filesystem::path(ANALYZER_NODE_TEST_PLUGIN_DIR) / Tervan::Utilities::LibraryFileName(name);
}
#endif

// A chunk of runs of alternating level, the first at `first`, at `rate` samples per second.
inline std::shared_ptr<Tervan::Graph::DigitalData> MakeChunk(const std::vector<uint64_t>& runs,
                                                             Tervan::Digital::BitState first,
                                                             int64_t rate = 1'000'000) {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    for (const uint64_t run : runs) {
        Tervan::Digital::AppendRunLength(*bytes, run);
    }
    Tervan::Digital::ByteArray array(bytes->data(), bytes->size(),
                                     [bytes](const uint8_t*, uint64_t) mutable { bytes.reset(); });
    return Tervan::Graph::DigitalData::FromSampleSequence(
        Tervan::Digital::SampleSequence::Create(std::move(array), first, rate, 1));
}

// One digital channel as a store node keeps it, and the interfaces a store hands out over it.
class TestStore {
public:
    // No sampling configuration for a rate of 0.
    explicit TestStore(double rate = 1e6, const Tervan::GraphTime& sampleZero = Tervan::GraphTime())
        : mCollection(Tervan::Graph::DigitalDataCollection::Configuration{}) {
        if (rate > 0.0) {
            mCollection.SetSamplingConfiguration(Tervan::SamplingConfiguration{rate, sampleZero});
        }
    }

    // Appends one chunk of runs.
    void Append(const std::vector<uint64_t>& runs, Tervan::Digital::BitState first) {
        mCollection.AddData(MakeChunk(runs, first));
    }

    std::unique_ptr<Tervan::Graph::DigitalStoreApi> Api() const {
        return std::make_unique<Tervan::Graph::DigitalStoreApi>(mCollection);
    }

    Tervan::Graph::DigitalDataCollection& Collection() { return mCollection; }

private:
    Tervan::Graph::DigitalDataCollection mCollection;
};

// Waits until `condition` holds: for work of the analysis worker, whose end nothing signals. It checks every
// millisecond rather than spinning, which would take the core the worker needs on a busy machine. Callers guard the
// wait with a Watchdog.
inline void WaitUntil(const std::function<bool()>& condition) {
    while (!condition()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The clock starts at 1 s past the epoch.
inline constexpr int64_t kClockStart = 1'000'000'000;
inline constexpr int64_t kPeriod = 100'000'000;

// The session and node the harness's node is in, as a graph of the server tells it to the node's lines.
inline constexpr int32_t kSessionId = 31;
inline constexpr uint64_t kNodeId = 3;
inline constexpr const char* kPlace = " in session 31 node 3";

// An analyzer node kernel in a NodeHarness with a ManualClock. Actions go through the store as a routed client
// action would: synchronously, under its dispatch lock. `extraProviders` join the injector (a graph's teardown
// deadline, say).
class AnalyzerHarness {
public:
    explicit AnalyzerHarness(size_t threads = 1, const TestSupport::TestInjector::Providers& extraProviders = {})
        : mClock(std::make_shared<TestSupport::ManualClock>(kClockStart)),
          mHarness(std::make_unique<Tervan::Graph::AnalyzerNode>(), threads, Providers(*mClock, extraProviders)) {}

    TestSupport::NodeHarness& Harness() { return mHarness; }
    TestSupport::ManualClock& Clock() { return *mClock; }
    Tervan::Graph::AnalyzerNode& Kernel() { return mHarness.GetKernelAs<Tervan::Graph::AnalyzerNode>(); }

    void Dispatch(const Tervan::Redux::Action& action) { mHarness.GetStore().Dispatch(action); }

    // Passes until the node is idle and its text thread runs no job: the rows and render answers that thread makes are
    // pushed by the passes that follow it. Returns the passes run. Callers guard it with a Watchdog.
    size_t Settle() {
        size_t passes = 0;
        for (;;) {
            passes += mHarness.RunUntilIdle();
            if (!Kernel().IsTextJobRunning()) {
                if (!mHarness.ShouldProcess()) {
                    return passes;
                }
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<const Tervan::Graph::LegacyAnalyzerState> State() const {
        auto state = mHarness.GetStateAs<Tervan::Graph::LegacyAnalyzerState>();
        if (state == nullptr) {
            throw std::logic_error("the node's state is not a LegacyAnalyzerState");
        }
        return state;
    }

    std::vector<std::string> PluginNames() const {
        std::vector<std::string> names;
        for (const auto& plugin : State()->mAvailableAnalyzerPlugins) {
            names.push_back(plugin.mName);
        }
        return names;
    }

    void Load(const std::filesystem::path& path) {
        Tervan::Graph::LegacyAnalyzerActions::LoadAnalyzers load;
        load.mPath = path;
        Dispatch(load);
    }

    void SetSettings(const std::vector<Tervan::Graph::AnalyzerSettingValue>& values) {
        Tervan::Graph::LegacyAnalyzerActions::SetAnalyzerSettings set;
        set.mNewSettings = values;
        Dispatch(set);
    }

    void StartAnalysis(const Tervan::GraphTime& from = Tervan::GraphTime()) {
        Tervan::Graph::LegacyAnalyzerActions::StartAnalysis start;
        start.mStartingTime = from;
        Dispatch(start);
    }

    void StopAnalysis() { Dispatch(Tervan::Graph::LegacyAnalyzerActions::StopAnalysis()); }

    // The ready status of the state's current analyzer (std::logic_error when there is none).
    Tervan::Graph::Ready Ready() const {
        const auto state = State();
        if (!state->mCurrentAnalyzer ||
            !std::holds_alternative<Tervan::Graph::Ready>(state->mCurrentAnalyzer->mState)) {
            throw std::logic_error("the current analyzer is not ready");
        }
        return std::get<Tervan::Graph::Ready>(state->mCurrentAnalyzer->mState);
    }

    void Select(const std::string& name, const std::string& analyzerId = "") {
        Tervan::Graph::LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = name;
        select.mAnalyzerId = analyzerId;
        Dispatch(select);
    }

private:
    static TestSupport::TestInjector::Providers Providers(TestSupport::ManualClock& clock,
                                                          const TestSupport::TestInjector::Providers& extraProviders) {
        TestSupport::TestInjector::Providers providers{clock.MakeProvider(),
                                                       std::make_shared<Tervan::Graph::NodeIdProvider>(kNodeId),
                                                       std::make_shared<Tervan::Graph::SessionIdProvider>(kSessionId)};
        providers.insert(providers.end(), extraProviders.begin(), extraProviders.end());
        return providers;
    }

    std::shared_ptr<TestSupport::ManualClock> mClock;
    TestSupport::NodeHarness mHarness;
};

} // namespace AnalyzerNodeTestSupport
