#pragma once

#include "graph/engine/Port.h"
#include "graph/engine/pipes/PipeConsumer.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class PipeByteAccount;
class PipeDockInternals;
} // namespace Detail

// A node's pipe dock: where its ports meet the pipes of the graph. Each port has a compound pipe, a pipe of its own
// that its consumer keeps reading while the upstream source is connected, replaced or disconnected. For an input port
// the kernel reads the own pipe (GetInputReader) and the upstream node's output is its source; for an output port the
// kernel's pipe is the source (ConnectOutput) and the downstream node reads the own pipe (GetOutputReader). Records are
// forwarded synchronously on the thread that pushed them.
//
// Whenever an input port's own pipe turns empty or non-empty, or an input is connected, the dock publishes the states
// of all its input ports to its pipe-state callbacks, from a task on the task pool. Publications never overlap, and
// each reads the states afresh, so the last one reflects the last change.
//
// A handle is move-only; Share makes another handle on the same dock (the node keeps one, its kernel another), and the
// dock goes with the last of them. A default-constructed handle is empty; every other operation needs a dock.
//
// Lock order: the dock's mutex, then a compound pipe's mutex, then its forwarding mutex, then a pipe's end locks. The
// port operations wait for forwarding calls that are running, so callbacks on the pipes the dock feeds must not call
// into the dock. The last handle must not be released from a pipe-state callback, nor with a lock held that such a
// callback needs: releasing it waits for a publication that is running.
class InternalPipeDock {
public:
    using PipeStateCallback = std::function<void(WorkingToken, std::map<Port, PipeState>)>;

    InternalPipeDock() noexcept;
    // A new dock without ports. Throws TervanException "Unable to obtain desired interface" when the injector has no
    // Graph::TaskExecutorProvider.
    explicit InternalPipeDock(DependencyInjector injector);
    // The same, with the bytes queued in the pipes of its ports, inputs and outputs, counted in `account`: what its
    // kernel has yet to read and what no consumer has taken belong to the node's memory figure.
    InternalPipeDock(DependencyInjector injector, std::shared_ptr<Detail::PipeByteAccount> account);
    ~InternalPipeDock();

    InternalPipeDock(InternalPipeDock&& other) noexcept;
    InternalPipeDock& operator=(InternalPipeDock&& other) noexcept;
    InternalPipeDock(const InternalPipeDock&) = delete;
    InternalPipeDock& operator=(const InternalPipeDock&) = delete;

    // Another handle on this dock.
    InternalPipeDock Share() const;
    // Whether the dock was made with an injector (a node that was never initialized has an empty one).
    bool IsValid() const noexcept { return mInternals != nullptr; }

    // Makes `reader` the source of the input port, replacing its previous source; records already in the reader's
    // pipe are moved into the port's pipe during the call. Then publishes.
    void ConnectInput(PipeReader&& reader, const std::string& name, size_t index);
    // A new reader of the input port's own pipe: what the kernel reads. The port exists from then on and is published
    // as empty. Throws std::runtime_error "A pipe can only have one reader" when the pipe already has two readers.
    PipeReader GetInputReader(const std::string& name, size_t index);
    // The input port loses its source; records already forwarded stay readable. A port the dock does not have is left
    // alone.
    void DisconnectInput(const std::string& name, size_t index);
    // How many sources were connected to the input port so far: a new count tells that another source feeds it since.
    uint64_t CountInputSources(const std::string& name, size_t index) const;

    // Makes `reader`, normally the reader of a pipe the kernel writes, the source of the output port. Publishes
    // nothing.
    void ConnectOutput(PipeReader&& reader, const std::string& name, size_t index);
    // A new reader of the output port's own pipe: what a downstream node connects to its input, `consumer` when the
    // caller names it. Throws std::runtime_error "A pipe can only have one reader" when the pipe already has two
    // readers.
    PipeReader GetOutputReader(const std::string& name,
                               size_t index,
                               std::optional<PipeConsumer> consumer = std::nullopt);
    // The output port loses its source. A port the dock does not have is left alone.
    void DisconnectOutput(const std::string& name, size_t index);
    // What the output port's own pipe holds while no consumer reads it (its pipe was removed), taken out in order: for
    // a node that goes, to say what goes with it. Nothing while a consumer reads it, for a port the dock lacks, or from
    // an empty handle (a node never initialized).
    std::vector<std::shared_ptr<const Data>> TakeUnconsumedOutput(const std::string& name, size_t index);
    // How many readers of the output port's own pipe were handed out so far: a new count tells that a consumer
    // connected to the port since (one put in the place of another while the node was not running, say).
    uint64_t CountOutputReaders(const std::string& name, size_t index) const;
    // The consumer named for the reader of the output port handed out last; none when it was not named.
    std::optional<PipeConsumer> GetOutputConsumer(const std::string& name, size_t index) const;

    // The state of every input port's own pipe, in Port order.
    std::map<Port, PipeState> GetPipeStates() const;
    // The bytes queued in the input ports' own pipes.
    uint64_t GetQueuedBytes() const;
    // Whether every input port's own pipe is empty (true for a dock without input ports). Cheaper than GetPipeStates:
    // no map is built.
    bool InputsEmpty() const;

    // Adds a callback for every publication, called on a pool thread with a working token and the states of the
    // input ports. Releasing the registration waits until the callback's work has released its tokens. An empty
    // callback throws std::runtime_error "Cannot register a nullptr function".
    CallbackRegistration RegisterPipeStateCallback(PipeStateCallback callback);

    // Adds a callback run whenever an input port's own pipe turns non-empty, at once, on the thread whose push did it
    // (under the forwarding locks upstream), before the publication that follows. It must be short and must not call
    // into the dock or push into a pipe; it is how a node wakes its parked worker without waiting for a publication.
    // Releasing the registration waits for its running calls. An empty callback throws std::runtime_error "Cannot
    // register a nullptr function".
    CallbackRegistration RegisterInputFillCallback(std::function<void(WorkingToken)> callback);

private:
    explicit InternalPipeDock(std::shared_ptr<Detail::PipeDockInternals> internals) noexcept;

    std::shared_ptr<Detail::PipeDockInternals> mInternals;
};

} // namespace Tervan::Graph
