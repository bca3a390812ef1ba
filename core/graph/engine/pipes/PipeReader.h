#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tervan::Graph {

namespace Detail {
class PipeInternals;
} // namespace Detail

class PipeWriter;

// The consuming end of a pipe, made from the pipe's writer. Move-only.
//
// A pipe has one consumer. A second reader may exist for a moment while a consumer replaces its reader (it takes the
// new one before dropping the old one); a further reader is refused. The check counts the pipe's handles without
// locking: it catches wrong wiring, not two threads making readers of one pipe at the same moment.
//
// Every operation except IsValid and the moves requires a reader that refers to a pipe.
class PipeReader {
public:
    // An empty reader.
    PipeReader();
    // A reader on the writer's pipe; an empty writer gives an empty reader. Throws std::runtime_error "A pipe can only
    // have one reader" when more than two handles (the writer and two readers) already refer to the pipe.
    explicit PipeReader(const PipeWriter& writer);
    ~PipeReader();

    // The source is left empty.
    PipeReader(PipeReader&& other) noexcept;
    // Releases this reader's pipe first, then takes the source's.
    PipeReader& operator=(PipeReader&& other) noexcept;

    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool IsValid() const;

    // The pipe holds at least one record.
    bool HasData() const;
    // The bytes of the records the pipe holds.
    uint64_t GetQueuedBytes() const;

    // Removes and returns the oldest record, then calls the state callbacks if the pipe turned empty. An empty pipe
    // throws std::runtime_error "Pipe is empty" and changes nothing; test HasData() first. A state callback that
    // throws is logged, and the record is still returned.
    std::shared_ptr<const Data> Pop();

    // For a consumer that reads until the pipe is empty: like Pop, but an empty pipe gives null instead of throwing,
    // and `emptyAfter`, when given, tells by the same change of the pipe's count whether it is empty now, so that the
    // consumer needs no HasData() after each record.
    std::shared_ptr<const Data> TryPop(bool* emptyAfter = nullptr);

    // Adds a callback run after every push into the pipe, with the record already queued. Each run gets its own token;
    // unregistering waits until every copy of the tokens of earlier runs is released, so do not release the
    // registration while holding one. An empty callback throws std::runtime_error "Cannot register a nullptr
    // function".
    CallbackRegistration RegisterDataCallback(std::function<void(WorkingToken)> callback);

    // Adds a forwarder: a consumer that moves the pipe's records on at once, in order (a compound pipe). It is called
    // with null after every push, as a data callback is, and drains the pipe. A push into an empty pipe that has no
    // data callbacks first offers the record itself: the forwarder takes it by moving it out of `*record`, and the
    // record then never enters the pipe; left there, it is queued as usual. Registration and unregistration behave as
    // for data callbacks.
    CallbackRegistration RegisterForwarder(
        std::function<void(WorkingToken, std::shared_ptr<const Data>* record)> forwarder);

private:
    std::shared_ptr<Detail::PipeInternals> mInternals;
};

} // namespace Tervan::Graph
