#include "analyzer/channels/AnalyzerChannelData.h"

#include "analyzer/channels/ChannelData.h"
#include "analyzer/detail/ChannelDataWindow.h"
#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

namespace {

// The window of a wrapped object that shows none: it never tells that its data is current, so every Try function
// fails on its first test, and nothing writes it.
constexpr int64_t kNoTransition = 0;
// Stays 0 while gNoWindow claims to have seen 1; this lasting mismatch is what keeps that window
// from counting as current.
constinit const std::atomic<uint64_t> kNoChanges{0};
constinit ChannelDataWindow gNoWindow{
    .mNextEdge = &kNoTransition, .mEdgesEnd = &kNoTransition, .mChanges = &kNoChanges, .mChangesSeen = 1};

} // namespace

struct ChannelDataCell : SharedBlock {
    ChannelDataCell(ChannelData* data, ChannelDataWindow* window)
        : mData(data), mWindow(window != nullptr ? window : &gNoWindow) {}
    // Needed wherever a window field is read without a Try function, because the position in
    // gNoWindow says nothing about the wrapped object.
    bool ShowsWindow() const noexcept { return mWindow != &gNoWindow; }

    ChannelData* mData;
    // The wrapped object's window, or gNoWindow when it shows none: every call then goes to the object.
    ChannelDataWindow* mWindow;
};

} // namespace AnalyzerDetail

// The calls a window can answer try it first: a call into the host costs more than most of the answers.

AnalyzerChannelData::AnalyzerChannelData(ChannelData* data) : AnalyzerChannelData(data, nullptr) {}

AnalyzerChannelData::AnalyzerChannelData(ChannelData* data, AnalyzerDetail::ChannelDataWindow* window)
    : mCell(new AnalyzerDetail::ChannelDataCell(data, window)) {}

// Both wrappers then work on the same host object, so advancing through one moves the position the
// other reports.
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
    auto& window = *mCell->mWindow;
    U32 crossed;
    // The sum is taken in 64 bits, so it does not wrap at the U32 limit: position 4294967290 plus
    // 10 gives 4294967300, not 4.
    if (window.TryAdvanceTo(static_cast<U64>(window.mPosition) + sampleCount, crossed)) [[likely]] {
        return crossed;
    }
    return mCell->mData->Advance(sampleCount);
}

U32 AnalyzerChannelData::AdvanceToAbsPosition(U64 sample) {
    auto& window = *mCell->mWindow;
    U32 crossed = 0;
    // A sample at or behind the position moves nothing and returns the initial 0: at position 100,
    // a request for 40 or 100 ends here, while 150 is tried on the window and then on the object.
    // ShowsWindow has to be tested first, as the comparison needs a real position.
    if (mCell->ShowsWindow() &&
        (sample <= static_cast<U64>(window.mPosition) || window.TryAdvanceTo(sample, crossed))) {
        return crossed;
    }
    return mCell->mData->AdvanceToAbsPosition(sample);
}

void AnalyzerChannelData::AdvanceToNextEdge() {
    if (!mCell->mWindow->TryAdvanceToNextEdge()) [[unlikely]] {
        mCell->mData->AdvanceToNextEdge();
    }
}

bool AnalyzerChannelData::DoMoreTransitionsExistInCurrentData() {
    U64 next;
    // A next edge known to the window proves there are more; a window without one proves nothing,
    // so the object decides.
    return mCell->mWindow->TryGetSampleOfNextEdge(next) || mCell->mData->DoMoreTransitionsExistInCurrentData();
}

BitState AnalyzerChannelData::GetBitState() {
    BitState level;
    if (mCell->mWindow->TryGetBitState(level)) [[likely]] {
        return level;
    }
    return mCell->mData->GetBitState();
}

U64 AnalyzerChannelData::GetMinimumPulseWidthSoFar() {
    return mCell->mData->GetMinimumPulseWidthSoFar();
}

U64 AnalyzerChannelData::GetSampleNumber() {
    // Needs no Try function, since the object keeps the window's position true after each of its
    // operations.
    return mCell->ShowsWindow() ? static_cast<U64>(mCell->mWindow->mPosition) : mCell->mData->GetSampleNumber();
}

U64 AnalyzerChannelData::GetSampleOfNextEdge() {
    U64 next;
    if (mCell->mWindow->TryGetSampleOfNextEdge(next)) [[likely]] {
        return next;
    }
    return mCell->mData->GetSampleOfNextEdge();
}

void AnalyzerChannelData::TrackMinimumPulseWidth() {
    mCell->mData->TrackMinimumPulseWidth();
}

bool AnalyzerChannelData::WouldAdvancingCauseTransition(U32 sampleCount) {
    const auto& window = *mCell->mWindow;
    U64 next;
    if (window.TryGetSampleOfNextEdge(next)) [[likely]] {
        // Landing on the edge counts as a transition: at position 100 with the next edge at 110, a
        // count of 9 gives false and 10 gives true.
        return static_cast<U64>(window.mPosition) + sampleCount >= next;
    }
    return mCell->mData->WouldAdvancingCauseTransition(sampleCount);
}

bool AnalyzerChannelData::WouldAdvancingToAbsPositionCauseTransition(U64 sample) {
    U64 next;
    if (mCell->mWindow->TryGetSampleOfNextEdge(next)) [[likely]] {
        // The same rule for an absolute target: with the next edge at 110, sample 109 gives false
        // and 110 true.
        return sample >= next;
    }
    return mCell->mData->WouldAdvancingToAbsPositionCauseTransition(sample);
}
