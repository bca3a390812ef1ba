#pragma once

// A small model of the stores' time lines by the README's rules, and of a digital trigger that reads them, for the
// sequence tests that drive stores and triggers (directly or through a whole capture graph) and compare them with it.

#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// What a store sends on, in the model: its time line (the time of its next sample and its rate) or a chunk.
struct Sent {
    bool line = false;
    double rate = 0.0;
    Ps next = 0;
    int64_t samples = 0;
    // The levels of a digital chunk.
    std::shared_ptr<const std::vector<uint8_t>> levels;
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

// A store by the README's rules. A capture's record has sample zero at the epoch. A store that never held a sample
// takes it as it is; a capture at the store's rate goes on after what it holds (also after a restore); one at another
// rate is refused while the store holds samples, its chunks dropped, and otherwise goes on at the new rate where the
// store's samples ended. A discard hides the whole chunks at or before the last sample taken at or before its time; a
// time at or past the end of what the store held is refused. A restore needs a store that never held a sample and
// whose input delivered no record.
struct ModelStore {
    bool analog = false;
    bool configured = false;
    Line line;
    int64_t count = 0;
    std::vector<ModelChunk> visible;
    bool refusing = false;
    bool inputTaken = false;
    bool lineSent = false;
    // The sample zero of the last capture record taken; unknown after a restore.
    std::optional<Ps> lastZero;
    std::optional<uint64_t> stored;

    // A capture's record: `zero` is its sample zero, the epoch unless a filter on the way moved it.
    // At another rate, the next sample lies where the store's samples ended, moved by as much as the record's sample
    // zero moved from the last record's (a filter's shift differs by rate); a store that never held a sample takes
    // the record as it is.
    std::vector<Sent> Record(double rate, Ps zero = 0) {
        inputTaken = true;
        if (!configured || (rate != line.rate && count == 0 && visible.empty())) {
            line = {rate, zero};
            configured = true;
        } else if (rate != line.rate) {
            if (!visible.empty()) {
                refusing = true;
                return {};
            }
            line = {rate, line.At(count) + (lastZero ? zero - *lastZero : 0) - count * PeriodOf(rate)};
        }
        lastZero = zero;
        refusing = false;
        lineSent = true;
        return {Sent{true, rate, line.At(count), 0, nullptr}};
    }

    std::vector<Sent> Chunk(int64_t samples, std::shared_ptr<const std::vector<uint8_t>> levels) {
        if (refusing) {
            return {};
        }
        std::vector<Sent> sent;
        if (!lineSent) {
            lineSent = true;
            sent.push_back(Sent{true, line.rate, line.At(count), 0, nullptr});
        }
        visible.push_back({count, count + samples});
        count += samples;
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
