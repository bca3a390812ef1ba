#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "analyzer/DeviceCollection.h"
#include "analyzer/channels/ChannelData.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"

namespace AnalyzerTestSupport {

// A captured digital channel as the analyzer host serves it: an initial level, the samples at which it toggles, and
// an end of the available data that the test may move on while a worker reads. Does not track pulse widths.
class FakeChannelData : public ChannelData {
public:
    FakeChannelData(BitState initialState, std::vector<U64> transitions, U64 lastAvailableSample)
        : mInitialState(initialState), mTransitions(std::move(transitions)), mLastAvailable(lastAvailableSample) {}

    // More data arrived, up to and including the sample.
    void MakeAvailableUpTo(U64 lastAvailableSample) {
        std::lock_guard lock(mMutex);
        mLastAvailable = lastAvailableSample;
    }

    U32 Advance(U32 sampleCount) override {
        std::lock_guard lock(mMutex);
        return MoveTo(mPosition + sampleCount);
    }
    U32 AdvanceToAbsPosition(U64 sample) override {
        std::lock_guard lock(mMutex);
        return sample <= mPosition ? 0 : MoveTo(sample);
    }
    void AdvanceToNextEdge() override {
        std::lock_guard lock(mMutex);
        MoveTo(NextEdge());
    }
    bool DoMoreTransitionsExistInCurrentData() override {
        std::lock_guard lock(mMutex);
        return HasNextEdge();
    }
    BitState GetBitState() override {
        std::lock_guard lock(mMutex);
        return TransitionsUpTo(mPosition) % 2 == 0 ? mInitialState : ToggleBitState(mInitialState);
    }
    U64 GetMinimumPulseWidthSoFar() override { return 0; }
    U64 GetSampleNumber() override {
        std::lock_guard lock(mMutex);
        return mPosition;
    }
    U64 GetSampleOfNextEdge() override {
        std::lock_guard lock(mMutex);
        return NextEdge();
    }
    void TrackMinimumPulseWidth() override {}
    bool WouldAdvancingCauseTransition(U32 sampleCount) override {
        std::lock_guard lock(mMutex);
        return HasNextEdge() && mPosition + sampleCount >= NextEdge();
    }
    bool WouldAdvancingToAbsPositionCauseTransition(U64 sample) override {
        std::lock_guard lock(mMutex);
        return HasNextEdge() && sample >= NextEdge();
    }

private:
    size_t TransitionsUpTo(U64 sample) const {
        return size_t(std::upper_bound(mTransitions.begin(), mTransitions.end(), sample) - mTransitions.begin());
    }
    // A transition after the current sample within the available data.
    bool HasNextEdge() const { return TransitionsUpTo(mLastAvailable) > TransitionsUpTo(mPosition); }
    U64 NextEdge() const {
        const auto next = std::upper_bound(mTransitions.begin(), mTransitions.end(), mPosition);
        return next != mTransitions.end() && *next <= mLastAvailable ? *next : mLastAvailable;
    }
    U32 MoveTo(U64 sample) {
        const U64 target = std::max(mPosition, std::min(sample, mLastAvailable));
        const size_t passed = TransitionsUpTo(target) - TransitionsUpTo(mPosition);
        mPosition = target;
        return static_cast<U32>(passed);
    }

    std::mutex mMutex; // guards every member; a leaf lock
    const BitState mInitialState;
    const std::vector<U64> mTransitions;
    U64 mLastAvailable;
    U64 mPosition = 0;
};

// The host's callbacks: every results object handed over, and the furthest progress, which a test can wait for.
class RecordingCallbacks : public DeviceCollection::Callbacks {
public:
    void OnSetResults(AnalyzerResults* results) override {
        std::lock_guard lock(mMutex);
        mResults.push_back(results);
    }
    void OnReportProgress(U64 sample) override {
        {
            std::lock_guard lock(mMutex);
            mProgress = std::max(mProgress, sample);
            ++mProgressReports;
        }
        mChanged.notify_all();
    }

    std::vector<AnalyzerResults*> Results() const {
        std::lock_guard lock(mMutex);
        return mResults;
    }
    U64 Progress() const {
        std::lock_guard lock(mMutex);
        return mProgress;
    }
    size_t ProgressReports() const {
        std::lock_guard lock(mMutex);
        return mProgressReports;
    }
    // Whether progress reached the sample within the time.
    bool WaitForProgress(U64 sample, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mProgress >= sample; });
    }

private:
    mutable std::mutex mMutex; // guards the members below; a leaf lock
    std::condition_variable mChanged;
    std::vector<AnalyzerResults*> mResults;
    U64 mProgress = 0;
    size_t mProgressReports = 0;
};

// Results whose text names the frame, with the storage reachable as the host reaches it.
class TestResults : public AnalyzerResults {
public:
    using AnalyzerResults::AnalyzerResults;

    AnalyzerResultsData& Data() { return *mResultsData; }

    void BuildBubbleText(U64 frameIndex, Channel&, DisplayBase) override {
        AddResultString("frame ", std::to_string(frameIndex).c_str());
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase) override {
        AddTabularText("row ", std::to_string(frameIndex).c_str());
    }
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}
};

// A frame over [start, end] with the first data word.
inline Frame MakeFrame(S64 start, S64 end, U64 data1 = 0) {
    Frame frame;
    frame.mStartingSampleInclusive = start;
    frame.mEndingSampleInclusive = end;
    frame.mData1 = data1;
    return frame;
}

} // namespace AnalyzerTestSupport
