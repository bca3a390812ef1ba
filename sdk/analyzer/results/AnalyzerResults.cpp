/*
 * Gives plug-ins and the host a handle to one reference-counted AnalyzerResultsData and forwards
 * the frame, marker, bubble and text calls to it. The constructors, assignment and destructor keep
 * the count in mOwners equal to the number of handles sharing the object, and the handle that
 * brings it to zero deletes it. What is added through one copy is therefore visible through the
 * others. Locking happens inside the data object; the pointer in the handle is not guarded, so a
 * handle must not be assigned to while another thread uses it.
 */
#include "analyzer/results/AnalyzerResults.h"

#include "analyzer/results/AnalyzerResultsData.h"

// The new object starts with an owner count of one, which stands for this handle, so nothing is
// added here.
AnalyzerResults::AnalyzerResults() : mResultsData(new AnalyzerResultsData) {}

AnalyzerResults::AnalyzerResults(const AnalyzerResults& other) : mResultsData(other.mResultsData) {
    // Relaxed order is enough for an increment: `other` already holds a count, so the object
    // cannot disappear meanwhile.
    mResultsData->mOwners.fetch_add(1, std::memory_order_relaxed);
}

AnalyzerResults& AnalyzerResults::operator=(const AnalyzerResults& other) {
    // Comparing the data pointers covers self-assignment and also two handles that already share
    // the object; in both cases the count must stay as it is.
    if (mResultsData != other.mResultsData) {
        other.mResultsData->mOwners.fetch_add(1, std::memory_order_relaxed);
        AnalyzerResultsData* previous = mResultsData;
        mResultsData = other.mResultsData;
        // fetch_sub returns the count before the subtraction, so 1 means this was the last owner.
        // With counts of 2 for the source and 1 here, the source's rises to 3 and the old object
        // is deleted. The acquire-release order makes the other owners' earlier writes visible
        // before the delete.
        if (previous->mOwners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete previous;
        }
    }
    return *this;
}

AnalyzerResults::~AnalyzerResults() {
    if (mResultsData->mOwners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete mResultsData;
    }
}

U64 AnalyzerResults::AddFrame(const Frame& frame) {
    return mResultsData->AddFrame(frame);
}

Frame AnalyzerResults::GetFrame(U64 frameIndex) {
    return mResultsData->GetFrame(frameIndex);
}

U64 AnalyzerResults::GetNumFrames() {
    return mResultsData->GetNumFrames();
}

bool AnalyzerResults::GetFramesInRange(S64 startSample, S64 endSample, U64* firstFrameIndex, U64* lastFrameIndex) {
    return mResultsData->GetFramesInRange(startSample, endSample, firstFrameIndex, lastFrameIndex);
}

void AnalyzerResults::AddMarker(U64 sample, MarkerType type, Channel& channel) {
    mResultsData->AddMarker(sample, type, channel);
}

U64 AnalyzerResults::GetNumMarkers(Channel& channel) {
    return mResultsData->GetNumMarkers(channel);
}

void AnalyzerResults::GetMarker(Channel& channel, U64 markerIndex, MarkerType* type, U64* sample) {
    mResultsData->GetMarker(channel, markerIndex, type, sample);
}

bool AnalyzerResults::GetMarkersInRange(
    Channel& channel, S64 startSample, S64 endSample, U64* firstMarkerIndex, U64* lastMarkerIndex) {
    return mResultsData->GetMarkersInRange(channel, startSample, endSample, firstMarkerIndex, lastMarkerIndex);
}

bool AnalyzerResults::DoMarkersAppearOnChannel(Channel& channel) {
    return mResultsData->DoMarkersAppearOnChannel(channel);
}

void AnalyzerResults::AddChannelBubblesWillAppearOn(const Channel& channel) {
    mResultsData->AddChannelBubblesWillAppearOn(channel);
}

bool AnalyzerResults::DoBubblesAppearOnChannel(Channel& channel) {
    return mResultsData->DoBubblesAppearOnChannel(channel);
}

void AnalyzerResults::AddResultString(
    const char* text1, const char* text2, const char* text3, const char* text4, const char* text5, const char* text6) {
    mResultsData->AddResultString(text1, text2, text3, text4, text5, text6);
}

void AnalyzerResults::AddTabularText(
    const char* text1, const char* text2, const char* text3, const char* text4, const char* text5, const char* text6) {
    mResultsData->AddTabularText(text1, text2, text3, text4, text5, text6);
}

void AnalyzerResults::ClearResultStrings() {
    mResultsData->ClearResultStrings();
}

void AnalyzerResults::ClearTabularText() {
    mResultsData->ClearTabularText();
}

void AnalyzerResults::GetResultStrings(const char*** strings, U32* count) {
    mResultsData->GetResultStrings(strings, count);
}

void AnalyzerResults::GetSearchData(const char*** strings, U32* count) {
    mResultsData->GetSearchData(strings, count);
}

U64 AnalyzerResults::CommitPacketAndStartNewPacket() {
    return 0;
}

void AnalyzerResults::CancelPacketAndStartNewPacket() {}

void AnalyzerResults::AddPacketToTransaction(U64, U64) {}

U64 AnalyzerResults::GetNumPackets() {
    return 0;
}

U64 AnalyzerResults::GetPacketContainingFrame(U64) {
    return 0;
}

U64 AnalyzerResults::GetPacketContainingFrameSequential(U64) {
    return 0;
}

void AnalyzerResults::GetFramesContainedInPacket(U64, U64*, U64*) {}

U64 AnalyzerResults::GetTransactionContainingPacket(U64) {
    return 0;
}

void AnalyzerResults::GetPacketsContainedInTransaction(U64, U64**, U64*) {}

void AnalyzerResults::CommitResults() {}

double AnalyzerResults::GetProgress() {
    return 0.0;
}

void AnalyzerResults::StartExportThread(const char*, DisplayBase, U32) {}

void AnalyzerResults::CancelExport() {}

bool AnalyzerResults::UpdateExportProgressAndCheckForCancel(U64, U64) {
    return false;
}
