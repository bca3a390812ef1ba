#pragma once

// The skeleton of the misbehaving test plug-ins: minimal settings, results on the input channel made before the worker
// starts, no simulated channels. A plug-in overrides what misbehaves.

#include "TestPluginParts.h"

#include "analyzer/Analyzer2.h"

#include <memory>

namespace TestPlugins {

class MinimalAnalyzer : public Analyzer2 {
public:
    MinimalAnalyzer() { SetAnalyzerSettings(&mSettings); }
    ~MinimalAnalyzer() override = default;

    void SetupResults() override {
        auto results = std::make_unique<EdgeResults>("M");
        results->AddChannelBubblesWillAppearOn(mSettings.mInput);
        SetAnalyzerResults(results.get());
        mResults = std::move(results);
    }

    void RunAnalysis() override {}
    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    bool NeedsRerun() override { return false; }

protected:
    MinimalSettings mSettings;
    std::unique_ptr<EdgeResults> mResults;
};

} // namespace TestPlugins
