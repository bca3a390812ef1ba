/*
 * Fits the analyzer host into the graph engine by passing the kernel's calls on to a shared
 * implementation object, mInternals. What needs no running node is answered here: the ports with
 * their record types, the initial state and the converters. Initialize creates the object and must
 * come before the calls that use it unchecked; the two queries for tests give false until then.
 */
#include "analyzer_node/AnalyzerNode.h"

#include "analyzer_node/AnalyzerNodeApi.h"
#include "analyzer_node/actions/LegacyAnalyzerActions.h"
#include "analyzer_node/detail/AnalyzerNodeInternals.h"
#include "analyzer_node/records/ListRequestData.h"
#include "analyzer_node/records/ListResultData.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "analyzer_node/state/LegacyAnalyzerState.h"
#include "graph/records/JsonData.h"
#include "graph/records/JsonDataJsonConverter.h"
#include "sample_data/DigitalData.h"
#include "stores/DigitalStoreApi.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "tervan_base/json/ToFromJsonConverter.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalyzerNode, "Tervan::Graph::AnalyzerNode")

namespace {

const NodeKindDescription& Description() {
    // Built on the first call and shared by all nodes of this kind, since nothing in it depends on
    // an instance. Each port is given with its number of indexes and the record types it carries.
    static const NodeKindDescription description{
        {{"requests",
          1,
          {LegacyAnalyzer::RenderRequestData::TypeId().GetName(),
           LegacyAnalyzer::ListRequestData::TypeId().GetName()}}},
        {{"simulation", Detail::AnalyzerNodeInternals::kChannelCount, {DigitalData::TypeId().GetName()}},
         {"results",
          1,
          {LegacyAnalyzer::RenderResultData::TypeId().GetName(), LegacyAnalyzer::ListResultData::TypeId().GetName()}},
         {"frames", 1, {JsonData::TypeId().GetName()}}},
        AnalyzerNodeApi::GetTypeName(),
        DigitalStoreApi::GetTypeName(),
    };
    return description;
}

} // namespace

AnalyzerNode::AnalyzerNode() : Kernel(TypeId()) {}

// Releasing mInternals stops the plug-in's work and may wait up to a grace period for its calls. A
// handler running at that moment holds its own reference, which puts this off until it returns.
AnalyzerNode::~AnalyzerNode() = default;

std::shared_ptr<NodeState> AnalyzerNode::GetInitialState() {
    std::shared_ptr<NodeState> state = Description().MakeInitialState<LegacyAnalyzerState>();
    // Channels 0 to 15.
    state->mApisAccepted->mHighestValidIndex = Detail::AnalyzerNodeInternals::kChannelCount - 1;
    return state;
}

void AnalyzerNode::Initialize(Redux::ReduxStore& store,
                              InternalPipeDock&& dock,
                              DependencyInjector injector,
                              const Configuration& configuration) {
    // A factory is used because the store's handlers refer to the object weakly, which works only
    // once a shared_ptr owns it. If it throws, mInternals stays null.
    mInternals = Detail::AnalyzerNodeInternals::Create(store, std::move(dock), std::move(injector), configuration);
}

bool AnalyzerNode::IsValid(Redux::ReduxStore::Dispatcher&) {
    return true;
}

bool AnalyzerNode::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    return mInternals->ShouldProcess(pipeStates);
}

void AnalyzerNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartExecution(dispatcher);
}

void AnalyzerNode::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    // Each pass ends by dispatching a new check of ShouldProcess, so work still due leads to
    // another pass.
    mInternals->Execute(dispatcher);
}

void AnalyzerNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    // Waits for a push of simulated chunks in progress, but only asks the analysis loop to stop
    // and returns without waiting for it.
    mInternals->ShutdownExecution(dispatcher);
}

bool AnalyzerNode::SuspendExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->SuspendExecution(dispatcher);
    return false;
}

bool AnalyzerNode::IsTextJobRunning() const {
    return mInternals != nullptr && mInternals->IsTextJobRunning();
}

bool AnalyzerNode::IsSimulationStepRunning() const {
    return mInternals != nullptr && mInternals->IsSimulationStepRunning();
}

std::unique_ptr<Api> AnalyzerNode::GetApi() {
    // The interface gets a weak reference, so a node that holds it doesn't keep this one's
    // implementation alive.
    return std::make_unique<AnalyzerNodeApi>(mInternals);
}

void AnalyzerNode::SetApi(std::unique_ptr<Api> api, size_t index) {
    // The interface's type is checked before the index: a wrong interface at index 20 is reported
    // as incompatible, not as out of range.
    mInternals->SetApi(std::move(api), index);
}

void AnalyzerNode::ClearApi(size_t index) {
    mInternals->ClearApi(index);
}

std::vector<std::unique_ptr<Converter>> AnalyzerNode::GetConverters() {
    using namespace LegacyAnalyzerActions;
    // Doesn't touch mInternals, so it can be called before Initialize.
    return MakeConverters<ToFromJsonConverter<LegacyAnalyzerState>, ToFromJsonConverter<LoadAnalyzers>,
                          ToFromJsonConverter<SelectAnalyzer>, ToFromJsonConverter<SetAnalyzerSettings>,
                          ToFromJsonConverter<StartSimulation>, ToFromJsonConverter<StopSimulation>,
                          ToFromJsonConverter<StartAnalysis>, ToFromJsonConverter<StopAnalysis>,
                          ToFromJsonConverter<StartExport>, ToFromJsonConverter<StopExport>,
                          ToFromJsonConverter<LegacyAnalyzer::RenderRequestData>,
                          ToFromJsonConverter<LegacyAnalyzer::RenderResultData>, JsonDataJsonConverter>();
}

} // namespace Tervan::Graph
