#pragma once

#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/sync/RankedMutex.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Tervan::Graph::Detail {

class PipeByteAccount;

// One port of a pipe dock: a pipe of its own, made at construction and kept for the compound pipe's whole life, fed
// from whichever upstream reader is connected at the moment. Its consumer keeps reading the same pipe however often the
// source is replaced.
//
// Records are forwarded on the thread that pushed them upstream, one at a time and in order, under the forwarding
// mutex; they are shared, not copied. Along a chain of compound pipes the forwarding mutexes are therefore taken in the
// direction of the data. Once ConnectInput or DisconnectInput has returned, no record of the previous source reaches
// the own pipe any more.
//
// Callbacks registered on the pipes this compound pipe feeds run during forwarding, under its forwarding mutex: they
// must not connect or disconnect this compound pipe or call into the dock that owns it.
class CompoundPipeInternals {
public:
    using Callback = std::function<void(WorkingToken)>;

    // `account`, when set, counts the bytes queued in the own pipe (the owning node's memory figure).
    explicit CompoundPipeInternals(std::shared_ptr<PipeByteAccount> account = nullptr);
    // Waits for forwarding calls that are running, so the source may still be pushing while this runs.
    ~CompoundPipeInternals();

    CompoundPipeInternals(const CompoundPipeInternals&) = delete;
    CompoundPipeInternals& operator=(const CompoundPipeInternals&) = delete;

    // Makes `reader` (which must refer to a pipe) the source, replacing the previous one. Records the source's pipe
    // already holds are moved into the own pipe during the call, ahead of everything pushed later. Waits for forwarding
    // calls of the previous source that are running.
    void ConnectInput(PipeReader&& reader);

    // Drops the source, after waiting for its forwarding calls that are running. Records already forwarded stay in the
    // own pipe; records still in the source's pipe stay there. Does nothing more when no source is connected.
    void DisconnectInput();

    // A new reader of the own pipe. Throws std::runtime_error "A pipe can only have one reader" when the pipe already
    // has two readers.
    PipeReader GetOutput() const;

    // What the own pipe holds while no reader refers to it (its consumer went), taken out in order; nothing while a
    // consumer can still read it.
    std::vector<std::shared_ptr<const Data>> TakeUnread();

    // Whether the own pipe holds records, and their bytes.
    PipeState GetPipeState() const;
    // Whether the own pipe holds records.
    bool HasData() const;

    // Adds a callback run whenever the own pipe turns empty or non-empty, on the thread that pushed or popped. An empty
    // callback throws std::runtime_error "Cannot register a nullptr function".
    CallbackRegistration RegisterCallback(Callback callback);

private:
    using Callbacks = CallbackProviderImplementation<Callback>;

    // The source's forwarder, called after a push: moves every record the source holds into the own pipe.
    void Forward();
    // The source's forwarder, offered a record pushed into the empty source: pushes it into the own pipe, or leaves
    // it to be queued while another forwarding runs.
    void TakeOffered(std::shared_ptr<const Data>& record);

    // Guards replacing the source and its registration. Taken after the dock's mutex, before mForwardingMutex.
    RankedMutex mCompoundMutex{LockRank::kCompoundPipe};
    // Guards mInput while records move from it into the own pipe, so records of one source keep their order. Taken
    // after mCompoundMutex and after the forwarding mutexes of the compound pipes upstream, before a pipe's end locks.
    RankedMutex mForwardingMutex{LockRank::kForwarding, SameRankNesting::Allowed};
    PipeReader mInput;
    PipeWriter mOutput;
    CallbackRegistration mInputRegistration;  // the data callback on mInput; empty while no source is connected
    CallbackRegistration mOutputRegistration; // the state callback on mOutput
    const std::shared_ptr<Callbacks> mCallbacks;
};

} // namespace Tervan::Graph::Detail
