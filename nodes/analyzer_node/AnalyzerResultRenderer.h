#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/DisplayBase.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "analyzer_node/SampleTimeBase.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class AnalyzerResults;
class AnalyzerResultsData;

namespace Tervan::Graph {

// Answers one render request from an analyzer's results: the bubbles and markers of the requested channels over the
// request's window, in pixels of the window.
//
// Position of a time: (time - left edge) / seconds per pixel, except that a quotient within its rounding error of a
// whole pixel is taken as that pixel; its pixel is the position truncated toward zero. The arithmetic runs in 64 bits,
// pixels saturating at +-2^62, and every pixel written into the result saturates to 32 bits.
//
// The window: the samples whose positions lie from 0 to widthPx, both included (its right edge is the time of pixel
// widthPx), and the frames that overlap it (that end at or after its first sample and begin at or before its last). A
// sample that is only the nearest to an edge, outside it, is not in the window: at several pixels per sample it would
// lie pixels outside, and so would a frame that ends or begins there.
//
// Bubbles: the window's frames, and only they, are grouped by a scan over the pixels from the first frame to the last.
// A bubble is at least minimumBubbleWidth (W) pixels wide and reaches to the end of the last frame that lies in its
// span widened by minimumBubbleGap (G); one covering a single frame shows that frame and its texts, one covering
// several the range of their indexes; at least G pixels stay free between two bubbles where the frames leave them. A
// span takes the frames not laid out yet that begin before its last pixel or end within it; with G above 0 also those
// that begin in its last pixel, which lies in the gap (frames closer than G pixels merge). A frame that merely begins
// in the last pixel of a span without a gap, running on past it, is left to the next span: with it, frames that touch
// would chain into one bubble. So every frame of the window is in exactly one bubble, and a bubble's interval covers
// its frames: one whose first frame began in the pixel before it (the last one of the previous bubble's span) begins
// there. The scan's cost depends on the window's pixels, not on the number of frames or on the results' length:
// - W + G below 1 is raised to 1 by raising G;
// - stretches without frames are skipped in whole steps of W + G, and the scan ends with the window's last frame;
// - the frames a span takes are found by searches over the samples at its pixels' edges.
// The searches need frames that begin and end in ascending order. Where a plug-in added frames out of order, the
// window's frames are taken in the order of their samples (by first sample, then last, then index), as the same
// frames added in order would come, so that the render does not depend on the order they were added in: the bubbles
// are those of the frames added in order, a single bubble showing its frame's index and a multi-bubble the lowest and
// highest index of its frames (frames of other bubbles may have indexes between them). Only frames that lie within
// another frame and end before it make more than one run of ascending frames; each run is laid out on its own, and
// bubbles of two runs may overlap.
// A request whose secondsPerPx is not a finite number above 0 gets no bubbles and no markers.
//
// Markers: those of the window's samples; a channel with markers on both sides of the window and none in it gets an
// empty list, one whose markers all lie before or all after the window no entry.
//
// The answer is bounded: its JSON text may take at most kMaxAnswerBytes. The bytes are counted as the answer is built
// (each bubble and marker as the JSON writer writes it, texts with their escapes, and a comma after every element),
// and the layout stops as soon as the count passes the bound: the request then gets no answer. A screen's render stays
// far below it; a width, scale or channel list that asks for millions of bubbles or markers passes it within a fraction
// of a second, before much memory is taken.
//
// Results may change meanwhile (the plug-in keeps adding frames on its worker): they are read as they are at each
// call. A frame discarded meanwhile throws std::out_of_range "Index not available" from the results.
//
// A bubble whose text function throws shows no texts (what the function added before it threw is dropped); the answer
// is made as usual, and the first such failure is kept for the caller to report.
//
// The bubbles are laid out first, then their texts are asked for, one call of the text function per single bubble: so
// the calls the answer needs are known before the first is made.
class AnalyzerResultRenderer {
public:
    // Channels whose data is bound (only those are drawn); indexes above 15 never are.
    using BoundChannels = std::bitset<16>;

    // The most bytes an answer's JSON may take: sixteen channels of a bubble per column of a 4K screen with 200 bytes
    // of text each, or of an 8K screen with 50; a sixteenth of what a connection may have queued.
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

    // How the texts are asked for: `mPlanned` is told how many calls of the text function the answer needs once its
    // bubbles are laid out, and each call is made through `mMake` (see AnalyzerResultTexts::CallMaker); what either
    // throws ends the render there.
    struct TextCalls {
        std::function<void(size_t)> mPlanned;
        AnalyzerResultTexts::CallMaker mMake;
    };

    // Single bubbles get no texts: the plug-in's text function is not called.
    void LeaveOutTexts() { mWithTexts = false; }
    void MakeTextCallsThrough(TextCalls calls) { mTextCalls = std::move(calls); }

    // The request's answer: its id, and the bubbles and markers of its window; null when it would pass the bound.
    std::shared_ptr<LegacyAnalyzer::RenderResultData> Render();

    // The bytes counted so far: the answer's JSON text without its "meta", and a comma after every element of its
    // lists and maps (the last ones included).
    size_t GetAnswerBytes() const { return mAnswerBytes; }

    // The first exception out of the plug-in's bubble text function while this answer was made; none when it threw
    // none.
    const std::optional<AnalyzerResultTexts::TextFailure>& GetBubbleTextFailure() const { return mBubbleTextFailure; }

    // The window's first and last sample: the first at or after its left edge and the last at or before its right
    // edge (the first one after the last when no sample lies in it).
    std::pair<int64_t, int64_t> GetWindowSamples() const;

    // For each requested channel that is bound and on which bubbles appear, in request order, its bubbles appended to
    // its list (a channel listed twice gets them twice).
    std::map<uint64_t, std::vector<LegacyAnalyzer::Bubble>> BuildProtocolBubbles(int64_t firstSample,
                                                                                 int64_t lastSample);
    // For each requested channel that is bound and has markers in the window: the markers, or the note that there are
    // more than maximumMarkerResults. A channel listed twice keeps its last entry (made once).
    std::map<uint64_t, LegacyAnalyzer::ChannelMarkers> BuildMarkers(int64_t firstSample, int64_t lastSample);

    // The position of a time and of a sample, and the pixel of a sample, in 64 bits.
    double PositionOf(const GraphTime& time) const;
    double PositionOfSample(int64_t sample) const;
    int64_t PixelOfSample(int64_t sample) const;
    // The sample nearest to the time of pixel `pixel`.
    int64_t SampleAtPixel(int64_t pixel) const;
    // The first sample whose pixel is `pixel` or later.
    int64_t FirstSampleOfPixel(int64_t pixel) const;

    static DisplayBase ConvertDisplayRadix(LegacyAnalyzer::RenderRequestData::DisplayRadix radix);

private:
    bool HasUsableScale() const;
    // The most rounding error the quotient `pixel` may carry; 0 where that error would be large.
    double RoundingError(double pixel) const;
    // The quotient `position` taken as the whole pixel it lies within its rounding error of, and saturated.
    double Snapped(double position) const;
    // `Frames` holds the window's frames by position (the frames in the order the layout walks them): their samples
    // and indexes, and the searches over a run of positions.
    // The bubbles of every run of `runs` on every requested channel that is bound and on which bubbles appear.
    template <typename Frames>
    void LayOut(const Frames& frames,
                const std::vector<std::pair<U64, U64>>& runs,
                std::map<uint64_t, std::vector<LegacyAnalyzer::Bubble>>& bubbles);
    // Appends the bubbles of positions `firstFrame` to `lastFrame` (a run of the window's frames, which begin and end
    // in ascending order) on `channel`.
    template <typename Frames>
    void BuildChannelBubbles(const Frames& frames,
                             Channel& channel,
                             U64 firstFrame,
                             U64 lastFrame,
                             std::vector<LegacyAnalyzer::Bubble>& list);
    // The last of positions `from` to `to` that a span up to pixel `reach` takes (see the class comment), the frames
    // before it being taken too; false when it takes none. `gapJoins`: whether the span's last pixel lies in a gap.
    template <typename Frames>
    bool LastFrameInSpan(const Frames& frames, U64 from, U64 to, int64_t reach, bool gapJoins, U64& last);
    // The last of positions `from` to `to` whose frame begins at or before `sample`, and the last whose frame ends at
    // or before it; false when there is none (frames of a run begin and end in ascending order).
    template <typename Frames>
    bool LastFrameBeginningBy(const Frames& frames, U64 from, U64 to, int64_t sample, U64& last);
    template <typename Frames>
    bool LastFrameEndingBy(const Frames& frames, U64 from, U64 to, int64_t sample, U64& last);
    // The bubble of positions p to q over [start, end], or of the frame at p alone when p == q.
    template <typename Frames>
    void AppendBubble(const Frames& frames,
                      Channel& channel,
                      U64 p,
                      U64 q,
                      int64_t start,
                      int64_t end,
                      std::vector<LegacyAnalyzer::Bubble>& list);

    // Asks for the texts of the single bubbles laid out in `bubbles` (mTexts) and counts them.
    void MakeTexts(std::map<uint64_t, std::vector<LegacyAnalyzer::Bubble>>& bubbles, DisplayBase base);

    // Adds `bytes` to the answer's count; AnswerTooLarge once the count passes the bound.
    void Count(size_t bytes);

    AnalyzerResults& mResults;
    AnalyzerResultsData& mStorage;
    SampleTimeBase mTimeBase;
    // Twice the left edge's distance from sample zero, and a millisecond, in pixels: what the times' magnitudes add to
    // a quotient's rounding error beyond the quotient's own.
    double mEdgeOffset = 0.0;
    // Where the sample rate is a number above 0, positions of samples are taken from their distance to the sample
    // nearest to the left edge, less the edge's fraction of a sample past it, in pixels; else from their times.
    bool mLinear = false;
    int64_t mEdgeSample = 0;
    double mEdgeFraction = 0.0;
    double mSamplesPerPixel = 0.0;
    double mPixelsPerSample = 0.0;
    const LegacyAnalyzer::RenderRequestData& mRequest;
    BoundChannels mBound;
    const size_t mMaxAnswerBytes;
    size_t mAnswerBytes = 0;
    bool mWithTexts = true;
    TextCalls mTextCalls;
    // The single bubbles laid out whose texts are still to be asked for: their channel, their place in its list, and
    // their frame.
    struct PendingTexts {
        uint32_t mChannel = 0;
        size_t mPosition = 0;
        U64 mFrame = 0;
    };
    std::vector<PendingTexts> mTexts;
    std::optional<AnalyzerResultTexts::TextFailure> mBubbleTextFailure;
};

} // namespace Tervan::Graph
