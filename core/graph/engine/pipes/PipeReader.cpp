/*
 * Gives a consumer its handle on a pipe. The reader shares ownership of the internals that the
 * writer created and passes reads and registrations on to them, so it keeps no queue or lock of
 * its own. A reader starts empty or takes its share from a writer; a move hands that share over,
 * and the source then fails the precondition that the forwarding calls assert.
 */
#include "graph/engine/pipes/PipeReader.h"

#include "graph/engine/pipes/PipeWriter.h"
#include "graph/engine/pipes/detail/PipeInternals.h"
#include "tervan_base/diagnostics/Assert.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

namespace {

// The writer and one reader, plus the replacement reader a consumer may take before it drops its old one.
constexpr int64_t kMaximumHandlesBeforeNewReader = 2;

} // namespace

PipeReader::PipeReader() = default;

PipeReader::PipeReader(const PipeWriter& writer) {
    if (writer.mInternals == nullptr) {
        return;
    }
    // Counted before this reader takes its share: a writer with one reader gives 2 and passes,
    // which raises the count to 3, so a further attempt throws until a handle is dropped.
    if (writer.mInternals.use_count() > kMaximumHandlesBeforeNewReader) {
        throw std::runtime_error("A pipe can only have one reader");
    }
    mInternals = writer.mInternals;
}

PipeReader::~PipeReader() = default;

PipeReader::PipeReader(PipeReader&& other) noexcept = default;

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    // Without this test, moving a reader onto itself would drop its own pipe and leave it empty.
    if (this != &other) {
        mInternals.reset();
        mInternals = std::move(other.mInternals);
    }
    return *this;
}

bool PipeReader::IsValid() const {
    return mInternals != nullptr;
}

bool PipeReader::HasData() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->HasData();
}

uint64_t PipeReader::GetQueuedBytes() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetQueuedBytes();
}

std::shared_ptr<const Data> PipeReader::Pop() {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->Pop();
}

std::shared_ptr<const Data> PipeReader::TryPop(bool* emptyAfter) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->TryPop(emptyAfter);
}

CallbackRegistration PipeReader::RegisterDataCallback(std::function<void(WorkingToken)> callback) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->RegisterDataCallback(std::move(callback));
}

CallbackRegistration PipeReader::RegisterForwarder(
    std::function<void(WorkingToken, std::shared_ptr<const Data>* record)> forwarder) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->RegisterForwarder(std::move(forwarder));
}

} // namespace Tervan::Graph
