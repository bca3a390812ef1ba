#pragma once

// A small model of the stores' time lines by the README's rules, of how the channels of one capture relate to each
// other, and of a digital trigger that reads the stores, for the sequence tests that drive stores and triggers
// (directly or through a whole capture graph) and compare them with it.
//
// ModelStore keeps one store's time line from what its input receives; CaptureTogetherFaults relates the stores of one
// capture as their states show them; ModelTrigger (with ModelInput) follows what the stores pass on. Times are whole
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

// A store by the README's rules.
//
// A record carries a capture, whose sample zero is the epoch, and a stream of it, whose sample zero lies `delay`
// samples later when a calibration filter delayed it (0 for every digital stream). A store that never held a sample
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
// reads the store's output; compare Interval, Samples, line and count with the real store. After each capture,
// `captureStart` and `captureDelay` say where the store placed the capture, for CaptureTogetherFaults.
struct ModelStore {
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
    int64_t captureDelay = 0;

    // Where the time line goes on: where the next capture starts.
    Ps LineEnd() const { return lineEnd ? *lineEnd : line.At(count); }

    // A capture's record at `rate` whose stream's sample zero is `zero`, `delay` samples after the capture's own.
    std::vector<Sent> Record(double rate, Ps zero = 0, int64_t delay = 0) {
        inputTaken = true;
        const Ps period = PeriodOf(rate);
        const Ps capture = zero - delay * period;
        const auto place = [&](Ps start) {
            pending = 0;
            lineEnd = start;
            captureStart = start;
            const Ps first = start + delay * period;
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
        if (configured && lastZero && rate == line.rate && capture == *lastZero) {
            place(LineEnd());
        } else if (configured && rate == line.rate && (continuesAtNext || !lastZero)) {
            if (continuesAtNext) {
                pending = 0;
                lineEnd.reset();
                captureStart = zero - delay * period;
            } else {
                place(LineEnd());
            }
            lastZero = capture;
        } else if (configured && !visible.empty()) {
            refusing = true;
            captureStart.reset();
            return {};
        } else {
            Line taken{rate, zero};
            std::optional<Ps> start;
            if (configured && count != 0) {
                start = LineEnd() + (lastZero && !continuesAtNext ? capture - *lastZero : 0);
                taken.zero = *start + (delay - count) * period;
            } else if (delay != 0) {
                start = capture;
            }
            line = taken;
            configured = true;
            lastZero = capture;
            pending = 0;
            lineEnd = start;
            captureStart = start ? *start : capture;
        }
        captureDelay = delay;
        refusing = false;
        lineSent = true;
        return {Sent{true, rate, line.At(count), 0, nullptr, count}};
    }

    // A chunk of `samples` samples (its levels for a digital store whose output a trigger reads).
    std::vector<Sent> Chunk(int64_t samples, std::shared_ptr<const std::vector<uint8_t>> levels) {
        if (refusing) {
            return {};
        }
        std::vector<Sent> sent;
        if (!lineSent) {
            lineSent = true;
            sent.push_back(Sent{true, line.rate, line.At(count), 0, nullptr, count});
        }
        if (samples > 0 && pending > 0) {
            visible.push_back({count, count + pending});
            count += pending;
            sent.push_back(Sent{false, 0.0, 0, pending, nullptr});
            pending = 0;
        } else if (samples > 0 && pending < 0) {
            const int64_t leftOut = std::min(-pending, samples);
            pending += leftOut;
            samples -= leftOut;
            if (samples == 0) {
                return sent;
            }
        }
        visible.push_back({count, count + samples});
        count += samples;
        if (samples > 0) {
            lineEnd.reset();
        }
        sent.push_back(Sent{false, 0.0, 0, samples, std::move(levels)});
        return sent;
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

    ModelFile Spill() const { return {analog, configured ? line : Line{}, visible, count}; }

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

// One store's part in a capture, for CaptureTogetherFaults: where its model placed the capture's start, and what the
// real store shows once it holds the capture.
struct CapturePart {
    std::string name;
    bool analog = false;
    double rate = 0.0;
    // ModelStore::captureStart and captureDelay.
    Ps start = 0;
    int64_t delay = 0;
    // The samples the store received of the capture (what its input brought between the record and the end).
    int64_t samples = 0;
    // Where the store's data ends, as its state shows it.
    Tervan::GraphTime end;
};

// Whether the channels of one capture lie on one time line, as the stores show them: among the stores whose time lines
// went on at the same place (their models placed the capture's start together) and that received samples of it, each
// stream's first sample (where its data ends, less the samples received) lies at the digital streams' first sample
// plus the stream's delay, within one period of its rate, and every stream ends where the digital streams end, within
// one period of its rate. A description of each fault found; none when all hold.
inline std::vector<std::string> CaptureTogetherFaults(const std::vector<CapturePart>& parts) {
    std::vector<std::string> faults;
    std::map<Ps, std::vector<const CapturePart*>> together;
    for (const CapturePart& part : parts) {
        if (part.samples > 0 && part.rate > 0.0) {
            together[part.start].push_back(&part);
        }
    }
    for (const auto& [start, group] : together) {
        const auto digital = std::find_if(group.begin(), group.end(), [](const auto* part) { return !part->analog; });
        if (digital == group.end()) {
            continue;
        }
        const CapturePart& reference = **digital;
        const Tervan::GraphTime referenceFirst =
            reference.end + -static_cast<double>(reference.samples) / reference.rate;
        for (const CapturePart* part : group) {
            const double period = 1.0 / part->rate;
            const Tervan::GraphTime first = part->end + -static_cast<double>(part->samples) / part->rate;
            const double late = (first - referenceFirst) - static_cast<double>(part->delay) * period;
            if (std::fabs(late) > period * (1.0 + 1e-9)) {
                faults.push_back(part->name + "'s first sample of the capture lies " + std::to_string(late * 1e6) +
                                 " us from " + reference.name + "'s plus its delay of " + std::to_string(part->delay) +
                                 " samples");
            }
            const double apart = part->end - reference.end;
            if (std::fabs(apart) > period * (1.0 + 1e-9)) {
                faults.push_back(part->name + " ends " + std::to_string(apart * 1e6) + " us from " + reference.name);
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
