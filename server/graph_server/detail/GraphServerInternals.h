#pragma once

#include "graph_server/AddBridgeRequestData.h"
#include "graph_server/Bridge.h"
#include "graph_server/DeleteGraphData.h"
#include "graph_server/GraphInitRequestData.h"
#include "graph_server/GraphInstance.h"
#include "graph_server/RemoteClient.h"
#include "graph_server/RemoveBridgeRequestData.h"
#include "graph_server/RequestMeta.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/sync/RankedMutex.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace Tervan::Detail {

// Everything the graph server owns, and the handling of every request.
//
// Threads: the endpoint's server thread runs every request and the connection-close teardown, one at a time; the
// instances' state publications come from task-pool and throttler threads; node output from whatever thread produced
// it. The constructor and destructor run on the host's thread.
//
// Lock order: mInstancesMutex, then mPublishMutex, then (inside a publication) the graph's own locks and the
// endpoint's connection-set lock. No instance is destroyed while mInstancesMutex is held, nor on a pool thread.
class GraphServerInternals {
public:
    // Builds the providers, then the tables, then the endpoint, which serves from then on. Throws the endpoint's
    // std::runtime_error "web socket server failed to start after 1 second." when it does not start.
    GraphServerInternals(int port, std::function<void()> onConnectionClosed);
    // Stops the endpoint, destroys every instance, then the tables and the endpoint, and the providers last. Must not
    // run on the server thread.
    ~GraphServerInternals();

    GraphServerInternals(const GraphServerInternals&) = delete;
    GraphServerInternals& operator=(const GraphServerInternals&) = delete;

    unsigned short Port() const;

    // A new injector holding, in this order, the task executor, kernel executor, memory manager and clock providers.
    static DependencyInjector CreateDependencyInjector();

    // The endpoint's message function: routes one request's contents. Failures propagate to the endpoint, which
    // reports them; a member of the contents that a reader refused is named on a line of its own first. Whatever was
    // done before a failure stays done. Server thread only.
    void HandleRequest(rapidjson::Document contents);
    // The endpoint's close function: ends every session of every client, then calls the host's function. Server
    // thread only.
    void HandleConnectionClosed();

    // The sequence number of the last graph state sent for the session; none before the session's first init.
    std::optional<int32_t> LastSentSequence(int32_t sessionId) const;

private:
    using InstanceMap = std::map<int32_t, std::shared_ptr<GraphInstance>>;

    // Takes the request apart and hands it on. A refusal leaves `contents` as it was, so that the refused member can be
    // named; once an action list is read, its request is released.
    void RouteRequest(rapidjson::Document& contents);
    // Reads the actions, releases the request, dispatches them and replies with the graph state.
    void HandleGraphActions(rapidjson::Document& contents, const RequestMeta& meta);
    void HandleGraphInitRequest(const GraphInitRequestData& message);
    void HandleDeleteGraph(const DeleteGraphData& message, int32_t sessionId);
    void SendGraphDeleted(int32_t sessionId, uint64_t requestId);
    // Sends the session's graph state, a reply when `requestId` is given. The caller holds mInstancesMutex.
    void PublishGraphState(int32_t sessionId, std::optional<uint64_t> requestId);

    void HandleAddBridgeRequest(const AddBridgeRequestData& message);
    void HandleRemoveBridgeRequest(const RemoveBridgeRequestData& message);
    // Gives the sessions bridged to `sessionId` their own connections back, now that its instance is gone. The
    // caller holds mInstancesMutex.
    void RestoreBridgePartners(int32_t sessionId);
    // Refuses the bridge unless its output is forwarded by its source and its input fed by its target's own input,
    // as declared by their graphs. The caller holds mInstancesMutex.
    void CheckBridgePorts(const Bridge& bridge, GraphInstance& from, GraphInstance& to) const;

    std::function<void(rapidjson::Document)> MakeDataOut(int32_t sessionId);
    std::function<void()> MakeStateChanged(int32_t sessionId);
    // Sets the message's "meta" and sends it to every open connection.
    void SendMessage(rapidjson::Document& message, const RequestMeta& meta);
    // A document holding the message's JSON form.
    template <typename Message>
    static rapidjson::Document ToDocument(const Message& message) {
        rapidjson::Document document;
        rapidjson::Value value = message.ToValue(document.GetAllocator());
        static_cast<rapidjson::Value&>(document).Swap(value);
        return document;
    }

    // Once a session's graph is gone: queues on the pool, behind everything else waiting there (the graph's own
    // releases among it), the return to the system of the memory kept for reuse that nothing holds any more: the
    // sample chunks' spare slabs and the allocator's free pages. The walk over the free memory can take tens of
    // milliseconds, which no request waits for. At most one such task waits at a time.
    void ReturnFreedMemory();
    // Takes every instance out of the table. Destroy them without holding mInstancesMutex.
    InstanceMap TakeAllInstances();
    // Stops the state updates of the instances and destroys them, in session id order. Not under mInstancesMutex.
    static void EndInstances(InstanceMap instances);

    DependencyInjector mDependencyInjector;
    // The instances lock: guards mInstances, and is held around every use of an instance by the server. First in the
    // lock order: taken before mPublishMutex.
    RankedMutex mInstancesMutex{LockRank::kServerInstances};
    InstanceMap mInstances;
    const std::function<void()> mOnConnectionClosed;
    // The bridges by id; an id stays taken until its bridge is removed. Server thread only.
    std::map<uint64_t, Bridge> mBridges;
    // The ids of the bridges whose two sessions still live: the others can no longer be removed, and no longer hold
    // their ports. Server thread only.
    std::set<uint64_t> mLiveBridges;
    // The sequence number of the last graph state sent, by session id. Guarded by mPublishMutex.
    std::map<int32_t, int32_t> mLastSentSequence;
    // The publication lock: guards mLastSentSequence and is held around a snapshot, its check and its sending. Taken
    // after mInstancesMutex, before the graph's locks and the endpoint's connection-set lock.
    mutable RankedMutex mPublishMutex{LockRank::kServerPublication};
    // Whether a return of freed memory waits on the pool; shared with that task.
    const std::shared_ptr<std::atomic<bool>> mMemoryReturnQueued = std::make_shared<std::atomic<bool>>(false);
    // Created last, once everything its functions reach exists.
    std::unique_ptr<RemoteClient> mRemoteClient;
};

} // namespace Tervan::Detail
