#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/Frame.h"

// The storage of an analyzer's results. Every public operation holds the one mutex for its whole run, so a worker
// adding frames and the host reading or discarding them never see a half-made change.
//
// Memory account: 40 bytes per retained frame, 16 per bubble channel, 32 plus the length per result or tabular string,
// and 8 per entry of the result-string pointer array. Every change is reported to the memory-change callback, which
// runs on the mutating thread with the mutex held and so must not call back into this object.
class ANALYZER_EXPORT AnalyzerResultsData {
public:
    struct MarkerData {
        U64 mSample;
        AnalyzerResults::MarkerType mType;
    };
    // A retained frame's absolute index and samples.
    struct FrameSamples {
        U64 mIndex;
        S64 mStartingSampleInclusive;
        S64 mEndingSampleInclusive;
    };

    AnalyzerResultsData();
    ~AnalyzerResultsData();
    AnalyzerResultsData(const AnalyzerResultsData&) = delete;
    AnalyzerResultsData& operator=(const AnalyzerResultsData&) = delete;

    // Appends a copy and returns its absolute index.
    U64 AddFrame(const Frame& frame);
    // Throws std::out_of_range "Index not available" for a discarded index, std::out_of_range past the end.
    Frame GetFrame(U64 frameIndex);
    // Discarded and retained frames together.
    U64 GetNumFrames();
    // The first retained frame ending at or after `startSample` up to the first ending at or after `endSample` (or the
    // last one); false with both outputs 0 when no retained frame overlaps the range.
    bool GetFramesInRange(S64 startSample, S64 endSample, U64* firstFrameIndex, U64* lastFrameIndex);

    void AddMarker(U64 sample, AnalyzerResults::MarkerType type, const Channel& channel);
    U64 GetNumMarkers(const Channel& channel);
    // Throws std::runtime_error "No markers for channel", or std::out_of_range past the channel's last marker.
    void GetMarker(const Channel& channel, U64 markerIndex, AnalyzerResults::MarkerType* type, U64* sample);
    // Indices of the channel's markers in [startSample, endSample]; callers iterate while first <= last. The outputs
    // are left untouched when the result is false.
    bool GetMarkersInRange(
        const Channel& channel, S64 startSample, S64 endSample, U64* firstMarkerIndex, U64* lastMarkerIndex);
    bool DoMarkersAppearOnChannel(const Channel& channel);

    void AddChannelBubblesWillAppearOn(const Channel& channel);
    bool DoBubblesAppearOnChannel(const Channel& channel);

    // The texts given (the first required, null ones skipped) joined into one string.
    void AddResultString(const char* text1,
                         const char* text2,
                         const char* text3,
                         const char* text4,
                         const char* text5,
                         const char* text6);
    void AddTabularText(const char* text1,
                        const char* text2,
                        const char* text3,
                        const char* text4,
                        const char* text5,
                        const char* text6);
    void ClearResultStrings();
    void ClearTabularText();
    // The arrays and characters stay valid until the next call of the same getter, or until their strings are added
    // to or cleared. With no strings: null and 0.
    void GetResultStrings(const char*** strings, U32* count);
    void GetSearchData(const char*** strings, U32* count);

    // Absolute index of the first retained frame (the number discarded so far).
    U64 GetFirstFrame();
    // The absolute index of the first frame added that ends before the frame added before it, which the searches by
    // sample do not expect; false while there is none. Kept when that frame is discarded.
    bool GetFirstFrameOutOfOrder(U64* frameIndex);
    // The retained frames that overlap [startSample, endSample] (end at or after the start and begin at or before the
    // end), as runs of consecutive absolute indexes {first, last}, in index order, within each of which frames begin
    // and end in ascending order: frames added in order make at most one run. False, with `runs` emptied, when they
    // would make more than `maxRuns`.
    bool GetOrderedFrameRunsInRange(S64 startSample,
                                    S64 endSample,
                                    U64 maxRuns,
                                    std::vector<std::pair<U64, U64>>* runs);
    // The retained frames that overlap [startSample, endSample], as GetOrderedFrameRunsInRange finds them, in the
    // order of their samples: by starting sample, then ending sample, then index. Frames added in order come in the
    // order they were added, and so do the same frames added in any other order.
    void GetFramesInRangeBySample(S64 startSample, S64 endSample, std::vector<FrameSamples>* frames);
    // Within frames firstIndex to lastIndex, which begin and end in ascending order (one run of
    // GetOrderedFrameRunsInRange): the first that ends at or after `sample`, and the first that begins after it; or
    // lastIndex + 1 when none does. std::out_of_range "Index not available" when firstIndex has been discarded,
    // std::out_of_range when lastIndex is past the end.
    U64 FindFrameEndingAtOrAfter(S64 sample, U64 firstIndex, U64 lastIndex);
    U64 FindFrameBeginningAfter(S64 sample, U64 firstIndex, U64 lastIndex);
    // Drops from the front every frame that ends before `sample`, when `sample` is not before the first retained
    // frame's start; indices of the rest are unchanged.
    void DiscardFramesOlderThan(U64 sample);
    S64 GetMemoryBytes();
    void SetMemoryChangeCallback(std::function<void(long long)> callback);
    void DisconnectCallbacks();
    void AddPacketToTransaction(U64 transactionId, U64 packetId);

private:
    friend class AnalyzerResults;

    // Index of the first retained frame whose ending sample is at or after `sample`.
    size_t FindFrameFromSample(S64 sample) const;
    // GetOrderedFrameRunsInRange with the mutex held, in retained positions; no bound when `maxRuns` is ~0.
    bool OrderedRetainedRuns(S64 startSample,
                             S64 endSample,
                             U64 maxRuns,
                             std::vector<std::pair<size_t, size_t>>& runs) const;
    // The retained frames of absolute indexes firstIndex to lastIndex, as iterators; throws as
    // FindFrameEndingAtOrAfter.
    std::pair<std::vector<Frame>::const_iterator, std::vector<Frame>::const_iterator> RetainedRange(
        U64 firstIndex, U64 lastIndex) const;
    // Index of the first marker of `markers` whose sample is at or after `sample`.
    static size_t FindMarkerForSample(const std::vector<MarkerData>& markers, S64 sample);
    S64 GetMemoryBytesInternal() const;
    void ReportMemoryUsageChange(S64 change) const;
    void AddString(std::vector<std::string>& strings, S64& stringBytes, const char* const (&texts)[6]);
    void ClearStrings(std::vector<std::string>& strings, S64& stringBytes);

    // Guards every member below. Held while the memory-change callback runs, so it comes before any lock the callback
    // takes.
    std::mutex mMutex;
    std::vector<Frame> mFrames;
    U64 mDiscardedFrames = 0;
    std::vector<std::string> mResultStrings;
    std::vector<std::string> mTabularStrings;
    std::vector<const char*> mSearchData;
    std::vector<const char*> mResultStringPointers;
    std::set<Channel> mBubbleChannels;
    std::function<void(long long)> mMemoryChangeCallback;
    std::map<Channel, std::vector<MarkerData>> mMarkers;
    // Absolute indexes of the retained frames that begin or end before the frame before them, ascending (a frame whose
    // predecessor has been discarded is left out). Not in the memory account, whose form is fixed.
    std::vector<U64> mOrderBreaks;
    // Of the first frame added that ended before its predecessor; none while there is none.
    U64 mFirstFrameOutOfOrder = ~U64{0};
    // The last frame added, retained or not, for the order of the next.
    bool mHasLastFrame = false;
    Frame mLastFrame;
    // Accounted bytes of the two string lists (32 plus the length per string).
    S64 mResultStringBytes = 0;
    S64 mTabularStringBytes = 0;
    // Owners among copies of the AnalyzerResults that made this object.
    std::atomic<uint32_t> mOwners{1};
};
