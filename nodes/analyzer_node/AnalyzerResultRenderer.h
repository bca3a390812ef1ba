#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/DisplayBase.h"
#include "analyzer_node/SampleTimeBase.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

class AnalyzerResults;

namespace Tervan::Graph {

// Answers one render request from an analyzer's results: the bubbles and markers of the requested channels over the
// request's window, in pixels of the window.
//
// Pixel of a time: (time - left edge) / seconds per pixel, truncated toward zero, except that a quotient within its
// rounding error of a whole pixel is taken as that pixel. The arithmetic runs in 64 bits, pixels saturating at +-2^62,
// and every pixel written into the result saturates to 32 bits.
//
// Bubbles: frames are grouped by a scan over the pixels from the first frame of the window to the last. A bubble is at
// least minimumBubbleWidth (W) pixels wide and reaches to the end of the last frame that overlaps its span widened by
// minimumBubbleGap (G); one covering a single frame shows that frame and its texts, one covering several the range of
// their indexes; at least G pixels stay free between two bubbles. A span holds the samples from the one nearest its
// first pixel's left edge to the end of its last pixel (up to the next span's first sample), so that the spans tile
// the samples; "overlaps" is meant strictly: a frame that begins after a span is not part of it. Every frame that
// overlaps the window is in exactly one bubble: a span considers only the frames after the last one laid out. Bounds
// that keep the scan finite and fast, without changing any bubble that reaches into the window:
// - W + G below 1 is raised to 1 by raising G;
// - stretches without frames are skipped in whole steps of W + G, and the scan ends where no frame follows;
// - bubbles that end left of pixel 0 are laid out but not put into the result (nor are their texts built).
// A request whose secondsPerPx is not a finite number above 0 gets no bubbles and no markers.
//
// The answer is bounded: its JSON text may take at most kMaxAnswerBytes. The bytes are counted as the answer is built
// (each bubble and marker as the JSON writer writes it, texts with their escapes, and a comma after every element),
// and the layout stops as soon as the count passes the bound: the request then gets no answer. A screen's render stays
// far below it; a width, scale or channel list that asks for millions of bubbles or markers passes it within a fraction
// of a second, before much memory is taken.
//
// Results may change meanwhile (the plug-in keeps adding frames on its worker): they are read as they are at each
// call. A frame discarded meanwhile throws std::out_of_range "Index not available" from the results.
class AnalyzerResultRenderer {
public:
    // Channels whose data is bound (only those are drawn); indexes above 15 never are.
    using BoundChannels = std::bitset<16>;

    // The most bytes an answer's JSON may take: sixteen channels of a bubble per column of a 4K screen with 200 bytes of
    // text each, or of an 8K screen with 50; a sixteenth of what a connection may have queued.
    static constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

    // Thrown by the Build functions once the answer has passed its bound.
    struct AnswerTooLarge : std::length_error {
        AnswerTooLarge() : std::length_error("render answer too large") {}
    };

    AnalyzerResultRenderer(AnalyzerResults& results,
                           const SampleTimeBase& timeBase,
                           const LegacyAnalyzer::RenderRequestData& request,
                           BoundChannels bound,
                           size_t maxAnswerBytes = kMaxAnswerBytes);

    // The request's answer: its id, and the bubbles and markers of its window; null when it would pass the bound.
    std::shared_ptr<LegacyAnalyzer::RenderResultData> Render();

    // The bytes counted so far: the answer's JSON text without its "meta", and a comma after every element of its
    // lists and maps (the last ones included).
    size_t GetAnswerBytes() const { return mAnswerBytes; }

    // The window's first and last sample.
    std::pair<int64_t, int64_t> GetWindowSamples() const;

    // For each requested channel that is bound and on which bubbles appear, in request order, its bubbles appended to
    // its list (a channel listed twice gets them twice).
    std::map<uint64_t, std::vector<LegacyAnalyzer::Bubble>> BuildProtocolBubbles(int64_t firstSample,
                                                                                 int64_t lastSample);
    // Appends the bubbles of frames `firstFrame` to `lastFrame` (as GetFramesInRange found them) on `channel`.
    void BuildChannelBubbles(
        Channel& channel, U64 firstFrame, U64 lastFrame, DisplayBase base, std::vector<LegacyAnalyzer::Bubble>& list);
    // For each requested channel that is bound and has markers in the window: the markers, or the note that there are
    // more than maximumMarkerResults. A channel listed twice keeps its last entry (made once).
    std::map<uint64_t, LegacyAnalyzer::ChannelMarkers> BuildMarkers(int64_t firstSample, int64_t lastSample);

    // The pixel of a time and of a sample, in 64 bits.
    int64_t PixelOf(const GraphTime& time) const;
    int64_t PixelOfSample(int64_t sample) const;
    // The sample nearest to the time of pixel `pixel`.
    int64_t SampleAtPixel(int64_t pixel) const;

    static DisplayBase ConvertDisplayRadix(LegacyAnalyzer::RenderRequestData::DisplayRadix radix);

private:
    bool HasUsableScale() const;
    // The most rounding error the quotient `pixel` may carry; 0 where that error would be large.
    double RoundingError(double pixel) const;
    // The frames that overlap samples [first, last]: those GetFramesInRange finds, without the last one when it
    // begins after `last` (the results report the first frame ending at or after `last`, wherever it begins); and,
    // when asked for, where the last of them ends.
    bool FindOverlappingFrames(int64_t first, int64_t last, U64& firstFrame, U64& lastFrame, S64* lastEnd = nullptr);
    // The bubble of frames p to q over [start, end], or of frame p alone when p == q.
    void AppendBubble(Channel& channel,
                      U64 p,
                      U64 q,
                      int64_t start,
                      int64_t end,
                      DisplayBase base,
                      std::vector<LegacyAnalyzer::Bubble>& list);

    // Adds `bytes` to the answer's count; AnswerTooLarge once the count passes the bound.
    void Count(size_t bytes);

    AnalyzerResults& mResults;
    SampleTimeBase mTimeBase;
    // Twice the left edge's distance from sample zero, and a millisecond, in pixels: what the times' magnitudes add to
    // a quotient's rounding error beyond the quotient's own.
    double mEdgeOffset = 0.0;
    const LegacyAnalyzer::RenderRequestData& mRequest;
    BoundChannels mBound;
    const size_t mMaxAnswerBytes;
    size_t mAnswerBytes = 0;
};

} // namespace Tervan::Graph
