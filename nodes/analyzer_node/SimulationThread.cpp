#include "analyzer_node/SimulationThread.h"

#include "analyzer/Analyzer.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer_node/SimulatedChannelData.h"

#include <algorithm>
#include <exception>

namespace Tervan::Graph {

SimulationThread::Step SimulationThread::MakeStep(Context& context, const StepRequest& request) {
    Step step;
    step.mRun = request.mRun;
    AnalyzerInstance& instance = context.Instance();
    // The generator reads the analyzer's settings: no settings change runs meanwhile.
    AnalyzerCallGate::Call entry = instance.Calls().EnterShared("BuildSimulationChannels");
    SimulationChannelDescriptor* descriptors = nullptr;
    U32 count = 0;
    context.MakeCall([&] {
        entry.Make([&] {
            try {
                count = instance.GetAnalyzer().BuildSimulationChannels(request.mTargetSample, request.mSampleRate,
                                                                       &descriptors);
            } catch (const std::exception& error) {
                // The step passes without data, so a plug-in that keeps failing does not keep the node busy. The
                // node says so.
                step.mFailed = true;
                step.mWhat = error.what();
            } catch (...) {
                step.mFailed = true;
            }
        });
    });
    if (step.mFailed || descriptors == nullptr) {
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
