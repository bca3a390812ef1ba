#pragma once

// Shared by the analyzer host node's suites: the test plug-ins' files, and a node kernel in a harness whose clock the
// test moves.

#include "analyzer_node/AnalyzerNode.h"
#include "analyzer_node/actions/LegacyAnalyzerActions.h"
#include "analyzer_node/state/LegacyAnalyzerState.h"
#include "support/ManualClock.h"
#include "support/NodeHarness.h"
#include "tervan_base/Utilities.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace AnalyzerNodeTestSupport {

#ifdef ANALYZER_NODE_TEST_PLUGIN_DIR
// The library file of test plug-in `name` (the target name: "EdgeCounter", "NullName", ...).
inline std::filesystem::path PluginFile(const std::string& name) {
    return std::filesystem::path(ANALYZER_NODE_TEST_PLUGIN_DIR) / Tervan::Utilities::LibraryFileName(name);
}
#endif

// The clock starts at 1 s past the epoch.
inline constexpr int64_t kClockStart = 1'000'000'000;
inline constexpr int64_t kPeriod = 100'000'000;

// An analyzer node kernel in a NodeHarness with a ManualClock. Actions go through the store as a routed client
// action would: synchronously, under its dispatch lock.
class AnalyzerHarness {
public:
    explicit AnalyzerHarness(size_t threads = 1)
        : mClock(std::make_shared<TestSupport::ManualClock>(kClockStart)),
          mHarness(std::make_unique<Tervan::Graph::AnalyzerNode>(), threads, {mClock->MakeProvider()}) {}

    TestSupport::NodeHarness& Harness() { return mHarness; }
    TestSupport::ManualClock& Clock() { return *mClock; }
    Tervan::Graph::AnalyzerNode& Kernel() { return mHarness.GetKernelAs<Tervan::Graph::AnalyzerNode>(); }

    void Dispatch(const Tervan::Redux::Action& action) { mHarness.GetStore().Dispatch(action); }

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

    void Select(const std::string& name, const std::string& analyzerId = "") {
        Tervan::Graph::LegacyAnalyzerActions::SelectAnalyzer select;
        select.mAnalyzerPlugin.mName = name;
        select.mAnalyzerId = analyzerId;
        Dispatch(select);
    }

private:
    std::shared_ptr<TestSupport::ManualClock> mClock;
    TestSupport::NodeHarness mHarness;
};

} // namespace AnalyzerNodeTestSupport
