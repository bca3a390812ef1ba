#include "analyzer_node/AnalyzerResultRenderer.h"

#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "analyzer_node/detail/AnalyzerNodeInternalsDummyResults.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/json/JsonHelpers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace Tervan::Graph {

namespace {

using LegacyAnalyzer::Bubble;
using LegacyAnalyzer::ChannelMarkers;
using LegacyAnalyzer::Marker;
using LegacyAnalyzer::MarkerType;
using LegacyAnalyzer::MaximumMarkerResultsExceeded;
using LegacyAnalyzer::MultiBubble;
using LegacyAnalyzer::PixelInterval;
using LegacyAnalyzer::SingleBubble;
using DisplayRadix = LegacyAnalyzer::RenderRequestData::DisplayRadix;

// Pixels saturate here, far beyond any window, so that sums of a pixel and a 32-bit width or gap stay in range.
constexpr int64_t kPixelLimit = int64_t{1} << 62;
// The units in the last place that the arithmetic of a pixel may lose, with room to spare; and the most rounding
// error, in pixels, that is still told from a position off a whole pixel.
constexpr double kRoundingUnits = 16.0;
constexpr double kLargestRoundingError = 1.0 / 1024.0;
constexpr int64_t kFirstSample = std::numeric_limits<int64_t>::min();
constexpr int64_t kLastSample = std::numeric_limits<int64_t>::max();
constexpr U32 kChannelCount = 16;

int32_t Saturate32(int64_t pixel) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(pixel, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

Channel DigitalChannel(U32 index) {
    return Channel(0, index, ChannelDataType::Digital);
}

// The answer's JSON bytes, as RenderResultData writes them compactly. Each constant is the JSON of its part with its
// numbers and texts left out; arrays add a comma per element.
constexpr std::string_view kAnswerJson =
    R"({"id":,"type":"Tervan::Graph::LegacyAnalyzer::RenderResultData","result":{"protocolBubbles":{},"markers":{}}})";
constexpr std::string_view kChannelEntryJson = R"("":[],)";
constexpr std::string_view kSingleBubbleJson =
    R"({"type":"SingleBubble","frameId":,"interval":{"begin":,"end":},"displayText":[]},)";
constexpr std::string_view kMultiBubbleJson =
    R"({"type":"MultiBubble","frameIdInterval":{"begin":,"end":},"interval":{"begin":,"end":}},)";
constexpr std::string_view kMarkerJson = R"({"x":,"markerType":""},)";
constexpr std::string_view kMarkersExceededJson = R"({"type":"MaximumMarkerResultsExceeded"},)";
// The shortest a marker can be: a one-digit position and the shortest type name.
constexpr size_t kLeastMarkerBytes = kMarkerJson.size() + 2;

size_t DecimalBytes(uint64_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

size_t DecimalBytes(int64_t value) {
    return value < 0 ? 1 + DecimalBytes(uint64_t{0} - static_cast<uint64_t>(value))
                     : DecimalBytes(static_cast<uint64_t>(value));
}

// A text as the writer writes it (its quotes and escapes), and a comma.
size_t TextBytes(std::string_view text) {
    return JsonStringBytes(text) + 1;
}

size_t BubbleBytes(const SingleBubble& bubble) {
    size_t bytes = kSingleBubbleJson.size() + DecimalBytes(static_cast<int64_t>(bubble.mFrameId)) +
                   DecimalBytes(int64_t{bubble.mInterval.mBegin}) + DecimalBytes(int64_t{bubble.mInterval.mEnd});
    for (const std::string& text : bubble.mDisplayText) {
        bytes += TextBytes(text);
    }
    return bytes;
}

size_t BubbleBytes(const MultiBubble& bubble) {
    return kMultiBubbleJson.size() + DecimalBytes(bubble.mFrameIdInterval.mBegin) +
           DecimalBytes(bubble.mFrameIdInterval.mEnd) + DecimalBytes(int64_t{bubble.mInterval.mBegin}) +
           DecimalBytes(int64_t{bubble.mInterval.mEnd});
}

size_t MarkerBytes(const Marker& marker) {
    const auto& names = EnumeratorNames<MarkerType>::kNames;
    return kMarkerJson.size() + DecimalBytes(int64_t{marker.mX}) +
           names[static_cast<size_t>(marker.mMarkerType)].size();
}

// The first sample from which `holds` is true, for a `holds` that is false before some sample and true from it on;
// searched outward from `estimate` in steps that double, then by halving. kFirstSample when it holds for every sample,
// kLastSample when for none (or for that one only).
template <typename Holds>
int64_t FirstSampleWhere(int64_t estimate, const Holds& holds) {
    // The arithmetic on sample distances is done unsigned: a distance may pass the signed range.
    const auto distance = [](int64_t from, int64_t to) {
        return static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    };
    const auto offset = [](int64_t from, uint64_t by) {
        return static_cast<int64_t>(static_cast<uint64_t>(from) + by);
    };
    int64_t before = estimate;
    int64_t at = estimate;
    if (holds(estimate)) {
        for (uint64_t step = 1;; step *= 2) {
            if (at == kFirstSample) {
                return kFirstSample;
            }
            before = distance(kFirstSample, at) > step ? offset(at, uint64_t{0} - step) : kFirstSample;
            if (!holds(before)) {
                break;
            }
            at = before;
        }
    } else {
        for (uint64_t step = 1;; step *= 2) {
            if (before == kLastSample) {
                return kLastSample;
            }
            at = distance(before, kLastSample) > step ? offset(before, step) : kLastSample;
            if (holds(at)) {
                break;
            }
            before = at;
        }
    }
    while (distance(before, at) > 1) {
        const int64_t middle = offset(before, distance(before, at) / 2);
        (holds(middle) ? at : before) = middle;
    }
    return at;
}

// The sample before `sample`, not below the first.
int64_t SampleBefore(int64_t sample) {
    return sample == kFirstSample ? sample : sample - 1;
}

// A bubble at least `width` pixels wide: a narrower span is widened about its middle, not left of pixel 0.
void Widen(int64_t& begin, int64_t& end, int64_t width) {
    if (end - begin < width) {
        begin = std::max<int64_t>(0, begin + (end - begin) / 2 - width / 2);
        end = begin + width;
    }
}

using FrameSamples = AnalyzerResultsData::FrameSamples;

// The window's frames as the layout walks them, by position; each run of positions begins and ends in ascending order.
// Frames added in order: a position is the frame's index, and the searches run in the results.
class StoredFrames {
public:
    StoredFrames(AnalyzerResults& results, AnalyzerResultsData& storage) : mResults(results), mStorage(storage) {}

    FrameSamples At(U64 position) const {
        const Frame frame = mResults.GetFrame(position);
        return {position, frame.mStartingSampleInclusive, frame.mEndingSampleInclusive};
    }
    // The lowest and highest index of the frames at positions `first` to `last`.
    std::pair<U64, U64> Indexes(U64 first, U64 last) const { return {first, last}; }
    U64 FindBeginningAfter(S64 sample, U64 first, U64 last) const {
        return mStorage.FindFrameBeginningAfter(sample, first, last);
    }
    U64 FindEndingAtOrAfter(S64 sample, U64 first, U64 last) const {
        return mStorage.FindFrameEndingAtOrAfter(sample, first, last);
    }

private:
    AnalyzerResults& mResults;
    AnalyzerResultsData& mStorage;
};

// Frames added out of order: the window's frames sorted by their samples, a position being a place in that list. So
// they are walked as the same frames added in order would be.
class SortedFrames {
public:
    explicit SortedFrames(std::vector<FrameSamples> frames) : mFrames(std::move(frames)) {}

    FrameSamples At(U64 position) const { return mFrames[position]; }
    std::pair<U64, U64> Indexes(U64 first, U64 last) const {
        const auto [lowest, highest] = std::minmax_element(
            Place(first), Place(last) + 1,
            [](const FrameSamples& left, const FrameSamples& right) { return left.mIndex < right.mIndex; });
        return {lowest->mIndex, highest->mIndex};
    }
    U64 FindBeginningAfter(S64 sample, U64 first, U64 last) const {
        return first + U64(std::upper_bound(Place(first), Place(last) + 1, sample,
                                            [](S64 value, const FrameSamples& frame) {
                                                return value < frame.mStartingSampleInclusive;
                                            }) -
                           Place(first));
    }
    U64 FindEndingAtOrAfter(S64 sample, U64 first, U64 last) const {
        return first + U64(std::lower_bound(Place(first), Place(last) + 1, sample,
                                            [](const FrameSamples& frame, S64 value) {
                                                return frame.mEndingSampleInclusive < value;
                                            }) -
                           Place(first));
    }
    // The runs of positions whose frames also end in ascending order (they begin so by their order): one for frames
    // that were merely added out of order. False when there would be more than `maxRuns`.
    bool Runs(U64 maxRuns, std::vector<std::pair<U64, U64>>& runs) const {
        runs.clear();
        for (size_t position = 0; position < mFrames.size(); ++position) {
            if (position == 0 ||
                mFrames[position].mEndingSampleInclusive < mFrames[position - 1].mEndingSampleInclusive) {
                if (runs.size() >= maxRuns) {
                    runs.clear();
                    return false;
                }
                runs.emplace_back(position, position);
            }
            runs.back().second = position;
        }
        return true;
    }

private:
    std::vector<FrameSamples>::const_iterator Place(U64 position) const {
        return mFrames.begin() + static_cast<ptrdiff_t>(position);
    }

    std::vector<FrameSamples> mFrames;
};

} // namespace

AnalyzerResultRenderer::AnalyzerResultRenderer(AnalyzerResults& results,
                                               const SampleTimeBase& timeBase,
                                               const LegacyAnalyzer::RenderRequestData& request,
                                               BoundChannels bound,
                                               size_t maxAnswerBytes)
    : mResults(results),
      mStorage(*Detail::AnalyzerNodeInternalsDummyResults::StorageOf(results)),
      mTimeBase(timeBase),
      mRequest(request),
      mBound(bound),
      mMaxAnswerBytes(maxAnswerBytes) {
    if (HasUsableScale()) {
        const double edgeFromZero =
            std::fabs(mRequest.mLeftEdgeTime - mTimeBase.GetSamplingConfiguration().mSampleZeroTime);
        mEdgeOffset = (2.0 * edgeFromZero + 1e-3) / mRequest.mSecondsPerPx;
        const double rate = mTimeBase.GetSamplingConfiguration().mSampleRate;
        if (std::isfinite(rate) && rate > 0.0) {
            mEdgeSample = mTimeBase.TimeToSample(mRequest.mLeftEdgeTime);
            mEdgeFraction = (mRequest.mLeftEdgeTime - mTimeBase.SampleToTime(mEdgeSample)) * rate;
            mSamplesPerPixel = rate * mRequest.mSecondsPerPx;
            mPixelsPerSample = 1.0 / mSamplesPerPixel;
            // Not where the left edge lies beyond the samples (the nearest one saturated).
            mLinear = std::fabs(mEdgeFraction) <= 1.0 && std::isfinite(mSamplesPerPixel) && mSamplesPerPixel > 0.0 &&
                      std::isfinite(mPixelsPerSample);
        }
    }
}

std::shared_ptr<LegacyAnalyzer::RenderResultData> AnalyzerResultRenderer::Render() {
    auto result = std::make_shared<LegacyAnalyzer::RenderResultData>();
    result->mId = mRequest.mId;
    try {
        Count(kAnswerJson.size() + DecimalBytes(static_cast<int64_t>(mRequest.mId)));
        if (!HasUsableScale()) {
            return result;
        }
        const auto [firstSample, lastSample] = GetWindowSamples();
        const size_t before = mAnswerBytes;
        try {
            result->mProtocolBubbles = BuildProtocolBubbles(firstSample, lastSample);
        } catch (const std::out_of_range&) {
            // A frame was discarded while the window was laid out: no bubbles this time; the next request has them.
            result->mProtocolBubbles.clear();
            mAnswerBytes = before;
        }
        result->mMarkers = BuildMarkers(firstSample, lastSample);
    } catch (const AnswerTooLarge&) {
        return nullptr;
    }
    return result;
}

std::pair<int64_t, int64_t> AnalyzerResultRenderer::GetWindowSamples() const {
    const GraphTime begin = mRequest.mLeftEdgeTime;
    const GraphTime end = begin + static_cast<double>(mRequest.mWidthPx) * mRequest.mSecondsPerPx;
    if (!HasUsableScale()) {
        return {mTimeBase.TimeToSample(begin), mTimeBase.TimeToSample(end)};
    }
    // The samples nearest to the edges are where the searches start; they may lie outside (at four pixels per sample,
    // up to two pixels).
    const auto right = static_cast<double>(mRequest.mWidthPx);
    const int64_t first = FirstSampleWhere(mTimeBase.TimeToSample(begin),
                                           [this](int64_t sample) { return PositionOfSample(sample) >= 0.0; });
    const int64_t afterLast = FirstSampleWhere(
        mTimeBase.TimeToSample(end), [this, right](int64_t sample) { return PositionOfSample(sample) > right; });
    return {first, SampleBefore(afterLast)};
}

std::map<uint64_t, std::vector<Bubble>> AnalyzerResultRenderer::BuildProtocolBubbles(int64_t firstSample,
                                                                                     int64_t lastSample) {
    std::map<uint64_t, std::vector<Bubble>> bubbles;
    // The window's frames in runs that are each laid out on their own, frames that begin and end in ascending order.
    // Frames added in order make one run of consecutive indexes, found by searches in the results. Where a plug-in
    // added frames out of order, the window's frames are taken in the order of their samples, as the same frames
    // added in order would come: one run, unless some frame lies within another (then a run where the ends ascend).
    // Each run makes at least a bubble.
    const U64 maxRuns = mMaxAnswerBytes / kMultiBubbleJson.size() + 1;
    mTexts.clear();
    std::vector<std::pair<U64, U64>> runs;
    if (mStorage.GetOrderedFrameRunsInRange(firstSample, lastSample, 1, &runs)) {
        LayOut(StoredFrames(mResults, mStorage), runs, bubbles);
    } else {
        std::vector<FrameSamples> frames;
        mStorage.GetFramesInRangeBySample(firstSample, lastSample, &frames);
        const SortedFrames sorted(std::move(frames));
        if (!sorted.Runs(maxRuns, runs)) {
            throw AnswerTooLarge();
        }
        LayOut(sorted, runs, bubbles);
    }
    MakeTexts(bubbles, ConvertDisplayRadix(mRequest.mDisplayRadix));
    return bubbles;
}

void AnalyzerResultRenderer::MakeTexts(std::map<uint64_t, std::vector<Bubble>>& bubbles, DisplayBase base) {
    if (mTextCalls.mPlanned) {
        mTextCalls.mPlanned(mTexts.size());
    }
    for (const PendingTexts& pending : mTexts) {
        // A frame discarded since it was laid out is as one discarded while the window is laid out: no bubbles.
        if (pending.mFrame < mStorage.GetFirstFrame()) {
            throw std::out_of_range("Index not available");
        }
        auto& bubble = std::get<SingleBubble>(bubbles.at(pending.mChannel).at(pending.mPosition));
        Channel channel = DigitalChannel(pending.mChannel);
        const auto call = [&] {
            bubble.mDisplayText = AnalyzerResultTexts::TextsOrNone(pending.mFrame, mBubbleTextFailure, [&] {
                return AnalyzerResultTexts::GetBubbleTexts(mResults, pending.mFrame, channel, base);
            });
        };
        if (mTextCalls.mMake) {
            mTextCalls.mMake(call);
        } else {
            call();
        }
        for (const std::string& text : bubble.mDisplayText) {
            Count(TextBytes(text));
        }
    }
    mTexts.clear();
}

template <typename Frames>
void AnalyzerResultRenderer::LayOut(const Frames& frames,
                                    const std::vector<std::pair<U64, U64>>& runs,
                                    std::map<uint64_t, std::vector<Bubble>>& bubbles) {
    if (runs.empty()) {
        return;
    }
    for (const uint32_t index : mRequest.mChannels) {
        if (index >= kChannelCount || !mBound.test(index)) {
            continue;
        }
        Channel channel = DigitalChannel(index);
        if (!mResults.DoBubblesAppearOnChannel(channel)) {
            continue;
        }
        const auto [entry, added] = bubbles.try_emplace(index);
        if (added) {
            Count(kChannelEntryJson.size() + DecimalBytes(uint64_t{index}));
        }
        for (const auto& [firstFrame, lastFrame] : runs) {
            BuildChannelBubbles(frames, channel, firstFrame, lastFrame, entry->second);
        }
    }
}

template <typename Frames>
void AnalyzerResultRenderer::BuildChannelBubbles(
    const Frames& frames, Channel& channel, U64 firstFrame, U64 lastFrame, std::vector<Bubble>& list) {
    const int64_t width = mRequest.mMinimumBubbleWidth;
    // A step below one pixel would never move on.
    const int64_t gap = std::max<int64_t>(mRequest.mMinimumBubbleGap, 1 - width);
    const int64_t step = width + gap;
    // With a gap, a span's last pixel lies in it, and a frame that begins there is closer than the gap: it joins.
    const bool gapJoins = gap > 0;

    int64_t start = PixelOfSample(frames.At(firstFrame).mStartingSampleInclusive);
    int64_t stop = PixelOfSample(frames.At(lastFrame).mEndingSampleInclusive);
    Widen(start, stop, width);

    // Each span takes frames from the first one not laid out yet: every frame of the window is in one bubble.
    U64 undrawn = firstFrame;
    while (undrawn <= lastFrame) {
        int64_t end = start + width - 1;
        int64_t reach = end + gap;
        U64 q = 0;
        if (!LastFrameInSpan(frames, undrawn, lastFrame, reach, gapJoins, q)) {
            // The next frame lies beyond this span: every later span whose reach ends before the pixel from which a
            // span takes it is empty too. They are skipped in whole steps, landing on the span that takes it.
            const FrameSamples next = frames.At(undrawn);
            const int64_t begins = PixelOfSample(next.mStartingSampleInclusive);
            const int64_t taken = gapJoins ? begins : std::min(begins + 1, PixelOfSample(next.mEndingSampleInclusive));
            const int64_t skipped = taken > reach ? (taken - reach - 1) / step : 0;
            start += step * (skipped + 1);
            continue;
        }
        // Stretched to the end of its last frame, the span takes what lies in it widened by the gap, until nothing
        // more does.
        for (;;) {
            const int64_t qEnd = PixelOfSample(frames.At(q).mEndingSampleInclusive);
            if (end >= qEnd) {
                break;
            }
            end = qEnd;
            reach = end + gap;
            U64 further = 0;
            if (q == lastFrame || !LastFrameInSpan(frames, q + 1, lastFrame, reach, gapJoins, further)) {
                break;
            }
            q = further;
        }
        AppendBubble(frames, channel, undrawn, q, start, end, list);
        undrawn = q + 1;
        start = reach + 1;
    }
}

template <typename Frames>
bool AnalyzerResultRenderer::LastFrameInSpan(
    const Frames& frames, U64 from, U64 to, int64_t reach, bool gapJoins, U64& last) {
    const int64_t afterSpan = FirstSampleOfPixel(reach + 1);
    if (gapJoins) {
        return LastFrameBeginningBy(frames, from, to, SampleBefore(afterSpan), last);
    }
    // Without a gap: those that begin before the last pixel, and those that end within it.
    U64 beginning = 0;
    U64 ending = 0;
    const bool begins = LastFrameBeginningBy(frames, from, to, SampleBefore(FirstSampleOfPixel(reach)), beginning);
    const bool ends = LastFrameEndingBy(frames, from, to, SampleBefore(afterSpan), ending);
    if (!begins && !ends) {
        return false;
    }
    last = !begins ? ending : (!ends ? beginning : std::max(beginning, ending));
    return true;
}

template <typename Frames>
bool AnalyzerResultRenderer::LastFrameBeginningBy(const Frames& frames, U64 from, U64 to, int64_t sample, U64& last) {
    const U64 after = sample == kLastSample ? to + 1 : frames.FindBeginningAfter(sample, from, to);
    if (after == from) {
        return false;
    }
    last = after - 1;
    return true;
}

template <typename Frames>
bool AnalyzerResultRenderer::LastFrameEndingBy(const Frames& frames, U64 from, U64 to, int64_t sample, U64& last) {
    const U64 first = sample == kLastSample ? to + 1 : frames.FindEndingAtOrAfter(sample + 1, from, to);
    if (first == from) {
        return false;
    }
    last = first - 1;
    return true;
}

template <typename Frames>
void AnalyzerResultRenderer::AppendBubble(
    const Frames& frames, Channel& channel, U64 p, U64 q, int64_t start, int64_t end, std::vector<Bubble>& list) {
    // Every frame here holds a sample of the window, so no bubble ends left of pixel 0.
    const FrameSamples frame = frames.At(p);
    if (p != q) {
        // A first frame that began before the span, in the last pixel of the span before, is covered from there (but
        // not from left of pixel 0 when the span itself begins right of it).
        const int64_t firstBegins = PixelOfSample(frame.mStartingSampleInclusive);
        const int64_t begin = firstBegins < start ? std::max(firstBegins, std::min<int64_t>(start, 0)) : start;
        const auto [lowest, highest] = frames.Indexes(p, q);
        const MultiBubble bubble{{lowest, highest}, PixelInterval{Saturate32(begin), Saturate32(end)}};
        Count(BubbleBytes(bubble));
        list.emplace_back(bubble);
        return;
    }
    int64_t begin = PixelOfSample(frame.mStartingSampleInclusive);
    int64_t finish = PixelOfSample(frame.mEndingSampleInclusive);
    Widen(begin, finish, mRequest.mMinimumBubbleWidth);
    SingleBubble bubble{frame.mIndex, PixelInterval{Saturate32(begin), Saturate32(finish)}, {}};
    // Its texts are asked for once every bubble is laid out, and counted then.
    if (mWithTexts) {
        mTexts.push_back(PendingTexts{channel.mChannelIndex, list.size(), frame.mIndex});
    }
    Count(BubbleBytes(bubble));
    list.emplace_back(std::move(bubble));
}

std::map<uint64_t, ChannelMarkers> AnalyzerResultRenderer::BuildMarkers(int64_t firstSample, int64_t lastSample) {
    std::map<uint64_t, ChannelMarkers> markers;
    // Every occurrence of a channel makes the same entry: the first one makes it.
    BoundChannels done;
    for (const uint32_t index : mRequest.mChannels) {
        if (index >= kChannelCount || !mBound.test(index) || done.test(index)) {
            continue;
        }
        done.set(index);
        Channel channel = DigitalChannel(index);
        U64 first = 0;
        U64 last = 0;
        if (!mResults.GetMarkersInRange(channel, firstSample, lastSample, &first, &last)) {
            continue;
        }
        Count(kChannelEntryJson.size() + DecimalBytes(uint64_t{index}));
        // Markers before and after the window and none in it: an empty range (last is first - 1), none to list.
        if (last < first) {
            markers.insert_or_assign(index, std::vector<Marker>{});
            continue;
        }
        if (last - first >= mRequest.mMaximumMarkerResults) {
            Count(kMarkersExceededJson.size());
            markers.insert_or_assign(index, MaximumMarkerResultsExceeded{});
            continue;
        }
        // Too many to fit even at their shortest: nothing is read or reserved.
        if (last - first >= (mMaxAnswerBytes - std::min(mAnswerBytes, mMaxAnswerBytes)) / kLeastMarkerBytes) {
            throw AnswerTooLarge();
        }
        std::vector<Marker> list;
        list.reserve(static_cast<size_t>(last - first + 1));
        for (U64 k = first; k <= last; ++k) {
            AnalyzerResults::MarkerType type = AnalyzerResults::MarkerType::Dot;
            U64 sample = 0;
            mResults.GetMarker(channel, k, &type, &sample);
            const auto value = static_cast<int32_t>(type);
            const MarkerType markerType = value >= 0 && value <= static_cast<int32_t>(MarkerType::Zero)
                                              ? static_cast<MarkerType>(value)
                                              : MarkerType::Dot;
            const auto position = static_cast<int64_t>(std::min<U64>(sample, std::numeric_limits<int64_t>::max()));
            const Marker marker{Saturate32(PixelOfSample(position)), markerType};
            Count(MarkerBytes(marker));
            list.push_back(marker);
        }
        markers.insert_or_assign(index, std::move(list));
    }
    return markers;
}

double AnalyzerResultRenderer::PositionOf(const GraphTime& time) const {
    return Snapped((time - mRequest.mLeftEdgeTime) / mRequest.mSecondsPerPx);
}

double AnalyzerResultRenderer::PositionOfSample(int64_t sample) const {
    if (!mLinear) {
        return PositionOf(mTimeBase.SampleToTime(sample));
    }
    // The same quotient without the times: the distance from the edge's sample is exact (unless it passes 64 bits),
    // and the edge's fraction of a sample was taken once.
    int64_t distance = 0;
    const double samples = __builtin_sub_overflow(sample, mEdgeSample, &distance)
                               ? static_cast<double>(sample) - static_cast<double>(mEdgeSample)
                               : static_cast<double>(distance);
    return Snapped((samples - mEdgeFraction) * mPixelsPerSample);
}

double AnalyzerResultRenderer::Snapped(double position) const {
    if (std::isnan(position)) {
        return 0.0;
    }
    // A quotient within its rounding error of a whole pixel is that pixel: a time that lies exactly on a pixel may come
    // out just below it (at a sample per pixel, sample 233 at 1 MHz gives 232.99999999999997), and truncated it would
    // land a pixel left.
    // (The nearest whole by truncating, which is inline where rounding is a library call; beyond the pixel limit the
    // quotient saturates below anyway.)
    if (std::fabs(position) < static_cast<double>(kPixelLimit)) {
        const double truncated = static_cast<double>(static_cast<int64_t>(position));
        const double rest = position - truncated;
        const double whole = rest > 0.5 ? truncated + 1.0 : (rest < -0.5 ? truncated - 1.0 : truncated);
        if (whole != position && std::fabs(position - whole) <= kLargestRoundingError &&
            std::fabs(position - whole) <= RoundingError(position)) {
            position = whole;
        }
    }
    return std::clamp(position, -static_cast<double>(kPixelLimit), static_cast<double>(kPixelLimit));
}

double AnalyzerResultRenderer::RoundingError(double pixel) const {
    // A sample's time is its offset from sample zero, rounded; its difference to the left edge, that in seconds and
    // the quotient are rounded again, each by half a unit in the last place of its magnitude (the fractions of a
    // millisecond the times keep add at most a millisecond to the magnitudes). The time's offset from sample zero is
    // taken as at most its offset from the left edge, `pixel` pixels, and the left edge's from sample zero.
    const double error =
        kRoundingUnits * std::numeric_limits<double>::epsilon() * (2.0 * std::fabs(pixel) + mEdgeOffset);
    // Where the times cannot place a pixel that well, the quotient is truncated as it comes.
    return error < kLargestRoundingError ? error : 0.0;
}

int64_t AnalyzerResultRenderer::PixelOfSample(int64_t sample) const {
    return static_cast<int64_t>(PositionOfSample(sample));
}

int64_t AnalyzerResultRenderer::SampleAtPixel(int64_t pixel) const {
    return mTimeBase.TimeToSample(mRequest.mLeftEdgeTime + static_cast<double>(pixel) * mRequest.mSecondsPerPx);
}

int64_t AnalyzerResultRenderer::FirstSampleOfPixel(int64_t pixel) const {
    // Pixels truncate toward zero: pixel 1 and on begin at their own position, pixel 0 and before one position left of
    // it. The sample nearest to that edge is at most a sample from the answer.
    const int64_t edge = pixel > 0 ? pixel : pixel - 1;
    // (An estimate: the search finds the sample wherever it starts.)
    const double samples = mEdgeFraction + static_cast<double>(edge) * mSamplesPerPixel;
    int64_t estimate = 0;
    if (!mLinear || !(std::fabs(samples) < 0x1p62) ||
        __builtin_add_overflow(mEdgeSample, std::llround(samples), &estimate)) {
        estimate = SampleAtPixel(edge);
    }
    return FirstSampleWhere(estimate, [this, pixel](int64_t sample) { return PixelOfSample(sample) >= pixel; });
}

DisplayBase AnalyzerResultRenderer::ConvertDisplayRadix(DisplayRadix radix) {
    switch (radix) {
        case DisplayRadix::Binary:
            return DisplayBase::Binary;
        case DisplayRadix::Decimal:
            return DisplayBase::Decimal;
        case DisplayRadix::Hexadecimal:
            return DisplayBase::Hexadecimal;
        case DisplayRadix::ASCII:
            return DisplayBase::Ascii;
        case DisplayRadix::AsciiHex:
            return DisplayBase::AsciiHex;
    }
    TERVAN_ASSERT_FAIL("Invalid display radix");
}

void AnalyzerResultRenderer::Count(size_t bytes) {
    mAnswerBytes += bytes;
    if (mAnswerBytes > mMaxAnswerBytes) {
        throw AnswerTooLarge();
    }
}

bool AnalyzerResultRenderer::HasUsableScale() const {
    return std::isfinite(mRequest.mSecondsPerPx) && mRequest.mSecondsPerPx > 0.0;
}

} // namespace Tervan::Graph
