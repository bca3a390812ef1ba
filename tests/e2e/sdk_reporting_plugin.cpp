// An analyzer plug-in, "SDK Reporter", whose CreateAnalyzer makes the SDK runtime write its diagnostic lines, for the
// end-to-end tests of the host's end and crash output with a plug-in loaded. Its first CreateAnalyzer opens
// VELOCORE_SDK_REPORTS files it cannot open (StartFile) and adds as many simulation channel descriptors past a group's
// room, one SDK line each, alternately; with VELOCORE_SDK_REPORTER_THEN=crash it then faults at once, those lines still
// queued. With VELOCORE_SDK_REPORTER_THEN=stuck, its second CreateAnalyzer fills standard output (a pipe the test no
// longer reads) and leaves a thread of its own stuck in a printf to it, holding stdout's lock, and says so on standard
// error (kStuckInAPrintf). Links only the SDK, as every plug-in.
#include "analyzer/Analyzer.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/helpers/AnalyzerHelpers.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"
#include "support/StuckStandardOutput.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* kName = "SDK Reporter";
// Written to standard error, directly: std::cerr would flush std::cout first, and wait for stdout's lock.
constexpr std::string_view kStuckInAPrintf = "a thread of the plug-in is stuck in a printf\n";
// A file in a directory that does not exist.
constexpr const char* kUnopenable = "/nonexistent-velocore-directory/report.txt";

std::atomic<int> gCreated{0};

class ReportingAnalyzer : public Analyzer {
public:
    void RunAnalysis() override {}
    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return kName; }
    bool NeedsRerun() override { return false; }
};

std::string_view Then() {
    const char* then = std::getenv("VELOCORE_SDK_REPORTER_THEN");
    return then != nullptr ? then : "";
}

// `count` SDK lines, files that cannot be opened and descriptors past a group's room by turns.
void MakeTheSdkReport(int count) {
    SimulationChannelDescriptorGroup group;
    for (U32 index = 0; index < SimulationChannelDescriptorGroup::kCapacity; ++index) {
        Channel channel(0, index, ChannelDataType::Digital);
        group.Add(channel, 1000000, BitState::Low);
    }
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            AnalyzerHelpers::EndFile(AnalyzerHelpers::StartFile(kUnopenable, false));
        } else {
            Channel channel(0, SimulationChannelDescriptorGroup::kCapacity + static_cast<U32>(i),
                            ChannelDataType::Digital);
            group.Add(channel, 1000000, BitState::Low);
        }
    }
}

} // namespace

const char* GetAnalyzerName() {
    return kName;
}

Analyzer* CreateAnalyzer() {
    if (gCreated++ == 0) {
        const char* reports = std::getenv("VELOCORE_SDK_REPORTS");
        MakeTheSdkReport(reports != nullptr ? std::atoi(reports) : 0);
        if (Then() == "crash") {
            // A store to an address nothing maps (not null, which the sanitizers check before the store).
            volatile uintptr_t address = 8;
            reinterpret_cast<std::atomic<int>*>(address)->store(1, std::memory_order_relaxed);
        }
    } else if (Then() == "stuck") {
        TestSupport::FillStandardOutput();
        TestSupport::BlockAThreadInPrintf();
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kStuckInAPrintf.data(), kStuckInAPrintf.size());
    }
    return new ReportingAnalyzer;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
