// An analysis loop that never checks the stop request: it spins until the test releases it, through the exported
// StubbornRelease or by creating the file that the environment variable STUBBORN_RELEASE_FILE names. The test reads
// how many loops run and how many analyzers are alive through the other two exports. Built without the shared test
// parts and without anything that makes the loader keep a library for good, so that its unloading can be watched.
#include "analyzer/Analyzer.h"
#include "analyzer/settings/AnalyzerSettings.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#define STUBBORN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<bool> gReleased{false};
std::atomic<int> gLoops{0};
std::atomic<int> gAlive{0};

bool Released() {
    const char* file = std::getenv("STUBBORN_RELEASE_FILE");
    return gReleased.load() || (file != nullptr && ::access(file, F_OK) == 0);
}

class NoSettings : public AnalyzerSettings {
public:
    bool ApplyInterfaceValues() override { return true; }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }
};

class Stubborn : public Analyzer {
public:
    Stubborn() {
        SetAnalyzerSettings(&mSettings);
        ++gAlive;
    }
    ~Stubborn() override { --gAlive; }

    void RunAnalysis() override {
        ++gLoops;
        while (!Released()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --gLoops;
    }
    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Stubborn"; }
    bool NeedsRerun() override { return false; }

private:
    NoSettings mSettings;
};

} // namespace

STUBBORN_EXPORT void StubbornRelease() {
    gReleased = true;
}

STUBBORN_EXPORT int StubbornLoops() {
    return gLoops.load();
}

STUBBORN_EXPORT int StubbornAnalyzersAlive() {
    return gAlive.load();
}

const char* GetAnalyzerName() {
    return "Stubborn";
}

Analyzer* CreateAnalyzer() {
    return new Stubborn;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
