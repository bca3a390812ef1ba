// A simulation generator that does not return: each call creates the file named by the environment variable
// STUCK_GENERATOR_RELEASE_FILE with ".entered" added, waits until the file that variable names exists, and then returns
// no channels. Its analysis loop returns at once. Built, like Stubborn, without the shared test parts, so that its
// unloading can be watched.
#include "analyzer/Analyzer.h"
#include "analyzer/settings/AnalyzerSettings.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char* ReleaseFile() {
    return std::getenv("STUCK_GENERATOR_RELEASE_FILE");
}

bool Released() {
    const char* file = ReleaseFile();
    return file != nullptr && ::access(file, F_OK) == 0;
}

class NoSettings : public AnalyzerSettings {
public:
    bool ApplyInterfaceValues() override { return true; }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }
};

class StuckGenerator : public Analyzer {
public:
    StuckGenerator() { SetAnalyzerSettings(&mSettings); }

    void RunAnalysis() override {}
    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        if (const char* file = ReleaseFile()) {
            std::ofstream(std::string(file) + ".entered").close();
        }
        while (!Released()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Stuck Generator"; }
    bool NeedsRerun() override { return false; }

private:
    NoSettings mSettings;
};

} // namespace

const char* GetAnalyzerName() {
    return "Stuck Generator";
}

Analyzer* CreateAnalyzer() {
    return new StuckGenerator;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
