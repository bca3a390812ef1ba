#pragma once

#include "graph/engine/pipes/PipeReader.h"
#include "graph_server/GraphStateSnapshot.h"
#include "graph_server/GraphStateText.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/redux/Action.h"

#include <rapidjson/document.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tervan {

namespace Detail {
class GraphInstanceInternals;
} // namespace Detail

// One session's graph and everything that connects it to the clients: the graph runs as the kernel of a graph node;
// the instance keeps a pipe writer for each index of each graph input port and a reader for each index of each graph
// output port (as the last GraphActions::SetPorts declared them), converts the session's JSON with a converter
// registry of its own, and throttles the publication of state changes to one per 100 ms.
//
// Calls out of the instance:
// - `dataOut`, once for every record that leaves the graph through a forwarded output port, on the thread that pushed
//   the record into the graph's output pipe: the record's JSON with "meta" set to {"portName", "portIndex"}. A record
//   that cannot be converted, or whose `dataOut` throws, is logged and dropped; the producer never sees the error.
// - `stateChanged`, at most once per 100 ms after the graph's state changed, on a task-pool thread or on the
//   instance's throttler thread, after the line "State Handler [<changes so far>]". Two calls may overlap when one
//   takes longer than 100 ms.
//
// The owner's operations (everything below but the two functions' calls) come from one thread at a time. The
// destructor joins the throttler thread, which may be inside `stateChanged`: never destroy an instance while holding
// a lock that `stateChanged` takes, nor on a task-pool thread or from within `stateChanged` or `dataOut`.
//
// Move-only; a moved-from instance may only be destroyed or assigned to.
class GraphInstance {
public:
    // Builds the graph node over an empty graph (a copy of `injector` gives it the task pool, kernel executor and
    // memory manager), fills the registry with the graph's converters and subscribes to the graph's store. With
    // `publishStateChanges` false changes are counted but `stateChanged` is never called.
    GraphInstance(DependencyInjector injector,
                  const std::function<void(rapidjson::Document)>& dataOut,
                  const std::function<void()>& stateChanged,
                  bool publishStateChanges);
    // Stops every node of the graph, detaches the output forwarders, stops the throttler (a pending publication is
    // dropped, a running one waited for) and releases the graph.
    ~GraphInstance();

    GraphInstance(GraphInstance&& other) noexcept;
    GraphInstance& operator=(GraphInstance&& other) noexcept;
    GraphInstance(const GraphInstance&) = delete;
    GraphInstance& operator=(const GraphInstance&) = delete;

    // Dispatches the action into the graph's store, synchronously; its failure propagates. After a
    // GraphActions::SetPorts the declared ports are wired: each input index gets the instance's writer (an existing
    // one is kept with what its pipe holds) and the graph a new reader on it; each output index gets a new reader,
    // forwarded to `dataOut`. A SetPorts declaring more than kMaxGraphPortIndexes indexes in all is refused with
    // std::runtime_error "SetPorts declares too many port indexes" before anything is dispatched. A running graph is
    // suspended once around the wiring: the nodes that were executing start again after the last index, the others
    // stay as they were, and the graph executes on. A failure while wiring propagates once the graph has resumed; what
    // was wired before it stays wired.
    void Dispatch(const Redux::Action& action);

    // Converts a client's data object with the registry and pushes it into the input writer that its "meta" names.
    // Refusals (nothing is pushed): a "meta" that is missing or not an object ("json value is not an object") or has
    // a member of the wrong kind (RequestMeta's messages); a document the registry cannot convert (its messages);
    // a "meta" without "portName" or "portIndex" ("data sent without a port name and port index"); an input no
    // SetPorts declared (the line "No such pipe", then "data sent to a port & index that does not exist"); an object
    // that is not a data record ("You may not push NULL data onto a pipe").
    void Push(const rapidjson::Value& document);

    // Numbers a snapshot of the graph state (0, 1, 2, ... whoever asks), refreshes the registry with the converters
    // of the graph's current nodes and writes the state with it. A graph state never changes once made: the JSON of
    // the state last written is kept, and a snapshot of that same state takes a copy of it instead.
    GraphStateSnapshot GetState();
    // As GetState, with the JSON written as compact text, once per state; a state that cannot be written throws
    // JsonToString's failure.
    GraphStateText GetStateText();

    // The session's registry: actions and data objects of the session are read with it.
    ConverterRegistry& GetConverterRegistry();

    // The graph node's own port operations, for bridges between instances.
    Graph::PipeReader ConnectOutput(const std::string& portName, size_t portIndex);
    void ConnectInput(Graph::PipeReader&& reader, const std::string& portName, size_t portIndex);
    void DisconnectOutput(const std::string& portName, size_t portIndex);
    void DisconnectInput(const std::string& portName, size_t portIndex);

    // Detaches the graph input from the instance's writer, which is kept with its pipe.
    void DisconnectAutomaticInputConnection(const std::string& portName, size_t portIndex);
    // Disconnects the graph output and stops forwarding it; the instance keeps its reader. std::out_of_range
    // "map::at" when the output is not forwarded (after the graph node's disconnection).
    void DisconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex);
    // Feeds the graph input from the instance's writer again, beginning with what was pushed meanwhile.
    // std::out_of_range "map::at" for an input no SetPorts declared.
    void ReconnectAutomaticInputConnection(const std::string& portName, size_t portIndex);
    // Takes a new reader of the graph output and forwards it again. std::out_of_range "map::at" for an output no
    // SetPorts declared (after the graph node's connection).
    void ReconnectAutomaticOutputConnection(const std::string& portName, size_t portIndex);
    // Whether the instance forwards what the graph output carries to `dataOut`.
    bool IsForwardingOutput(const std::string& portName, size_t portIndex) const;

    // From now on state changes are neither counted nor published, and a publication still pending is dropped.
    // Does not wait: a publication already running may finish, so this may be called with a lock held that
    // `stateChanged` takes.
    void StopStateUpdates();

    // The deadline by which the instance's destruction stops waiting for plug-in calls that hold it up, whatever the
    // number of nodes that wait (each waits at most a grace period of its own otherwise). An earlier one set stays.
    void SetTeardownDeadline(std::chrono::steady_clock::time_point deadline);

    // The most port indexes, inputs and outputs together, one SetPorts may declare: each becomes a pipe.
    static constexpr uint64_t kMaxGraphPortIndexes = 65536;

private:
    std::unique_ptr<Detail::GraphInstanceInternals> mInternals;
};

} // namespace Tervan
