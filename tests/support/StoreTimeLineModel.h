#pragma once

// A small model of the stores' time lines by the documented rules, of how the channels of one capture relate to each
// other, and of a digital trigger that reads the stores, for the sequence tests that drive stores and triggers
// (directly or through a whole capture graph) and compare them with it.
//
// ModelStore keeps one store's time line from what its input receives, placing each capture where the capture line puts
// it and ending it where its end says its stream ran; CaptureTogetherFaults relates the stores of one capture as their
// states show them, whatever each missed of it; ModelTrigger (with ModelInput) follows what the stores pass on. Times
// are whole picoseconds (Ps); TimeOf and Off compare them with graph times.

#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport::StoreTimeLine {

// Model times are whole picoseconds since the epoch: every rate of the simulated instruments has a whole number of them
// per sample.
using Ps = int64_t;
constexpr Ps kPsPerMillisecond = 1'000'000'000;

inline Ps PeriodOf(double rate) {
    return std::llround(1e12 / rate);
}

inline Tervan::GraphTime TimeOf(Ps ps) {
    const Ps milliseconds = ps >= 0 ? ps / kPsPerMillisecond : -((-ps + kPsPerMillisecond - 1) / kPsPerMillisecond);
    return Tervan::GraphTime::FromParts(
        {milliseconds, static_cast<double>(ps - milliseconds * kPsPerMillisecond) / 1e9});
}

// How far a time lies from a model time, in seconds.
inline double Off(const Tervan::GraphTime& time, Ps ps) {
    return std::fabs(time - TimeOf(ps));
}

// Within a tenth of the shortest sample period of the simulated Vantix 8 (25 MHz).
constexpr double kTolerance = 4e-9;

inline const std::string kOutOfRange = "Provided SampleNumber is out of range for this Reader";
inline const std::string kHoldsData = "Cannot restore into a store that already holds data";
inline const std::string kInputTaken = "Cannot restore into a store whose input has delivered a sampling configuration";
inline const std::string kNoRate = "Cannot restore a sample rate that is not a positive finite number";

// A time line: where sample 0 lies and the rate.
struct Line {
    double rate = 0.0;
    Ps zero = 0;
    Ps At(int64_t sample) const { return rate == 0.0 ? zero : zero + sample * PeriodOf(rate); }
};

// What a store sends on, in the model: its time line (the time of its next sample, the number it gives that sample,
// and its rate) or a chunk.
struct Sent {
    bool line = false;
    double rate = 0.0;
    Ps next = 0;
    int64_t samples = 0;
    // The levels of a digital chunk.
    std::shared_ptr<const std::vector<uint8_t>> levels;
    // The number the store gives its next sample (a time line only).
    int64_t number = 0;
    // A chunk the store made itself (a fill), and the value (level) of a chunk's first sample.
    bool fill = false;
    int value = 0;
};

struct ModelChunk {
    int64_t first = 0;
    int64_t end = 0;
};

// A spill file.
struct ModelFile {
    bool analog = false;
    Line line;
    std::vector<ModelChunk> chunks;
    int64_t count = 0;
    int lastValue = 0;
};

// The files spilled so far, each with its path and what it holds.
using SpilledFiles = std::vector<std::pair<std::string, ModelFile>>;

// One of the spilled files of a store's kind, picked at random, or none when no file of that kind was spilled.
inline std::optional<size_t> PickFileOfKind(const SpilledFiles& files, bool analog, std::mt19937& random) {
    std::vector<size_t> ofKind;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].second.analog == analog) {
            ofKind.push_back(i);
        }
    }
    if (ofKind.empty()) {
        return std::nullopt;
    }
    return ofKind[static_cast<size_t>(
        std::uniform_int_distribution<int>(0, static_cast<int>(ofKind.size()) - 1)(random))];
}

// How far a capture's stream ran past the capture's sample zero, as the capture's end says.
struct Extent {
    double rate = 0.0;
    int64_t samples = 0;
};

// What the end of a capture did to a store: the samples it lacked (filled, or passed over), left out, or held past
// the capture's end, and those of a whole capture it lacked while it held no sample yet (no rate), which it could not
// fill (counted at the capture's rate). A store names any of them in one line, and the capture is not stored whole.
struct Ending {
    int64_t lacking = 0;
    int64_t leftOut = 0;
    int64_t excess = 0;
    int64_t unfilled = 0;
    bool Whole() const { return lacking == 0 && leftOut == 0 && excess == 0 && unfilled == 0; }
    bool operator==(const Ending&) const = default;
};

// Why a store dropped the rest of a capture that reached it after the capture's end: a later capture is placed; it
// holds samples at or after the capture's start; its time line went on past it (a capture it refused, or samples
// discarded since).
enum class LateReason { kLaterCapture, kSamplesHeld, kTimeLinePast };

// A store, from the captures it takes part in.
//
// The captures of a graph follow one another on its capture line: each starts where the one before ended, that one's
// length being its longest stream. Every capture's streams have their sample zero at the epoch; a record's sample zero
// lies `delay` samples (what a calibration filter delays the stream by) plus `resume` samples (where a stream taken up
// in the capture's middle begins) after the capture's. The model keeps the store's time line as the time of its next
// sample
// (`Next`) and places each capture as a span of it:
// - A store that took part in a capture (it took or refused a record of it, or got only its end) places any later one
//   as far from that capture as the two lie apart on the capture line, whatever of the captures between reached it. One
//   that took part in none places it where its time line goes on, or at the epoch when it never had one.
// - The samples between what the store holds and a stream's first sample are filled ahead of it, those that would lie
//   before the end of what it holds are left out (counted as they come); a store that holds no visible sample puts its
//   next sample at the stream instead. Another stream of the capture placed (the rest of one) lies where that capture
//   does, the part of the capture before it lacking.
// - The capture's end says how far its stream ran on the store's output: what the store lacks up to there is filled
//   with the last value, what it holds past there is named. A store that took nothing of the capture (refused it at
//   another rate, or got only its end) passes over it: its time line goes on where the capture ends.
// - A record of another capture while a capture's stream is open (its end went with a node removed on the way) ends
//   that capture where the new one starts on the capture line: the store fills what it lacks of it at once, and names
//   it.
// - A stream of no capture (a simulation) goes on along the time line: one that says it goes on at the store's next
//   sample does so; one whose configuration repeats the last one taken starts where the time line goes on.
// - Samples outside any stream from a source that sent a capture's record are dropped, and charged to the capture the
//   record that bounds them names: an end its capture, a record that takes capture N up in its middle N, one that opens
//   a capture from its start the capture before it on its output.
// - A store that took no record of a capture whose end says its stream went out where the store had no pipe lacks the
//   whole capture, filled at once up to where the capture ends; the end's extent says how much, or without one the
//   capture's length. An end without an extent that closes the stream open here (the store took the capture's stream
//   on another output) ends it at the capture's length.
// - A store that showed a capture without taking any of it (its end came without an extent, or had one and no stream
//   came) and gets another end of it that says its stream ran (an extent, or kept for a consumer that went) lacks the
//   whole capture: filled up to its end while no later capture is placed, else only named (kept ends only: a stream
//   that came late was named as it came). A store with no rate names such a lack, and a whole capture's lack that a
//   kept end tells, without filling it, at the capture's rate.
// - A record of a capture the store ended already, or of one before the latest it took part in, comes late: it is
//   decided before it reaches the input. Its stream is taken at the capture's place as if it had come in time where the
//   store shows the capture holding none of it (or took no part in it), no later capture is placed (one it shows
//   holding none of does not count) and nothing of its time line lies at or after the capture's place; otherwise it is
//   dropped with a line that says why. Neither a dropped stream nor its samples nor its end disturb the open stream,
//   and a late end leaves it open and taking its samples. The number the store shows never goes back.
// - Every non-whole ending is kept by capture, for the store's line about it; so are the captures whose samples it
//   dropped outside any capture's stream, with their count, and those whose rest came after their end.
//
// Interface for the sequence tests: feed it what the real store's input receives (Record, Chunk, End), with what the
// test itself knows of each capture (where it starts on the capture line, how far its streams ran, how long it is, the
// capture before it on the output), its restarts (Start, and SourceReplaced for a pipe connected to its input) and the
// client's actions (Discard, Spill, Restore), and pass what they return on to the models of what reads the store's
// output; compare Interval, Samples, line and count with the real store.
struct ModelStore {
    // The capture whose stream the store placed last, until its end or another capture's record: where it starts on
    // the time line, where its first stream's first sample lies, whether the store took it (not refused), and what it
    // lacks and left out so far.
    struct Span {
        uint64_t capture = 0;
        Ps start = 0;
        Ps first = 0;
        bool taken = false;
        Ending ending;
    };
    // The last capture the store took part in: where it starts on the capture line, and where the store placed it.
    struct Part {
        Ps lineStart = 0;
        Ps place = 0;
    };

    bool analog = false;
    bool configured = false;
    Line line;
    int64_t count = 0;
    std::vector<ModelChunk> visible;
    std::optional<uint64_t> stored;
    std::optional<Span> span;
    std::optional<Part> lastPart;
    // Where the time line goes on when not at the next sample: where the last stream placed started while none of its
    // samples came, or where the last capture passed over ended.
    std::optional<Ps> lineEnd;
    // The configuration of the last record taken, moved back to its capture's sample zero (none after a restore).
    std::optional<Line> inputLine;
    // Samples to fill (above 0) or to leave out (below 0) ahead of the next samples.
    int64_t pending = 0;
    // The captures ended here, and the highest one taken or ended: a record or end of another before it comes late.
    std::vector<uint64_t> ended;
    uint64_t latest = 0;
    bool refusing = false;
    bool inputTaken = false;
    bool lineSent = false;
    // The input: whether a capture's record came from the present source, whether a stream is open, of which capture
    // (0: of none), at which rate, where its first sample lies in its capture and how many samples came since.
    bool takesCaptures = false;
    bool sourceReplaced = false;
    bool streamOpen = false;
    uint64_t openCapture = 0;
    double openRate = 0.0;
    int64_t openFirst = 0;
    int64_t openTaken = 0;
    // Samples dropped outside any stream, not yet charged to a capture.
    int64_t dropped = 0;
    // The value (analog) or level (digital) of the last sample appended.
    int lastValue = 0;

    // What the store names in its lines: its non-whole endings by capture, the samples it dropped outside any stream
    // with the capture they were charged to (0: none) and the captures whose rest it dropped after their end.
    std::map<uint64_t, Ending> endings;
    // The captures the store shows without holding any of them, which a later end may say it lacks.
    std::set<uint64_t> shownEmpty;
    std::vector<std::pair<uint64_t, int64_t>> outsideDrops;
    std::vector<std::pair<uint64_t, LateReason>> lateDrops;
    // A stream that came late and is dropped passes by, up to the next record.
    bool passing = false;
    // How often the store met records that came late, and lacked a capture with no rate, for the tests' figures: a
    // late stream dropped while a later capture's stream is open; a late stream taken at its place; a kept end of a
    // capture shown holding none of it while a later capture's stream is open; a whole capture lacked with no rate.
    struct Seen {
        int lateDuringLater = 0;
        int atPlace = 0;
        int keptEndDuringLater = 0;
        int unfilled = 0;
        Seen& operator+=(const Seen& other) {
            lateDuringLater += other.lateDuringLater;
            atPlace += other.atPlace;
            keptEndDuringLater += other.keptEndDuringLater;
            unfilled += other.unfilled;
            return *this;
        }
    };
    Seen seen;

    Ps Period() const { return PeriodOf(line.rate); }
    // Whether visible samples are held (visible chunks may all be empty).
    bool Holds() const { return !visible.empty() && visible.front().first != visible.back().end; }
    Ps Next() const { return line.At(count); }
    Ps LineEnd() const { return lineEnd.value_or(Next()); }
    int64_t SamplesTo(Ps from, Ps to) const {
        return std::llround(static_cast<double>(to - from) / static_cast<double>(Period()));
    }
    void PutNextAt(Ps at) { line.zero = at - count * Period(); }

    // The record of a stream at `rate` whose sample zero is `zero`, `delay` + `resume` samples after the sample zero of
    // capture `capture` (0 for a stream of no capture), which starts at `captureStart` on its capture line; `previous`
    // is the capture whose stream came last on the record's output. Returns what the store sends on.
    std::vector<Sent> Record(double rate,
                             Ps zero = 0,
                             int64_t delay = 0,
                             int64_t resume = 0,
                             uint64_t capture = 0,
                             Ps captureStart = 0,
                             uint64_t previous = 0) {
        TakeItem();
        const int64_t first = resume + delay;
        const Arrival arrival = ArrivalOf(capture, captureStart, true);
        if (arrival == Arrival::kLate) {
            if (dropped > 0) {
                Charge(resume > 0 && capture != 0 ? capture : previous);
            }
            passing = true;
            lateDrops.emplace_back(capture, lateReason);
            seen.lateDuringLater += streamOpen && openCapture > capture ? 1 : 0;
            return {};
        }
        if (arrival == Arrival::kAtItsPlace) {
            std::erase(ended, capture);
            shownEmpty.erase(capture);
            ++seen.atPlace;
        }
        passing = false;
        if (streamOpen && capture != 0 && capture == openCapture && rate == openRate &&
            first == openFirst + openTaken) {
            // The stream goes on where it stands.
            return {};
        }
        if (dropped > 0) {
            Charge(resume > 0 && capture != 0 ? capture : previous);
        }
        const bool wasOpen = streamOpen;
        const uint64_t open = openCapture;
        streamOpen = true;
        openCapture = capture;
        openRate = rate;
        openFirst = first;
        openTaken = 0;
        std::vector<Sent> sent;
        if (wasOpen) {
            sent = EndOpenCapture(open, capture, captureStart);
        }
        inputTaken = true;
        takesCaptures = takesCaptures || capture != 0;
        const bool taken = Place(rate, zero, delay + resume, resume, capture, captureStart);
        refusing = !taken;
        latest = std::max(latest, capture);
        if (!taken) {
            return sent;
        }
        lineSent = true;
        sent.push_back(Sent{true, line.rate, Next(), 0, nullptr, count});
        return sent;
    }

    // The end of capture `capture`, which starts at `captureStart` on its capture line and is `length` long there,
    // whose stream ran `extent` on the store's output (none where the capture did not enable it); `streamMissed`: the
    // end comes from an output that had no pipe while the capture's stream went out. `ending` gets what the store
    // missed of the capture; what it sends on (the filling of what it lacks) is returned.
    std::vector<Sent> End(uint64_t capture,
                          std::optional<Extent> extent,
                          std::optional<Extent> length,
                          Ps captureStart,
                          Ending& ending,
                          bool streamMissed = false) {
        ending = Ending{};
        TakeItem();
        if (dropped > 0) {
            Charge(capture);
        }
        passing = false;
        if (ArrivalOf(capture, captureStart, false) == Arrival::kEndAgain) {
            // It leaves the open stream open and taking its samples, refused or not.
            seen.keptEndDuringLater +=
                streamMissed && shownEmpty.contains(capture) && streamOpen && openCapture > capture ? 1 : 0;
            return EndAgain(capture, extent, length, captureStart, streamMissed);
        }
        const bool wasOpen = streamOpen;
        const uint64_t open = openCapture;
        if (!(streamOpen && capture != 0 && openCapture != 0 && capture < openCapture)) {
            streamOpen = false;
        }
        std::vector<Sent> sent;
        if (wasOpen) {
            sent = EndOpenCapture(open, capture, captureStart);
        }
        latest = std::max(latest, capture);
        const bool took = wasOpen && open != 0 && open == capture;
        const std::optional<Extent> ran = extent || !(took || streamMissed) ? extent : length;
        const bool lacksAll = streamMissed && !took && ran && ran->rate > 0.0;
        if (capture != 0) {
            ended.push_back(capture);
            stored = latest;
            if (!took && !lacksAll) {
                shownEmpty.insert(capture);
            }
        }
        for (Sent& item : Close(capture, ran, length, captureStart, ending)) {
            sent.push_back(std::move(item));
        }
        if (lacksAll && HasRate()) {
            ending.lacking += LackingAtRate(*ran);
            GoOnAtLineEnd(sent);
        } else if (lacksAll && ran->samples > 0) {
            ending.unfilled = ran->samples;
            ++seen.unfilled;
        }
        if (!ending.Whole()) {
            endings[capture] = ending;
        }
        return sent;
    }

    // Whether the store took the end of `capture`, or the record of a later one.
    bool Ended(uint64_t capture) const { return capture != 0 && (capture < latest || EndedHere(capture)); }
    bool EndedHere(uint64_t capture) const {
        return capture != 0 && std::find(ended.begin(), ended.end(), capture) != ended.end();
    }
    bool HasRate() const { return configured && line.rate > 0.0; }

    // Whether a capture after `capture` is placed: its stream is open, or the store ended it other than showing it
    // holding none of it.
    bool LaterPlaced(uint64_t capture) const {
        return (streamOpen && openCapture > capture) || std::any_of(ended.begin(), ended.end(), [&](uint64_t each) {
                   return each > capture && !shownEmpty.contains(each);
               });
    }

    // What a record of a stream of `capture` (`stream`), or its end, is to the store; lateReason says why a late
    // stream is dropped.
    enum class Arrival { kInTime, kAtItsPlace, kLate, kEndAgain };
    Arrival ArrivalOf(uint64_t capture, Ps captureStart, bool stream) {
        if (!Ended(capture) || (streamOpen && openCapture == capture)) {
            return Arrival::kInTime;
        }
        if (!stream) {
            return Arrival::kEndAgain;
        }
        if (LaterPlaced(capture)) {
            lateReason = LateReason::kLaterCapture;
            return Arrival::kLate;
        }
        if (HasRate() && SamplesTo(PlaceOnLine(captureStart), Next()) > 0) {
            lateReason = Holds() ? LateReason::kSamplesHeld : LateReason::kTimeLinePast;
            return Arrival::kLate;
        }
        if (EndedHere(capture) && !shownEmpty.contains(capture)) {
            lateReason = LateReason::kTimeLinePast;
            return Arrival::kLate;
        }
        return Arrival::kAtItsPlace;
    }
    LateReason lateReason = LateReason::kLaterCapture;

    // A chunk of `samples` samples: the levels of a digital chunk whose store a trigger reads, and the values (levels)
    // of its first and last samples.
    std::vector<Sent> Chunk(int64_t samples,
                            std::shared_ptr<const std::vector<uint8_t>> levels,
                            int first = 0,
                            int last = 0) {
        TakeItem();
        if (passing) {
            return {};
        }
        if (!streamOpen && takesCaptures) {
            dropped += samples;
            return {};
        }
        openTaken += samples;
        if (refusing) {
            return {};
        }
        std::vector<Sent> sent;
        if (!lineSent) {
            lineSent = true;
            sent.push_back(Sent{true, line.rate, Next(), 0, nullptr, count});
        }
        if (samples > 0 && pending > 0) {
            // Analog: the value of the stream's first sample; digital: the last level held.
            sent.push_back(Fill(std::exchange(pending, 0), analog ? first : lastValue));
        } else if (samples > 0 && pending < 0) {
            const int64_t leftOut = std::min(-pending, samples);
            pending += leftOut;
            if (span) {
                span->ending.leftOut += leftOut;
            }
            samples -= leftOut;
            if (samples == 0) {
                return sent;
            }
            if (levels) {
                levels = std::make_shared<const std::vector<uint8_t>>(levels->begin() + leftOut, levels->end());
            }
        }
        visible.push_back({count, count + samples});
        count += samples;
        if (samples > 0) {
            lineEnd.reset();
            lastValue = last;
        }
        Sent chunk{false, 0.0, 0, samples, std::move(levels)};
        chunk.value = samples > 0 ? first : 0;
        sent.push_back(std::move(chunk));
        return sent;
    }

    // `samples` samples the store makes itself, of `value` (a level, digital), held and sent on as a chunk.
    Sent Fill(int64_t samples, int value) {
        visible.push_back({count, count + samples});
        count += samples;
        lineEnd.reset();
        lastValue = value;
        Sent fill{false, 0.0, 0, samples,
                  std::make_shared<const std::vector<uint8_t>>(static_cast<size_t>(samples),
                                                               static_cast<uint8_t>(value))};
        fill.fill = true;
        fill.value = value;
        return fill;
    }

    // What the next item does first: a source connected since the store started has taken part in no capture yet.
    void TakeItem() {
        if (std::exchange(sourceReplaced, false) && !streamOpen) {
            takesCaptures = false;
        }
    }

    void Start() { lineSent = false; }
    // A start after a pipe was connected to the store's input.
    void SourceReplaced() {
        lineSent = false;
        sourceReplaced = true;
    }

    // The error of a discard of everything up to `sample`, "" for none.
    std::string Discard(int64_t sample) {
        if (!Holds()) {
            return count != 0 && sample >= count ? kOutOfRange : "";
        }
        if (sample < visible.front().first) {
            return "";
        }
        if (sample >= visible.back().end) {
            return kOutOfRange;
        }
        size_t holding = 0;
        while (holding + 1 < visible.size() && visible[holding + 1].first <= sample) {
            ++holding;
        }
        const size_t hidden = visible[holding].end == sample + 1 ? holding + 1 : holding;
        visible.erase(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(hidden));
        return "";
    }

    ModelFile Spill() const { return {analog, configured ? line : Line{}, visible, count, lastValue}; }

    // A store restored from a file took part in no capture.
    std::string Restore(const ModelFile& file) {
        if (count != 0) {
            return kHoldsData;
        }
        if (file.line.rate == 0.0) {
            return kNoRate;
        }
        if (inputTaken) {
            return kInputTaken;
        }
        configured = true;
        line = file.line;
        lineEnd.reset();
        inputLine.reset();
        lastPart.reset();
        pending = 0;
        visible = file.chunks;
        count = file.count;
        lastValue = file.lastValue;
        return "";
    }

    std::pair<Ps, Ps> Interval() const {
        if (!configured) {
            return {0, 0};
        }
        if (!Holds()) {
            return {Next(), Next()};
        }
        return {line.At(visible.front().first), line.At(visible.back().end)};
    }

    Tervan::SampleInterval Samples() const {
        return visible.empty() ? Tervan::SampleInterval{0, 0}
                               : Tervan::SampleInterval{visible.front().first, visible.back().end};
    }

private:
    // A record of another capture than `open` (`next`, starting at `nextStart` on the capture line), whose stream is
    // open and whose end never came: that capture is over where the next starts, filled up to there now, and the store
    // shows it. What the store sends on.
    std::vector<Sent> EndOpenCapture(uint64_t open, uint64_t next, Ps nextStart) {
        if (open == 0 || open == next || EndedHere(open)) {
            return {};
        }
        ended.push_back(open);
        stored = std::max(open, latest);
        std::optional<Span> placed;
        if (span && span->capture == open) {
            placed = span;
        }
        if (next == 0 || !placed || !lastPart) {
            return {};
        }
        span.reset();
        const Ps end = PlaceOnLine(nextStart);
        if (!placed->taken) {
            pending = 0;
            lineEnd = end;
            return {};
        }
        Ending ending;
        std::vector<Sent> sent = CloseAt(*placed, end, ending);
        if (!ending.Whole()) {
            endings[open] = ending;
        }
        return sent;
    }

    // Another end of a capture the store ended already.
    std::vector<Sent> EndAgain(uint64_t capture,
                               const std::optional<Extent>& extent,
                               const std::optional<Extent>& length,
                               Ps captureStart,
                               bool streamMissed) {
        const std::optional<Extent> ran = extent || !streamMissed ? extent : length;
        if (!shownEmpty.contains(capture) || !ran || !(ran->rate > 0.0)) {
            return {};
        }
        const bool past = LaterPlaced(capture);
        if (past && !streamMissed) {
            return {};
        }
        shownEmpty.erase(capture);
        if (!HasRate()) {
            if (ran->samples > 0) {
                endings[capture] = Ending{0, 0, 0, ran->samples};
                ++seen.unfilled;
            }
        } else if (const int64_t lacking = LackingAtRate(*ran); lacking != 0) {
            endings[capture] = Ending{lacking, 0, 0};
        }
        std::vector<Sent> sent;
        if (!past) {
            Ending passed;
            sent = Close(capture, ran, length, captureStart, passed);
            GoOnAtLineEnd(sent);
        }
        return sent;
    }

    // `ran` in samples at the store's rate, which HasRate.
    int64_t LackingAtRate(const Extent& ran) const {
        return std::llround(static_cast<double>(ran.samples) * line.rate / ran.rate);
    }

    // After a capture the time line passed over: filled at once up to where the time line goes on (`sent` gets the
    // filling), or moved there while no sample is held.
    void GoOnAtLineEnd(std::vector<Sent>& sent) {
        const int64_t gap = configured && line.rate > 0.0 && lineEnd ? SamplesTo(Next(), *lineEnd) : 0;
        if (gap > 0 && Holds()) {
            sent.push_back(Fill(gap, lastValue));
        } else if (gap > 0) {
            PutNextAt(*lineEnd);
            lineEnd.reset();
        }
    }

    void Charge(uint64_t capture) { outsideDrops.emplace_back(capture, std::exchange(dropped, 0)); }

    // Where capture that starts at `lineStart` on the capture line lies on the store's time line.
    Ps PlaceOnLine(Ps lineStart) const {
        if (lastPart) {
            return lastPart->place + (lineStart - lastPart->lineStart);
        }
        return configured ? LineEnd() : 0;
    }

    // Places a stream whose first sample lies `lead` samples after its capture's start; whether the store took it.
    bool Place(double rate, Ps zero, int64_t lead, int64_t resume, uint64_t capture, Ps captureStart) {
        const Ps period = PeriodOf(rate);
        if (capture == 0) {
            span.reset();
            return PlaceOfNoCapture(rate, zero, lead);
        }
        const bool samePlaced = span && span->capture == capture;
        if (samePlaced && span->taken && configured && rate == line.rate) {
            ContinueAt(span->start + lead * period);
            return true;
        }
        const Ps start = samePlaced ? span->start : PlaceOnLine(captureStart);
        span.reset();
        const bool taken = PlaceCaptureAt(rate, start, lead);
        lastPart = Part{captureStart, start};
        span = Span{capture, start, start + lead * period, taken, Ending{taken ? resume : 0, 0, 0}};
        return taken;
    }

    bool PlaceCaptureAt(double rate, Ps start, int64_t lead) {
        if (configured && rate == line.rate) {
            PlaceStream(start, lead);
            return true;
        }
        if (configured && Holds()) {
            return false;
        }
        line.rate = rate;
        configured = true;
        PutNextAt(start + lead * Period());
        inputLine = line;
        pending = 0;
        lineEnd = start;
        return true;
    }

    // The stream's capture starts at `start`, its first sample `lead` samples later: filled up to it or left out back
    // to it while visible samples are held; with none the time line moves there.
    void PlaceStream(Ps start, int64_t lead) {
        pending = 0;
        lineEnd = start;
        const Ps first = start + lead * Period();
        const int64_t offset = SamplesTo(Next(), first);
        if (offset == 0) {
            return;
        }
        if (Holds()) {
            pending = offset;
        } else {
            PutNextAt(first);
        }
    }

    // Another stream of the placed capture, whose first sample belongs at `first`.
    void ContinueAt(Ps first) {
        pending = 0;
        const int64_t offset = SamplesTo(Next(), first);
        if (offset == 0) {
            return;
        }
        if (offset > 0) {
            span->ending.lacking += std::max<int64_t>(SamplesTo(std::max(Next(), span->first), first), 0);
        }
        if (Holds()) {
            pending = offset;
        } else {
            PutNextAt(first);
        }
    }

    bool PlaceOfNoCapture(double rate, Ps zero, int64_t lead) {
        const Ps period = PeriodOf(rate);
        const Line own{rate, zero - lead * period};
        if (configured && inputLine && inputLine->rate == own.rate && inputLine->zero == own.zero) {
            PlaceStream(LineEnd(), lead);
            return true;
        }
        const bool atNext = configured && std::llabs(zero - Next()) * 2 < PeriodOf(std::min(line.rate, rate));
        if (configured && rate == line.rate && (atNext || !inputLine)) {
            if (atNext) {
                pending = 0;
                lineEnd.reset();
            } else {
                PlaceStream(LineEnd(), lead);
            }
            inputLine = own;
            return true;
        }
        if (configured && Holds()) {
            return false;
        }
        std::optional<Ps> start;
        Line taken{rate, zero};
        if (configured) {
            start = LineEnd();
            if (inputLine && !atNext) {
                *start += own.zero - inputLine->zero;
            }
            taken.zero = *start + (lead - count) * period;
        } else if (lead != 0) {
            start = own.zero;
        }
        line = taken;
        configured = true;
        inputLine = own;
        pending = 0;
        lineEnd = start;
        return true;
    }

    // A capture the store took nothing of, placed at `start`: its time line passes over it.
    void PassOver(Ps start, const std::optional<Extent>& length) {
        if (!length || length->rate <= 0.0) {
            return;
        }
        pending = 0;
        lineEnd = start + length->samples * PeriodOf(length->rate);
    }

    // The capture ends: `ending` gets what the store missed of it, and what it sends on is returned.
    std::vector<Sent> Close(uint64_t capture,
                            const std::optional<Extent>& extent,
                            const std::optional<Extent>& length,
                            Ps captureStart,
                            Ending& ending) {
        std::optional<Span> placed;
        if (span && span->capture == capture) {
            placed = span;
        }
        span.reset();
        if (!placed) {
            const Ps start = PlaceOnLine(captureStart);
            lastPart = Part{captureStart, start};
            PassOver(start, length ? length : extent);
            return {};
        }
        if (!placed->taken) {
            PassOver(placed->start, length ? length : extent);
            return {};
        }
        if (!extent || extent->rate <= 0.0) {
            return {};
        }
        return CloseAt(*placed, placed->start + extent->samples * PeriodOf(extent->rate), ending);
    }

    // The placed capture `placed` ends at `end` on the time line.
    std::vector<Sent> CloseAt(const Span& placed, Ps end, Ending& ending) {
        if (!configured || line.rate <= 0.0) {
            return {};
        }
        ending.lacking = placed.ending.lacking;
        ending.leftOut = placed.ending.leftOut;
        const int64_t gap = SamplesTo(Next(), end);
        pending = 0;
        lineEnd.reset();
        if (gap < 0 && Holds()) {
            ending.excess = -gap;
            return {};
        }
        ending.lacking +=
            std::clamp<int64_t>(SamplesTo(std::max(Next(), placed.first), end), 0, std::max<int64_t>(gap, 0));
        if (gap == 0) {
            return {};
        }
        if (Holds()) {
            return {Fill(gap, lastValue)};
        }
        PutNextAt(end);
        return {};
    }
};

// What the lines of a store say (ReadStoreLine reads them): the endings of captures it did not store whole, by capture,
// the samples it dropped outside any stream with the capture each line charges them to (0 for none), and the captures
// whose rest it dropped after their end, with why.
struct StoreLines {
    std::map<uint64_t, Ending> endings;
    std::vector<std::pair<uint64_t, int64_t>> outside;
    std::vector<std::pair<uint64_t, LateReason>> late;
    std::vector<std::string> faults;
};

// Takes a line of a store, `rest` being what follows its name ("Digital store node 30 ").
inline void ReadStoreLine(StoreLines& said, const std::string& line, const std::string& rest) {
    static const std::regex kPart(
        R"((lacks|left out|holds) (\d+) samples? (?:of capture (\d+)|past where capture (\d+) ends)( at [0-9.]+ Hz: it )"
        R"(holds no sample yet, so they are not filled)?)");
    static const std::vector<std::pair<std::string, LateReason>> kLateReasons{
        {"a later capture lies after it on its time line", LateReason::kLaterCapture},
        {"it holds samples at or after the capture's start", LateReason::kSamplesHeld},
        {"its time line has gone on past it", LateReason::kTimeLinePast}};
    static const std::regex kDrop(
        R"(^drops (\d+) samples? (?:of capture (\d+) that reached it outside the capture's stream, without its )"
        R"(sampling configuration: .*; the capture is not stored whole|that reached it outside any stream, )"
        R"(without their sampling configuration: ))");
    const auto numberAfter = [&](const std::string& words) { return std::stoull(rest.substr(words.size())); };
    if (rest.rfind("lacks ", 0) == 0 || rest.rfind("left out ", 0) == 0 || rest.rfind("holds ", 0) == 0) {
        std::optional<uint64_t> capture;
        Ending ending;
        for (auto part = std::sregex_iterator(rest.begin(), rest.end(), kPart); part != std::sregex_iterator();
             ++part) {
            const auto& match = *part;
            const uint64_t of = std::stoull(match[3].matched ? match[3].str() : match[4].str());
            if (capture && *capture != of) {
                said.faults.push_back("a line about two captures: " + line);
            }
            capture = of;
            const int64_t samples = std::stoll(match[2].str());
            (match[5].matched         ? ending.unfilled
             : match[1] == "lacks"    ? ending.lacking
             : match[1] == "left out" ? ending.leftOut
                                      : ending.excess) = samples;
        }
        if (!capture || line.find("; the capture is not stored whole") == std::string::npos) {
            said.faults.push_back("a line that names no capture or says nothing of it: " + line);
        } else if (!said.endings.emplace(*capture, ending).second) {
            said.faults.push_back("a second line about capture " + std::to_string(*capture) + ": " + line);
        }
    } else if (std::smatch drop; std::regex_search(rest, drop, kDrop)) {
        said.outside.emplace_back(drop[2].matched ? std::stoull(drop[2].str()) : 0, std::stoll(drop[1].str()));
    } else if (rest.rfind("drops ", 0) == 0 && rest.rfind("drops the rest of capture ", 0) != 0) {
        said.faults.push_back("a line about dropped samples that names neither a capture nor none: " + line);
    } else if (rest.rfind("drops the rest of capture ", 0) == 0) {
        const auto reason = std::find_if(kLateReasons.begin(), kLateReasons.end(), [&](const auto& each) {
            return rest.find(", which reaches it after the capture's end: " + each.first +
                             "; the capture is not stored whole") != std::string::npos;
        });
        if (reason == kLateReasons.end()) {
            said.faults.push_back("a line about a late rest that gives no reason it knows: " + line);
        } else {
            said.late.emplace_back(numberAfter("drops the rest of capture "), reason->second);
        }
    }
}

inline std::string EndingsText(const std::map<uint64_t, Ending>& endings) {
    std::ostringstream text;
    for (const auto& [capture, ending] : endings) {
        text << " capture " << capture << ": lacks " << ending.lacking << ", left out " << ending.leftOut << ", holds "
             << ending.excess << " past, lacks " << ending.unfilled << " not filled;";
    }
    return endings.empty() ? " none" : text.str();
}

inline std::string LateText(const std::vector<std::pair<uint64_t, LateReason>>& late) {
    std::string text;
    for (const auto& [capture, reason] : late) {
        text += " " + std::to_string(capture) +
                (reason == LateReason::kLaterCapture  ? " (a later capture)"
                 : reason == LateReason::kSamplesHeld ? " (samples held)"
                                                      : " (time line past)");
    }
    return late.empty() ? " none" : text;
}

inline std::string DropsText(const std::vector<std::pair<uint64_t, int64_t>>& drops) {
    std::string text;
    for (const auto& [capture, samples] : drops) {
        text += " " + std::to_string(samples) + (capture != 0 ? " of capture " + std::to_string(capture) : " of none");
    }
    return drops.empty() ? " none" : text;
}

// The lines of store `name` ("Analog store node 21") in `text`, as ReadStoreLine reads them.
inline StoreLines StoreLinesIn(const std::string& text, const std::string& name) {
    StoreLines said;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) == 0) {
            ReadStoreLine(said, line, line.substr(name.size() + 1));
        }
    }
    return said;
}

// One store's part in a capture, for CaptureTogetherFaults: the time line it is on, what its capture's end says the
// capture ran to on its stream, and where its data ends as its state shows it.
struct CapturePart {
    std::string name;
    bool analog = false;
    // Stores whose time lines began together (fresh stores taking one capture at its own sample zero) share a line;
    // a store restored from a file has one of its own.
    int line = 0;
    double rate = 0.0;
    Extent extent;
    Tervan::GraphTime end;
};

// Whether the channels of one capture lie on one time line, as the stores show them, whatever each store missed of the
// capture: among the stores on one line that took the capture, each one's part of it began at the same place (where
// its data ends less how far its stream ran), within one period of the slower rate, and they all end together, within
// one period of the slower rate. A description of each fault found; none when all hold.
inline std::vector<std::string> CaptureTogetherFaults(const std::vector<CapturePart>& parts) {
    std::vector<std::string> faults;
    std::map<int, std::vector<const CapturePart*>> lines;
    for (const CapturePart& part : parts) {
        if (part.rate > 0.0 && part.extent.rate > 0.0) {
            lines[part.line].push_back(&part);
        }
    }
    for (const auto& [line, group] : lines) {
        const CapturePart& reference = *group.front();
        const auto place = [](const CapturePart& part) {
            return part.end + -static_cast<double>(part.extent.samples) / part.extent.rate;
        };
        for (const CapturePart* part : group) {
            const double period = 1.0 / std::min(part->rate, reference.rate);
            const double apart = place(*part) - place(reference);
            if (std::fabs(apart) > period * (1.0 + 1e-9)) {
                faults.push_back(part->name + "'s part of the capture begins " + std::to_string(apart * 1e6) +
                                 " us from " + reference.name + "'s");
            }
            const double ends = part->end - reference.end;
            if (std::fabs(ends) > period * (1.0 + 1e-9)) {
                faults.push_back(part->name + " ends " + std::to_string(ends * 1e6) + " us from " + reference.name);
            }
        }
    }
    return faults;
}

// A digital trigger input, in the model: the samples it holds since it last started or dropped them, each at the time
// the store that sent it gives it, and where the next one lies. A time line that does not go on where the held samples
// end (another rate, another store) drops them.
struct ModelInput {
    bool hasLine = false;
    double rate = 0.0;
    Ps next = 0;
    // Sample numbers of the trigger's own collection: the count, and the first held.
    int64_t count = 0;
    int64_t first = 0;
    std::vector<uint8_t> levels;
    std::deque<Sent> queue;

    // Whether it took the item (a chunk before any time line is dropped).
    bool Take(const Sent& item) {
        if (item.line) {
            if (!(hasLine && item.rate == rate && item.next == next)) {
                levels.clear();
                first = count;
                hasLine = true;
                rate = item.rate;
                next = item.next;
            }
            return true;
        }
        if (!hasLine) {
            return false;
        }
        levels.insert(levels.end(), item.levels->begin(), item.levels->end());
        count += item.samples;
        next += item.samples * PeriodOf(rate);
        return true;
    }

    // A start: a new collection numbered from 0 where the old one's samples ended.
    void Start() {
        levels.clear();
        count = 0;
        first = 0;
    }

    uint8_t LevelAt(int64_t sample) const { return levels[static_cast<size_t>(sample - first)]; }
    Ps TimeAt(int64_t sample) const { return next - (count - sample) * PeriodOf(rate); }
};

// The digital trigger, armed for a rising edge on input 0 without required levels: each result is the first rising
// edge after where the search stands, at the time its store gave it.
struct ModelTrigger {
    ModelInput inputs[2];
    int64_t position = 0;
    bool armed = false;
    bool triggered = false;
    std::map<int, Ps> reported;
    std::vector<Ps> results;

    void Start() {
        for (auto& input : inputs) {
            input.Start();
        }
        position = 0;
    }

    void Search() {
        if (!armed || triggered) {
            return;
        }
        const ModelInput& input = inputs[0];
        position = std::max(position, input.first);
        if (position >= input.count) {
            return;
        }
        for (int64_t sample = position + 1; sample < input.count; ++sample) {
            if (input.LevelAt(sample) == 1 && input.LevelAt(sample - 1) == 0) {
                results.push_back(input.TimeAt(sample));
                triggered = true;
                position = sample;
                return;
            }
        }
        position = input.count - 1;
    }

    void Run() {
        bool processed = false;
        for (int index = 0; index < 2; ++index) {
            auto& input = inputs[index];
            while (!input.queue.empty()) {
                const Sent item = input.queue.front();
                input.queue.pop_front();
                processed = input.Take(item) || processed;
                if (index == 0) {
                    Search();
                }
            }
        }
        Search();
        if (processed) {
            reported.clear();
            for (int index = 0; index < 2; ++index) {
                if (inputs[index].hasLine) {
                    reported[index] = inputs[index].next;
                }
            }
        }
    }
};

} // namespace TestSupport::StoreTimeLine
