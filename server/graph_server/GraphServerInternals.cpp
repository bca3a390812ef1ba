#include "graph_server/detail/GraphServerInternals.h"

#include "graph/actions/graph/AddNode.h"
#include "graph/engine/SessionIdProvider.h"
#include "graph/engine/TeardownDeadlineProvider.h"
#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "graph_server/FixedClockProvider.h"
#include "graph_server/GraphActionData.h"
#include "graph_server/GraphDeletedData.h"
#include "graph_server/GraphInitResponseData.h"
#include "graph_server/GraphStateData.h"
#include "sample_data/detail/ChunkBlock.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/diagnostics/ServerThreadActivity.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonRefusal.h"
#include "tervan_base/platform/MemoryPages.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"
#include "tervan_base/time/SystemClock.h"
#include "usb_interface_node/UsbInterfaceNode.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Detail {

namespace {

using Destination = RequestMeta::Destination;

void PrintLine(const std::string& line) {
    DiagnosticLineWriter::WriteLine(line);
}

RequestMeta ServerMeta(std::optional<int32_t> sessionId) {
    RequestMeta meta;
    meta.mDestination = Destination::GraphServer;
    meta.mSessionId = sessionId;
    return meta;
}

// The refusal's own message does not say which member was refused; the line before it does.
void PrintRefusedMember(const rapidjson::Document& contents, const std::exception& error) noexcept {
    try {
        if (const auto line = JsonRefusal::Explain(contents, error)) {
            PrintLine(*line);
        }
    } catch (...) {
        // The refusal itself is reported all the same.
    }
}

// An action by its place in its list and the last part of its type id: "action 2 of 3 (Start)". An AddNode also
// names the kind it was sent with, escaped: "action 1 of 1 (AddNode of kind \"Tervan::Graph::Nothing\")".
std::string ActionInList(size_t position, size_t count, const Redux::Action& action) {
    const std::string& type = action.GetTypeId().GetName();
    const size_t separator = type.rfind("::");
    std::string name = separator == std::string::npos ? type : type.substr(separator + 2);
    if (const auto* addNode = dynamic_cast<const Graph::GraphActions::AddNode*>(&action)) {
        name += " of kind \"" + DiagnosticText::FromClient(addNode->mNodeType) + "\"";
    }
    return "action " + std::to_string(position) + " of " + std::to_string(count) + " (" + name + ")";
}

// The line before the refusal of an action list that failed part-way: which action failed, and why.
void PrintFailedAction(size_t position, size_t count, const Redux::Action& action, const char* reason) noexcept {
    try {
        PrintLine(ActionInList(position, count, action) + ": " + DiagnosticText::FromClient(reason));
    } catch (...) {
        // The refusal itself is reported all the same.
    }
}

std::string OrNotApplicable(const std::optional<int32_t>& number) {
    return number ? std::to_string(*number) : "n/a";
}

} // namespace

GraphServerInternals::GraphServerInternals(int port, std::function<void()> onConnectionClosed)
    : mDependencyInjector(CreateDependencyInjector()), mOnConnectionClosed(std::move(onConnectionClosed)) {
    // A floor setting that is not taken as given is said now, not at the first capture.
    Graph::UsbInterfaceNode::ReadCaptureMemoryFloor();
    mRemoteClient =
        std::make_unique<RemoteClient>([this](rapidjson::Document contents) { HandleRequest(std::move(contents)); },
                                       std::function<void()>(), [this] { HandleConnectionClosed(); }, port);
}

GraphServerInternals::~GraphServerInternals() {
    // No request and no close is handled from here on; what the instances still send reaches nobody.
    mRemoteClient->Stop();
    EndInstances(TakeAllInstances());
    mBridges.clear();
    mLiveBridges.clear();
    {
        std::lock_guard publishLock(mPublishMutex);
        mLastSentSequence.clear();
    }
    mRemoteClient.reset();
    // The providers go last, with the members' own destruction: the task pool and the clock outlive their users.
}

unsigned short GraphServerInternals::Port() const {
    return mRemoteClient->Port();
}

DependencyInjector GraphServerInternals::CreateDependencyInjector() {
    DependencyInjector injector;
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    // Takes the task pool out of the injector at once, so it comes after the task executor provider.
    injector.Add(std::make_shared<Graph::DefaultKernelExecutorProvider>(injector));
    injector.Add(std::make_shared<Graph::DefaultMemoryManagerProvider>());
    injector.Add(std::make_shared<FixedClockProvider>(std::make_shared<SystemClock>()));
    return injector;
}

std::optional<int32_t> GraphServerInternals::LastSentSequence(int32_t sessionId) const {
    std::lock_guard publishLock(mPublishMutex);
    const auto found = mLastSentSequence.find(sessionId);
    if (found == mLastSentSequence.end()) {
        return std::nullopt;
    }
    return found->second;
}

void GraphServerInternals::HandleRequest(rapidjson::Document contents) {
    JsonRefusal::Forget();
    try {
        RouteRequest(contents);
    } catch (const std::exception& error) {
        PrintRefusedMember(contents, error);
        throw;
    }
}

void GraphServerInternals::RouteRequest(rapidjson::Document& contents) {
    const rapidjson::Value* metaValue = GetValueByPointer(contents, "/meta");
    if (metaValue == nullptr) {
        throw std::runtime_error("json missing meta");
    }
    const RequestMeta meta = RequestMeta::FromValue(*metaValue);
    const rapidjson::Value* typeValue = GetValueByPointer(contents, "/type");
    if (typeValue == nullptr) {
        throw std::runtime_error("json missing type");
    }
    if (!typeValue->IsString()) {
        throw std::runtime_error("type is not a string");
    }
    const std::string type(typeValue->GetString(), typeValue->GetStringLength());

    const std::optional<int32_t> destination =
        meta.mDestination ? std::optional<int32_t>(static_cast<int32_t>(*meta.mDestination)) : std::nullopt;
    PrintLine("Remote Request, Type: " + DiagnosticText::FromClient(type) +
              ", destination: " + OrNotApplicable(destination) + ", session id: " + OrNotApplicable(meta.mSessionId));
    const ServerThreadActivity::Handling handling(
        "the request of type " + DiagnosticText::FromClient(type) +
        (meta.mSessionId ? " for session " + std::to_string(*meta.mSessionId) : std::string()));

    if (!meta.mDestination) {
        if (!meta.mSessionId) {
            throw std::runtime_error("invalid request meta - both node and sessionId are missing");
        }
        throw std::runtime_error("invalid request meta - destination is missing");
    }
    if (*meta.mDestination == Destination::Graph) {
        if (!meta.mSessionId) {
            throw std::runtime_error("invalid request meta - sessionId is missing");
        }
        std::lock_guard instancesLock(mInstancesMutex);
        if (const auto found = mInstances.find(*meta.mSessionId); found != mInstances.end()) {
            found->second->Push(contents);
        }
        return;
    }

    if (type == GraphActionData::GetTypeName().GetName()) {
        HandleGraphActions(contents, meta);
    } else if (type == GraphInitRequestData::GetTypeName().GetName()) {
        HandleGraphInitRequest(GraphInitRequestData::FromValue(contents));
    } else if (type == DeleteGraphData::GetTypeName().GetName()) {
        const DeleteGraphData message = DeleteGraphData::FromValue(contents);
        if (!meta.mSessionId) {
            throw std::runtime_error("invalid request meta - sessionId is missing");
        }
        HandleDeleteGraph(message, *meta.mSessionId);
    } else if (type == AddBridgeRequestData::GetTypeName().GetName()) {
        HandleAddBridgeRequest(AddBridgeRequestData::FromValue(contents));
    } else if (type == RemoveBridgeRequestData::GetTypeName().GetName()) {
        HandleRemoveBridgeRequest(RemoveBridgeRequestData::FromValue(contents));
    }
}

void GraphServerInternals::HandleGraphActions(rapidjson::Document& contents, const RequestMeta& meta) {
    std::lock_guard instancesLock(mInstancesMutex);
    if (!meta.mSessionId) {
        throw std::runtime_error("invalid request meta - sessionId is missing");
    }
    const auto found = mInstances.find(*meta.mSessionId);
    if (found == mInstances.end()) {
        throw std::runtime_error("session id does not exist");
    }
    GraphInstance& instance = *found->second;
    // Every action is read before the first is dispatched. The request's memory goes before the reply's is taken; a
    // request refused while it is read stays whole, for the line that names the refused member.
    const GraphActionData message = GraphActionData::FromValue(contents, instance.GetConverterRegistry());
    rapidjson::Document().Swap(contents);
    for (size_t i = 0; i < message.mActions.size(); ++i) {
        try {
            const ServerThreadActivity::Handling handling(
                ActionInList(i + 1, message.mActions.size(), *message.mActions[i]));
            instance.Dispatch(*message.mActions[i]);
        } catch (const std::exception& error) {
            PrintFailedAction(i + 1, message.mActions.size(), *message.mActions[i], error.what());
            throw;
        }
    }
    PublishGraphState(*meta.mSessionId, message.mId);
}

void GraphServerInternals::HandleGraphInitRequest(const GraphInitRequestData& message) {
    const int32_t sessionId = message.mNewSessionId;
    std::lock_guard instancesLock(mInstancesMutex);
    if (mInstances.contains(sessionId)) {
        throw std::runtime_error("start capture - session id already in use");
    }
    {
        std::lock_guard publishLock(mPublishMutex);
        mLastSentSequence[sessionId] = 0;
    }
    // The session's id reaches every node of its graph, for the lines they log.
    mInstances.emplace(sessionId,
                       std::make_shared<GraphInstance>(
                           mDependencyInjector.WithFirst(std::make_shared<Graph::SessionIdProvider>(sessionId)),
                           MakeDataOut(sessionId), MakeStateChanged(sessionId), true));
    GraphInitResponseData response;
    response.mId = message.mId;
    rapidjson::Document reply = ToDocument(response);
    SendMessage(reply, ServerMeta(sessionId));
}

void GraphServerInternals::HandleDeleteGraph(const DeleteGraphData& message, int32_t sessionId) {
    std::shared_ptr<GraphInstance> instance;
    {
        std::lock_guard instancesLock(mInstancesMutex);
        if (const auto found = mInstances.find(sessionId); found != mInstances.end()) {
            instance = std::move(found->second);
            mInstances.erase(found);
        }
    }
    if (instance) {
        // The last reference: the instance is destroyed here, outside the lock that its publications wait for, its
        // nodes waiting for their plug-ins' calls to one deadline.
        instance->StopStateUpdates();
        instance->SetTeardownDeadline(std::chrono::steady_clock::now() + Graph::TeardownDeadlineProvider::kGrace);
        instance.reset();
        // Its bridge partners take their own connections back once its input is gone.
        {
            std::lock_guard instancesLock(mInstancesMutex);
            RestoreBridgePartners(sessionId);
        }
        ReturnFreedMemory();
    }
    SendGraphDeleted(sessionId, message.mId);
}

void GraphServerInternals::SendGraphDeleted(int32_t sessionId, uint64_t requestId) {
    GraphDeletedData response;
    response.mId = requestId;
    rapidjson::Document reply = ToDocument(response);
    SendMessage(reply, ServerMeta(sessionId));
}

void GraphServerInternals::PublishGraphState(int32_t sessionId, std::optional<uint64_t> requestId) {
    const auto found = mInstances.find(sessionId);
    if (found == mInstances.end()) {
        return;
    }
    // The table keeps its own reference, so this one is never the last.
    const std::shared_ptr<GraphInstance> instance = found->second;
    std::lock_guard publishLock(mPublishMutex);
    // The state comes written: a state sent before is not written again.
    const GraphStateText snapshot = instance->GetStateText();
    int32_t& lastSent = mLastSentSequence[sessionId];
    if (snapshot.mSequenceNumber < lastSent) {
        if (requestId) {
            throw std::runtime_error("action responses cannot occur out-of-order.");
        }
        return;
    }
    lastSent = snapshot.mSequenceNumber;
    mRemoteClient->SendText(GraphStateData::ToText(1, requestId, *snapshot.mGraphState, ServerMeta(sessionId)));
}

std::function<void(rapidjson::Document)> GraphServerInternals::MakeDataOut(int32_t sessionId) {
    // Runs on the producing thread and takes no lock of the server; the instance reports what it throws.
    return [this, sessionId](rapidjson::Document document) {
        JsonSetValueByPointer(document, "/meta/sessionId", rapidjson::Value(sessionId));
        if (GetValueByPointer(document, "/meta/destination") == nullptr) {
            JsonSetStringByPointer(document, "/meta/destination", "Graph");
        }
        mRemoteClient->Send(document);
    };
}

std::function<void()> GraphServerInternals::MakeStateChanged(int32_t sessionId) {
    // Runs on a task-pool or throttler thread: a publication that fails is dropped there.
    return [this, sessionId] {
        try {
            std::lock_guard instancesLock(mInstancesMutex);
            PublishGraphState(sessionId, std::nullopt);
        } catch (const std::exception& error) {
            TERVAN_LOG(std::string("state publication of session ") + std::to_string(sessionId) +
                       " dropped: " + error.what());
        } catch (...) {
            TERVAN_LOG(std::string("state publication of session ") + std::to_string(sessionId) + " dropped");
        }
    };
}

void GraphServerInternals::SendMessage(rapidjson::Document& message, const RequestMeta& meta) {
    const rapidjson::Value metaValue = meta.ToValue(message.GetAllocator());
    JsonSetValueByPointer(message, "/meta", metaValue);
    mRemoteClient->Send(message);
}

void GraphServerInternals::HandleConnectionClosed() {
    const ServerThreadActivity::Handling handling("the end of every session after a closed connection");
    InstanceMap instances = TakeAllInstances();
    const bool ended = !instances.empty();
    EndInstances(std::move(instances));
    if (ended) {
        ReturnFreedMemory();
    }
    // Every session has ended, so no bridge holds a port any more; the bridge table itself stays.
    mLiveBridges.clear();
    if (mOnConnectionClosed) {
        mOnConnectionClosed();
    }
}

void GraphServerInternals::ReturnFreedMemory() {
    if (mMemoryReturnQueued->exchange(true)) {
        return;
    }
    // Shares the flag, not the server: the pool outlives the rest of the server, and may run this after it.
    RequireProvider<Graph::TaskExecutorProvider>(mDependencyInjector)
        ->GetTaskExecutor()
        ->SubmitTask(
            [queued = mMemoryReturnQueued] {
                queued->store(false);
                Graph::Detail::ChunkBlock::ReleaseKeptSlabs();
                ReturnFreeHeapPages();
            },
            std::numeric_limits<int>::min());
}

GraphServerInternals::InstanceMap GraphServerInternals::TakeAllInstances() {
    std::lock_guard instancesLock(mInstancesMutex);
    return std::exchange(mInstances, {});
}

void GraphServerInternals::EndInstances(InstanceMap instances) {
    // One deadline for every session: the sessions end one after another, and their nodes wait for their plug-ins'
    // calls together, to it, not a grace period each.
    const auto deadline = std::chrono::steady_clock::now() + Graph::TeardownDeadlineProvider::kGrace;
    for (auto& [sessionId, instance] : instances) {
        instance->StopStateUpdates();
        instance->SetTeardownDeadline(deadline);
    }
    for (auto& [sessionId, instance] : instances) {
        instance.reset();
    }
}

} // namespace Tervan::Detail
