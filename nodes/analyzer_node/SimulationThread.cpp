#include "analyzer_node/SimulationThread.h"

#include "analyzer/Analyzer.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer_node/SimulatedChannelData.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <algorithm>
#include <exception>

namespace Tervan::Graph {

SimulationThread::Step SimulationThread::MakeStep(AnalyzerInstance& instance, const StepRequest& request) {
    Step step;
    step.mRun = request.mRun;
    // The generator reads the analyzer's settings: no settings change runs meanwhile.
    const AnalyzerCallGate::Call call = instance.Calls().EnterShared("BuildSimulationChannels");
    SimulationChannelDescriptor* descriptors = nullptr;
    U32 count = 0;
    try {
        count =
            instance.GetAnalyzer().BuildSimulationChannels(request.mTargetSample, request.mSampleRate, &descriptors);
    } catch (const std::exception& error) {
        // The step passes without data, so a plug-in that keeps failing does not keep the node busy.
        TERVAN_LOG("Simulation step failed: " + DiagnosticText::FromClient(error.what()));
        return step;
    } catch (...) {
        TERVAN_LOG("Simulation step failed with an unknown error");
        return step;
    }
    if (descriptors == nullptr) {
        return step;
    }
    for (size_t index = 0; index < std::min<size_t>(count, kChannelCount); ++index) {
        auto* data = static_cast<SimulationChannelDescriptorData*>(descriptors[index].GetData());
        step.mChunks.emplace_back(index, MakeDigitalDataFromSimulationData(*data));
        data->ClearTransitions();
    }
    return step;
}

} // namespace Tervan::Graph
