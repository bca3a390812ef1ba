/*
 * Keeps an analyzer's settings, device collection and stop flag in one shared block, and forwards
 * the plug-in's requests to the collection once Init has stored it. Until then the accessors fall
 * back to null, false or a rate of 1, and results and progress are dropped. Stopping is
 * cooperative: the request sets the flag, CheckIfThreadShouldExit sees it inside the analysis
 * loop, and the exception thrown there unwinds to InitialWorkerThread.
 */
#include "analyzer/Analyzer.h"

#include <atomic>

#include "analyzer/DeviceCollection.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

struct AnalyzerInternals : SharedBlock {
    AnalyzerSettings* mSettings = nullptr;
    // Set once by a stop request from the controlling thread, read by the worker at each check; never cleared.
    std::atomic<bool> mKill{false};
    DeviceCollection* mDeviceCollection = nullptr;
};

namespace {

// Unwinds the worker from CheckIfThreadShouldExit to InitialWorkerThread. Not a std::exception, so a plug-in handler
// written for standard exceptions lets it pass.
class WorkerThreadExitException {};

constexpr U32 kSimulationSampleRate = 5000000;

} // namespace

} // namespace AnalyzerDetail

Analyzer::Analyzer() : mInternals(new AnalyzerDetail::AnalyzerInternals) {}

Analyzer::Analyzer(const Analyzer& other) : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

Analyzer& Analyzer::operator=(const Analyzer& other) {
    // The target gives up its own settings, collection and stop flag for those of the other, so a
    // stop already requested there applies to it too.
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

Analyzer::~Analyzer() {
    AnalyzerDetail::Release(mInternals);
}

void Analyzer::SetAnalyzerSettings(AnalyzerSettings* settings) {
    mInternals->mSettings = settings;
}

AnalyzerSettings* Analyzer::GetAnalyzerSettings() {
    return mInternals->mSettings;
}

void Analyzer::Init(DeviceCollection* deviceCollection, ConditionManager*, ProgressManager*) {
    mInternals->mDeviceCollection = deviceCollection;
}

AnalyzerChannelData* Analyzer::GetAnalyzerChannelData(Channel& channel) {
    DeviceCollection* collection = mInternals->mDeviceCollection;
    // The collection is keyed by channel index alone, so device and data type must be ruled out
    // first; otherwise a non-digital channel 3 would get the digital data stored under 3.
    if (collection == nullptr || channel.mDeviceId != 0 || channel.mDataType != ChannelDataType::Digital) {
        return nullptr;
    }
    return collection->GetChannelData(channel.mChannelIndex).get();
}

bool Analyzer::GetAnalyzerResults(AnalyzerResults** results) {
    DeviceCollection* collection = mInternals->mDeviceCollection;
    *results = collection != nullptr ? collection->GetResults().get() : nullptr;
    // Also false when a collection exists but no results have been handed over yet.
    return *results != nullptr;
}

void Analyzer::SetAnalyzerResults(AnalyzerResults* results) {
    if (DeviceCollection* collection = mInternals->mDeviceCollection) {
        collection->SetResults(results);
    }
}

U32 Analyzer::GetSampleRate() {
    DeviceCollection* collection = mInternals->mDeviceCollection;
    return collection != nullptr ? collection->GetSampleRate() : 1;
}

void Analyzer::ReportProgress(U64 sampleNumber) {
    if (DeviceCollection* collection = mInternals->mDeviceCollection) {
        collection->ReportProgress(sampleNumber);
    }
}

U32 Analyzer::GetSimulationSampleRate() {
    return AnalyzerDetail::kSimulationSampleRate;
}

U64 Analyzer::GetTriggerSample() {
    return 0;
}

void Analyzer::StopWorkerThread() {
    mInternals->mKill.exchange(true, std::memory_order_seq_cst);
}

void Analyzer::KillThread() {
    StopWorkerThread();
}

void Analyzer::CheckIfThreadShouldExit() {
    // Throwing lets the check sit at any call depth below RunAnalysis and still destroys the
    // locals on the way out. A catch-all handler in between that does not rethrow keeps the loop
    // running until the next check.
    if (mInternals->mKill.load(std::memory_order_seq_cst)) {
        throw AnalyzerDetail::WorkerThreadExitException();
    }
}

void Analyzer::InitialWorkerThread() {
    try {
        RunAnalysis();
    } catch (const AnalyzerDetail::WorkerThreadExitException&) {
        // The stop request ended the analysis.
    }
}
