/*
 * Keeps frames, markers, bubble channels and text under one mutex and answers range queries mostly
 * by binary search. Frames sit in a vector whose front can be discarded, and mDiscardedFrames
 * translates between the absolute indexes callers use and positions in that vector. AddFrame notes
 * where the sample order breaks, and OrderedRetainedRuns cuts the vector at those breaks into
 * stretches that can be searched. Text is added first and then fetched through pointer arrays
 * built on request. Private helpers that touch members expect the mutex to be held already, since
 * a std::mutex cannot be locked twice by one thread.
 */
#include "analyzer/results/AnalyzerResultsData.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace {

// Fixed weights of the memory account, not sizeof values. They are signed so that a release can be
// reported as a negative change. The amounts reported here and the sum in GetMemoryBytesInternal
// must use the same weights, or a listener's running total drifts away from GetMemoryBytes.
constexpr S64 kFrameBytes = 40;
constexpr S64 kBubbleChannelBytes = 16;
constexpr S64 kStringBytes = 32;
constexpr S64 kStringPointerBytes = 8;

} // namespace

AnalyzerResultsData::AnalyzerResultsData() = default;

AnalyzerResultsData::~AnalyzerResultsData() = default;

U64 AnalyzerResultsData::AddFrame(const Frame& frame) {
    std::lock_guard lock(mMutex);
    // With 3 frames discarded and 5 retained, the new frame gets index 8.
    const U64 index = mDiscardedFrames + mFrames.size();
    // The comparison uses mLastFrame rather than mFrames.back(), because discarding may have
    // emptied the vector while the order of the next frame still matters.
    if (mHasLastFrame) {
        const bool endsBefore = frame.mEndingSampleInclusive < mLastFrame.mEndingSampleInclusive;
        // All ones stands for "none yet", so only the first such frame is recorded and later ones
        // leave it alone.
        if (endsBefore && mFirstFrameOutOfOrder == ~U64{0}) {
            mFirstFrameOutOfOrder = index;
        }
        // A break is wider than the case above: after a frame 10-20, a frame 12-18 ends earlier
        // and 5-25 begins earlier, and both start a new stretch, though only 12-18 counts as
        // ending out of order. With no retained predecessor there is nothing to divide, so each
        // stored break is greater than mDiscardedFrames.
        if (!mFrames.empty() && (endsBefore || frame.mStartingSampleInclusive < mLastFrame.mStartingSampleInclusive)) {
            mOrderBreaks.push_back(index);
        }
    }
    mFrames.push_back(frame);
    mLastFrame = frame;
    mHasLastFrame = true;
    ReportMemoryUsageChange(kFrameBytes);
    return index;
}

Frame AnalyzerResultsData::GetFrame(U64 frameIndex) {
    std::lock_guard lock(mMutex);
    // Must come before the subtraction below, which would wrap around for a discarded index.
    if (frameIndex < mDiscardedFrames) {
        throw std::out_of_range("Index not available");
    }
    const U64 retainedIndex = frameIndex - mDiscardedFrames;
    if (retainedIndex >= mFrames.size()) {
        throw std::out_of_range("Frame index out of range");
    }
    return mFrames[retainedIndex];
}

U64 AnalyzerResultsData::GetNumFrames() {
    std::lock_guard lock(mMutex);
    return mDiscardedFrames + mFrames.size();
}

bool AnalyzerResultsData::GetFramesInRange(S64 startSample, S64 endSample, U64* firstFrameIndex, U64* lastFrameIndex) {
    std::lock_guard lock(mMutex);
    const size_t first = FindFrameFromSample(startSample);
    // The frame found is the first to end late enough, but it may begin too late. With frames 0-9
    // and 20-29 and the range 12 to 15, the search gives the second frame, which begins at 20, so
    // nothing overlaps.
    if (first == mFrames.size() || mFrames[first].mStartingSampleInclusive > endSample) {
        *firstFrameIndex = 0;
        *lastFrameIndex = 0;
        return false;
    }
    // Frames end in ascending order, so the last one is at or after the first.
    const auto lastFrame =
        std::lower_bound(mFrames.begin() + static_cast<ptrdiff_t>(first), mFrames.end(), endSample,
                         [](const Frame& frame, S64 sample) { return frame.mEndingSampleInclusive < sample; });
    // When no frame reaches endSample the final frame closes the range. The vector cannot be empty
    // here, because `first` named a frame in it.
    const size_t last = lastFrame == mFrames.end() ? mFrames.size() - 1 : size_t(lastFrame - mFrames.begin());
    *firstFrameIndex = mDiscardedFrames + first;
    *lastFrameIndex = mDiscardedFrames + last;
    return true;
}

void AnalyzerResultsData::AddMarker(U64 sample, AnalyzerResults::MarkerType type, const Channel& channel) {
    std::lock_guard lock(mMutex);
    // The first marker creates the channel's list. Markers are appended without sorting, so the
    // binary searches rely on the caller adding them in ascending order.
    mMarkers[channel].push_back(MarkerData{sample, type});
}

U64 AnalyzerResultsData::GetNumMarkers(const Channel& channel) {
    std::lock_guard lock(mMutex);
    // Uses find because operator[] would insert an empty list, and GetMarker would then report a
    // bad index instead of a channel without markers.
    const auto markers = mMarkers.find(channel);
    return markers == mMarkers.end() ? 0 : markers->second.size();
}

void AnalyzerResultsData::GetMarker(const Channel& channel,
                                    U64 markerIndex,
                                    AnalyzerResults::MarkerType* type,
                                    U64* sample) {
    std::lock_guard lock(mMutex);
    const auto markers = mMarkers.find(channel);
    if (markers == mMarkers.end()) {
        throw std::runtime_error("No markers for channel");
    }
    if (markerIndex >= markers->second.size()) {
        throw std::out_of_range("Marker index out of range");
    }
    const MarkerData& marker = markers->second[markerIndex];
    *type = marker.mType;
    *sample = marker.mSample;
}

bool AnalyzerResultsData::GetMarkersInRange(
    const Channel& channel, S64 startSample, S64 endSample, U64* firstMarkerIndex, U64* lastMarkerIndex) {
    std::lock_guard lock(mMutex);
    const auto found = mMarkers.find(channel);
    if (found == mMarkers.end()) {
        return false;
    }
    const std::vector<MarkerData>& markers = found->second;
    const size_t first = FindMarkerForSample(markers, startSample);
    if (first == markers.size()) {
        return false;
    }
    size_t last = FindMarkerForSample(markers, endSample);
    // The search gives the first marker at or after endSample, which belongs to the range only if
    // it lies exactly on it; otherwise the one before is taken. With markers at 10, 20 and 30 and
    // the range 12 to 25, `first` is 1 and `last` steps back from 2 to 1. For 12 to 18 it steps
    // back to 0, and first > last tells the caller that the range is empty.
    if (last == markers.size() || std::cmp_greater(markers[last].mSample, endSample)) {
        if (last == 0) {
            return false;
        }
        --last;
    }
    *firstMarkerIndex = first;
    *lastMarkerIndex = last;
    return true;
}

bool AnalyzerResultsData::DoMarkersAppearOnChannel(const Channel&) {
    return false;
}

void AnalyzerResultsData::AddChannelBubblesWillAppearOn(const Channel& channel) {
    std::lock_guard lock(mMutex);
    // Adding a channel again changes nothing, so its bytes are counted once.
    if (mBubbleChannels.insert(channel).second) {
        ReportMemoryUsageChange(kBubbleChannelBytes);
    }
}

bool AnalyzerResultsData::DoBubblesAppearOnChannel(const Channel& channel) {
    std::lock_guard lock(mMutex);
    return mBubbleChannels.contains(channel);
}

void AnalyzerResultsData::AddResultString(
    const char* text1, const char* text2, const char* text3, const char* text4, const char* text5, const char* text6) {
    std::lock_guard lock(mMutex);
    AddString(mResultStrings, mResultStringBytes, {text1, text2, text3, text4, text5, text6});
}

void AnalyzerResultsData::AddTabularText(
    const char* text1, const char* text2, const char* text3, const char* text4, const char* text5, const char* text6) {
    std::lock_guard lock(mMutex);
    AddString(mTabularStrings, mTabularStringBytes, {text1, text2, text3, text4, text5, text6});
}

void AnalyzerResultsData::ClearResultStrings() {
    std::lock_guard lock(mMutex);
    ClearStrings(mResultStrings, mResultStringBytes);
}

void AnalyzerResultsData::ClearTabularText() {
    std::lock_guard lock(mMutex);
    ClearStrings(mTabularStrings, mTabularStringBytes);
}

void AnalyzerResultsData::GetResultStrings(const char*** strings, U32* count) {
    std::lock_guard lock(mMutex);
    // The pointer array from an earlier call is left as it is here, and its entries stay in the
    // memory account.
    if (mResultStrings.empty()) {
        *strings = nullptr;
        *count = 0;
        return;
    }
    const S64 entriesBefore = static_cast<S64>(mResultStringPointers.size());
    mResultStringPointers.clear();
    for (const std::string& text : mResultStrings) {
        mResultStringPointers.push_back(text.c_str());
    }
    // Only the difference in entries is reported: going from 1 string to 3 reports 16 bytes, and
    // the same number again reports nothing.
    ReportMemoryUsageChange((static_cast<S64>(mResultStringPointers.size()) - entriesBefore) * kStringPointerBytes);
    *strings = mResultStringPointers.data();
    *count = static_cast<U32>(mResultStringPointers.size());
}

void AnalyzerResultsData::GetSearchData(const char*** strings, U32* count) {
    std::lock_guard lock(mMutex);
    if (mTabularStrings.empty()) {
        *strings = nullptr;
        *count = 0;
        return;
    }
    // This array is rebuilt like the one for result strings but has no part in the memory account,
    // so no change is reported.
    mSearchData.clear();
    mSearchData.reserve(mTabularStrings.size());
    for (const std::string& text : mTabularStrings) {
        mSearchData.push_back(text.c_str());
    }
    *strings = mSearchData.data();
    *count = static_cast<U32>(mSearchData.size());
}

U64 AnalyzerResultsData::GetFirstFrame() {
    std::lock_guard lock(mMutex);
    return mDiscardedFrames;
}

void AnalyzerResultsData::DiscardFramesOlderThan(U64 sample) {
    std::lock_guard lock(mMutex);
    // Sample is unsigned and frame samples are signed. cmp_less compares their values, whereas a
    // plain < would turn a negative start into a huge number.
    if (mFrames.empty() || std::cmp_less(sample, mFrames.front().mStartingSampleInclusive)) {
        return;
    }
    const auto firstKept = std::partition_point(mFrames.begin(), mFrames.end(), [sample](const Frame& frame) {
        return std::cmp_less(frame.mEndingSampleInclusive, sample);
    });
    const size_t removed = size_t(firstKept - mFrames.begin());
    mFrames.erase(mFrames.begin(), firstKept);
    // The count must grow before the breaks are trimmed, since the trimming compares against the
    // new first index. With frames 0-9, 10-19 and 20-29 and sample 15, one frame goes, the count
    // becomes 1, and the frame 10-19 keeps index 1.
    mDiscardedFrames += removed;
    // A break of a frame whose predecessor has gone divides nothing any more.
    mOrderBreaks.erase(mOrderBreaks.begin(),
                       std::upper_bound(mOrderBreaks.begin(), mOrderBreaks.end(), mDiscardedFrames));
    ReportMemoryUsageChange(-static_cast<S64>(removed) * kFrameBytes);
}

bool AnalyzerResultsData::GetFirstFrameOutOfOrder(U64* frameIndex) {
    std::lock_guard lock(mMutex);
    if (mFirstFrameOutOfOrder == ~U64{0}) {
        return false;
    }
    *frameIndex = mFirstFrameOutOfOrder;
    return true;
}

bool AnalyzerResultsData::GetOrderedFrameRunsInRange(S64 startSample,
                                                     S64 endSample,
                                                     U64 maxRuns,
                                                     std::vector<std::pair<U64, U64>>* runs) {
    std::lock_guard lock(mMutex);
    runs->clear();
    std::vector<std::pair<size_t, size_t>> retained;
    if (!OrderedRetainedRuns(startSample, endSample, maxRuns, retained)) {
        return false;
    }
    for (const auto& [first, last] : retained) {
        runs->emplace_back(mDiscardedFrames + first, mDiscardedFrames + last);
    }
    return true;
}

void AnalyzerResultsData::GetFramesInRangeBySample(S64 startSample, S64 endSample, std::vector<FrameSamples>* frames) {
    std::lock_guard lock(mMutex);
    frames->clear();
    std::vector<std::pair<size_t, size_t>> runs;
    // The result can be ignored: with this bound the number of runs is never refused.
    OrderedRetainedRuns(startSample, endSample, ~U64{0}, runs);
    for (const auto& [first, last] : runs) {
        for (size_t k = first; k <= last; ++k) {
            frames->push_back(
                {mDiscardedFrames + k, mFrames[k].mStartingSampleInclusive, mFrames[k].mEndingSampleInclusive});
        }
    }
    // The index as last key makes the order complete, so frames with equal samples come out in the
    // same order each time even though std::sort is not stable.
    std::sort(frames->begin(), frames->end(), [](const FrameSamples& left, const FrameSamples& right) {
        return std::tie(left.mStartingSampleInclusive, left.mEndingSampleInclusive, left.mIndex) <
               std::tie(right.mStartingSampleInclusive, right.mEndingSampleInclusive, right.mIndex);
    });
}

// Finds the overlapping frames by one of two routes that yield the same runs: a scan over all
// frames when breaks are dense, or two binary searches per stretch. Both stop as soon as a run
// beyond maxRuns turns up and empty `runs`, so a caller never sees a partial list. With no frames
// retained there is one empty stretch, and the result is true without runs.
bool AnalyzerResultsData::OrderedRetainedRuns(S64 startSample,
                                              S64 endSample,
                                              U64 maxRuns,
                                              std::vector<std::pair<size_t, size_t>>& runs) const {
    runs.clear();
    const auto add = [maxRuns, &runs](size_t first, size_t last) {
        if (runs.size() >= maxRuns) {
            return false;
        }
        runs.emplace_back(first, last);
        return true;
    };
    // Ordered stretches: from the first retained frame, and from each break to the next.
    const auto stretchStart = [this](size_t k) {
        return k == 0 ? size_t{0} : size_t(mOrderBreaks[k - 1] - mDiscardedFrames);
    };
    const size_t stretches = mOrderBreaks.size() + 1;
    // With 160 frames the limit is 10: nine breaks make 10 stretches and are searched, ten breaks
    // make 11 and are scanned. Below 32 frames a single break is enough for the scan. Without
    // breaks the search is used whatever the size.
    if (stretches > 1 && stretches > mFrames.size() / 16) {
        // Breaks everywhere: a look at every frame costs less than a search in each stretch.
        constexpr size_t kNone = ~size_t{0};
        size_t next = 0;
        size_t open = kNone;
        for (size_t index = 0; index < mFrames.size(); ++index) {
            const bool breaks = next < mOrderBreaks.size() && mOrderBreaks[next] - mDiscardedFrames == index;
            next += breaks ? 1 : 0;
            const Frame& frame = mFrames[index];
            const bool inside =
                frame.mEndingSampleInclusive >= startSample && frame.mStartingSampleInclusive <= endSample;
            // A break closes the open run even when the new frame is inside the range, because a
            // run may not cross it; the same frame then opens the next run below.
            if (open != kNone && (!inside || breaks)) {
                if (!add(open, index - 1)) {
                    runs.clear();
                    return false;
                }
                open = kNone;
            }
            if (inside && open == kNone) {
                open = index;
            }
        }
        // A run that reaches the last frame has no later frame to close it.
        if (open != kNone && !add(open, mFrames.size() - 1)) {
            runs.clear();
            return false;
        }
        return true;
    }
    for (size_t k = 0; k < stretches; ++k) {
        const auto begin = mFrames.begin() + static_cast<ptrdiff_t>(stretchStart(k));
        const auto end =
            k + 1 < stretches ? mFrames.begin() + static_cast<ptrdiff_t>(stretchStart(k + 1)) : mFrames.end();
        // Frames of a stretch begin and end in ascending order, so those overlapping the range follow each other.
        const auto first = std::lower_bound(begin, end, startSample, [](const Frame& frame, S64 sample) {
            return frame.mEndingSampleInclusive < sample;
        });
        // Starting from `first` keeps `after` from falling before it, so equal iterators mean that
        // the stretch has no overlapping frame.
        const auto after = std::upper_bound(first, end, endSample, [](S64 sample, const Frame& frame) {
            return sample < frame.mStartingSampleInclusive;
        });
        if (first < after && !add(size_t(first - mFrames.begin()), size_t(after - mFrames.begin()) - 1)) {
            runs.clear();
            return false;
        }
    }
    return true;
}

U64 AnalyzerResultsData::FindFrameEndingAtOrAfter(S64 sample, U64 firstIndex, U64 lastIndex) {
    std::lock_guard lock(mMutex);
    const auto [begin, end] = RetainedRange(firstIndex, lastIndex);
    const auto found = std::lower_bound(
        begin, end, sample, [](const Frame& frame, S64 value) { return frame.mEndingSampleInclusive < value; });
    // The offset within the run is added to the absolute index. For frames 10 to 12 ending at 19,
    // 29 and 39, sample 25 gives 11, and sample 50 gives 13, one past lastIndex.
    return firstIndex + U64(found - begin);
}

U64 AnalyzerResultsData::FindFrameBeginningAfter(S64 sample, U64 firstIndex, U64 lastIndex) {
    std::lock_guard lock(mMutex);
    const auto [begin, end] = RetainedRange(firstIndex, lastIndex);
    const auto found = std::upper_bound(
        begin, end, sample, [](S64 value, const Frame& frame) { return value < frame.mStartingSampleInclusive; });
    return firstIndex + U64(found - begin);
}

// The iterators point into mFrames, so they may be used only while the caller still holds the
// mutex that it took before this call.
std::pair<std::vector<Frame>::const_iterator, std::vector<Frame>::const_iterator> AnalyzerResultsData::RetainedRange(
    U64 firstIndex, U64 lastIndex) const {
    if (firstIndex < mDiscardedFrames) {
        throw std::out_of_range("Index not available");
    }
    // The order of the tests matters: once firstIndex is retained and lastIndex is not below it,
    // the subtraction cannot wrap. An empty vector fails here for every index.
    if (firstIndex > lastIndex || lastIndex - mDiscardedFrames >= mFrames.size()) {
        throw std::out_of_range("Frame index out of range");
    }
    return {mFrames.begin() + static_cast<ptrdiff_t>(firstIndex - mDiscardedFrames),
            mFrames.begin() + static_cast<ptrdiff_t>(lastIndex - mDiscardedFrames) + 1};
}

S64 AnalyzerResultsData::GetMemoryBytes() {
    std::lock_guard lock(mMutex);
    return GetMemoryBytesInternal();
}

// Only later changes reach the new callback, so a listener that needs the total must also ask
// GetMemoryBytes. Callbacks run with the mutex held, so once this returns the previous one is
// neither running nor going to be called again.
void AnalyzerResultsData::SetMemoryChangeCallback(std::function<void(long long)> callback) {
    // Declared outside the locked block so that it is destroyed after the unlock; a captured
    // object whose destructor calls back into this object would otherwise deadlock.
    std::function<void(long long)> previous;
    {
        std::lock_guard lock(mMutex);
        previous = std::exchange(mMemoryChangeCallback, std::move(callback));
    }
    // The old callback's captures are released outside the lock.
}

void AnalyzerResultsData::DisconnectCallbacks() {
    SetMemoryChangeCallback(nullptr);
}

void AnalyzerResultsData::AddPacketToTransaction(U64, U64) {}

size_t AnalyzerResultsData::FindFrameFromSample(S64 sample) const {
    const auto found = std::lower_bound(mFrames.begin(), mFrames.end(), sample, [](const Frame& frame, S64 value) {
        return frame.mEndingSampleInclusive < value;
    });
    return size_t(found - mFrames.begin());
}

size_t AnalyzerResultsData::FindMarkerForSample(const std::vector<MarkerData>& markers, S64 sample) {
    // Marker samples are unsigned and the bounds signed: compared by value, so a negative bound precedes every marker.
    const auto found =
        std::lower_bound(markers.begin(), markers.end(), sample,
                         [](const MarkerData& marker, S64 value) { return std::cmp_less(marker.mSample, value); });
    return size_t(found - markers.begin());
}

// Two frames, one bubble channel and the result string "abc" with its pointer entry make 80 + 16 +
// 35 + 8 = 139 bytes.
S64 AnalyzerResultsData::GetMemoryBytesInternal() const {
    return static_cast<S64>(mFrames.size()) * kFrameBytes +
           static_cast<S64>(mBubbleChannels.size()) * kBubbleChannelBytes + mResultStringBytes + mTabularStringBytes +
           static_cast<S64>(mResultStringPointers.size()) * kStringPointerBytes;
}

void AnalyzerResultsData::ReportMemoryUsageChange(S64 change) const {
    // Changes of zero are not passed on, so clearing an empty list stays silent.
    if (change != 0 && mMemoryChangeCallback) {
        mMemoryChangeCallback(change);
    }
}

void AnalyzerResultsData::AddString(std::vector<std::string>& strings,
                                    S64& stringBytes,
                                    const char* const (&texts)[6]) {
    std::string joined;
    for (const char* text : texts) {
        if (text != nullptr) {
            joined += text;
        }
    }
    // The size is taken before the move, which leaves `joined` with unspecified contents. "0x" and
    // "1F" become one string of 4 characters, counted as 36 bytes; if every text is null, an empty
    // string is still stored and counts 32.
    const S64 bytes = kStringBytes + static_cast<S64>(joined.size());
    strings.push_back(std::move(joined));
    stringBytes += bytes;
    ReportMemoryUsageChange(bytes);
}

void AnalyzerResultsData::ClearStrings(std::vector<std::string>& strings, S64& stringBytes) {
    strings.clear();
    const S64 change = -stringBytes;
    // The total is reset before the callback runs, so the account is already up to date when the
    // change is reported.
    stringBytes = 0;
    ReportMemoryUsageChange(change);
}
