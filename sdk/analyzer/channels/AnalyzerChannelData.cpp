#include "analyzer/channels/AnalyzerChannelData.h"

#include "analyzer/channels/ChannelData.h"
#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

struct ChannelDataCell : SharedBlock {
    explicit ChannelDataCell(ChannelData* data) : mData(data) {}
    ChannelData* mData;
};

} // namespace AnalyzerDetail

AnalyzerChannelData::AnalyzerChannelData(ChannelData* data) : mCell(new AnalyzerDetail::ChannelDataCell(data)) {}

AnalyzerChannelData::AnalyzerChannelData(const AnalyzerChannelData& other)
    : mCell(AnalyzerDetail::Share(other.mCell)) {}

AnalyzerChannelData& AnalyzerChannelData::operator=(const AnalyzerChannelData& other) {
    AnalyzerDetail::Reassign(mCell, other.mCell);
    return *this;
}

AnalyzerChannelData::~AnalyzerChannelData() {
    AnalyzerDetail::Release(mCell);
}

U32 AnalyzerChannelData::Advance(U32 sampleCount) {
    return mCell->mData->Advance(sampleCount);
}

U32 AnalyzerChannelData::AdvanceToAbsPosition(U64 sample) {
    return mCell->mData->AdvanceToAbsPosition(sample);
}

void AnalyzerChannelData::AdvanceToNextEdge() {
    mCell->mData->AdvanceToNextEdge();
}

bool AnalyzerChannelData::DoMoreTransitionsExistInCurrentData() {
    return mCell->mData->DoMoreTransitionsExistInCurrentData();
}

BitState AnalyzerChannelData::GetBitState() {
    return mCell->mData->GetBitState();
}

U64 AnalyzerChannelData::GetMinimumPulseWidthSoFar() {
    return mCell->mData->GetMinimumPulseWidthSoFar();
}

U64 AnalyzerChannelData::GetSampleNumber() {
    return mCell->mData->GetSampleNumber();
}

U64 AnalyzerChannelData::GetSampleOfNextEdge() {
    return mCell->mData->GetSampleOfNextEdge();
}

void AnalyzerChannelData::TrackMinimumPulseWidth() {
    mCell->mData->TrackMinimumPulseWidth();
}

bool AnalyzerChannelData::WouldAdvancingCauseTransition(U32 sampleCount) {
    return mCell->mData->WouldAdvancingCauseTransition(sampleCount);
}

bool AnalyzerChannelData::WouldAdvancingToAbsPositionCauseTransition(U64 sample) {
    return mCell->mData->WouldAdvancingToAbsPositionCauseTransition(sample);
}
