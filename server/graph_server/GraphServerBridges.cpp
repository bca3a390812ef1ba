// The bridges between graph instances: GraphServerInternals' handling of the add and remove bridge requests, and the
// restoring of a bridge partner's own connections when the other side ends.

#include "graph_server/AddBridgeResponseData.h"
#include "graph_server/RemoveBridgeResponseData.h"
#include "graph_server/detail/GraphServerInternals.h"
#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Detail {

namespace {

// Whether the graph state declares the port with the index and records a connection at that index.
bool IsConnectedPort(const rapidjson::Value& graphState,
                     const char* direction,
                     const std::string& name,
                     int32_t index) {
    if (index < 0 || !graphState.IsObject()) {
        return false;
    }
    const auto ports = graphState.FindMember(direction);
    if (ports == graphState.MemberEnd() || !ports->value.IsObject()) {
        return false;
    }
    const auto port = ports->value.FindMember(name);
    if (port == ports->value.MemberEnd() || !port->value.IsObject()) {
        return false;
    }
    const auto length = port->value.FindMember("length");
    if (length == port->value.MemberEnd() || !length->value.IsUint64() ||
        static_cast<uint64_t>(index) >= length->value.GetUint64()) {
        return false;
    }
    const auto attached = port->value.FindMember("attachedIndexes");
    if (attached == port->value.MemberEnd() || !attached->value.IsArray()) {
        return false;
    }
    const auto& indexes = attached->value.GetArray();
    return std::any_of(indexes.begin(), indexes.end(), [index](const rapidjson::Value& attachedIndex) {
        return attachedIndex.IsUint64() && attachedIndex.GetUint64() == static_cast<uint64_t>(index);
    });
}

// The member `name` of `value` when `value` is an object holding it, else null.
const rapidjson::Value* MemberOf(const rapidjson::Value& value, const char* name) {
    if (!value.IsObject()) {
        return nullptr;
    }
    const auto found = value.FindMember(name);
    return found != value.MemberEnd() ? &found->value : nullptr;
}

// The running capture of a capture interface node that a pipe of the graph feeds straight into output port (name,
// index), as "capture N of device D in session S (node X)"; empty when none runs into it.
std::string CaptureInto(const rapidjson::Value& graphState, int32_t session, const std::string& name, int32_t index) {
    const rapidjson::Value* graph = MemberOf(graphState, "graph");
    const rapidjson::Value* pipes = graph != nullptr ? MemberOf(*graph, "pipes") : nullptr;
    const rapidjson::Value* nodes = graph != nullptr ? MemberOf(*graph, "nodes") : nullptr;
    if (pipes == nullptr || nodes == nullptr || !pipes->IsObject() || !nodes->IsObject()) {
        return {};
    }
    for (const auto& entry : pipes->GetObject()) {
        const rapidjson::Value* from = MemberOf(entry.value, "from");
        const rapidjson::Value* to = MemberOf(entry.value, "to");
        const rapidjson::Value* toNode = to != nullptr ? MemberOf(*to, "nodeId") : nullptr;
        const rapidjson::Value* toName = to != nullptr ? MemberOf(*to, "portName") : nullptr;
        const rapidjson::Value* toIndex = to != nullptr ? MemberOf(*to, "portIndex") : nullptr;
        const rapidjson::Value* fromNode = from != nullptr ? MemberOf(*from, "nodeId") : nullptr;
        if (toNode == nullptr || !toNode->IsUint64() || toNode->GetUint64() != 0 || toName == nullptr ||
            !toName->IsString() || name != toName->GetString() || toIndex == nullptr || !toIndex->IsUint64() ||
            toIndex->GetUint64() != static_cast<uint64_t>(index) || fromNode == nullptr || !fromNode->IsUint64()) {
            continue;
        }
        const std::string id = std::to_string(fromNode->GetUint64());
        const rapidjson::Value* node = MemberOf(*nodes, id.c_str());
        const rapidjson::Value* device = node != nullptr ? MemberOf(*node, "capturingDevice") : nullptr;
        const rapidjson::Value* number = node != nullptr ? MemberOf(*node, "captureNumber") : nullptr;
        if (device != nullptr && device->IsString() && number != nullptr && number->IsUint64()) {
            return "capture " + std::to_string(number->GetUint64()) + " of device " + device->GetString() +
                   " in session " + std::to_string(session) + " (node " + id + ")";
        }
    }
    return {};
}

bool SameOutput(const Bridge& left, const Bridge& right) {
    return left.mFromGraphId == right.mFromGraphId && left.mFromPortName == right.mFromPortName &&
           left.mFromPortIndex == right.mFromPortIndex;
}

bool SameInput(const Bridge& left, const Bridge& right) {
    return left.mToGraphId == right.mToGraphId && left.mToPortName == right.mToPortName &&
           left.mToPortIndex == right.mToPortIndex;
}

// The "meta" of the bridge replies: the destination only.
RequestMeta BridgeReplyMeta() {
    RequestMeta meta;
    meta.mDestination = RequestMeta::Destination::GraphServer;
    return meta;
}

// How one step of adding a bridge is undone, and how to tell that the port is back as it was before that step.
struct UndoStep {
    const char* mWhat;
    std::function<void()> mUndo;
    std::function<bool()> mIsUndone;
};

// Runs `step` to undo a done one, and never throws, so that the steps before it are still undone. A step that throws
// may still have made its change: on an executing graph a connection change takes effect before the graph restarts,
// and a restart that fails fails the undoing as it failed the bridge, which is reported already; so is a change the
// graph refuses because the step it undoes never took effect. Only a port left other than it was is logged.
void Undo(const UndoStep& step) noexcept {
    std::string failure;
    try {
        step.mUndo();
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown exception";
    }
    bool undone = false;
    try {
        undone = step.mIsUndone();
    } catch (...) {
        undone = false;
    }
    if (!undone) {
        TERVAN_LOG(std::string("undoing ") + step.mWhat + " of a refused bridge failed: " + failure);
    }
}

} // namespace

void GraphServerInternals::CheckBridgePorts(const Bridge& bridge, GraphInstance& from, GraphInstance& to) const {
    if (bridge.mFromPortIndex < 0 || bridge.mToPortIndex < 0) {
        throw std::runtime_error("bridge port does not exist");
    }
    // A port a live bridge holds is no longer the instance's own connection.
    for (const uint64_t id : mLiveBridges) {
        const Bridge& live = mBridges.at(id);
        if (SameOutput(live, bridge) || SameInput(live, bridge)) {
            throw std::runtime_error("bridge port already in use");
        }
    }
    // No publication can run meanwhile, and a snapshot taken here only moves the session's numbering on.
    if (!IsConnectedPort(from.GetState().mGraphState, "outputPorts", bridge.mFromPortName, bridge.mFromPortIndex) ||
        !IsConnectedPort(to.GetState().mGraphState, "inputPorts", bridge.mToPortName, bridge.mToPortIndex)) {
        throw std::runtime_error("bridge port does not exist");
    }
}

void GraphServerInternals::HandleAddBridgeRequest(const AddBridgeRequestData& message) {
    if (mBridges.contains(message.mBridgeId)) {
        throw std::runtime_error("bridge ID already in use");
    }
    const Bridge& bridge = message.mBridge;
    std::lock_guard instancesLock(mInstancesMutex);
    const auto from = mInstances.find(bridge.mFromGraphId);
    const auto to = mInstances.find(bridge.mToGraphId);
    if (from == mInstances.end() || to == mInstances.end()) {
        throw std::runtime_error("bridge session does not exist");
    }
    GraphInstance& source = *from->second;
    GraphInstance& target = *to->second;
    CheckBridgePorts(bridge, source, target);

    // Checked above: both indexes are non-negative.
    const std::string& fromName = bridge.mFromPortName;
    const std::string& toName = bridge.mToPortName;
    const auto fromIndex = static_cast<size_t>(bridge.mFromPortIndex);
    const auto toIndex = static_cast<size_t>(bridge.mToPortIndex);

    // Whether each port is connected as the graph records it; read only when an undoing step fails.
    const auto outputConnected = [&] {
        return IsConnectedPort(source.GetState().mGraphState, "outputPorts", fromName, bridge.mFromPortIndex);
    };
    const auto inputConnected = [&] {
        return IsConnectedPort(target.GetState().mGraphState, "inputPorts", toName, bridge.mToPortIndex);
    };

    // A step's undoing is recorded before the step runs, so that a failure undoes, in reverse order, the steps done
    // and the failing one as well: a connection change of an executing graph takes effect before the graph's restart
    // can fail.
    std::vector<UndoStep> undoSteps;
    Graph::PipeReader reader;
    try {
        undoSteps.push_back({"the source's forwarding",
                             [&] { source.ReconnectAutomaticOutputConnection(fromName, fromIndex); },
                             [&] { return outputConnected() && source.IsForwardingOutput(fromName, fromIndex); }});
        source.DisconnectAutomaticOutputConnection(fromName, fromIndex);
        undoSteps.push_back({"the target's own input",
                             [&] { target.ReconnectAutomaticInputConnection(toName, toIndex); }, inputConnected});
        target.DisconnectAutomaticInputConnection(toName, toIndex);
        undoSteps.push_back({"the source's output connection",
                             [&] {
                                 reader = Graph::PipeReader();
                                 source.DisconnectOutput(fromName, fromIndex);
                             },
                             [&] { return !outputConnected(); }});
        reader = source.ConnectOutput(fromName, fromIndex);
        undoSteps.push_back({"the target's input connection", [&] { target.DisconnectInput(toName, toIndex); },
                             [&] { return !inputConnected(); }});
        target.ConnectInput(std::move(reader), toName, toIndex);
    } catch (...) {
        for (auto step = undoSteps.rbegin(); step != undoSteps.rend(); ++step) {
            Undo(*step);
        }
        throw;
    }

    mBridges.emplace(message.mBridgeId, bridge);
    mLiveBridges.insert(message.mBridgeId);
    AddBridgeResponseData response;
    response.mId = message.mId;
    rapidjson::Document reply = ToDocument(response);
    SendMessage(reply, BridgeReplyMeta());
}

void GraphServerInternals::HandleRemoveBridgeRequest(const RemoveBridgeRequestData& message) {
    const auto found = mBridges.find(message.mBridgeId);
    if (found == mBridges.end()) {
        throw std::runtime_error("bridge ID does not exist");
    }
    const Bridge bridge = found->second;
    std::lock_guard instancesLock(mInstancesMutex);
    const auto from = mInstances.find(bridge.mFromGraphId);
    const auto to = mInstances.find(bridge.mToGraphId);
    // A bridge one of whose sessions has ended (even if its id is in use again) connects nothing any more.
    if (from == mInstances.end() || to == mInstances.end() || !mLiveBridges.contains(message.mBridgeId)) {
        throw std::runtime_error("bridge session does not exist");
    }
    // A live bridge's indexes were checked when it was added.
    const auto fromIndex = static_cast<size_t>(bridge.mFromPortIndex);
    const auto toIndex = static_cast<size_t>(bridge.mToPortIndex);
    // The target's stores keep what they took of a capture that runs on at the source, but never see its end.
    if (const std::string capture = CaptureInto(from->second->GetState().mGraphState, bridge.mFromGraphId,
                                                bridge.mFromPortName, bridge.mFromPortIndex);
        !capture.empty()) {
        TERVAN_LOG("Bridge " + std::to_string(message.mBridgeId) + " was removed during " + capture +
                   ": session " + std::to_string(bridge.mToGraphId) +
                   " keeps what it took of the capture, which is not stored there whole and whose end does not " +
                   "reach it");
    }
    from->second->DisconnectOutput(bridge.mFromPortName, fromIndex);
    to->second->DisconnectInput(bridge.mToPortName, toIndex);
    from->second->ReconnectAutomaticOutputConnection(bridge.mFromPortName, fromIndex);
    to->second->ReconnectAutomaticInputConnection(bridge.mToPortName, toIndex);

    mBridges.erase(message.mBridgeId);
    mLiveBridges.erase(message.mBridgeId);
    RemoveBridgeResponseData response;
    response.mId = message.mId;
    rapidjson::Document reply = ToDocument(response);
    SendMessage(reply, BridgeReplyMeta());
}

void GraphServerInternals::RestoreBridgePartners(int32_t sessionId) {
    for (auto id = mLiveBridges.begin(); id != mLiveBridges.end();) {
        const Bridge& bridge = mBridges.at(*id);
        if (bridge.mFromGraphId != sessionId && bridge.mToGraphId != sessionId) {
            ++id;
            continue;
        }
        try {
            if (bridge.mFromGraphId == sessionId && bridge.mToGraphId != sessionId) {
                // The target's input read the ended source's pipe: it takes its own input back.
                if (const auto to = mInstances.find(bridge.mToGraphId); to != mInstances.end()) {
                    const auto toIndex = static_cast<size_t>(bridge.mToPortIndex);
                    to->second->DisconnectInput(bridge.mToPortName, toIndex);
                    to->second->ReconnectAutomaticInputConnection(bridge.mToPortName, toIndex);
                }
            } else if (bridge.mToGraphId == sessionId && bridge.mFromGraphId != sessionId) {
                // The source's output went to the ended target: it is forwarded to the clients again.
                if (const auto from = mInstances.find(bridge.mFromGraphId); from != mInstances.end()) {
                    const auto fromIndex = static_cast<size_t>(bridge.mFromPortIndex);
                    from->second->DisconnectOutput(bridge.mFromPortName, fromIndex);
                    from->second->ReconnectAutomaticOutputConnection(bridge.mFromPortName, fromIndex);
                }
            }
        } catch (const std::exception& error) {
            TERVAN_LOG("restoring the connection of bridge " + std::to_string(*id) + " failed: " + error.what());
        } catch (...) {
            TERVAN_LOG("restoring the connection of bridge " + std::to_string(*id) + " failed");
        }
        id = mLiveBridges.erase(id);
    }
}

} // namespace Tervan::Detail
