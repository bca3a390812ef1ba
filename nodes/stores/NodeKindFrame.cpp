#include "stores/NodeKindFrame.h"

#include "graph/engine/NodeIdProvider.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

NodeKindFrame::NodeKindFrame() = default;

NodeKindFrame::~NodeKindFrame() = default;

void NodeKindFrame::Initialize(InternalPipeDock&& dock, DependencyInjector injector) {
    mDock = std::move(dock);
    mInjector = std::move(injector);
}

std::string NodeKindFrame::NodeIdText() const {
    const auto id = mInjector.Get<NodeIdProvider>();
    return id ? " node " + std::to_string(id->GetNodeId()) : std::string();
}

void NodeKindFrame::Start(Dispatcher& dispatcher, const std::string& input, const std::string& output) {
    OpenInput(input, 0);
    OpenOutputs(*GetNodeState(dispatcher), output);
}

void NodeKindFrame::OpenInput(const std::string& name, uint64_t index) {
    const Port port{name, static_cast<size_t>(index)};
    {
        std::lock_guard lock(mMutex);
        if (mReaders.contains(port)) {
            return;
        }
    }
    // Start operations never overlap one another, so nothing opens this port meanwhile.
    auto reader = std::make_shared<PipeReader>(mDock.GetInputReader(name, port.index));
    std::lock_guard lock(mMutex);
    mReaders.emplace(port, std::move(reader));
}

void NodeKindFrame::OpenOutputs(const NodeState& state, const std::string& name) {
    const auto found = state.mOutputPorts.find(name);
    mWriters.Open(mDock, name,
                  found != state.mOutputPorts.end() ? found->second.mAttachedIndexes : std::vector<uint64_t>{});
}

std::shared_ptr<PipeReader> NodeKindFrame::FindReader(const std::string& name, uint64_t index) const {
    std::lock_guard lock(mMutex);
    const auto found = mReaders.find(Port{name, static_cast<size_t>(index)});
    return found != mReaders.end() ? found->second : nullptr;
}

bool NodeKindFrame::HasData(const std::string& name, uint64_t index) const {
    const auto reader = FindReader(name, index);
    return reader != nullptr && reader->HasData();
}

std::shared_ptr<const Data> NodeKindFrame::Pop(const std::string& name, uint64_t index) {
    const auto reader = FindReader(name, index);
    // One step: a drain at stop may race a pass for the last record.
    return reader != nullptr ? reader->TryPop() : nullptr;
}

void NodeKindFrame::Push(const std::shared_ptr<const Data>& record) const {
    mWriters.Push(record);
}

size_t NodeKindFrame::GetWriterCount() const {
    return mWriters.GetCount();
}

std::shared_ptr<const NodeState> NodeKindFrame::GetNodeState(Dispatcher& dispatcher) {
    auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
    if (state == nullptr) {
        throw std::runtime_error("Node state is not a NodeState");
    }
    return state;
}

size_t NodeKindFrame::CountAttached(const PortMap& ports, const std::string& name) {
    const auto found = ports.find(name);
    return found != ports.end() ? found->second.mAttachedIndexes.size() : 0;
}

} // namespace Tervan::Graph
