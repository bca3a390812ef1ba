// Bubbles and markers laid out from scripted results, frame rows and texts: the documented cases as tables, the bounds
// that keep the layout finite, and a comparison with a plain pixel-by-pixel walk.
#include "BubbleTestSupport.h"

#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"
#include "analyzer_node/AnalyzerResultRenderer.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "support/JsonTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>

// Bubbles as their frames and pixels, in failure messages.
namespace Tervan::Graph::LegacyAnalyzer {
void PrintTo(const SingleBubble& bubble, std::ostream* out) {
    *out << "Single{" << bubble.mFrameId << " [" << bubble.mInterval.mBegin << ", " << bubble.mInterval.mEnd << "]}";
}
void PrintTo(const MultiBubble& bubble, std::ostream* out) {
    *out << "Multi{" << bubble.mFrameIdInterval.mBegin << "-" << bubble.mFrameIdInterval.mEnd << " ["
         << bubble.mInterval.mBegin << ", " << bubble.mInterval.mEnd << "]}";
}
} // namespace Tervan::Graph::LegacyAnalyzer

namespace {

using namespace Tervan::Graph;
using namespace Tervan::Graph::LegacyAnalyzer;
using AnalyzerNodeTestSupport::FramesIn;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;

// Results whose texts name the frame, the channel and the base; BuildBubbleText can discard frames mid-render.
class ScriptedResults : public AnalyzerResults {
public:
    void BuildBubbleText(U64 frameIndex, Channel& channel, DisplayBase base) override {
        ++mBubbleTextsBuilt;
        AddResultString(("b" + std::to_string(frameIndex)).c_str());
        AddResultString(("c" + std::to_string(channel.mChannelIndex) + "/" + std::to_string(int(base))).c_str());
        if (!mExtraText.empty()) {
            AddResultString(mExtraText.c_str());
        }
        if (mDiscardOnText) {
            mResultsData->DiscardFramesOlderThan(mDiscardOnText);
        }
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase base) override {
        AddTabularText(("t" + std::to_string(frameIndex)).c_str());
        AddTabularText(("base " + std::to_string(int(base))).c_str());
        if (!mExtraText.empty()) {
            AddTabularText(mExtraText.c_str());
        }
    }
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

    void Frame(S64 first, S64 last) {
        ::Frame frame;
        frame.mStartingSampleInclusive = first;
        frame.mEndingSampleInclusive = last;
        AddFrame(frame);
    }
    void Bubbles(U32 index) { AddChannelBubblesWillAppearOn(Channel(0, index, ChannelDataType::Digital)); }
    void Marker(U32 index, U64 sample, AnalyzerResults::MarkerType type = AnalyzerResults::MarkerType::Dot) {
        Channel channel(0, index, ChannelDataType::Digital);
        AddMarker(sample, type, channel);
    }

    U64 mDiscardOnText = 0;
    std::string mExtraText;
    int mBubbleTextsBuilt = 0;
};

// One pixel per sample: 1 MHz samples from the epoch, the window from the epoch at 1 us per pixel.
const SampleTimeBase kOnePixelPerSample(SamplingConfiguration{1e6, GraphTime()});

RenderRequestData Request(int32_t width = 3, int32_t gap = 3, std::vector<uint32_t> channels = {0}) {
    RenderRequestData request;
    request.mId = 9;
    request.mWidthPx = 1000;
    request.mSecondsPerPx = 1e-6;
    request.mMinimumBubbleWidth = width;
    request.mMinimumBubbleGap = gap;
    request.mChannels = std::move(channels);
    return request;
}

std::shared_ptr<RenderResultData> Render(ScriptedResults& results,
                                         const RenderRequestData& request,
                                         AnalyzerResultRenderer::BoundChannels bound = 0xFFFF) {
    return AnalyzerResultRenderer(results, kOnePixelPerSample, request, bound).Render();
}

std::vector<Bubble> BubblesOf(const RenderResultData& result, uint64_t channel = 0) {
    const auto found = result.mProtocolBubbles.find(channel);
    return found == result.mProtocolBubbles.end() ? std::vector<Bubble>{} : found->second;
}

TEST(AnalyzerResultRendererTest, DocumentedLayouts) {
    struct Case {
        const char* what;
        std::vector<std::pair<S64, S64>> frames;
        int32_t width;
        int32_t gap;
        std::vector<Bubble> expected;
    };
    std::vector<std::pair<S64, S64>> tenAdjacent;
    for (S64 i = 0; i < 10; ++i) {
        tenAdjacent.emplace_back(100 + i, 101 + i);
    }
    const std::vector<Case> cases{
        {"two wide frames far apart",
         {{100, 140}, {500, 530}},
         10,
         3,
         {SingleBubble{0, {100, 140}, {"b0", "c0/0"}}, SingleBubble{1, {500, 530}, {"b1", "c0/0"}}}},
        {"ten adjacent frames narrower than the width", tenAdjacent, 20, 5, {MultiBubble{{0, 9}, {95, 114}}}},
        {"a narrow frame is widened about its middle", {{10, 14}}, 10, 3, {SingleBubble{0, {7, 17}, {"b0", "c0/0"}}}},
        {"but not left of pixel 0", {{2, 6}}, 10, 3, {SingleBubble{0, {0, 10}, {"b0", "c0/0"}}}},
        {"frames closer than the gap merge",
         {{100, 110}, {112, 120}, {200, 210}},
         3,
         3,
         {MultiBubble{{0, 1}, {100, 120}}, SingleBubble{2, {200, 210}, {"b2", "c0/0"}}}},
    };
    for (const auto& test : cases) {
        ScriptedResults results;
        results.Bubbles(0);
        for (const auto& [first, last] : test.frames) {
            results.Frame(first, last);
        }
        const auto result = Render(results, Request(test.width, test.gap));
        EXPECT_EQ(result->mId, 9u);
        EXPECT_EQ(BubblesOf(*result), test.expected) << test.what;
    }
}

TEST(AnalyzerResultRendererTest, ChannelsAreDrawnWhenBoundAndShowingBubbles) {
    ScriptedResults results;
    results.Bubbles(0);
    results.Bubbles(3);
    results.Bubbles(15);
    results.Frame(10, 40);
    auto request = Request(3, 3, {3, 16, 0, 3, 5, 15});
    AnalyzerResultRenderer::BoundChannels bound;
    bound.set(0).set(3).set(5);
    auto result = Render(results, request, bound);
    EXPECT_EQ(result->mProtocolBubbles.size(), 2u);
    // Listed twice: drawn twice; channel 5 shows no bubbles, 15 is not bound, 16 does not exist.
    EXPECT_EQ(BubblesOf(*result, 3).size(), 2u);
    EXPECT_EQ(BubblesOf(*result, 0), (std::vector<Bubble>{SingleBubble{0, {10, 40}, {"b0", "c0/0"}}}));
    // The texts come in the request's radix.
    request.mDisplayRadix = DisplayRadix::AsciiHex;
    result = Render(results, request, bound);
    EXPECT_EQ(std::get<SingleBubble>(BubblesOf(*result, 0)[0]).mDisplayText, (std::vector<std::string>{"b0", "c0/4"}));
}

TEST(AnalyzerResultRendererTest, MarkersUpToTheCap) {
    ScriptedResults results;
    for (U64 sample : {5, 10, 20, 30, 40}) {
        results.Marker(1, sample,
                       sample == 20 ? AnalyzerResults::MarkerType::ErrorSquare : AnalyzerResults::MarkerType::UpArrow);
    }
    results.Marker(1, 5000);
    results.Marker(2, 50, static_cast<AnalyzerResults::MarkerType>(12));
    auto request = Request(3, 3, {1, 2, 1, 7});
    request.mMaximumMarkerResults = 5;
    auto result = Render(results, request);
    ASSERT_EQ(result->mMarkers.size(), 2u);
    EXPECT_EQ(result->mMarkers.at(1), ChannelMarkers(std::vector<Marker>{{5, MarkerType::UpArrow},
                                                                         {10, MarkerType::UpArrow},
                                                                         {20, MarkerType::ErrorSquare},
                                                                         {30, MarkerType::UpArrow},
                                                                         {40, MarkerType::UpArrow}}));
    // A type outside the list is drawn as a dot.
    EXPECT_EQ(result->mMarkers.at(2), ChannelMarkers(std::vector<Marker>{{50, MarkerType::Dot}}));
    request.mMaximumMarkerResults = 4;
    result = Render(results, request);
    EXPECT_EQ(result->mMarkers.at(1), ChannelMarkers(MaximumMarkerResultsExceeded{}));
    request.mMaximumMarkerResults = 0;
    EXPECT_EQ(Render(results, request)->mMarkers.at(2), ChannelMarkers(MaximumMarkerResultsExceeded{}));
}

// A channel's entry by where its markers lie: an empty list for a window between two of them (also with room for none),
// no entry for one before the first or after the last, the list up to maximumMarkerResults and the note beyond.
TEST(AnalyzerResultRendererTest, AMarkerWindowAnswersByWhereTheMarkersLie) {
    ScriptedResults results;
    for (const U64 sample : {682, 874, 900, 910, 920}) {
        results.Marker(0, sample);
    }
    const auto dots = [](std::vector<int32_t> xs) {
        std::vector<Marker> markers;
        for (const int32_t x : xs) {
            markers.push_back({x, MarkerType::Dot});
        }
        return ChannelMarkers(std::move(markers));
    };
    const struct {
        const char* what;
        double leftEdgeSample;
        uint32_t widthPx;
        uint32_t maximum;
        std::optional<ChannelMarkers> expected;
    } cases[] = {
        {"between two markers", 683, 29, 300, dots({})},
        {"between two markers, room for none", 683, 29, 0, dots({})},
        {"before the first", 0, 600, 300, std::nullopt},
        {"after the last", 921, 100, 300, std::nullopt},
        {"at either edge", 682, 192, 300, dots({0, 192})},
        {"as many as allowed", 870, 50, 4, dots({4, 30, 40, 50})},
        {"one more than allowed", 600, 400, 4, ChannelMarkers(MaximumMarkerResultsExceeded{})},
    };
    for (const auto& test : cases) {
        auto request = Request(3, 3, {0});
        request.mLeftEdgeTime = GraphTime(test.leftEdgeSample * 1e-6);
        request.mWidthPx = test.widthPx;
        request.mMaximumMarkerResults = test.maximum;
        const auto markers = Render(results, request)->mMarkers;
        const auto found = markers.find(0);
        EXPECT_EQ(found == markers.end() ? std::nullopt : std::optional(found->second), test.expected) << test.what;
    }
}

TEST(AnalyzerResultRendererTest, UnusableScalesGetAnEmptyAnswer) {
    ScriptedResults results;
    results.Bubbles(0);
    results.Frame(1, 2);
    results.Marker(0, 1);
    for (const double scale :
         {0.0, -1e-6, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto request = Request();
        request.mSecondsPerPx = scale;
        const auto result = Render(results, request);
        EXPECT_EQ(result->mId, 9u);
        EXPECT_TRUE(result->mProtocolBubbles.empty()) << scale;
        EXPECT_TRUE(result->mMarkers.empty()) << scale;
    }
}

TEST(AnalyzerResultRendererTest, WidthAndGapBelowOnePixelStillMoveOn) {
    ScriptedResults results;
    results.Bubbles(0);
    results.Frame(10, 20);
    results.Frame(30, 40);
    for (const auto& [width, gap] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {-5, 2}, {1, -3}}) {
        const auto bubbles = BubblesOf(*Render(results, Request(width, gap)));
        ASSERT_EQ(bubbles.size(), 2u) << width << " " << gap;
        EXPECT_EQ(std::get<SingleBubble>(bubbles[1]).mInterval, (PixelInterval{30, 40}));
    }
}

TEST(AnalyzerResultRendererTest, FarPixelsSaturateAndBubblesLeftOfTheWindowAreLeftOut) {
    ScriptedResults results;
    results.Bubbles(0);
    // A frame far left of the window, ending just after a long one begins, which reaches far right of it.
    results.Frame(-4'000'000'000'000, -3'999'999'999'900);
    results.Frame(-3'999'999'999'901, 5'000'000'000'000'000);
    const auto bubbles = BubblesOf(*Render(results, Request(1, 0)));
    // The first frame is laid out on its own, left of the window: not sent.
    ASSERT_EQ(bubbles.size(), 1u);
    const auto& single = std::get<SingleBubble>(bubbles[0]);
    EXPECT_EQ(single.mFrameId, 1u);
    EXPECT_EQ(single.mInterval,
              (PixelInterval{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}));
}

TEST(AnalyzerResultRendererTest, AFrameDiscardedMeanwhileLeavesTheBubblesOutOnly) {
    ScriptedResults results;
    results.Bubbles(0);
    results.Bubbles(1);
    results.Frame(10, 20);
    results.Frame(100, 120);
    results.Marker(0, 15);
    // The first channel's texts discard frame 0, which the second channel's layout starts from.
    results.mDiscardOnText = 50;
    const auto result = Render(results, Request(3, 3, {0, 1}));
    EXPECT_TRUE(result->mProtocolBubbles.empty());
    EXPECT_EQ(result->mMarkers.at(0), ChannelMarkers(std::vector<Marker>{{15, MarkerType::Dot}}));
}

// Where a frame begins and ends, in pixels.
struct FramePixels {
    int64_t begin;
    int64_t end;
};

int32_t Saturated(int64_t pixel) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(pixel, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The layout as described, walked pixel by pixel over the pixels of the window's frames (frames[k] is frame first + k):
// a span takes the frames not laid out yet that begin before its last pixel or end in it, or, with a gap, that begin
// in it; stretched to the end of the last of them, it takes what lies in it widened by the gap, until nothing more
// does. A multi-bubble whose first frame began before its span begins there, not left of pixel 0 unless its span does.
// With `ids`, frames[k] is frame ids[k], and a multi-bubble shows the lowest and highest index of its frames; each
// bubble's frames go to `covered` when given.
std::vector<Bubble> NaiveLayout(const std::vector<FramePixels>& frames,
                                const std::vector<U64>& ids,
                                int32_t minimumWidth,
                                int32_t minimumGap,
                                const std::function<std::vector<std::string>(U64)>& texts,
                                std::vector<std::vector<U64>>* covered = nullptr) {
    std::vector<Bubble> list;
    if (frames.empty()) {
        return list;
    }
    const int64_t w = minimumWidth;
    const int64_t g = std::max<int64_t>(minimumGap, 1 - w);
    const auto takes = [&frames, g](size_t frame, int64_t reach) {
        return g > 0 ? frames[frame].begin <= reach : frames[frame].begin < reach || frames[frame].end <= reach;
    };
    const auto widen = [w](int64_t& begin, int64_t& end) {
        if (end - begin < w) {
            begin = std::max<int64_t>(0, begin + (end - begin) / 2 - w / 2);
            end = begin + w;
        }
    };
    int64_t start = frames.front().begin;
    int64_t stop = frames.back().end;
    widen(start, stop);
    for (size_t undrawn = 0; undrawn < frames.size();) {
        int64_t end = start + w - 1;
        int64_t reach = end + g;
        if (!takes(undrawn, reach)) {
            start += w + g;
            continue;
        }
        size_t q = undrawn;
        const auto extend = [&] {
            while (q + 1 < frames.size() && takes(q + 1, reach)) {
                ++q;
            }
        };
        extend();
        while (end < frames[q].end) {
            end = frames[q].end;
            reach = end + g;
            extend();
        }
        if (q == undrawn) {
            int64_t begin = frames[q].begin;
            int64_t finish = frames[q].end;
            widen(begin, finish);
            list.push_back(SingleBubble{ids[q], {Saturated(begin), Saturated(finish)}, texts(ids[q])});
        } else {
            const int64_t firstBegins = frames[undrawn].begin;
            const int64_t begin = firstBegins < start ? std::max(firstBegins, std::min<int64_t>(start, 0)) : start;
            const auto [lowest, highest] = std::minmax_element(ids.begin() + static_cast<ptrdiff_t>(undrawn),
                                                               ids.begin() + static_cast<ptrdiff_t>(q) + 1);
            list.push_back(MultiBubble{{*lowest, *highest}, {Saturated(begin), Saturated(end)}});
        }
        if (covered != nullptr) {
            covered->emplace_back(ids.begin() + static_cast<ptrdiff_t>(undrawn),
                                  ids.begin() + static_cast<ptrdiff_t>(q) + 1);
        }
        undrawn = q + 1;
        start = reach + 1;
    }
    return list;
}

std::vector<Bubble> NaiveLayout(const std::vector<FramePixels>& frames,
                                U64 first,
                                int32_t minimumWidth,
                                int32_t minimumGap,
                                const std::function<std::vector<std::string>(U64)>& texts) {
    std::vector<U64> ids(frames.size());
    std::iota(ids.begin(), ids.end(), first);
    return NaiveLayout(frames, ids, minimumWidth, minimumGap, texts);
}

// The texts of a single bubble on channel 0 in base Binary, as the renderer asks for them.
std::function<std::vector<std::string>(U64)> TextsOf(ScriptedResults& results) {
    return [&results](U64 frame) {
        Channel channel(0, 0, ChannelDataType::Digital);
        return AnalyzerResultTexts::GetBubbleTexts(results, frame, channel, DisplayBase::Binary);
    };
}

// The naive layout of the frames that overlap the renderer's window samples, found by looking at every frame, at the
// renderer's pixels.
std::vector<Bubble> ReferenceLayout(ScriptedResults& results,
                                    const RenderRequestData& request,
                                    const SampleTimeBase& timeBase = kOnePixelPerSample) {
    AnalyzerResultRenderer renderer(results, timeBase, request, 0xFFFF);
    const auto [firstSample, lastSample] = renderer.GetWindowSamples();
    std::vector<FramePixels> frames;
    U64 first = 0;
    for (U64 index = 0; index < results.GetNumFrames(); ++index) {
        const Frame frame = results.GetFrame(index);
        if (frame.mEndingSampleInclusive < firstSample || frame.mStartingSampleInclusive > lastSample) {
            continue;
        }
        if (frames.empty()) {
            first = index;
        }
        frames.push_back({renderer.PixelOfSample(frame.mStartingSampleInclusive),
                          renderer.PixelOfSample(frame.mEndingSampleInclusive)});
    }
    return NaiveLayout(frames, first, request.mMinimumBubbleWidth, request.mMinimumBubbleGap, TextsOf(results));
}

int32_t EndOf(const Bubble& bubble) {
    return std::visit([](const auto& alternative) { return alternative.mInterval.mEnd; }, bubble);
}

// 1 MHz samples from the epoch, the window from the epoch at `samplesPerPixel`.
RenderRequestData ScaledRequest(double samplesPerPixel, int32_t width, int32_t gap) {
    auto request = Request(width, gap);
    request.mSecondsPerPx = samplesPerPixel * 1e-6;
    request.mWidthPx = 1'000'000;
    return request;
}

TEST(AnalyzerResultRendererTest, SkippingEmptyStretchesLaysOutTheWindowAsThePixelWalkDoes) {
    std::mt19937_64 random(77);
    for (int round = 0; round < 600; ++round) {
        ScriptedResults results;
        results.Bubbles(0);
        S64 position = static_cast<S64>(random() % 3000) - 2000;
        const int frames = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < frames; ++i) {
            // Mostly short gaps, sometimes long empty stretches; mostly short frames, sometimes long ones.
            position += static_cast<S64>(random() % 8 == 0 ? random() % 2000 : random() % 6);
            const S64 length = static_cast<S64>(random() % 10 == 0 ? random() % 500 : random() % 5);
            results.Frame(position, position + length);
            position += length + 1;
        }
        // Mostly a sample per pixel, also near it and coarser.
        const double samplesPerPixel = std::array{1.0, 1.0, 0.6, 1.3, 2.5, 0.37}[round % 6];
        auto request = Request(static_cast<int32_t>(random() % 12) - 2, static_cast<int32_t>(random() % 9));
        request.mSecondsPerPx = samplesPerPixel * 1e-6;
        if (request.mMinimumBubbleWidth + request.mMinimumBubbleGap < 1) {
            continue;
        }
        auto expected = ReferenceLayout(results, request);
        std::erase_if(expected, [](const Bubble& bubble) { return EndOf(bubble) < 0; });
        ASSERT_EQ(BubblesOf(*Render(results, request)), expected) << "round " << round;
    }
}

// At about a sample per pixel a span's first sample may still lie in the frame laid out last.
TEST(AnalyzerResultRendererTest, EachFrameIsInOneBubbleAtAboutASamplePerPixel) {
    constexpr U64 kFrames = 2000;
    ScriptedResults results;
    results.Bubbles(0);
    std::mt19937_64 random(2000);
    S64 sample = 0;
    for (U64 frame = 0; frame < kFrames; ++frame) {
        sample += random() % 4 == 0 ? static_cast<S64>(random() % 3) : 0;
        const S64 length = static_cast<S64>(1 + random() % 6);
        results.Frame(sample, sample + length - 1);
        sample += length;
    }
    std::vector<uint64_t> all(kFrames);
    std::iota(all.begin(), all.end(), uint64_t{0});
    for (const double samplesPerPixel : {1.0, 0.6}) {
        for (const auto& [width, gap] : std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {3, 0}, {2, 2}, {10, 3}}) {
            const auto request = ScaledRequest(samplesPerPixel, width, gap);
            EXPECT_EQ(FramesIn(BubblesOf(*Render(results, request))), all)
                << samplesPerPixel << " samples/px, width " << width << ", gap " << gap;
        }
    }
}

// Every frame that overlaps the window is in exactly one bubble at every zoom: a span holds its pixels' samples to the
// end of its last pixel, so no frame falls between two spans. Frames as a serial line makes them: about 87 us each,
// with gaps of 5 to 60 us, over 0.3 s; 200 pixels from 12.3456 ms.
TEST(AnalyzerResultRendererTest, EachFrameOverlappingTheWindowIsInExactlyOneBubbleAtEveryZoom) {
    ScriptedResults results;
    results.Bubbles(0);
    std::mt19937_64 random(1833);
    for (S64 sample = 0; sample < 300'000;) {
        const S64 length = 85 + static_cast<S64>(random() % 5);
        results.Frame(sample, sample + length - 1);
        sample += length + 5 + static_cast<S64>(random() % 56);
    }
    const struct {
        double rate;
        double secondsPerPx;
    } zooms[] = {
        {1e6, 1e-3}, {1e6, 5e-4}, {1e6, 2e-4}, {1e6, 1e-4},    {1e6, 3.3e-5},
        {1e6, 1e-5}, {1e6, 1e-6}, {1e6, 3e-7}, {781250, 1e-3}, {781250, 1.1e-6},
    };
    const std::pair<int32_t, int32_t> sizes[] = {{2, 0}, {1, 0}, {0, 0}, {5, 2}, {20, 5}, {3, 40}};
    for (const auto& zoom : zooms) {
        const SampleTimeBase timeBase(SamplingConfiguration{zoom.rate, GraphTime()});
        for (const auto& [width, gap] : sizes) {
            SCOPED_TRACE(std::to_string(zoom.rate) + " samples/s, " + std::to_string(zoom.secondsPerPx) +
                         " s/px, width " + std::to_string(width) + ", gap " + std::to_string(gap));
            auto request = Request(width, gap);
            request.mWidthPx = 200;
            request.mSecondsPerPx = zoom.secondsPerPx;
            request.mLeftEdgeTime = GraphTime(0.0123456);
            AnalyzerResultRenderer renderer(results, timeBase, request, 0xFFFF);
            const auto [firstSample, lastSample] = renderer.GetWindowSamples();
            // The frames in the window: those ending at or after its first sample and beginning at or before its
            // last.
            U64 first = 0;
            U64 last = 0;
            ASSERT_TRUE(results.GetFramesInRange(firstSample, lastSample, &first, &last));
            if (results.GetFrame(last).mStartingSampleInclusive > lastSample) {
                --last;
            }
            std::map<U64, int> times;
            for (const U64 frame : FramesIn(BubblesOf(*renderer.Render()))) {
                ++times[frame];
            }
            std::vector<U64> missing;
            for (U64 frame = first; frame <= last; ++frame) {
                if (times[frame] == 0) {
                    missing.push_back(frame);
                }
            }
            std::vector<U64> repeated;
            for (const auto& [frame, count] : times) {
                if (count > 1) {
                    repeated.push_back(frame);
                }
            }
            EXPECT_THAT(missing, ::testing::IsEmpty()) << missing.size() << " of " << last - first + 1;
            EXPECT_THAT(repeated, ::testing::IsEmpty());
        }
    }
}

// A window in exact arithmetic, 1 MHz samples from the epoch: its left edge a fraction u / v past sample k, a sample
// n / d pixels wide, so that sample s lies at ((s - k) * v - u) * n / (v * d) pixels.
struct ExactWindow {
    int64_t k;
    int64_t u;
    int64_t v;
    int64_t n;
    int64_t d;
    uint32_t width;

    // Within 64 bits for the samples and scales used here (frames of up to 10^12 samples).
    int64_t Numerator(int64_t sample) const { return ((sample - k) * v - u) * n; }
    int64_t Denominator() const { return v * d; }
    // Truncated toward zero, as a pixel is.
    int64_t Pixel(int64_t sample) const { return Numerator(sample) / Denominator(); }
    // Whether a frame from `first` to `last` has a sample at or after the left edge and one at or before the right.
    bool Overlaps(int64_t first, int64_t last) const {
        return Numerator(last) >= 0 && Numerator(first) <= int64_t{width} * Denominator();
    }
    double SamplesPerPixel() const { return static_cast<double>(d) / static_cast<double>(n); }

    RenderRequestData MakeRequest(int32_t minimumWidth, int32_t minimumGap) const {
        auto request = Request(minimumWidth, minimumGap);
        request.mWidthPx = width;
        // k + u / v microseconds, as whole milliseconds and a fraction of one.
        const int64_t milliseconds = k / 1000;
        const double fraction = (static_cast<double>(k % 1000) + static_cast<double>(u) / static_cast<double>(v)) / 1000;
        request.mLeftEdgeTime = GraphTime::FromParts({milliseconds, fraction});
        request.mSecondsPerPx = static_cast<double>(d) / static_cast<double>(n) * 1e-6;
        return request;
    }
};

// A frame layout as plug-ins make them, around a window of `samples`: frames one sample long, narrower than a pixel,
// about a pixel wide and many pixels wide, touching or with gaps of up to 3 samples; sometimes a huge frame from far
// left, or one to far right.
std::vector<std::pair<S64, S64>> RandomLayout(std::mt19937_64& random, double samplesPerPixel, S64 span) {
    const bool touching = random() % 3 == 0;
    // A layout of one kind of frame, mostly one kind, or any.
    const int mix = static_cast<int>(random() % 3);
    const int favourite = static_cast<int>(random() % 5);
    const auto pixel = std::max<S64>(1, static_cast<S64>(samplesPerPixel));
    std::vector<std::pair<S64, S64>> frames;
    const int huge = static_cast<int>(random() % 4);
    if (huge == 1) {
        frames.emplace_back(-1'000'000'000'000, -1 - static_cast<S64>(random() % 2));
    }
    for (S64 sample = 0; sample < span && frames.size() < 60'000;) {
        const int kind = mix == 0 || (mix == 1 && random() % 4 != 0) ? favourite : static_cast<int>(random() % 5);
        S64 length = 1;
        switch (kind) {
            case 1:
                length = 1 + static_cast<S64>(random() % static_cast<uint64_t>(std::max<S64>(1, pixel / 2)));
                break;
            case 2:
                length = std::max<S64>(1, pixel - 1 + static_cast<S64>(random() % 3));
                break;
            case 3:
                length = 2 * pixel + static_cast<S64>(random() % static_cast<uint64_t>(6 * pixel));
                break;
            case 4:
                length = 1 + static_cast<S64>(random() % 50);
                break;
            default:
                break;
        }
        frames.emplace_back(sample, sample + length - 1);
        sample += length + (touching ? 0 : static_cast<S64>(random() % 4));
    }
    if (huge == 2) {
        // Cut somewhere, ending in a frame that runs far right.
        frames.resize(1 + random() % frames.size());
        frames.emplace_back(frames.back().second + 1 + static_cast<S64>(random() % 2), 1'000'000'000'000);
    }
    return frames;
}

// Each window frame's pixels, a bubble's frames, and the frames outside: against a brute force in exact arithmetic
// over random layouts and windows, at zooms from thousands of samples per pixel to tens of pixels per sample, with
// minimum widths 1 to 3 and gaps 0 to 2. Every frame that overlaps the window is in exactly one bubble; no bubble holds
// a frame that lies wholly outside it; a bubble's interval covers its frames' pixels (from pixel 0 on); and the bubbles
// are those of the pixel-by-pixel walk.
TEST(AnalyzerResultRendererTest, EachFrameOfTheWindowIsInOneBubbleCoveringItAsTheBruteForceFinds) {
    const std::pair<int64_t, int64_t> zooms[] = {{1, 5000}, {1, 997}, {1, 100}, {1, 13}, {2, 7}, {1, 2},
                                                 {1, 1},    {3, 2},   {4, 1},   {10, 1}, {64, 1}};
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        for (const auto& [n, d] : zooms) {
            std::mt19937_64 random(seed * 1000 + static_cast<uint64_t>(n * 100 + d));
            ExactWindow window{0, 0, 1, n, d, 20 + static_cast<uint32_t>(random() % 180)};
            const double samplesPerPixel = window.SamplesPerPixel();
            window.width = std::max<uint32_t>(
                3, std::min<uint32_t>(window.width, static_cast<uint32_t>(60'000 / samplesPerPixel)));
            const auto windowSamples = static_cast<S64>(window.width * samplesPerPixel) + 1;
            const S64 margin = std::max<S64>(10, static_cast<S64>(5 * samplesPerPixel));
            const auto layout = RandomLayout(random, samplesPerPixel, windowSamples + 2 * margin);
            window.k = margin / 2 + static_cast<S64>(random() % static_cast<uint64_t>(margin));
            window.v = std::array<int64_t, 5>{1, 2, 3, 4, 8}[random() % 5];
            window.u = static_cast<int64_t>(random() % static_cast<uint64_t>(window.v));
            // Sometimes an edge exactly on the first or last sample of a frame of the middle half.
            const auto& [edgeFirst, edgeLast] = layout[layout.size() / 4 + random() % (layout.size() / 2 + 1)];
            const S64 edge = random() % 2 == 0 ? edgeFirst : edgeLast;
            const int64_t windowNumerator = static_cast<int64_t>(window.width) * d;
            switch (random() % 4) {
                case 0:
                    window.k = edge;
                    window.u = 0;
                    break;
                case 1:
                    // The right edge on a sample, where a sample's width divides the window's.
                    if (windowNumerator % n == 0) {
                        window.k = edge - windowNumerator / n;
                        window.u = 0;
                    }
                    break;
                default:
                    break;
            }

            ScriptedResults results;
            results.Bubbles(0);
            for (const auto& [first, last] : layout) {
                results.Frame(first, last);
            }
            // The window's frames, by looking at every frame.
            std::vector<FramePixels> pixels;
            U64 firstInWindow = 0;
            for (U64 index = 0; index < layout.size(); ++index) {
                const auto& [first, last] = layout[index];
                if (window.Overlaps(first, last)) {
                    if (pixels.empty()) {
                        firstInWindow = index;
                    }
                    pixels.push_back({window.Pixel(first), window.Pixel(last)});
                }
            }
            for (int32_t width = 1; width <= 3; ++width) {
                for (int32_t gap = 0; gap <= 2; ++gap) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + "/" + std::to_string(d) +
                                 " pixels per sample, window " + std::to_string(window.width) + " px from sample " +
                                 std::to_string(window.k) + " + " + std::to_string(window.u) + "/" +
                                 std::to_string(window.v) + ", width " + std::to_string(width) + ", gap " +
                                 std::to_string(gap));
                    const auto result =
                        AnalyzerResultRenderer(results, kOnePixelPerSample, window.MakeRequest(width, gap), 0xFFFF)
                            .Render();
                    ASSERT_NE(result, nullptr);
                    const auto bubbles = BubblesOf(*result);
                    std::map<U64, int> times;
                    std::vector<U64> outside;
                    std::vector<U64> uncovered;
                    for (const Bubble& bubble : bubbles) {
                        const auto [p, q] = std::visit(
                            [](const auto& alternative) {
                                if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, SingleBubble>) {
                                    return std::pair{alternative.mFrameId, alternative.mFrameId};
                                } else {
                                    return std::pair{alternative.mFrameIdInterval.mBegin,
                                                     alternative.mFrameIdInterval.mEnd};
                                }
                            },
                            bubble);
                        const PixelInterval interval =
                            std::visit([](const auto& alternative) { return alternative.mInterval; }, bubble);
                        for (U64 frame = p; frame <= q; ++frame) {
                            ++times[frame];
                            const auto& [first, last] = layout.at(frame);
                            if (!window.Overlaps(first, last)) {
                                outside.push_back(frame);
                            } else if (interval.mBegin > Saturated(std::max<int64_t>(window.Pixel(first), 0)) ||
                                       interval.mEnd < Saturated(window.Pixel(last))) {
                                uncovered.push_back(frame);
                            }
                        }
                    }
                    std::vector<U64> notOnce;
                    for (U64 frame = firstInWindow; frame < firstInWindow + pixels.size(); ++frame) {
                        if (times[frame] != 1) {
                            notOnce.push_back(frame);
                        }
                    }
                    EXPECT_THAT(notOnce, ::testing::IsEmpty()) << "of " << pixels.size() << " frames in the window";
                    EXPECT_THAT(outside, ::testing::IsEmpty());
                    EXPECT_THAT(uncovered, ::testing::IsEmpty());
                    EXPECT_EQ(bubbles, NaiveLayout(pixels, firstInWindow, width, gap, TextsOf(results)));
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// The layout of results whose frames may have been added in any order, found by looking at every frame: the window's
// frames (those overlapping its samples) sorted by their first sample, then their last, then their index, in runs
// whose frames also end in ascending order, each run walked pixel by pixel on its own. The frames of each bubble, by
// index, go to `covered` when given.
std::vector<Bubble> SortedReferenceLayout(ScriptedResults& results,
                                          const RenderRequestData& request,
                                          std::vector<std::vector<U64>>* covered = nullptr) {
    AnalyzerResultRenderer renderer(results, kOnePixelPerSample, request, 0xFFFF);
    const auto [firstSample, lastSample] = renderer.GetWindowSamples();
    struct Found {
        S64 first;
        S64 last;
        U64 index;
    };
    std::vector<Found> window;
    for (U64 index = 0; index < results.GetNumFrames(); ++index) {
        const Frame frame = results.GetFrame(index);
        if (frame.mEndingSampleInclusive >= firstSample && frame.mStartingSampleInclusive <= lastSample) {
            window.push_back({frame.mStartingSampleInclusive, frame.mEndingSampleInclusive, index});
        }
    }
    std::sort(window.begin(), window.end(), [](const Found& left, const Found& right) {
        return std::tie(left.first, left.last, left.index) < std::tie(right.first, right.last, right.index);
    });
    std::vector<Bubble> bubbles;
    std::vector<FramePixels> run;
    std::vector<U64> ids;
    const auto layOut = [&] {
        const auto laid =
            NaiveLayout(run, ids, request.mMinimumBubbleWidth, request.mMinimumBubbleGap, TextsOf(results), covered);
        bubbles.insert(bubbles.end(), laid.begin(), laid.end());
        run.clear();
        ids.clear();
    };
    for (size_t k = 0; k < window.size(); ++k) {
        if (k > 0 && window[k].last < window[k - 1].last) {
            layOut();
        }
        run.push_back({renderer.PixelOfSample(window[k].first), renderer.PixelOfSample(window[k].last)});
        ids.push_back(window[k].index);
    }
    if (!run.empty()) {
        layOut();
    }
    return bubbles;
}

// A plug-in may add a frame that ends (or begins) before the one before it, which the searches by sample do not
// expect. Over random layouts with such frames (one nested in its predecessor, one far back, two swapped, one that
// begins earlier and ends later), at zooms from 40 samples per pixel to 4 pixels per sample: the bubbles are those of
// the brute force, which takes the window's frames in the order of their samples and lays out each run of frames that
// end in ascending order on its own. Results in order come out as one run, as before.
TEST(AnalyzerResultRendererTest, FramesOutOfOrderAreLaidOutInTheOrderOfTheirSamplesAsTheBruteForceFinds) {
    int rendered = 0;
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        std::mt19937_64 random(seed);
        std::vector<std::pair<S64, S64>> layout;
        S64 sample = 0;
        const int frames = 20 + static_cast<int>(random() % 300);
        // Every so often (none at all in some layouts) a frame out of order.
        const uint64_t disorder = seed % 5 == 0 ? 0 : 2 + random() % 12;
        for (int i = 0; i < frames; ++i) {
            if (disorder != 0 && !layout.empty() && random() % disorder == 0) {
                const auto& [first, last] = layout[random() % layout.size()];
                switch (random() % 4) {
                    case 0:
                        // Within the frame before it.
                        layout.emplace_back(layout.back().first + (layout.back().second - layout.back().first) / 3,
                                            layout.back().first + (layout.back().second - layout.back().first) / 2);
                        break;
                    case 1:
                        // Far back, where an earlier frame lies.
                        layout.emplace_back(first, last);
                        break;
                    case 2:
                        // Beginning before the frame before it and ending after it.
                        layout.emplace_back(layout.back().first - 1 - static_cast<S64>(random() % 20),
                                            layout.back().second + 1 + static_cast<S64>(random() % 20));
                        break;
                    default:
                        if (layout.size() >= 2) {
                            std::swap(layout[layout.size() - 1], layout[layout.size() - 2]);
                        }
                        break;
                }
                continue;
            }
            sample += static_cast<S64>(random() % 3 == 0 ? random() % 40 : random() % 4);
            const S64 length = static_cast<S64>(1 + (random() % 6 == 0 ? random() % 60 : random() % 8));
            layout.emplace_back(sample, sample + length - 1);
            sample += length;
        }
        ScriptedResults results;
        results.Bubbles(0);
        for (const auto& [first, last] : layout) {
            results.Frame(first, last);
        }
        for (const double samplesPerPixel : {0.25, 1.0, 1.7, 6.0, 40.0}) {
            auto request = Request(1 + static_cast<int32_t>(random() % 4), static_cast<int32_t>(random() % 3));
            request.mSecondsPerPx = samplesPerPixel * 1e-6;
            request.mWidthPx = 30 + static_cast<uint32_t>(random() % 200);
            request.mLeftEdgeTime = GraphTime(static_cast<double>(random() % static_cast<uint64_t>(sample + 1)) * 1e-6 -
                                              static_cast<double>(request.mWidthPx) * request.mSecondsPerPx / 3);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(samplesPerPixel) +
                         " samples/px, width " + std::to_string(request.mMinimumBubbleWidth) + ", gap " +
                         std::to_string(request.mMinimumBubbleGap));
            AnalyzerResultRenderer renderer(results, kOnePixelPerSample, request, 0xFFFF);
            const auto [firstSample, lastSample] = renderer.GetWindowSamples();
            const auto result = renderer.Render();
            ASSERT_NE(result, nullptr);
            const auto bubbles = BubblesOf(*result);

            // The brute force puts every frame of the window in exactly one bubble, and none from outside it.
            std::vector<std::vector<U64>> covered;
            auto expected = SortedReferenceLayout(results, request, &covered);
            std::map<U64, int> times;
            for (size_t k = 0; k < expected.size(); ++k) {
                if (EndOf(expected[k]) >= 0) {
                    for (const U64 frame : covered[k]) {
                        ++times[frame];
                    }
                }
            }
            std::vector<U64> notOnce;
            std::vector<U64> outside;
            for (U64 frame = 0; frame < layout.size(); ++frame) {
                const bool inside = layout[frame].second >= firstSample && layout[frame].first <= lastSample;
                if (inside && times[frame] != 1) {
                    notOnce.push_back(frame);
                }
                if (!inside && times[frame] != 0) {
                    outside.push_back(frame);
                }
            }
            EXPECT_THAT(notOnce, ::testing::IsEmpty());
            EXPECT_THAT(outside, ::testing::IsEmpty());
            std::erase_if(expected, [](const Bubble& bubble) { return EndOf(bubble) < 0; });
            EXPECT_EQ(bubbles, expected);
            if (disorder == 0) {
                EXPECT_EQ(bubbles, ReferenceLayout(results, request));
            }
            ++rendered;
            if (HasFailure()) {
                return;
            }
        }
    }
    EXPECT_EQ(rendered, 300);
}

// A render does not depend on the order in which frames were added: frames in order, added in a random order (fully
// shuffled, or with a few moved), give the bubbles of the same frames added in order, at the same pixels and with the
// same texts; a single bubble shows its frame's index, a multi-bubble the lowest and highest index of its frames.
// So a screen-sized render of shuffled frames is as small as one of frames in order.
TEST(AnalyzerResultRendererTest, ARenderDoesNotDependOnTheOrderFramesWereAddedIn) {
    int compared = 0;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 random(seed * 7919);
        std::vector<std::pair<S64, S64>> layout;
        S64 sample = static_cast<S64>(random() % 100);
        const size_t frames = 50 + random() % 1500;
        while (layout.size() < frames) {
            // Touching or apart; sometimes overlapping the frame before (still beginning and ending after it).
            const S64 length = static_cast<S64>(1 + (random() % 5 == 0 ? random() % 80 : random() % 10));
            const S64 start = layout.empty() || random() % 6 != 0
                                  ? sample + static_cast<S64>(random() % 3 == 0 ? random() % 30 : 0)
                                  : layout.back().first + 1 + static_cast<S64>(random() % 3);
            layout.emplace_back(start, std::max(start + length - 1, layout.empty() ? S64{0} : layout.back().second));
            sample = layout.back().second + 1;
        }
        // The order of adding: a shuffle, or a few frames moved elsewhere.
        std::vector<U64> order(layout.size());
        std::iota(order.begin(), order.end(), U64{0});
        if (seed % 2 == 0) {
            std::shuffle(order.begin(), order.end(), random);
        } else {
            for (int moves = 0; moves < 5; ++moves) {
                const size_t from = random() % order.size();
                const U64 moved = order[from];
                order.erase(order.begin() + static_cast<ptrdiff_t>(from));
                order.insert(order.begin() + static_cast<ptrdiff_t>(random() % (order.size() + 1)), moved);
            }
        }
        // addedAs[k]: the index frame k of the layout gets in the results added in that order.
        std::vector<U64> addedAs(layout.size());
        ScriptedResults inOrder;
        ScriptedResults disordered;
        inOrder.Bubbles(0);
        disordered.Bubbles(0);
        for (const auto& [first, last] : layout) {
            inOrder.Frame(first, last);
        }
        for (size_t k = 0; k < order.size(); ++k) {
            disordered.Frame(layout[order[k]].first, layout[order[k]].second);
            addedAs[order[k]] = k;
        }
        for (const double samplesPerPixel : {0.5, 1.0, 3.0, 20.0}) {
            auto request = Request(1 + static_cast<int32_t>(random() % 5), static_cast<int32_t>(random() % 4));
            request.mSecondsPerPx = samplesPerPixel * 1e-6;
            request.mWidthPx = 100 + static_cast<uint32_t>(random() % 1800);
            request.mLeftEdgeTime =
                GraphTime(static_cast<double>(random() % static_cast<uint64_t>(sample / 2 + 1)) * 1e-6);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(samplesPerPixel) +
                         " samples/px, width " + std::to_string(request.mMinimumBubbleWidth) + ", gap " +
                         std::to_string(request.mMinimumBubbleGap));
            const auto reference = Render(inOrder, request);
            const auto result = Render(disordered, request);
            ASSERT_NE(reference, nullptr);
            ASSERT_NE(result, nullptr);
            // The bubbles of the frames in order, with the indexes and texts those frames have in the other results.
            std::vector<Bubble> expected;
            for (const Bubble& bubble : BubblesOf(*reference)) {
                if (const auto* single = std::get_if<SingleBubble>(&bubble)) {
                    const U64 index = addedAs[single->mFrameId];
                    expected.push_back(SingleBubble{index, single->mInterval, TextsOf(disordered)(index)});
                } else {
                    const auto& multi = std::get<MultiBubble>(bubble);
                    const auto [lowest, highest] =
                        std::minmax_element(addedAs.begin() + static_cast<ptrdiff_t>(multi.mFrameIdInterval.mBegin),
                                            addedAs.begin() + static_cast<ptrdiff_t>(multi.mFrameIdInterval.mEnd) + 1);
                    expected.push_back(MultiBubble{{*lowest, *highest}, multi.mInterval});
                }
            }
            EXPECT_EQ(BubblesOf(*result), expected);
            EXPECT_EQ(result->mProtocolBubbles.size(), reference->mProtocolBubbles.size());
            ++compared;
            if (HasFailure()) {
                return;
            }
        }
    }
    EXPECT_EQ(compared, 160);
}

// Frames of 10 samples that touch, about a pixel wide at 10 us per pixel, over 100,000 frames: a span takes the
// frames in its pixels, not the next one that merely begins in its last pixel, so without a gap bubbles of two frames
// each cover the window's 101 frames. With a gap of a pixel, touching frames are closer than the gap and merge, but
// only those of the window.
TEST(AnalyzerResultRendererTest, TouchingFramesAboutAPixelWideDoNotChainIntoOneBubble) {
    ScriptedResults results;
    results.Bubbles(0);
    for (S64 frame = 0; frame < 100'000; ++frame) {
        results.Frame(10 * frame, 10 * frame + 9);
    }
    // Frame k in pixel k - 100, or, with the window half a frame later, in pixels k - 101 and k - 100.
    for (const double leftEdge : {1000e-6, 1005e-6}) {
        SCOPED_TRACE(leftEdge);
        auto request = Request(2, 0);
        request.mLeftEdgeTime = GraphTime(leftEdge);
        request.mSecondsPerPx = 1e-5;
        request.mWidthPx = 100;
        auto bubbles = BubblesOf(*Render(results, request));
        std::vector<uint64_t> window(101);
        std::iota(window.begin(), window.end(), uint64_t{100});
        EXPECT_EQ(FramesIn(bubbles), window);
        ASSERT_EQ(bubbles.size(), 51u);
        for (size_t k = 0; k < 50; ++k) {
            EXPECT_EQ(std::get<MultiBubble>(bubbles[k]).mFrameIdInterval, (FrameIdInterval{100 + 2 * k, 101 + 2 * k}));
        }
        request.mMinimumBubbleGap = 1;
        bubbles = BubblesOf(*Render(results, request));
        ASSERT_EQ(bubbles.size(), 1u);
        EXPECT_EQ(std::get<MultiBubble>(bubbles[0]).mFrameIdInterval, (FrameIdInterval{100, 200}));
    }
}

// The window holds the samples between its edges, the right one included, and so the frames that overlap it: not a
// frame that lies wholly past its right edge in the pixel of that edge, nor one that ends at the sample nearest to its
// left edge when that sample lies pixels outside.
TEST(AnalyzerResultRendererTest, TheWindowHoldsTheSamplesBetweenItsEdges) {
    struct Case {
        const char* what;
        double leftEdgeSample;
        double secondsPerPx;
        uint32_t widthPx;
        std::pair<int64_t, int64_t> samples;
        std::vector<std::pair<S64, S64>> frames;
        std::vector<Bubble> expected;
    };
    const std::vector<Case> cases{
        {"a frame past the right edge, in its pixel, stays out",
         1000,
         1e-5,
         100,
         {1000, 2000},
         {{1980, 1989}, {1999, 1999}, {2000, 2000}, {2001, 2009}, {2010, 2100}},
         {SingleBubble{0, {98, 99}, {"b0", "c0/0"}}, SingleBubble{1, {99, 100}, {"b1", "c0/0"}},
          SingleBubble{2, {100, 101}, {"b2", "c0/0"}}}},
        {"at 4 pixels per sample, the sample nearest the left edge lies a pixel left of it",
         123.25,
         0.25e-6,
         300,
         {124, 198},
         {{119, 123}, {124, 130}, {195, 198}, {199, 210}},
         {SingleBubble{1, {3, 27}, {"b1", "c0/0"}}, SingleBubble{2, {287, 299}, {"b2", "c0/0"}}}},
        {"frames exactly at either edge are in",
         100,
         1e-6,
         50,
         {100, 150},
         {{90, 100}, {101, 149}, {150, 160}, {161, 170}},
         {SingleBubble{0, {-10, 0}, {"b0", "c0/0"}}, SingleBubble{1, {1, 49}, {"b1", "c0/0"}},
          SingleBubble{2, {50, 60}, {"b2", "c0/0"}}}},
        {"a window between two samples holds none, but the frame across it",
         10.25,
         0.1e-6,
         5,
         {11, 10},
         {{0, 20}, {21, 30}},
         {SingleBubble{0, {-102, 97}, {"b0", "c0/0"}}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ScriptedResults results;
        results.Bubbles(0);
        for (const auto& [first, last] : test.frames) {
            results.Frame(first, last);
        }
        auto request = Request(1, 0);
        request.mLeftEdgeTime = GraphTime(test.leftEdgeSample * 1e-6);
        request.mSecondsPerPx = test.secondsPerPx;
        request.mWidthPx = test.widthPx;
        AnalyzerResultRenderer renderer(results, kOnePixelPerSample, request, 0xFFFF);
        EXPECT_EQ(renderer.GetWindowSamples(), test.samples);
        EXPECT_EQ(BubblesOf(*renderer.Render()), test.expected);
    }
}

// A sample's time lies exactly on a pixel at a sample per pixel, and on every third at 0.6 samples per pixel (1 MHz):
// markers and bubble ends are drawn on it, though the quotient may come out a hair below it.
TEST(AnalyzerResultRendererTest, ASampleOnAWholePixelIsDrawnOnIt) {
    constexpr S64 kSamples = 100'000;
    for (const double samplesPerPixel : {1.0, 0.6}) {
        SCOPED_TRACE(samplesPerPixel);
        // The pixel of sample s: s / samplesPerPixel, truncated.
        const auto pixel = [samplesPerPixel](S64 sample) { return samplesPerPixel == 1.0 ? sample : sample * 5 / 3; };
        ScriptedResults results;
        results.Bubbles(0);
        for (S64 sample = 0; sample < kSamples; ++sample) {
            results.Marker(0, static_cast<U64>(sample));
        }
        for (S64 first = 1; first + 8 < kSamples; first += 10) {
            results.Frame(first, first + 7);
        }
        auto request = ScaledRequest(samplesPerPixel, 1, 1);
        request.mMaximumMarkerResults = kSamples;
        AnalyzerResultRenderer renderer(results, kOnePixelPerSample, request, 0xFFFF);
        std::vector<S64> wrong;
        for (S64 sample = 0; sample < kSamples; ++sample) {
            if (renderer.PixelOfSample(sample) != pixel(sample)) {
                wrong.push_back(sample);
            }
        }
        EXPECT_THAT(wrong, ::testing::IsEmpty());

        const auto result = renderer.Render();
        ASSERT_NE(result, nullptr);
        const auto& markers = std::get<std::vector<Marker>>(result->mMarkers.at(0));
        ASSERT_EQ(markers.size(), static_cast<size_t>(kSamples));
        for (S64 sample = 0; sample < kSamples; ++sample) {
            ASSERT_EQ(markers[static_cast<size_t>(sample)].mX, pixel(sample)) << "marker at " << sample;
        }
        const auto bubbles = BubblesOf(*result);
        ASSERT_EQ(bubbles.size(), static_cast<size_t>(kSamples / 10));
        for (size_t k = 0; k < bubbles.size(); ++k) {
            const S64 first = 10 * static_cast<S64>(k) + 1;
            ASSERT_EQ(std::get<SingleBubble>(bubbles[k]).mInterval,
                      (PixelInterval{static_cast<int32_t>(pixel(first)), static_cast<int32_t>(pixel(first + 7))}))
                << "frame " << k;
        }
    }
    // Far from the epoch, the window starting a quarter of a second after sample zero.
    const GraphTime zero(1.7e9);
    const SampleTimeBase late(SamplingConfiguration{1e6, zero});
    ScriptedResults results;
    auto request = ScaledRequest(1.0, 1, 1);
    request.mLeftEdgeTime = zero + 0.25;
    AnalyzerResultRenderer renderer(results, late, request, 0xFFFF);
    std::vector<S64> wrong;
    for (S64 sample = 250'000; sample < 250'000 + kSamples; ++sample) {
        if (renderer.PixelOfSample(sample) != sample - 250'000) {
            wrong.push_back(sample);
        }
    }
    EXPECT_THAT(wrong, ::testing::IsEmpty());
}

// Frames 0 to count - 1 at pixels 20k to 20k + 9, each with a marker at its start; bubbles and markers on channel 0.
ScriptedResults& SpacedFramesWithMarkers(ScriptedResults& results, int count) {
    results.Bubbles(0);
    for (S64 i = 0; i < count; ++i) {
        results.Frame(20 * i, 20 * i + 9);
        results.Marker(0, static_cast<U64>(20 * i), AnalyzerResults::MarkerType::UpArrow);
    }
    return results;
}

TEST(AnalyzerResultRendererTest, TheAnswerIsCountedAsTheJsonItIsWrittenAs) {
    ScriptedResults results;
    SpacedFramesWithMarkers(results, 30);
    // Adjacent narrow frames, drawn as one MultiBubble.
    for (S64 sample = 700; sample < 720; sample += 2) {
        results.Frame(sample, sample + 1);
    }
    results.Bubbles(2);
    results.Marker(2, 3);
    results.Marker(2, 4);
    // Texts the writer escapes: a quote, a backslash and control characters.
    results.mExtraText = "say \"hi\" \\ \x01\x1f";
    auto request = Request(3, 3, {0, 2, 0});
    request.mMaximumMarkerResults = 100;
    request.mId = 1234567;
    for (const uint32_t cap : {100u, 1u}) {
        request.mMaximumMarkerResults = cap;
        AnalyzerResultRenderer renderer(results, kOnePixelPerSample, request, 0xFFFF);
        const auto result = renderer.Render();
        ASSERT_NE(result, nullptr);
        ASSERT_FALSE(BubblesOf(*result).empty());
        rapidjson::Document document;
        const size_t written = TestSupport::Compact(result->ToValue(document.GetAllocator())).size();
        // A comma counted after every element is the most it counts beyond the text.
        EXPECT_GE(renderer.GetAnswerBytes(), written) << cap;
        EXPECT_LE(renderer.GetAnswerBytes(), written + written / 20) << cap;
    }
}

// Texts the writer escapes, each written in its own way: every control byte, quotes, backslashes, multi-byte UTF-8,
// and malformed bytes (each written as U+FFFD).
std::vector<std::string> TextsFullOfEscapes() {
    std::string controls;
    for (char c = 1; c < 0x20; ++c) {
        controls.push_back(c);
    }
    std::vector<std::string> texts{controls,
                                   "\n\t\r\n\t\r",
                                   "\"\"\\\\\"",
                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                   "\xFF\xC3(\xED\xA0\x80",
                                   "\x01" + std::string(100, '\x01')};
    for (char c = 1; c < 0x20; ++c) {
        texts.push_back(std::string(7, c));
    }
    return texts;
}

// The count beyond the written text is a comma per element, which no text changes.
TEST(AnalyzerResultRendererTest, TextsAreCountedWithTheEscapesTheyAreWrittenWith) {
    ScriptedResults results;
    SpacedFramesWithMarkers(results, 5);
    const auto request = Request(3, 3);
    const auto excess = [&results, &request](const std::string& text) {
        results.mExtraText = text;
        AnalyzerResultRenderer renderer(results, kOnePixelPerSample, request, 0xFFFF);
        const auto result = renderer.Render();
        EXPECT_EQ(BubblesOf(*result).size(), 5u);
        rapidjson::Document document;
        return static_cast<int64_t>(renderer.GetAnswerBytes()) -
               static_cast<int64_t>(TestSupport::Compact(result->ToValue(document.GetAllocator())).size());
    };
    const int64_t plain = excess("plain");
    for (const std::string& text : TextsFullOfEscapes()) {
        EXPECT_EQ(excess(text), plain) << testing::PrintToString(text);
    }
}

TEST(AnalyzerResultRendererTest, AnAnswerPastItsBoundIsDroppedAndItsLayoutCutShort) {
    ScriptedResults results;
    SpacedFramesWithMarkers(results, 50);
    auto request = Request(1, 0);
    request.mMaximumMarkerResults = std::numeric_limits<uint32_t>::max();
    AnalyzerResultRenderer whole(results, kOnePixelPerSample, request, 0xFFFF);
    const auto answer = whole.Render();
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(BubblesOf(*answer).size(), 50u);
    const size_t size = whole.GetAnswerBytes();

    // A bound of the answer's own size lets it through; one byte less drops it whole.
    const auto fitting = AnalyzerResultRenderer(results, kOnePixelPerSample, request, 0xFFFF, size).Render();
    ASSERT_NE(fitting, nullptr);
    EXPECT_EQ(fitting->mProtocolBubbles, answer->mProtocolBubbles);
    EXPECT_EQ(fitting->mMarkers, answer->mMarkers);
    EXPECT_EQ(AnalyzerResultRenderer(results, kOnePixelPerSample, request, 0xFFFF, size - 1).Render(), nullptr);

    // The layout ends where the bound is passed: a tenth of the room builds the texts of a tenth of the bubbles.
    results.mBubbleTextsBuilt = 0;
    EXPECT_EQ(AnalyzerResultRenderer(results, kOnePixelPerSample, request, 0xFFFF, size / 10).Render(), nullptr);
    EXPECT_LE(results.mBubbleTextsBuilt, 6);
}

TEST(AnalyzerResultRendererTest, MarkersBeyondTheBoundAreRefusedUnlessCappedByTheRequest) {
    ScriptedResults results;
    for (U64 sample = 0; sample < 1000; ++sample) {
        results.Marker(0, sample);
    }
    auto request = Request(3, 3, {0});
    // Every marker of the window would take about 25 KB.
    request.mMaximumMarkerResults = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(AnalyzerResultRenderer(results, kOnePixelPerSample, request, 0xFFFF, 4096).Render(), nullptr);
    request.mMaximumMarkerResults = 300;
    const auto capped = AnalyzerResultRenderer(results, kOnePixelPerSample, request, 0xFFFF, 4096).Render();
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(capped->mMarkers.at(0), ChannelMarkers(MaximumMarkerResultsExceeded{}));
}

TEST(AnalyzerResultTextsTest, FrameRowsCarryTimesTextsAndTheAnalyzerId) {
    ScriptedResults results;
    for (int i = 0; i < 8; ++i) {
        results.Frame(1000 * i, 1000 * i + 999);
    }
    rapidjson::Document document;
    std::optional<AnalyzerResultTexts::TextFailure> failure;
    const auto row = AnalyzerResultTexts::MakeFrameRow(results, 7, results.GetFrame(1), kOnePixelPerSample, "id-3",
                                                       document.GetAllocator(), failure);
    EXPECT_EQ(TestSupport::Compact(row),
              R"({"id":"7","leftEdgeSec":0.001,"widthSec":0.000999,"analyzerId":"id-3","value.Ascii":"t7\nbase 3",)"
              R"("value.AsciiHex":"t7\nbase 4","value.Binary":"t7\nbase 0","value.Decimal":"t7\nbase 1",)"
              R"("value.Hexadecimal":"t7\nbase 2"})");
    // Without a sample rate every time is the zero time.
    const auto untimed = AnalyzerResultTexts::MakeFrameRow(results, 1, results.GetFrame(1), SampleTimeBase(), "",
                                                           document.GetAllocator(), failure);
    EXPECT_EQ(untimed["leftEdgeSec"].GetDouble(), 0.0);
    EXPECT_EQ(untimed["widthSec"].GetDouble(), 0.0);
}

TEST(AnalyzerResultTextsTest, ARowIsCountedAsTheTextItIsWrittenAs) {
    ScriptedResults results;
    results.Frame(1234, 98765);
    std::vector<std::pair<std::string, SampleTimeBase>> cases;
    for (const std::string& text : TextsFullOfEscapes()) {
        cases.emplace_back(text, kOnePixelPerSample);
    }
    // Numbers of every length.
    cases.emplace_back("", SampleTimeBase());
    cases.emplace_back("", SampleTimeBase(SamplingConfiguration{3e9, GraphTime(1.7e9)}));
    cases.emplace_back("", SampleTimeBase(SamplingConfiguration{7.0, GraphTime(-12345.678)}));
    for (const auto& [text, timeBase] : cases) {
        results.mExtraText = text;
        rapidjson::Document document;
        std::optional<AnalyzerResultTexts::TextFailure> failure;
        const auto row = AnalyzerResultTexts::MakeFrameRow(results, 123456789, results.GetFrame(0), timeBase,
                                                           "id \"7\"\t", document.GetAllocator(), failure);
        EXPECT_EQ(AnalyzerResultTexts::FrameRowBytes(row), TestSupport::Compact(row).size())
            << testing::PrintToString(text);
    }
}

} // namespace
