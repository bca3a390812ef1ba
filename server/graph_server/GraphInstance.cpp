#include "graph_server/GraphInstance.h"

#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/engine/Data.h"
#include "graph/engine/Graph.h"
#include "graph/engine/Node.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/TeardownDeadlineProvider.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/state/GraphState.h"
#include "graph/state/NodeExecutionState.h"
#include "graph_server/RequestMeta.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/tasks/FunctionThrottler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tervan {

namespace Detail {

namespace {

using Graph::CallbackRegistration;
using PortKey = std::pair<std::string, int32_t>;

constexpr std::chrono::milliseconds kStatePublicationInterval{100};

// The key of a port index; an index no key can hold names no declared port.
PortKey MakeKey(const std::string& portName, size_t portIndex) {
    if (portIndex > static_cast<size_t>(INT32_MAX)) {
        throw std::out_of_range("map::at");
    }
    return {portName, static_cast<int32_t>(portIndex)};
}

// The ports of one direction of a SetPorts, by name, so that wiring runs in a fixed order.
std::vector<std::pair<std::string, uint64_t>> SortedPorts(
    const std::unordered_map<std::string, Graph::PortDescription>& ports) {
    std::vector<std::pair<std::string, uint64_t>> sorted;
    sorted.reserve(ports.size());
    for (const auto& [name, port] : ports) {
        sorted.emplace_back(name, port.mLength);
    }
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

class GraphInstanceInternals {
public:
    GraphInstanceInternals(DependencyInjector injector,
                           const std::function<void(rapidjson::Document)>& dataOut,
                           const std::function<void()>& stateChanged,
                           bool publishStateChanges);
    ~GraphInstanceInternals();

    GraphInstanceInternals(const GraphInstanceInternals&) = delete;
    GraphInstanceInternals& operator=(const GraphInstanceInternals&) = delete;

    void Dispatch(const Redux::Action& action);
    void Push(const rapidjson::Value& document);
    GraphStateSnapshot GetState();
    GraphStateText GetStateText();
    ConverterRegistry& GetConverterRegistry() { return mConverterRegistry; }

    Graph::PipeReader ConnectOutput(const std::string& portName, size_t portIndex) {
        return mGraph.ConnectOutput(portName, portIndex);
    }
    void ConnectInput(Graph::PipeReader&& reader, const std::string& portName, size_t portIndex) {
        mGraph.ConnectInput(std::move(reader), portName, portIndex);
    }
    void DisconnectOutput(const std::string& portName, size_t portIndex) {
        mGraph.DisconnectOutput(portName, portIndex);
    }
    void DisconnectInput(const std::string& portName, size_t portIndex) { mGraph.DisconnectInput(portName, portIndex); }

    void DisconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex);
    void ReconnectAutomaticInputConnection(const std::string& portName, size_t portIndex);
    void ReconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex);
    bool IsForwardingOutput(const std::string& portName, size_t portIndex) const {
        return portIndex <= static_cast<size_t>(INT32_MAX) &&
               mOutputRegistrations.contains(PortKey{portName, static_cast<int32_t>(portIndex)});
    }

    void StopStateUpdates() { mStateUpdatesStopped = true; }
    void SetTeardownDeadline(std::chrono::steady_clock::time_point deadline) { mTeardown->Set(deadline); }

private:
    // A graph state and its JSON, kept while it is the state last written.
    struct WrittenState {
        std::shared_ptr<const Graph::GraphState> mState;
        rapidjson::Document mJson;                // not changed once made
        std::shared_ptr<const std::string> mText; // mJson written compactly, once needed; under mStateMutex
    };

    // Numbers a snapshot and gives the current state's JSON, written now unless it is the state last written.
    std::shared_ptr<WrittenState> TakeSnapshot(int32_t& sequenceNumber);
    static void CheckPortCounts(const Graph::GraphActions::SetPorts& setPorts);
    // Wires every declared key. A running graph is suspended once around the whole wiring, rather than stopped and
    // started again for each key: the children that were executing resume after the last key, the others stay as they
    // were, and the graph executes on. A failure of the wiring or of the resume is thrown after both.
    void WirePorts(const Graph::GraphActions::SetPorts& setPorts);
    void WireKeys(const Graph::GraphActions::SetPorts& setPorts);
    // Makes `reader` the key's output reader and forwards what it carries. The old forwarder goes first, so no
    // forwarder ever reads a reader that is being replaced.
    void AttachOutput(const PortKey& key, Graph::PipeReader&& reader);
    CallbackRegistration RegisterForwarder(Graph::PipeReader& reader, const PortKey& key);
    // Runs on the producing thread, inside its push: never throws.
    void ForwardOutput(Graph::PipeReader& reader, const PortKey& key) noexcept;
    void HandleStateChange(const std::shared_ptr<const Graph::GraphState>& state);
    void PublishStateChange();

    // In the injector of the graph's nodes: set before the graph goes, its deadline bounds their waits for plug-ins.
    const std::shared_ptr<Graph::TeardownDeadlineProvider> mTeardown =
        std::make_shared<Graph::TeardownDeadlineProvider>();
    // Destroyed in reverse order: the throttler stops first, the graph node goes last.
    Graph::Node mGraph;
    std::map<PortKey, Graph::PipeReader> mOutputReaders;
    std::map<PortKey, Graph::PipeWriter> mInputWriters;
    ConverterRegistry mConverterRegistry;
    CallbackRegistration mStateSubscription;
    std::map<PortKey, CallbackRegistration> mOutputRegistrations;
    const std::function<void(rapidjson::Document)> mDataOut;
    const std::function<void()> mStateChanged;
    std::atomic<int32_t> mStateChangeCount{0};
    // Set by StopStateUpdates. The subscription itself is released only by the destructor: releasing it waits for a
    // running notification, which may be publishing and so waiting for a lock the owner holds while it stops updates.
    std::atomic<bool> mStateUpdatesStopped{false};
    Helpers::FunctionThrottler mStateThrottler;
    const bool mPublishStateChanges;
    // Guards mSequenceNumber, the taking of a snapshot's state and the state last written, so that numbers and states
    // rise together. Taken under the owner's locks; nothing is locked while it is held.
    RankedMutex mStateMutex{LockRank::kServerInstanceState};
    int32_t mSequenceNumber = 0;
    std::shared_ptr<WrittenState> mWritten; // the state last written
};

GraphInstanceInternals::GraphInstanceInternals(DependencyInjector injector,
                                               const std::function<void(rapidjson::Document)>& dataOut,
                                               const std::function<void()>& stateChanged,
                                               bool publishStateChanges)
    : mGraph(injector.WithFirst(mTeardown), std::make_unique<Graph::Graph>()),
      mDataOut(dataOut),
      mStateChanged(stateChanged),
      mStateThrottler(kStatePublicationInterval),
      mPublishStateChanges(publishStateChanges) {
    mConverterRegistry.AddConverters(mGraph.GetConverters());
    mStateSubscription = mGraph.Subscribe([this](Graph::WorkingToken) {
        HandleStateChange(std::dynamic_pointer_cast<const Graph::GraphState>(mGraph.GetState()));
    });
}

GraphInstanceInternals::~GraphInstanceInternals() {
    try {
        mGraph.Dispatch(Graph::GraphActions::Stop());
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("stopping the graph failed: ") + error.what());
    } catch (...) {
        TERVAN_LOG("stopping the graph failed");
    }
    mStateSubscription.Reset();
    for (auto& [key, registration] : mOutputRegistrations) {
        registration.Reset();
    }
}

void GraphInstanceInternals::Dispatch(const Redux::Action& action) {
    const auto* setPorts = dynamic_cast<const Graph::GraphActions::SetPorts*>(&action);
    if (setPorts != nullptr) {
        CheckPortCounts(*setPorts);
    }
    mGraph.Dispatch(action);
    if (setPorts != nullptr) {
        WirePorts(*setPorts);
    }
}

void GraphInstanceInternals::CheckPortCounts(const Graph::GraphActions::SetPorts& setPorts) {
    uint64_t total = 0;
    for (const auto* ports : {&setPorts.mInputPorts, &setPorts.mOutputPorts}) {
        for (const auto& [name, port] : *ports) {
            if (port.mLength > GraphInstance::kMaxGraphPortIndexes - total) {
                throw std::runtime_error("SetPorts declares too many port indexes");
            }
            total += port.mLength;
        }
    }
}

void GraphInstanceInternals::WirePorts(const Graph::GraphActions::SetPorts& setPorts) {
    const auto declaresAnIndex = [](const auto& ports) {
        return std::any_of(ports.begin(), ports.end(), [](const auto& entry) { return entry.second.mLength > 0; });
    };
    const auto graph = mGraph.GetState();
    const bool suspends = graph != nullptr && graph->mExecutionState == Graph::NodeExecutionState::Executing &&
                          (declaresAnIndex(setPorts.mInputPorts) || declaresAnIndex(setPorts.mOutputPorts));
    if (suspends) {
        Graph::NodeActions::StopExecution suspend;
        suspend.mResumes = true;
        mGraph.Dispatch(suspend);
    }
    std::exception_ptr failure;
    try {
        WireKeys(setPorts);
    } catch (...) {
        failure = std::current_exception();
    }
    if (suspends) {
        try {
            // A resume that fails leaves the graph stopped, its children shut down by the node runtime.
            mGraph.Dispatch(Graph::NodeActions::StartExecution());
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void GraphInstanceInternals::WireKeys(const Graph::GraphActions::SetPorts& setPorts) {
    // Counts were checked against kMaxGraphPortIndexes, so every index fits a key.
    for (const auto& [name, count] : SortedPorts(setPorts.mInputPorts)) {
        for (uint64_t index = 0; index < count; ++index) {
            const PortKey key{name, static_cast<int32_t>(index)};
            // A new writer creates a new pipe; an existing one keeps its pipe and what it holds.
            Graph::PipeWriter& writer = mInputWriters.try_emplace(key).first->second;
            mGraph.ConnectInput(Graph::PipeReader(writer), name, index);
        }
    }
    for (const auto& [name, count] : SortedPorts(setPorts.mOutputPorts)) {
        for (uint64_t index = 0; index < count; ++index) {
            const PortKey key{name, static_cast<int32_t>(index)};
            AttachOutput(key, mGraph.ConnectOutput(name, index));
        }
    }
}

void GraphInstanceInternals::AttachOutput(const PortKey& key, Graph::PipeReader&& reader) {
    if (const auto previous = mOutputRegistrations.find(key); previous != mOutputRegistrations.end()) {
        previous->second.Reset();
    }
    Graph::PipeReader& slot = mOutputReaders[key];
    slot = std::move(reader);
    mOutputRegistrations[key] = RegisterForwarder(slot, key);
}

CallbackRegistration GraphInstanceInternals::RegisterForwarder(Graph::PipeReader& reader, const PortKey& key) {
    // The reader stays in place in its map while the key exists, and the registration goes before it.
    return reader.RegisterDataCallback([this, &reader, key](Graph::WorkingToken) { ForwardOutput(reader, key); });
}

void GraphInstanceInternals::ForwardOutput(Graph::PipeReader& reader, const PortKey& key) noexcept {
    try {
        // Pushes on two threads may both call back for one record: the test and the pop are one step.
        const std::shared_ptr<const Graph::Data> record = reader.TryPop();
        if (record == nullptr) {
            return;
        }
        rapidjson::Document document = mConverterRegistry.ToJson(*record);
        RequestMeta meta;
        meta.mPortName = key.first;
        meta.mPortIndex = key.second;
        const rapidjson::Value metaValue = meta.ToValue(document.GetAllocator());
        JsonSetValueByPointer(document, "/meta", metaValue);
        mDataOut(std::move(document));
    } catch (const std::exception& error) {
        TERVAN_LOG("output record of port " + DiagnosticText::FromClient(key.first) + " " + std::to_string(key.second) +
                   " dropped: " + error.what());
    } catch (...) {
        TERVAN_LOG("output record of port " + DiagnosticText::FromClient(key.first) + " " + std::to_string(key.second) +
                   " dropped");
    }
}

void GraphInstanceInternals::Push(const rapidjson::Value& document) {
    const rapidjson::Value* metaValue = GetValueByPointer(document, "/meta");
    if (metaValue == nullptr) {
        throw std::runtime_error("json value is not an object");
    }
    const RequestMeta meta = RequestMeta::FromValue(*metaValue);
    const std::shared_ptr<const ConvertableObject> object = mConverterRegistry.FromJson(document);
    std::shared_ptr<const Graph::Data> record = std::dynamic_pointer_cast<const Graph::Data>(object);
    if (!meta.mPortName || !meta.mPortIndex) {
        throw std::runtime_error("data sent without a port name and port index");
    }
    TERVAN_LOG("Request of type " + object->GetTypeId().GetName() + " for pipe " +
               DiagnosticText::FromClient(*meta.mPortName) + " " + std::to_string(*meta.mPortIndex));
    const auto writer = mInputWriters.find(PortKey{*meta.mPortName, *meta.mPortIndex});
    if (writer == mInputWriters.end()) {
        TERVAN_LOG("No such pipe");
        throw std::runtime_error("data sent to a port & index that does not exist");
    }
    writer->second.Push(std::move(record));
}

std::shared_ptr<GraphInstanceInternals::WrittenState> GraphInstanceInternals::TakeSnapshot(int32_t& sequenceNumber) {
    std::shared_ptr<const Graph::GraphState> state;
    {
        std::lock_guard lock(mStateMutex);
        sequenceNumber = mSequenceNumber++;
        state = std::dynamic_pointer_cast<const Graph::GraphState>(mGraph.GetState());
        if (state != nullptr && mWritten != nullptr && mWritten->mState == state) {
            return mWritten;
        }
    }
    if (state == nullptr) {
        throw std::runtime_error("the graph node has no graph state");
    }
    // A new state: its nodes may bring converters the registry has not seen.
    mConverterRegistry.AddConverters(mGraph.GetConverters());
    auto written = std::make_shared<WrittenState>();
    written->mState = state;
    written->mJson = mConverterRegistry.ToJson(*state);
    std::lock_guard lock(mStateMutex);
    mWritten = written;
    return written;
}

GraphStateSnapshot GraphInstanceInternals::GetState() {
    GraphStateSnapshot snapshot;
    const std::shared_ptr<const WrittenState> written = TakeSnapshot(snapshot.mSequenceNumber);
    snapshot.mGraphState.CopyFrom(written->mJson, snapshot.mGraphState.GetAllocator());
    return snapshot;
}

GraphStateText GraphInstanceInternals::GetStateText() {
    GraphStateText snapshot;
    const std::shared_ptr<WrittenState> written = TakeSnapshot(snapshot.mSequenceNumber);
    {
        std::lock_guard lock(mStateMutex);
        if (written->mText != nullptr) {
            snapshot.mGraphState = written->mText;
            return snapshot;
        }
    }
    // Two callers may both write it: the texts are the same.
    auto text = std::make_shared<const std::string>(JsonToString(written->mJson, false));
    std::lock_guard lock(mStateMutex);
    written->mText = text;
    snapshot.mGraphState = std::move(text);
    return snapshot;
}

void GraphInstanceInternals::DisconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex) {
    mGraph.DisconnectOutput(portName, portIndex);
    const PortKey key = MakeKey(portName, portIndex);
    mOutputRegistrations.at(key).Reset();
    mOutputRegistrations.erase(key);
}

void GraphInstanceInternals::ReconnectAutomaticInputConnection(const std::string& portName, size_t portIndex) {
    Graph::PipeWriter& writer = mInputWriters.at(MakeKey(portName, portIndex));
    mGraph.ConnectInput(Graph::PipeReader(writer), portName, portIndex);
}

void GraphInstanceInternals::ReconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex) {
    Graph::PipeReader reader = mGraph.ConnectOutput(portName, portIndex);
    const PortKey key = MakeKey(portName, portIndex);
    if (!mOutputReaders.contains(key)) {
        throw std::out_of_range("map::at");
    }
    AttachOutput(key, std::move(reader));
}

void GraphInstanceInternals::HandleStateChange(const std::shared_ptr<const Graph::GraphState>& /*state*/) {
    // The state is not used: a publication takes a fresh snapshot.
    if (mStateUpdatesStopped) {
        return;
    }
    ++mStateChangeCount;
    if (mPublishStateChanges) {
        mStateThrottler.Call([this] { PublishStateChange(); });
    }
}

void GraphInstanceInternals::PublishStateChange() {
    if (mStateUpdatesStopped) {
        return;
    }
    DiagnosticLineWriter::WriteLine("State Handler [" + std::to_string(mStateChangeCount.load()) + "]");
    mStateChanged();
}

} // namespace Detail

GraphInstance::GraphInstance(DependencyInjector injector,
                             const std::function<void(rapidjson::Document)>& dataOut,
                             const std::function<void()>& stateChanged,
                             bool publishStateChanges)
    : mInternals(std::make_unique<Detail::GraphInstanceInternals>(
          std::move(injector), dataOut, stateChanged, publishStateChanges)) {}

GraphInstance::~GraphInstance() = default;
GraphInstance::GraphInstance(GraphInstance&& other) noexcept = default;
GraphInstance& GraphInstance::operator=(GraphInstance&& other) noexcept = default;

void GraphInstance::Dispatch(const Redux::Action& action) {
    mInternals->Dispatch(action);
}

void GraphInstance::Push(const rapidjson::Value& document) {
    mInternals->Push(document);
}

GraphStateSnapshot GraphInstance::GetState() {
    return mInternals->GetState();
}

GraphStateText GraphInstance::GetStateText() {
    return mInternals->GetStateText();
}

ConverterRegistry& GraphInstance::GetConverterRegistry() {
    return mInternals->GetConverterRegistry();
}

Graph::PipeReader GraphInstance::ConnectOutput(const std::string& portName, size_t portIndex) {
    return mInternals->ConnectOutput(portName, portIndex);
}

void GraphInstance::ConnectInput(Graph::PipeReader&& reader, const std::string& portName, size_t portIndex) {
    mInternals->ConnectInput(std::move(reader), portName, portIndex);
}

void GraphInstance::DisconnectOutput(const std::string& portName, size_t portIndex) {
    mInternals->DisconnectOutput(portName, portIndex);
}

void GraphInstance::DisconnectInput(const std::string& portName, size_t portIndex) {
    mInternals->DisconnectInput(portName, portIndex);
}

void GraphInstance::DisconnectAutomaticInputConnection(const std::string& portName, size_t portIndex) {
    mInternals->DisconnectInput(portName, portIndex);
}

void GraphInstance::DisconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex) {
    mInternals->DisconnectAutomaticOutputConnection(portName, portIndex);
}

void GraphInstance::ReconnectAutomaticInputConnection(const std::string& portName, size_t portIndex) {
    mInternals->ReconnectAutomaticInputConnection(portName, portIndex);
}

void GraphInstance::ReconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex) {
    mInternals->ReconnectAutomaticOutputConnection(portName, portIndex);
}

bool GraphInstance::IsForwardingOutput(const std::string& portName, size_t portIndex) const {
    return mInternals->IsForwardingOutput(portName, portIndex);
}

void GraphInstance::StopStateUpdates() {
    mInternals->StopStateUpdates();
}

void GraphInstance::SetTeardownDeadline(std::chrono::steady_clock::time_point deadline) {
    mInternals->SetTeardownDeadline(deadline);
}

} // namespace Tervan
