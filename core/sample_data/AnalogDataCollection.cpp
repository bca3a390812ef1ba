/*
 * Passes every call on a collection handle straight to one internals object held by shared
 * pointer, so copies of a handle act on the same chunks, configuration and running count. No
 * state, check or lock is added at this level, and exceptions from the internals reach the caller
 * unchanged. Restoring in two steps starts with ReadStored, which needs no collection, and hands
 * its result to RestoreIfEmpty.
 */
#include "sample_data/AnalogDataCollection.h"

#include "sample_data/detail/AnalogDataCollectionInternals.h"

#include <utility>

namespace Tervan::Graph {

AnalogDataCollection::AnalogDataCollection(const Configuration& configuration)
    : mInternals(std::make_shared<Detail::AnalogDataCollectionInternals>(configuration.mDataAdded,
                                                                         configuration.mDataReleased)) {}

// The named parameter is an lvalue here, so std::move is needed to hand on the caller's permission
// to move from it.
void AnalogDataCollection::AddData(std::shared_ptr<const AnalogData>&& data) {
    mInternals->AddData(std::move(data));
}

void AnalogDataCollection::SetSamplingConfiguration(const SamplingConfiguration& configuration) {
    mInternals->SetSamplingConfiguration(configuration);
}

std::optional<SamplingConfiguration> AnalogDataCollection::TakeInputConfiguration(const SamplingConfiguration& record,
                                                                                  int64_t delaySamples,
                                                                                  const CaptureStream& stream) {
    return mInternals->TakeInputConfiguration(record, delaySamples, stream);
}

CaptureEnding AnalogDataCollection::EndCapture(const CaptureStream& capture,
                                     const std::optional<CaptureExtent>& extent,
                                     const std::optional<CaptureExtent>& length) {
    return mInternals->EndCapture(capture, extent, length);
}

CaptureEnding AnalogDataCollection::EndCaptureBefore(const CaptureStream& capture, const GraphTime& nextLineStart) {
    return mInternals->EndCaptureBefore(capture, nextLineStart);
}

// What is returned stops being pending, so ask once per chunk and act on the answer. With 250
// samples to leave out and chunks of 100, successive calls give -100, -100 and -50.
int64_t AnalogDataCollection::TakePendingSamples(uint64_t available) {
    return mInternals->TakePendingSamples(available);
}

int64_t AnalogDataCollection::GoOnAtLineEnd() {
    return mInternals->GoOnAtLineEnd();
}

int64_t AnalogDataCollection::SamplesFromPlaceOf(const GraphTime& lineStart) const {
    return mInternals->SamplesFromPlaceOf(lineStart);
}

std::pair<SampleInterval, SamplingConfiguration> AnalogDataCollection::GetHeldSamples() const {
    return mInternals->GetHeldSamples();
}

std::optional<NextSample> AnalogDataCollection::GetNextSample() const {
    return mInternals->GetNextSample();
}

SamplingConfiguration AnalogDataCollection::GetSamplingConfiguration() const {
    return mInternals->GetSamplingConfiguration();
}

// Another thread can set a configuration between this call and GetSamplingConfiguration, so the
// two answers need not belong together.
bool AnalogDataCollection::HasSamplingConfiguration() const {
    return mInternals->HasSamplingConfiguration();
}

void AnalogDataCollection::Close() {
    mInternals->Close();
}

// With visible chunks [0, 100) and [100, 200), 98 hides nothing, 99 hides the first chunk and 200
// throws.
void AnalogDataCollection::DiscardDataOlderThan(int64_t sampleNumber) {
    mInternals->DiscardDataOlderThan(sampleNumber);
}

void AnalogDataCollection::Serialize(SerializationStream& stream) const {
    mInternals->Serialize(stream);
}

void AnalogDataCollection::Deserialize(DeserializationStream& stream) {
    mInternals->Deserialize(stream);
}

uint64_t AnalogDataCollection::GetRunningCount() const {
    return mInternals->GetRunningCount();
}

void AnalogDataCollection::Serialize(SerializationStream& stream,
                                     const std::function<void(const SamplingConfiguration&)>& writeHeader) const {
    mInternals->Serialize(stream, writeHeader);
}

// Static, so it touches no collection's state, and input that fails to read leaves existing
// collections as they were.
StoredCollection<AnalogData> AnalogDataCollection::ReadStored(DeserializationStream& stream) {
    return Detail::AnalogDataCollectionInternals::ReadStored(stream);
}

RestoreOutcome AnalogDataCollection::RestoreIfEmpty(StoredCollection<AnalogData>&& stored) {
    return mInternals->RestoreIfEmpty(std::move(stored));
}

// The returned pointer shares ownership, so the chunk outlives a later discard.
std::shared_ptr<const AnalogData> AnalogDataCollection::GetLastChunk() const {
    return mInternals->GetLastChunk();
}

} // namespace Tervan::Graph
