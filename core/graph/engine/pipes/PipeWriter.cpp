/*
 * Creates a pipe's internals and keeps the producer's shared handle on them. Readers copy that
 * handle, so records still queued outlive the writer while a reader remains. Pushes, queries and
 * state callbacks go straight to the internals, which do the queueing and locking.
 */
#include "graph/engine/pipes/PipeWriter.h"

#include "graph/engine/pipes/detail/PipeInternals.h"
#include "tervan_base/diagnostics/Assert.h"

#include <utility>

namespace Tervan::Graph {

PipeWriter::PipeWriter() : mInternals(std::make_shared<Detail::PipeInternals>()) {}

PipeWriter::PipeWriter(std::shared_ptr<Detail::PipeByteAccount> account)
    : mInternals(std::make_shared<Detail::PipeInternals>(std::move(account))) {}

PipeWriter::~PipeWriter() = default;

PipeWriter::PipeWriter(PipeWriter&& other) noexcept = default;

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        mInternals.reset();
        mInternals = std::move(other.mInternals);
    }
    return *this;
}

bool PipeWriter::IsValid() const {
    return mInternals != nullptr;
}

void PipeWriter::Push(std::shared_ptr<const Data> record) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->Push(std::move(record));
}

bool PipeWriter::HasData() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->HasData();
}

bool PipeWriter::HasReader() const {
    TERVAN_ASSERT(mInternals != nullptr);
    // The writer accounts for one handle itself and cannot be copied, so a count of 2 means a
    // reader; the answer may be outdated a moment later.
    return mInternals.use_count() > 1;
}

uint64_t PipeWriter::GetQueuedBytes() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetQueuedBytes();
}

CallbackRegistration PipeWriter::RegisterStateCallback(std::function<void(WorkingToken)> callback) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->RegisterStateCallback(std::move(callback));
}

} // namespace Tervan::Graph
