// A simulation generator that takes 3 s per call, then makes one channel as the shared simulation does (it toggles
// every 10 samples). Its analysis loop returns at once.
#include "MinimalAnalyzer.h"

#include <chrono>
#include <thread>

namespace {

class SlowGenerator : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Slow Generator"; }
    U32 BuildSimulationChannels(U64 newestSampleRequested,
                                U32 sampleRate,
                                SimulationChannelDescriptor** channels) override {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return mSimulation.Build(newestSampleRequested, sampleRate, channels);
    }

private:
    TestPlugins::Simulation mSimulation{1};
};

} // namespace

const char* GetAnalyzerName() {
    return "Slow Generator";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<SlowGenerator>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
