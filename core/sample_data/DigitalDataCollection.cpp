/*
 * Forwards the operations of a collection handle to one shared internals object, which holds the
 * chunks, the configuration and the time line. Copying a handle copies the pointer, so a change
 * made through one copy shows through the others. For incoming data an owner hands over the record
 * with TakeInputConfiguration, asks TakePendingSamples what to fill or leave out, then appends
 * with AddData. A moved-from handle holds a null pointer and must be assigned before further use.
 */
#include "sample_data/DigitalDataCollection.h"

#include "sample_data/detail/DigitalDataCollectionInternals.h"

#include <utility>

namespace Tervan::Graph {

DigitalDataCollection::DigitalDataCollection(const Configuration& configuration)
    : mInternals(std::make_shared<Detail::DigitalDataCollectionInternals>(configuration.mDataAdded,
                                                                          configuration.mDataReleased)) {}

void DigitalDataCollection::AddData(std::shared_ptr<const DigitalData>&& data) {
    mInternals->AddData(std::move(data));
}

void DigitalDataCollection::SetSamplingConfiguration(const SamplingConfiguration& configuration) {
    mInternals->SetSamplingConfiguration(configuration);
}

std::optional<SamplingConfiguration> DigitalDataCollection::TakeInputConfiguration(
    const SamplingConfiguration& record) {
    // The 0 is the delay argument, fixed here because no filter delays a digital stream.
    return mInternals->TakeInputConfiguration(record, 0);
}

std::optional<SamplingConfiguration> DigitalDataCollection::TakeInputConfiguration(const SamplingConfiguration& record,
                                                                                   const CaptureStream& stream) {
    return mInternals->TakeInputConfiguration(record, 0, stream);
}

int64_t DigitalDataCollection::TakePendingSamples(uint64_t available) {
    return mInternals->TakePendingSamples(available);
}

int64_t DigitalDataCollection::GoOnAtLineEnd() {
    return mInternals->GoOnAtLineEnd();
}

// If the time line has samples 0 to 99 and the line start falls on sample 80, the result is 20,
// even after some of those were discarded.
int64_t DigitalDataCollection::SamplesFromPlaceOf(const GraphTime& lineStart) const {
    return mInternals->SamplesFromPlaceOf(lineStart);
}

CaptureEnding DigitalDataCollection::EndCapture(const CaptureStream& capture,
                                     const std::optional<CaptureExtent>& extent,
                                     const std::optional<CaptureExtent>& length) {
    return mInternals->EndCapture(capture, extent, length);
}

CaptureEnding DigitalDataCollection::EndCaptureBefore(const CaptureStream& capture, const GraphTime& nextLineStart) {
    return mInternals->EndCaptureBefore(capture, nextLineStart);
}

bool DigitalDataCollection::FollowStream(const SamplingConfiguration& record) {
    return mInternals->FollowStream(record);
}

// Passes the other internals by reference instead of sharing the pointer, which would turn both
// handles into one collection.
void DigitalDataCollection::ContinueTimeLineOf(const DigitalDataCollection& previous) {
    mInternals->ContinueTimeLineOf(*previous.mInternals);
}

// One call returns both values so that they match; two separate getters could straddle a change
// made on another thread.
std::pair<SampleInterval, SamplingConfiguration> DigitalDataCollection::GetHeldSamples() const {
    return mInternals->GetHeldSamples();
}

std::optional<NextSample> DigitalDataCollection::GetNextSample() const {
    return mInternals->GetNextSample();
}

SamplingConfiguration DigitalDataCollection::GetSamplingConfiguration() const {
    return mInternals->GetSamplingConfiguration();
}

bool DigitalDataCollection::HasSamplingConfiguration() const {
    return mInternals->HasSamplingConfiguration();
}

// The pointer is kept: resetting it would only drop this handle's share and leave the readers
// working.
void DigitalDataCollection::Close() {
    mInternals->Close();
}

// With visible chunks of samples 0 to 99 and 100 to 199, 150 hides the first chunk, 199 hides both
// and 200 throws.
void DigitalDataCollection::DiscardDataOlderThan(int64_t sampleNumber) {
    mInternals->DiscardDataOlderThan(sampleNumber);
}

void DigitalDataCollection::Serialize(SerializationStream& stream) const {
    mInternals->Serialize(stream);
}

void DigitalDataCollection::Deserialize(DeserializationStream& stream) {
    mInternals->Deserialize(stream);
}

uint64_t DigitalDataCollection::GetRunningCount() const {
    return mInternals->GetRunningCount();
}

void DigitalDataCollection::Serialize(SerializationStream& stream,
                                      const std::function<void(const SamplingConfiguration&)>& writeHeader) const {
    mInternals->Serialize(stream, writeHeader);
}

// Touches no collection, so a failed read leaves them all unchanged; the result is meant for
// RestoreIfEmpty.
StoredCollection<DigitalData> DigitalDataCollection::ReadStored(DeserializationStream& stream) {
    return Detail::DigitalDataCollectionInternals::ReadStored(stream);
}

RestoreOutcome DigitalDataCollection::RestoreIfEmpty(StoredCollection<DigitalData>&& stored) {
    return mInternals->RestoreIfEmpty(std::move(stored));
}

std::shared_ptr<const DigitalData> DigitalDataCollection::GetLastChunk() const {
    return mInternals->GetLastChunk();
}

} // namespace Tervan::Graph
