#pragma once

// A small model of the stores' time lines by the documented rules, of how the channels of one capture relate to each
// other, and of a digital trigger that reads the stores, for the sequence tests that drive stores and triggers
// (directly or through a whole capture graph) and compare them with it.
//
// ModelStore keeps one store's time line from what its input receives; CaptureTogetherFaults relates the stores of one
// capture as their states show them, whatever each missed of it; ModelTrigger (with ModelInput) follows what the stores pass on. Times are whole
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
    uint8_t lastLevel = 0;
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
};

// A store by the documented rules.
//
// A record carries a capture, whose sample zero is the epoch, and a stream of it, whose sample zero lies `delay`
// samples later when a calibration filter delayed it (0 for every digital stream), and `resume` samples later again
// when the stream takes the capture up in its middle (a pipe added there, or added back at an output that held it).
//
// The capture owns where it lies. A record of the capture the store placed last (a capture's records name it:
// `capture` above 0) lies where that capture does: what lies between the samples held and its first sample is lacking
// (filled ahead of its next chunk while samples are visible, the time line moved over it otherwise), what lies before
// their end is left out. The capture's end (End) says how far its stream ran: the time line goes on from where the
// capture was placed, moved by that extent, whatever the store missed; what the store lacks of a stream it took is
// filled at once with the last sample's value (level), and the store's time line of a capture it took nothing of
// (refused it, or none of its streams came) goes on there when its next samples come. A store that took a capture's
// record drops chunks that reach it outside any capture's stream. A store that never held a sample
// takes the record as it is. Another capture at the store's rate, also after a restore, starts where the store's time
// line goes on (LineEnd: where the last capture's samples ended, or where that capture started when it brought none),
// and its stream's first sample lies its delay later: while visible samples are held, the samples between are filled
// ahead of the stream's first chunk with samples (a chunk of their own), or the stream's first samples are left out
// where they would lie before the end of those held; with none visible the store's time line moves instead. A record
// whose sample zero lies at the store's next sample at its rate goes on there (another store's time line). A capture
// at another rate is refused while visible samples are held, its chunks dropped; otherwise it starts where the time
// line goes on, moved by as much as the capture's sample zero moved from the last one's. A discard hides the whole
// chunks at or before the last sample taken at or before its time; a time at or past the end of what the store held is
// refused. A restore needs a store that never held a sample and whose input delivered no record.
//
// Interface for the sequence tests: feed it what the real store's input receives (Record, Chunk), the node's restarts
// (Start) and the client's actions (Discard, Spill, Restore), and pass what they return on to the models of what
// reads the store's output; compare Interval, Samples, line and count with the real store.
struct ModelStore {
    // The capture a stream belongs to, as the store placed it.
    struct Placed {
        uint64_t capture = 0;
        Ps start = 0;
        Ps zero = 0;
        bool taken = false;
        Ps first = 0;
        int64_t lacking = 0;
        int64_t leftOut = 0;
    };

    bool analog = false;
    bool configured = false;
    Line line;
    int64_t count = 0;
    std::vector<ModelChunk> visible;
    bool refusing = false;
    bool inputTaken = false;
    bool lineSent = false;
    // The sample zero of the last capture taken (a record's less its stream's delay); unknown after a restore.
    std::optional<Ps> lastZero;
    // Where the last capture placed started, while no sample has come since.
    std::optional<Ps> lineEnd;
    // Samples to fill (above 0) or to leave out (below 0) ahead of the next samples.
    int64_t pending = 0;
    std::optional<uint64_t> stored;
    // Where the last record taken placed its capture's start in the store's time, and its stream's delay; none after a
    // refused record.
    std::optional<Ps> captureStart;
    std::optional<Placed> placed;
    // The captures whose end the store took: the rest of one that comes later is dropped.
    std::vector<uint64_t> ended;
    // The highest capture taken or ended.
    uint64_t latest = 0;
    bool takesCaptures = false;
    bool streamOpen = false;
    // The level of the last digital sample held, for what fills a digital store.
    uint8_t lastLevel = 0;

    // Where the time line goes on: where the next capture starts.
    Ps LineEnd() const { return lineEnd ? *lineEnd : line.At(count); }

    // A capture's record at `rate` whose stream's sample zero is `zero`, `delay` + `resume` samples after the capture's
    // own; `capture` names the capture (0 for a record of none).
    std::vector<Sent> Record(double rate, Ps zero = 0, int64_t delay = 0, int64_t resume = 0, uint64_t capture = 0) {
        if (Ended(capture)) {
            refusing = true;
            return {};
        }
        inputTaken = true;
        takesCaptures = takesCaptures || capture != 0;
        streamOpen = true;
        latest = std::max(latest, capture);
        const Ps period = PeriodOf(rate);
        const int64_t lead = delay + resume;
        const Ps own = zero - lead * period;
        if (capture != 0 && placed && placed->taken && placed->capture == capture && configured && rate == line.rate) {
            const Ps first = placed->start + (own - placed->zero) + lead * period;
            const int64_t offset =
                std::llround(static_cast<double>(first - line.At(count)) / static_cast<double>(period));
            pending = 0;
            if (offset != 0) {
                if (offset > 0) {
                    const Ps from = std::max(line.At(count), placed->first);
                    placed->lacking += std::max<int64_t>(
                        std::llround(static_cast<double>(first - from) / static_cast<double>(period)), 0);
                } else if (!visible.empty()) {
                    placed->leftOut -= offset;
                }
                if (!visible.empty()) {
                    pending = offset;
                } else {
                    line.zero = first - count * period;
                }
            }
            refusing = false;
            lineSent = true;
            return {Sent{true, rate, line.At(count), 0, nullptr, count}};
        }
        placed.reset();
        Ps start = own;
        const auto place = [&](Ps at) {
            start = at;
            pending = 0;
            lineEnd = at;
            captureStart = at;
            const Ps first = at + lead * period;
            const int64_t offset =
                std::llround(static_cast<double>(first - line.At(count)) / static_cast<double>(period));
            if (offset == 0) {
                return;
            }
            if (!visible.empty()) {
                pending = offset;
            } else {
                line.zero = first - count * period;
            }
        };
        const bool continuesAtNext =
            configured && std::llabs(zero - line.At(count)) * 2 < std::max(period, PeriodOf(line.rate));
        bool refused = false;
        if (configured && lastZero && rate == line.rate && own == *lastZero) {
            place(LineEnd());
        } else if (configured && rate == line.rate && (continuesAtNext || !lastZero)) {
            if (continuesAtNext) {
                pending = 0;
                lineEnd.reset();
                captureStart = own;
            } else {
                place(LineEnd());
            }
            lastZero = own;
        } else if (configured && !visible.empty()) {
            refusing = true;
            captureStart.reset();
            start = LineEnd();
            refused = true;
        } else {
            Line taken{rate, zero};
            std::optional<Ps> at;
            if (configured && line.rate > 0.0) {
                at = LineEnd() + (lastZero && !continuesAtNext ? own - *lastZero : 0);
                taken.zero = *at + (lead - count) * period;
            } else if (lead != 0) {
                at = own;
            }
            line = taken;
            configured = true;
            lastZero = own;
            pending = 0;
            lineEnd = at;
            captureStart = at ? *at : own;
            start = captureStart.value();
        }
        if (capture != 0) {
            placed = Placed{capture, start, own, !refused, start + lead * period, refused ? 0 : resume, 0};
        }
        if (refused) {
            return {};
        }
        refusing = false;
        lineSent = true;
        return {Sent{true, rate, line.At(count), 0, nullptr, count}};
    }

    // The end of capture `capture` (0 for an end of no capture), with how far its stream ran when the end says so.
    // `ending` gets what the store missed; what it sends on (the filling of what it lacks) is returned.
    std::vector<Sent> End(uint64_t capture, std::optional<Extent> extent, Ending& ending) {
        ending = Ending{};
        if (Ended(capture)) {
            refusing = false;
            return {};
        }
        if (capture != 0) {
            ended.push_back(capture);
        }
        latest = std::max(latest, capture);
        streamOpen = false;
        std::optional<Placed> own;
        if (capture != 0 && placed && placed->capture == capture) {
            own = placed;
        }
        placed.reset();
        if (!extent || !configured || line.rate == 0.0 || extent->rate <= 0.0) {
            return {};
        }
        const Ps period = PeriodOf(line.rate);
        const Ps end = (own ? own->start : LineEnd()) + extent->samples * PeriodOf(extent->rate);
        if (!own || !own->taken) {
            pending = 0;
            lineEnd = end;
            return {};
        }
        ending.lacking = own->lacking;
        ending.leftOut = own->leftOut;
        const Ps next = line.At(count);
        const int64_t gap = std::llround(static_cast<double>(end - next) / static_cast<double>(period));
        pending = 0;
        lineEnd.reset();
        if (gap < 0 && !visible.empty()) {
            ending.excess = -gap;
            return {};
        }
        const Ps from = std::max(next, own->first);
        ending.lacking += std::clamp<int64_t>(std::llround(static_cast<double>(end - from) / static_cast<double>(period)),
                                              0, std::max<int64_t>(gap, 0));
        if (gap == 0) {
            return {};
        }
        if (visible.empty()) {
            line.zero = end - count * period;
            return {};
        }
        return {Fill(gap, lastLevel)};
    }

    // The record of a stream, and a capture's end, say how far the capture before it on the same output ran: a store
    // whose time line follows captures (not one restored from a file that took none since) and whose end of that
    // capture was lost on the way ends it there first. What that end sends on is returned.
    std::vector<Sent> EndLost(uint64_t previous, std::optional<Extent> extent, Ending& ending) {
        ending = Ending{};
        if (previous == 0 || Ended(previous) || latest == 0 || !configured) {
            return {};
        }
        stored = previous;
        return End(previous, extent, ending);
    }

    // Whether the store took the end of `capture`, or the record of a later one.
    bool Ended(uint64_t capture) const {
        return capture != 0 && (capture < latest || std::find(ended.begin(), ended.end(), capture) != ended.end());
    }

    // A chunk of `samples` samples (its levels for a digital store whose output a trigger reads; `first` and `last`,
    // the levels of its first and last samples in a digital store).
    std::vector<Sent> Chunk(int64_t samples,
                            std::shared_ptr<const std::vector<uint8_t>> levels,
                            uint8_t first = 0,
                            uint8_t last = 0) {
        if (refusing) {
            return {};
        }
        if (takesCaptures && !streamOpen) {
            return {};
        }
        std::vector<Sent> sent;
        if (!lineSent) {
            lineSent = true;
            sent.push_back(Sent{true, line.rate, line.At(count), 0, nullptr, count});
        }
        if (samples > 0 && pending > 0) {
            // Analog: the value of the stream's first sample; digital: the last level held.
            sent.push_back(Fill(std::exchange(pending, 0), analog ? first : lastLevel));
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
            lineEnd.reset();
            lastLevel = last;
        }
        sent.push_back(Sent{false, 0.0, 0, samples, std::move(levels)});
        return sent;
    }

    // `samples` samples the store makes itself, at `level` (digital), held and sent on as a chunk.
    Sent Fill(int64_t samples, uint8_t level) {
        visible.push_back({count, count + samples});
        count += samples;
        lineEnd.reset();
        if (!analog) {
            lastLevel = level;
        }
        return Sent{false, 0.0, 0, samples,
                    std::make_shared<const std::vector<uint8_t>>(static_cast<size_t>(samples), level)};
    }

    void Start() { lineSent = false; }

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

    ModelFile Spill() const { return {analog, configured ? line : Line{}, visible, count, lastLevel}; }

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
        // The record last taken before the spill is not in the file.
        lastZero.reset();
        lineEnd.reset();
        pending = 0;
        visible = file.chunks;
        count = file.count;
        lastLevel = file.lastLevel;
        return "";
    }

    std::pair<Ps, Ps> Interval() const {
        if (!configured) {
            return {0, 0};
        }
        if (visible.empty()) {
            return {line.At(count), line.At(count)};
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
