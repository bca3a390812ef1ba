/*
 * Wraps raw int16_t sample vectors as analog chunks and forwards the control records between them
 * in the order they are popped. The node's methods are thin: the frame held by the internals does
 * the work with pipes, start and shutdown, and Execute takes one item from it per call. Initialize
 * must come first, since it gives the frame its dock and injector. The port description is static
 * and independent of that.
 */
#include "signal_views/AnalogCreatorNode.h"

#include "graph/records/device/CaptureEndData.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "sample_data/AnalogData.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"

#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

namespace Detail {

class AnalogCreatorNodeInternals {
public:
    // Built once on the first call and then shared by the nodes of this kind. The "in" list
    // doesn't name CaptureEndData, although Execute passes that record on.
    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 1, {VectorData<int16_t>::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
            {{"out", 100, {AnalogData::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
        };
        return description;
    }

    void Execute() {
        // `pass` stays alive until the function returns, so it covers both the pop and the push.
        // When it is refused, nothing is popped and the input waits for a later call.
        const auto pass = mFrame.EnterPass();
        if (!pass) {
            return;
        }
        const auto item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        // The second argument of the push is the sample count: a vector of 5 samples goes out as
        // one chunk with 5. A record whose mData is null still produces a chunk, counted as 0, so
        // each vector gives exactly one.
        if (const auto vector = NodeKindFrame::RecordAs<VectorData<int16_t>>(item)) {
            // The chunk shares the vector's samples; one chunk serves every output.
            mFrame.Push(std::make_shared<const AnalogData>(vector->mData),
                        vector->mData != nullptr ? static_cast<int64_t>(vector->mData->size()) : int64_t{0});
        } else if (item->GetTypeId() == SamplingConfigurationData::TypeId() ||
                   item->GetTypeId() == CaptureEndData::TypeId()) {
            // The end of a capture follows its chunks to the store.
            mFrame.Push(item);
        } else {
            throw std::runtime_error("Data type is unsupported by AnalogCreator");
        }
    }

    // Used directly by the node's methods as well as by Execute above.
    NodeKindFrame mFrame;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(AnalogCreatorNode, "Tervan::Graph::AnalogCreatorNode")

AnalogCreatorNode::AnalogCreatorNode()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::AnalogCreatorNodeInternals>()) {}

AnalogCreatorNode::~AnalogCreatorNode() = default;

std::shared_ptr<NodeState> AnalogCreatorNode::GetInitialState() {
    return Detail::AnalogCreatorNodeInternals::Description().MakeInitialState();
}

void AnalogCreatorNode::Initialize(Redux::ReduxStore& /*store*/,
                                   InternalPipeDock&& dock,
                                   DependencyInjector injector,
                                   const Configuration& /*configuration*/) {
    // The frame takes over the dock and the injector here, before it is told which record type
    // carries the capture data.
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
    mInternals->mFrame.CarryCaptures("AnalogCreatorNode", VectorData<int16_t>::TypeId());
}

bool AnalogCreatorNode::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    // Holds that are due are enough on their own. The pipe states are consulted only when there
    // are none, so the node can run without new input.
    return mInternals->mFrame.HasHoldsDue() || Kernel::ShouldProcess(pipeStates);
}

bool AnalogCreatorNode::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    // Counts the ports in the stored node state, not in the frame. No output, or a second pipe on
    // "in", makes the node invalid.
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1;
}

void AnalogCreatorNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void AnalogCreatorNode::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

void AnalogCreatorNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->mFrame.Shutdown();
}

std::vector<std::unique_ptr<Converter>> AnalogCreatorNode::GetConverters() {
    return {};
}

} // namespace Tervan::Graph
