#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"

class AnalyzerChannelData;
class AnalyzerResults;
class AnalyzerSettings;
class DeviceCollection;
class SimulationChannelDescriptor;
// Named in Init's signature only.
class ConditionManager;
class ProgressManager;

namespace AnalyzerDetail {
struct AnalyzerInternals;
} // namespace AnalyzerDetail

// Base of every protocol analyzer. It gives the plug-in its context (its settings, the host's device collection with
// channel data, results hand-over, sample rate and progress) and the cooperative stop of the worker loop. The library
// starts no thread: the host runs InitialWorkerThread on a thread of its own, and calls BuildSimulationChannels from
// another. Copies share one private block, the stop request included. A plug-in's code runs in the host's process: a
// fault in it (a crash, or freeing what the host still uses) ends the whole host, with every client's session.
class ANALYZER_EXPORT Analyzer {
public:
    Analyzer();
    Analyzer(const Analyzer& other);
    Analyzer& operator=(const Analyzer& other);
    // Frees the private block; settings, results and device collection stay with their owners.
    virtual ~Analyzer() = 0;

    // The plug-in's analysis loop, run by InitialWorkerThread on a new thread of the host once per analyzer, at the
    // StartAnalysis that starts its analysis, after Init (and SetupResults); a stopped analyzer does not run again. It
    // calls CheckIfThreadShouldExit regularly.
    virtual void RunAnalysis() = 0;
    // Extends the analyzer's simulated channels so that their transitions reach at least `newestSampleRequested` (at
    // `sampleRate`), writes the address of its descriptor array into `simulationChannels` and returns their count.
    // The descriptors stay the analyzer's. Called repeatedly while a capture is simulated, never on the worker thread.
    virtual U32 BuildSimulationChannels(U64 newestSampleRequested,
                                        U32 sampleRate,
                                        SimulationChannelDescriptor** simulationChannels) = 0;
    // The lowest sample rate at which the analyzer decodes reliably. The host never calls it: the analyzer state's
    // "minimumSimulationSampleRate" reads 0.
    virtual U32 GetMinimumSampleRateHz() = 0;
    // The analyzer's display name.
    virtual const char* GetAnalyzerName() const = 0;
    // Whether the analysis must run again (for instance after its settings changed).
    virtual bool NeedsRerun() = 0;

    void SetAnalyzerSettings(AnalyzerSettings* settings);
    // Null until set.
    AnalyzerSettings* GetAnalyzerSettings();

    // Keeps the host's collection; the two managers are not used (the host passes null). The host calls it at the
    // start of the analyzer's analysis, before SetupResults and RunAnalysis.
    void Init(DeviceCollection* deviceCollection, ConditionManager* conditionManager, ProgressManager* progressManager);

    // The collection's data for a digital channel of device 0; null for any other channel or without a collection.
    AnalyzerChannelData* GetAnalyzerChannelData(Channel& channel);
    // The collection's results into `results`, and whether there are any; null and false without a collection.
    bool GetAnalyzerResults(AnalyzerResults** results);
    // Hands the plug-in's results (still owned by the plug-in) to the host; dropped without a collection. The host
    // reads them from its own threads for as long as they are set, also after the loop has returned: keep the object
    // alive until SetAnalyzerResults with another one (or null) has returned, or until the analyzer is destroyed. To
    // replace it, hand over the new one first, then free the old one; the host may use the old one's texts meanwhile.
    // Called from the analysis loop while rows of the results it replaces still wait to be sent, it returns once they
    // have left (a poll every 100 ms), or at once when the analysis is stopped.
    void SetAnalyzerResults(AnalyzerResults* results);
    // The collection's sample rate, the rate the channels' data was sampled at (0 while the host knows none); 1
    // without a collection.
    U32 GetSampleRate();
    // Tells the host the analysis has progressed up to the sample; dropped without a collection.
    void ReportProgress(U64 sampleNumber);

    // 5000000 (5 MHz) in this build, whatever the host's rate. The host reads the simulated channels at the rate it
    // passes to BuildSimulationChannels (that of the store the simulation feeds), so a plug-in builds them at that
    // `sampleRate`, not at this one; AnalyzerHelpers::AdjustSimulationTargetSample converts a target sample between the
    // two where a generator counts at this rate.
    U32 GetSimulationSampleRate();
    U64 GetTriggerSample();

    // Requests the worker to stop, without waiting; the request is never withdrawn, so a new run needs a new analyzer.
    void StopWorkerThread();
    // The same as StopWorkerThread.
    void KillThread();
    // Leaves the analysis (unwinding to InitialWorkerThread) once a stop was requested.
    void CheckIfThreadShouldExit();
    // The body of the host's analysis thread: runs RunAnalysis and returns normally when it left through a stop
    // request; any other exception passes to the caller.
    void InitialWorkerThread();

private:
    AnalyzerDetail::AnalyzerInternals* mInternals;
};

// The three functions a plug-in library defines and exports; the analyzer host loads them by name.
extern "C" {
// The analyzer's display name, owned by the library; never null.
ANALYZER_PLUGIN_EXPORT const char* GetAnalyzerName();
// A new analyzer, the caller's until it is passed back to DestroyAnalyzer.
ANALYZER_PLUGIN_EXPORT Analyzer* CreateAnalyzer();
// Deletes an analyzer made by CreateAnalyzer with the library's own allocator.
ANALYZER_PLUGIN_EXPORT void DestroyAnalyzer(Analyzer* analyzer);
}
