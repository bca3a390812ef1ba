#pragma once

// A small model of the stores' time lines by the documented rules, of how the channels of one capture relate to each
// other, and of a digital trigger that reads the stores, for the sequence tests that drive stores and triggers
// (directly or through a whole capture graph) and compare them with it.
//
// ModelStore keeps one store's time line from what its input receives, placing each capture from where the last one
// ended and how far its end says it ran; CaptureTogetherFaults relates the stores of one capture as their states show
// them, whatever each missed of it; ModelTrigger (with ModelInput) follows what the stores pass on. Times are whole
// picoseconds (Ps); TimeOf and Off compare them with graph times.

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
// the capture's end. A store names any of them in one line, and the capture is not stored whole.
struct Ending {
    int64_t lacking = 0;
    int64_t leftOut = 0;
    int64_t excess = 0;
    bool Whole() const { return lacking == 0 && leftOut == 0 && excess == 0; }
    bool operator==(const Ending&) const = default;
};

// A store, from the captures it takes part in.
//
// Every capture of the sequences has its sample zero at the epoch; its streams say where they begin in it: a record's
// sample zero lies `delay` samples (what a calibration filter delays it by) plus `resume` samples (where a stream taken
// up in the capture's middle begins) after the capture's. The model keeps the store's time line as the time of its
// next sample (`Next`) and places each capture as a span of it:
// - A capture starts where the last one on the store's time line ended (or past it, where the store holds more); a
//   store that never took a record starts the capture at its own sample zero. A stream of the capture lies at its
//   lead from that start.
// - The samples between what the store holds and a stream's first sample are filled ahead of it (lacking, once the
//   capture's first stream began), those before the end of what it holds are left out; a store that holds no visible
//   sample puts its next sample at the stream instead.
// - The capture ends at its start plus the extent its end gives: what the store lacks up to there is filled with the
//   last value, what it holds past there is named, and its time line goes on at the end. A store that took nothing of
//   the capture (refused it at another rate, or got only its end) passes over it: the next capture starts at its end.
// - A store holding samples refuses a capture at another rate; one holding none takes it, going on at the same time.
// - A store restored from a file knows no capture before: a stream whose sample zero lies at its next sample goes on
//   there, its capture starting at its own sample zero.
// - A store that took no record of a capture whose end says its stream went out where the store had no pipe lacks the
//   whole capture.
// - Every non-whole ending is kept by capture, for the store's line about it; so are the captures whose samples it
//   dropped outside any capture's stream, and those whose rest came after their end.
//
// Interface for the sequence tests: feed it what the real store's input receives (Record, Chunk, End, EndLost), its
// restarts (Start, and SourceReplaced for a pipe connected to its input) and the client's actions (Discard, Spill,
// Restore), and pass what they return on to the models of what reads the store's output; compare Interval, Samples,
// line and count with the real store.
struct ModelStore {
    // The capture whose stream the store takes, until its end or another capture's record: where it starts on the time
    // line, where its first stream's first sample lies, whether the store took it (not refused), and what it lacks and
    // left out so far.
    struct Span {
        uint64_t capture = 0;
        Ps start = 0;
        Ps first = 0;
        bool taken = false;
        Ending ending;
    };

    bool analog = false;
    bool configured = false;
    Line line;
    int64_t count = 0;
    std::vector<ModelChunk> visible;
    std::optional<uint64_t> stored;
    std::optional<Span> span;
    // Where the next capture starts when not at the next sample: the start of the last capture placed while none of
    // its samples came, or the end of one the store took nothing of.
    std::optional<Ps> goesOn;
    // Samples to fill (above 0) or to leave out (below 0) ahead of the next samples.
    int64_t pending = 0;
    // The captures ended here, and the highest one taken or ended: a record or end of another before it comes late.
    std::vector<uint64_t> ended;
    uint64_t latest = 0;
    bool refusing = false;
    bool inputTaken = false;
    // Whether the store took a record since it was restored from a file (which does not hold the last one).
    bool lastTaken = false;
    bool lineSent = false;
    // The capture of the last record the store took or refused (0: none, or a record of no capture).
    uint64_t lastRecord = 0;
    // Whether a capture's record came from the present source, and whether a capture's stream is open.
    bool takesCaptures = false;
    bool streamOpen = false;
    bool sourceReplaced = false;
    // Samples dropped outside any capture's stream, not yet charged to a capture.
    bool droppedOutside = false;
    // The value (analog) or level (digital) of the last sample appended.
    int lastValue = 0;

    // What the store names in its lines: its non-whole endings by capture, the captures it dropped samples of outside
    // their stream (0: never learned) and those whose rest it dropped after their end.
    std::map<uint64_t, Ending> endings;
    std::vector<uint64_t> outsideDrops;
    std::vector<uint64_t> lateDrops;

    Ps Period() const { return PeriodOf(line.rate); }
    // Whether visible samples are held (visible chunks may all be empty).
    bool Holds() const { return !visible.empty() && visible.front().first != visible.back().end; }
    Ps Next() const { return line.At(count); }
    Ps GoesOn() const { return goesOn.value_or(Next()); }
    int64_t SamplesTo(Ps from, Ps to) const {
        return std::llround(static_cast<double>(to - from) / static_cast<double>(Period()));
    }
    void PutNextAt(Ps at) { line.zero = at - count * Period(); }

    // The stream's first sample belongs at `first`: ahead of what comes next, filled up to it or left out back to it
    // while visible samples are held; with none the time line moves there.
    void StreamAt(Ps first) {
        pending = 0;
        const int64_t offset = SamplesTo(Next(), first);
        if (offset == 0) {
            return;
        }
        if (!Holds()) {
            PutNextAt(first);
        } else {
            pending = offset;
        }
    }

    // The record of a stream at `rate` whose sample zero is `zero`, `delay` + `resume` samples after its capture's;
    // `capture` names the capture (0 for a record of none), `previous` the capture before it on the same output and
    // `extent` how far that one ran: a store that missed its end ends it there first. Returns what the store sends on.
    std::vector<Sent> Record(double rate,
                             Ps zero = 0,
                             int64_t delay = 0,
                             int64_t resume = 0,
                             uint64_t capture = 0,
                             uint64_t previous = 0,
                             std::optional<Extent> extent = std::nullopt) {
        TakeItem();
        ChargeDropped(previous);
        std::vector<Sent> sent = EndLost(previous, extent);
        if (Ended(capture)) {
            lateDrops.push_back(capture);
            refusing = true;
            return sent;
        }
        for (Sent& item : Open(rate, zero, delay + resume, resume, capture)) {
            sent.push_back(std::move(item));
        }
        return sent;
    }

    std::vector<Sent> Open(double rate, Ps zero, int64_t lead, int64_t resume, uint64_t capture) {
        lastRecord = capture;
        inputTaken = true;
        takesCaptures = takesCaptures || capture != 0;
        streamOpen = true;
        latest = std::max(latest, capture);
        const Ps period = PeriodOf(rate);
        if (capture != 0 && span && span->capture == capture && span->taken && rate == line.rate) {
            // Another stream of the capture: it lies where the capture does.
            const Ps first = span->start + lead * period;
            const int64_t offset = SamplesTo(Next(), first);
            if (offset > 0) {
                span->ending.lacking += std::max<int64_t>(SamplesTo(std::max(Next(), span->first), first), 0);
            } else if (offset < 0 && Holds()) {
                span->ending.leftOut -= offset;
            }
            StreamAt(first);
            return Taken();
        }
        span.reset();
        Ps start = zero - lead * period;
        bool taken = true;
        bool atNext = false;
        if (!configured) {
            line = Line{rate, zero};
            configured = true;
            pending = 0;
        } else {
            start = GoesOn();
            if (rate == line.rate && !lastTaken && std::llabs(zero - Next()) * 2 < period) {
                // A stream that says it goes on at the store's next sample (as a store passes its time line on),
                // where the store knows no capture before it: its capture starts at its own sample zero.
                start = zero - lead * period;
                pending = 0;
                atNext = true;
            } else if (rate == line.rate) {
                StreamAt(start + lead * period);
            } else if (!Holds()) {
                // Another rate, from the same time on.
                const Ps next = start + lead * period;
                line.rate = rate;
                pending = 0;
                PutNextAt(next);
            } else {
                taken = false;
                refusing = true;
            }
        }
        if (capture != 0) {
            span = Span{capture, start, start + lead * period, taken, Ending{taken ? resume : 0, 0, 0}};
        }
        if (!taken) {
            return {};
        }
        lastTaken = true;
        goesOn = atNext ? std::nullopt : std::optional<Ps>(start);
        return Taken();
    }

    std::vector<Sent> Taken() {
        refusing = false;
        lineSent = true;
        return {Sent{true, line.rate, Next(), 0, nullptr, count}};
    }

    // The end of capture `capture` (0 for an end of no capture), with how far its stream ran when the end says so,
    // and the capture before it on the same output with its extent. `ending` gets what the store missed of the
    // capture; what it sends on (the filling of what it lacks) is returned.
    std::vector<Sent> End(uint64_t capture,
                          std::optional<Extent> extent,
                          Ending& ending,
                          uint64_t previous = 0,
                          std::optional<Extent> previousExtent = std::nullopt,
                          bool streamMissed = false) {
        ending = Ending{};
        TakeItem();
        ChargeDropped(capture);
        if (Ended(capture)) {
            refusing = false;
            return {};
        }
        std::vector<Sent> sent = EndLost(previous, previousExtent);
        for (Sent& item : Close(capture, extent, ending, streamMissed)) {
            sent.push_back(std::move(item));
        }
        return sent;
    }

    // A capture whose end the store missed, ended where the next item says it ended, when the store's time line
    // follows captures.
    std::vector<Sent> EndLost(uint64_t previous, std::optional<Extent> extent) {
        if (previous == 0 || Ended(previous) || latest == 0 || !configured) {
            return {};
        }
        Ending ending;
        return Close(previous, extent, ending);
    }

    // The capture ends: `ending` gets what the store missed of it, and what it sends on is returned. `streamMissed`:
    // the end comes from an output that had no pipe while the capture's stream went out, so a store that took no
    // record of the capture lacks all of it.
    std::vector<Sent> Close(uint64_t capture, std::optional<Extent> extent, Ending& ending, bool streamMissed = false) {
        const bool took = capture != 0 && lastRecord == capture;
        if (capture != 0) {
            ended.push_back(capture);
            stored = capture;
        }
        latest = std::max(latest, capture);
        streamOpen = false;
        std::optional<Span> own;
        if (capture != 0 && span && span->capture == capture) {
            own = span;
        }
        span.reset();
        std::vector<Sent> sent;
        if (extent && configured && line.rate != 0.0 && extent->rate > 0.0) {
            const Ps end = (own ? own->start : GoesOn()) + extent->samples * PeriodOf(extent->rate);
            pending = 0;
            if (!own || !own->taken) {
                goesOn = end;
            } else {
                goesOn.reset();
                ending = own->ending;
                const int64_t gap = SamplesTo(Next(), end);
                if (gap < 0 && Holds()) {
                    ending.excess = -gap;
                } else {
                    ending.lacking += std::clamp<int64_t>(SamplesTo(std::max(Next(), own->first), end), 0,
                                                          std::max<int64_t>(gap, 0));
                    if (gap != 0 && !Holds()) {
                        PutNextAt(end);
                    } else if (gap != 0) {
                        sent.push_back(Fill(gap, lastValue));
                    }
                }
            }
        }
        if (streamMissed && !took && extent && extent->rate > 0.0) {
            ending.lacking += configured && line.rate > 0.0
                                  ? std::llround(static_cast<double>(extent->samples) * line.rate / extent->rate)
                                  : extent->samples;
        }
        if (!ending.Whole()) {
            endings[capture] = ending;
        }
        return sent;
    }

    // Whether the store took the end of `capture`, or the record of a later one.
    bool Ended(uint64_t capture) const {
        return capture != 0 && (capture < latest || std::find(ended.begin(), ended.end(), capture) != ended.end());
    }

    // A chunk of `samples` samples: the levels of a digital chunk whose store a trigger reads, and the values (levels)
    // of its first and last samples.
    std::vector<Sent> Chunk(int64_t samples,
                            std::shared_ptr<const std::vector<uint8_t>> levels,
                            int first = 0,
                            int last = 0) {
        TakeItem();
        if (refusing) {
            return {};
        }
        if (takesCaptures && !streamOpen) {
            droppedOutside = true;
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
            goesOn.reset();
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
        goesOn.reset();
        lastValue = value;
        Sent fill{false, 0.0, 0, samples,
                  std::make_shared<const std::vector<uint8_t>>(static_cast<size_t>(samples),
                                                               static_cast<uint8_t>(value))};
        fill.fill = true;
        fill.value = value;
        return fill;
    }

    // Samples dropped outside a stream are charged to the capture the next record names before it, or the end names.
    void ChargeDropped(uint64_t capture) {
        if (droppedOutside) {
            droppedOutside = false;
            outsideDrops.push_back(capture);
        }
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
        if (visible.empty()) {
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
        lastTaken = false;
        goesOn.reset();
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
};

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
