#include "analyzer_node/AnalyzerResultRenderer.h"

#include "analyzer/results/AnalyzerResults.h"
#include "analyzer_node/AnalyzerResultTexts.h"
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

// A bubble at least `width` pixels wide: a narrower span is widened about its middle, not left of pixel 0.
void Widen(int64_t& begin, int64_t& end, int64_t width) {
    if (end - begin < width) {
        begin = std::max<int64_t>(0, begin + (end - begin) / 2 - width / 2);
        end = begin + width;
    }
}

} // namespace

AnalyzerResultRenderer::AnalyzerResultRenderer(AnalyzerResults& results,
                                               const SampleTimeBase& timeBase,
                                               const LegacyAnalyzer::RenderRequestData& request,
                                               BoundChannels bound,
                                               size_t maxAnswerBytes)
    : mResults(results), mTimeBase(timeBase), mRequest(request), mBound(bound), mMaxAnswerBytes(maxAnswerBytes) {
    if (HasUsableScale()) {
        const double edgeFromZero =
            std::fabs(mRequest.mLeftEdgeTime - mTimeBase.GetSamplingConfiguration().mSampleZeroTime);
        mEdgeOffset = (2.0 * edgeFromZero + 1e-3) / mRequest.mSecondsPerPx;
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
    return {mTimeBase.TimeToSample(begin), mTimeBase.TimeToSample(end)};
}

std::map<uint64_t, std::vector<Bubble>> AnalyzerResultRenderer::BuildProtocolBubbles(int64_t firstSample,
                                                                                     int64_t lastSample) {
    std::map<uint64_t, std::vector<Bubble>> bubbles;
    const DisplayBase base = ConvertDisplayRadix(mRequest.mDisplayRadix);
    U64 firstFrame = 0;
    U64 lastFrame = 0;
    if (!FindOverlappingFrames(firstSample, lastSample, firstFrame, lastFrame)) {
        return bubbles;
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
        BuildChannelBubbles(channel, firstFrame, lastFrame, base, entry->second);
    }
    return bubbles;
}

void AnalyzerResultRenderer::BuildChannelBubbles(
    Channel& channel, U64 firstFrame, U64 lastFrame, DisplayBase base, std::vector<Bubble>& list) {
    const int64_t width = mRequest.mMinimumBubbleWidth;
    // A step below one pixel would never move on.
    const int64_t gap = std::max<int64_t>(mRequest.mMinimumBubbleGap, 1 - width);
    const int64_t step = width + gap;

    const S64 firstStart = mResults.GetFrame(firstFrame).mStartingSampleInclusive;
    const S64 lastEnd = mResults.GetFrame(lastFrame).mEndingSampleInclusive;
    int64_t start = PixelOfSample(firstStart);
    int64_t stop = PixelOfSample(lastEnd);
    Widen(start, stop, width);

    // A span holds the samples of its pixels: from the sample at its first pixel's left edge up to the one before the
    // sample at the next span's, so that the spans tile the samples and every frame in view lies in one of them. (A
    // span up to the sample at its last pixel's left edge would leave the rest of that pixel to no span, and the
    // frames there in no bubble.) Each span starts where the one before ended. A span takes only the frames after the
    // last one laid out, so that each frame is in exactly one bubble: at about a sample per pixel or more, a span may
    // begin within the frame laid out last.
    U64 undrawn = 0;
    // The frames not laid out yet that overlap samples [a, b], p to q, and where q ends.
    S64 qEndSample = 0;
    const auto findUndrawn = [this, &undrawn, &qEndSample](int64_t a, int64_t b, U64& p, U64& q) {
        if (!FindOverlappingFrames(a, b, p, q, &qEndSample) || q < undrawn) {
            return false;
        }
        p = std::max(p, undrawn);
        return true;
    };
    // From the first frame's first sample to the last frame's last one, whichever pixels the nearest samples give.
    int64_t first = std::min<int64_t>(SampleAtPixel(start), firstStart);
    while (start <= stop || first <= lastEnd) {
        int64_t end = start + width - 1;
        int64_t reach = end + gap;
        // The first sample after the span.
        int64_t after = SampleAtPixel(reach + 1);
        U64 p = 0;
        U64 q = 0;
        if (!findUndrawn(first, after - 1, p, q)) {
            // The next frame not laid out yet ending at or after this span starts beyond it; without one the scan is
            // over.
            U64 next = 0;
            U64 unused = 0;
            if (!mResults.GetFramesInRange(first, kLastSample, &next, &unused)) {
                return;
            }
            if (next < undrawn) {
                // Frames end in ascending order: the first one not laid out ends after those that were.
                if (undrawn >= mResults.GetNumFrames()) {
                    return;
                }
                next = undrawn;
            }
            // Every later span that ends before that frame's first pixel is empty too: they are skipped in whole
            // steps, landing on the span that holds that pixel.
            const S64 frameStart = mResults.GetFrame(next).mStartingSampleInclusive;
            const int64_t target = PixelOfSample(frameStart);
            const int64_t skipped = target > reach ? (target - 1 - reach) / step : 0;
            start += step * (skipped + 1);
            first = skipped == 0 ? after : std::min<int64_t>(SampleAtPixel(start), frameStart);
            continue;
        }
        for (;;) {
            const int64_t qEnd = PixelOfSample(qEndSample);
            if (end >= qEnd) {
                AppendBubble(channel, p, q, start, end, base, list);
                undrawn = q + 1;
                break;
            }
            end = qEnd;
            reach = end + gap;
            after = SampleAtPixel(reach + 1);
            if (!findUndrawn(first, after - 1, p, q)) {
                break;
            }
        }
        start = reach + 1;
        first = after;
    }
}

void AnalyzerResultRenderer::AppendBubble(
    Channel& channel, U64 p, U64 q, int64_t start, int64_t end, DisplayBase base, std::vector<Bubble>& list) {
    if (p != q) {
        if (end >= 0) {
            const MultiBubble bubble{{p, q}, PixelInterval{Saturate32(start), Saturate32(end)}};
            Count(BubbleBytes(bubble));
            list.emplace_back(bubble);
        }
        return;
    }
    const Frame frame = mResults.GetFrame(p);
    int64_t begin = PixelOfSample(frame.mStartingSampleInclusive);
    int64_t finish = PixelOfSample(frame.mEndingSampleInclusive);
    Widen(begin, finish, mRequest.mMinimumBubbleWidth);
    if (finish < 0) {
        return;
    }
    SingleBubble bubble{p, PixelInterval{Saturate32(begin), Saturate32(finish)},
                        AnalyzerResultTexts::GetBubbleTexts(mResults, p, channel, base)};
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
            const Marker marker{Saturate32(PixelOf(mTimeBase.SampleToTime(position))), markerType};
            Count(MarkerBytes(marker));
            list.push_back(marker);
        }
        markers.insert_or_assign(index, std::move(list));
    }
    return markers;
}

int64_t AnalyzerResultRenderer::PixelOf(const GraphTime& time) const {
    double pixel = (time - mRequest.mLeftEdgeTime) / mRequest.mSecondsPerPx;
    if (std::isnan(pixel)) {
        return 0;
    }
    // A quotient within its rounding error of a whole pixel is that pixel before it is truncated: a time that lies
    // exactly on a pixel may come out just below it (at a sample per pixel, sample 233 at 1 MHz gives
    // 232.99999999999997), and truncated it would land a pixel left.
    // (The nearest whole by truncating, which is inline where rounding is a library call; beyond the pixel limit the
    // quotient saturates below anyway.)
    if (std::fabs(pixel) < static_cast<double>(kPixelLimit)) {
        const double truncated = static_cast<double>(static_cast<int64_t>(pixel));
        const double rest = pixel - truncated;
        const double whole = rest > 0.5 ? truncated + 1.0 : (rest < -0.5 ? truncated - 1.0 : truncated);
        if (whole != pixel && std::fabs(pixel - whole) <= kLargestRoundingError &&
            std::fabs(pixel - whole) <= RoundingError(pixel)) {
            pixel = whole;
        }
    }
    return static_cast<int64_t>(std::clamp(pixel, -static_cast<double>(kPixelLimit), static_cast<double>(kPixelLimit)));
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
    return PixelOf(mTimeBase.SampleToTime(sample));
}

int64_t AnalyzerResultRenderer::SampleAtPixel(int64_t pixel) const {
    return mTimeBase.TimeToSample(mRequest.mLeftEdgeTime + static_cast<double>(pixel) * mRequest.mSecondsPerPx);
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

bool AnalyzerResultRenderer::FindOverlappingFrames(
    int64_t first, int64_t last, U64& firstFrame, U64& lastFrame, S64* lastEnd) {
    if (!mResults.GetFramesInRange(first, last, &firstFrame, &lastFrame)) {
        return false;
    }
    // Frames end in ascending order, so every frame before the last one found ends before `last` and overlaps.
    if (lastFrame > firstFrame) {
        const Frame frame = mResults.GetFrame(lastFrame);
        if (frame.mStartingSampleInclusive <= last) {
            if (lastEnd != nullptr) {
                *lastEnd = frame.mEndingSampleInclusive;
            }
            return true;
        }
        --lastFrame;
    }
    if (lastEnd != nullptr) {
        *lastEnd = mResults.GetFrame(lastFrame).mEndingSampleInclusive;
    }
    return true;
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
