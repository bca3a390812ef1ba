#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tervan::Graph {

namespace Detail {
class PipeByteAccount;
class PipeInternals;
} // namespace Detail

class PipeReader;

// The producing end of a pipe: a first-in-first-out queue of records between one producer and one consumer. Creating a
// writer creates the pipe; its readers are made from it (see PipeReader). The pipe lives while any writer or reader
// refers to it. Move-only.
//
// Every operation except IsValid and the moves requires a writer that refers to a pipe. Any thread may use the pipe;
// callbacks run synchronously on the thread whose Push or Pop caused them, outside the pipe's locks.
class PipeWriter {
public:
    // Creates a new, empty pipe.
    PipeWriter();
    // Creates a new, empty pipe whose queued bytes also count in `account` (the memory figure of the node whose dock
    // owns the pipe).
    explicit PipeWriter(std::shared_ptr<Detail::PipeByteAccount> account);
    ~PipeWriter();

    // The source is left empty.
    PipeWriter(PipeWriter&& other) noexcept;
    // Releases this writer's pipe first, then takes the source's.
    PipeWriter& operator=(PipeWriter&& other) noexcept;

    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    bool IsValid() const;

    // Queues the record, then calls every data callback (each with a new token, in registration order; a data
    // callback already sees the record queued and may pop it), then the state callbacks if this push turned the pipe
    // non-empty and no pop has emptied it again meanwhile. A null record throws std::runtime_error "You may not push
    // NULL data onto a pipe" and changes nothing. A callback's exception propagates after the record is queued; a data
    // callback's exception stops the later data callbacks but not the state callbacks, and wins over a state callback's
    // exception.
    //
    // An exception other than the null-record one therefore means that the record WAS delivered: it is queued, and
    // the callbacks that ran may already have forwarded it downstream, where a consumer's failure is what came back.
    // A producer must not push the record again.
    void Push(std::shared_ptr<const Data> record);

    // The pipe holds at least one record.
    bool HasData() const;
    // Whether a reader refers to the pipe, so that a consumer may still take what it holds.
    bool HasReader() const;
    // The sum of the memory footprints of the queued records.
    uint64_t GetQueuedBytes() const;

    // Adds a callback run whenever the pipe turns from empty to non-empty or back; one run per transition, not per
    // record. A pipe that its data callbacks always drain never turns non-empty. Runs of one callback may overlap
    // on different threads and report transitions out of order: read HasData() for the current state. An empty
    // callback throws std::runtime_error "Cannot register a nullptr function".
    CallbackRegistration RegisterStateCallback(std::function<void(WorkingToken)> callback);

private:
    friend class PipeReader;

    std::shared_ptr<Detail::PipeInternals> mInternals;
};

} // namespace Tervan::Graph
