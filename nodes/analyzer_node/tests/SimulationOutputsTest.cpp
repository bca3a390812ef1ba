// The analyzer node's "simulation" outputs, driven through random sequences (fixed seeds) of steps pushed and pipes
// removed and added back, against a small model: an index whose pipe is away holds its chunks for the pipe added back,
// all indexes together within the bound, and every chunk beyond it is dropped and counted in the line said once the
// index is back (or at the node's end).

#include "analyzer_node/SimulationOutputs.h"

#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeConsumer.h"
#include "graph/engine/pipes/PipeReader.h"
#include "sample_data/DigitalData.h"
#include "support/LockedStdoutCapture.h"
#include "support/TestInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Tervan::Graph;

constexpr uint64_t kIndexes = 3;
constexpr char kNodePlace[] = " in session 1 node 2";
// The simulation that runs, where a test has only one.
constexpr uint64_t kRun = 1;

// The lines that begin with `prefix`, without the source place a build may add.
std::vector<std::string> Lines(const TestSupport::LockedStdoutCapture& output, const std::string& prefix) {
    std::vector<std::string> lines = output.LinesStartingWith(prefix);
    for (std::string& line : lines) {
        const size_t place = line.rfind(" [ ");
        if (place != std::string::npos && line.back() == ']') {
            line.erase(place);
        }
    }
    return lines;
}

// That the lines about consumers that came lacking samples say `lacks`, (index, samples) each, in order.
void ExpectLackLines(const TestSupport::LockedStdoutCapture& output,
                     const std::vector<std::pair<size_t, uint64_t>>& lacks) {
    std::vector<std::string> lines;
    for (const auto& [index, samples] : lacks) {
        lines.push_back(std::string("Simulation") + kNodePlace + ": the consumer piped to \"simulation\" " +
                        std::to_string(index) + " lacks the " + std::to_string(samples) + " samples");
    }
    std::vector<std::string> said = Lines(output, std::string("Simulation") + kNodePlace);
    for (std::string& line : said) {
        line = line.substr(0, line.find(" samples") + 8);
    }
    EXPECT_EQ(said, lines);
}

class SimulationOutputsSequence {
public:
    SimulationOutputsSequence(uint32_t seed, uint64_t bound)
        : mRandom(seed), mInjector(1), mDock(mInjector.Get()), mOutputs(bound, kNodePlace), mBound(bound) {
        mAttached.assign(kIndexes, true);
        mHeld.resize(kIndexes);
        mExpected.resize(kIndexes);
        mTaken.resize(kIndexes);
        mDropped.assign(kIndexes, 0);
        mReaders.resize(kIndexes);
        Open();
    }

    void Run(int steps) {
        for (int step = 0; step < steps; ++step) {
            if (std::uniform_int_distribution<int>(0, 3)(mRandom) == 0) {
                const auto index = std::uniform_int_distribution<uint64_t>(0, kIndexes - 1)(mRandom);
                mAttached[index] = !mAttached[index];
                mSteps += (mAttached[index] ? " back " : " away ") + std::to_string(index);
                Open();
            } else {
                Push();
            }
        }
        // Every pipe back, and a step of nothing, so that what was held reaches its consumer.
        mAttached.assign(kIndexes, true);
        Open();
        Push(false);
        Read();
    }

    void Check(const TestSupport::LockedStdoutCapture& output) const {
        SCOPED_TRACE("steps:" + mSteps);
        for (uint64_t index = 0; index < kIndexes; ++index) {
            EXPECT_EQ(mTaken[index], mExpected[index]) << "index " << index << ": the chunks' sample counts, in order";
        }
        std::vector<std::string> lines;
        for (const auto& [index, samples] : mLines) {
            lines.push_back(Line(index, samples));
        }
        EXPECT_EQ(Lines(output, std::string("Simulation") + kNodePlace), lines);
        EXPECT_EQ(mOutputs.HeldBytes(), 0u);
    }

    uint64_t Dropped() const { return mDroppedTotal; }

private:
    static std::string Line(uint64_t index, uint64_t samples) {
        return std::string("Simulation") + kNodePlace + ": \"simulation\" " + std::to_string(index) + " dropped " +
               std::to_string(samples) + (samples == 1 ? " sample" : " samples") +
               " made while its pipe was away, past the 1024 bytes the simulation outputs hold for pipes added "
               "back: what came after them follows what it held at once";
    }

    // A chunk of random levels: its sample count tells it apart from the others.
    std::shared_ptr<const Data> Chunk() {
        const auto bytes = std::uniform_int_distribution<size_t>(1, 40)(mRandom);
        std::vector<uint8_t> packed(bytes);
        for (uint8_t& byte : packed) {
            byte = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(mRandom));
        }
        return std::make_shared<DigitalData>(packed.data(), packed.data() + packed.size(), 1000, 1);
    }

    void Push(bool chunks = true) {
        // First, what the indexes added back held goes on to them, and their drops are said.
        for (uint64_t index = 0; index < kIndexes; ++index) {
            if (mAttached[index]) {
                for (const auto& [samples, bytes] : mHeld[index]) {
                    mExpected[index].push_back(samples);
                    mHeldBytes -= bytes;
                }
                mHeld[index].clear();
                if (mDropped[index] > 0) {
                    mLines.emplace_back(index, mDropped[index]);
                    mDropped[index] = 0;
                }
            }
        }
        SimulationOutputs::Chunks step;
        for (uint64_t index = 0; chunks && index < kIndexes; ++index) {
            if (std::uniform_int_distribution<int>(0, 3)(mRandom) == 0) {
                continue;
            }
            auto chunk = Chunk();
            const uint64_t samples = static_cast<const DigitalData&>(*chunk).GetSampleCount();
            const uint64_t bytes = chunk->GetMemoryBytes();
            if (mAttached[index]) {
                mExpected[index].push_back(samples);
            } else if (mHeldBytes + bytes > mBound) {
                mDropped[index] += samples;
                mDroppedTotal += samples;
            } else {
                mHeld[index].emplace_back(samples, bytes);
                mHeldBytes += bytes;
            }
            step.emplace_back(index, std::move(chunk));
        }
        mSteps += " push";
        mOutputs.Push(step, kRun);
        Read();
    }

    void Open() {
        std::vector<uint64_t> attached;
        for (uint64_t index = 0; index < kIndexes; ++index) {
            if (mAttached[index] && !mReaders[index]) {
                // The pipe added back reads the index's pipe anew.
                mReaders[index].emplace(mDock.GetOutputReader("simulation", index));
            } else if (!mAttached[index] && mReaders[index]) {
                Read();
                mReaders[index].reset();
            }
            if (mAttached[index]) {
                attached.push_back(index);
            }
        }
        mOutputs.Open(mDock, attached);
    }

    void Read() {
        for (uint64_t index = 0; index < kIndexes; ++index) {
            while (mReaders[index]) {
                auto record = mReaders[index]->TryPop();
                if (record == nullptr) {
                    break;
                }
                mTaken[index].push_back(static_cast<const DigitalData&>(*record).GetSampleCount());
            }
        }
    }

    std::mt19937 mRandom;
    TestSupport::TestInjector mInjector;
    InternalPipeDock mDock;
    SimulationOutputs mOutputs;
    const uint64_t mBound;
    std::vector<bool> mAttached;
    std::vector<std::optional<PipeReader>> mReaders;
    // The model: by index, the chunks it holds (samples, bytes), what its consumers are to take, in order, and what
    // it dropped since its last line.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> mHeld;
    uint64_t mHeldBytes = 0;
    std::vector<std::vector<uint64_t>> mExpected;
    std::vector<uint64_t> mDropped;
    std::vector<std::pair<uint64_t, uint64_t>> mLines;
    uint64_t mDroppedTotal = 0;
    std::vector<std::vector<uint64_t>> mTaken;
    std::string mSteps;
};

TEST(SimulationOutputsTest, AnIndexAwayHoldsWithinTheBoundAndCountsWhatItDropsInOneLine) {
    uint64_t dropped = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TestSupport::LockedStdoutCapture output;
        SimulationOutputsSequence sequence(seed, 1024);
        sequence.Run(80);
        sequence.Check(output);
        dropped += sequence.Dropped();
        if (HasFailure()) {
            break;
        }
    }
    // The bound was reached, not only held within.
    EXPECT_GT(dropped, 0u);
}

// Stores (consumers the dock names) moved between the indexes, taken away and piped back, and new ones put in the place
// of others, at random (fixed seeds), with steps pushed between, and simulations stopped and started again (passes
// with no step between them): each store gets what was held for it, on whichever index it comes back, or else what was
// held for the store that went from its index last, when that began after it went; and every store that comes lacking
// samples the running simulation made on its index before what it gets is said in one line, with their count.
class MovedStoresSequence {
public:
    explicit MovedStoresSequence(uint32_t seed) : mRandom(seed), mInjector(1), mDock(mInjector.Get()) {}

    void Run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const int kind = std::uniform_int_distribution<int>(0, 11)(mRandom);
            if (kind < 4) {
                Edit();
            } else if (kind < 5) {
                // A simulation stopped, or another started.
                mRun = mRun ? std::nullopt : std::optional<uint64_t>(++mRuns);
                mSteps += mRun ? " start" : " stop";
            } else {
                Push();
            }
        }
        // Every store that was ever piped, piped at last, so that what was held for it reaches it.
        for (Store& store : mStores) {
            store.index.reset();
        }
        for (size_t index = 0; index < std::min(mStores.size(), size_t{kIndexes}); ++index) {
            mStores[mStores.size() - 1 - index].index = index;
        }
        Open();
        Push(false);
    }

    void Check(const TestSupport::LockedStdoutCapture& output) const {
        SCOPED_TRACE("steps:" + mSteps);
        for (const Store& store : mStores) {
            EXPECT_EQ(store.taken, store.expected) << "store " << store.id << ": (index, samples) of its chunks";
        }
        ExpectLackLines(output, mLines);
    }

private:
    // Where an index's stream stands: the runs (simulations, and the times between them) the passes saw begin, and the
    // samples made since.
    using Position = std::pair<uint64_t, uint64_t>;
    struct Held {
        uint64_t order = 0;
        // Set by the hand-over after the store went.
        std::optional<Position> start;
        std::vector<uint64_t> chunks;
    };
    struct Store {
        uint64_t id = 0;
        // Where the edits put it, and where its pipe is; whether its pipe came since the last push.
        std::optional<size_t> index;
        std::optional<size_t> piped;
        // The indexes it was piped to since the last push.
        std::set<size_t> joining;
        std::unique_ptr<PipeReader> reader;
        // By index: where what it took of that index's samples ends (none before it took any).
        std::map<size_t, Position> position;
        std::vector<std::pair<size_t, uint64_t>> expected;
        std::vector<std::pair<size_t, uint64_t>> taken;
    };

    void Edit() {
        if (std::bernoulli_distribution(0.3)(mRandom)) {
            mStores.push_back(Store{mStores.size() + 1});
        }
        std::vector<Store*> placed(kIndexes, nullptr);
        for (Store& store : mStores) {
            if (store.index && std::bernoulli_distribution(0.5)(mRandom)) {
                placed[*store.index] = &store;
            }
        }
        for (Store& store : mStores) {
            if (std::find(placed.begin(), placed.end(), &store) != placed.end() ||
                !std::bernoulli_distribution(0.5)(mRandom)) {
                continue;
            }
            const auto index = std::uniform_int_distribution<size_t>(0, kIndexes - 1)(mRandom);
            if (placed[index] == nullptr) {
                placed[index] = &store;
            }
        }
        for (Store& store : mStores) {
            const auto at = std::find(placed.begin(), placed.end(), &store);
            store.index =
                at != placed.end() ? std::optional<size_t>(static_cast<size_t>(at - placed.begin())) : std::nullopt;
        }
        Open();
    }

    // The stores piped as their indexes say; the model hands over at the next push.
    void Open() {
        mSteps += " pipe {";
        std::vector<uint64_t> attached;
        for (size_t index = 0; index < kIndexes; ++index) {
            const auto store = std::find_if(mStores.begin(), mStores.end(),
                                            [index](const Store& each) { return each.index == index; });
            mSteps += store != mStores.end() ? std::to_string(store->id) : std::string("-");
            if (store != mStores.end()) {
                attached.push_back(index);
            }
        }
        mSteps += "}";
        // What reached the stores whose pipes change, before they change.
        std::vector<std::pair<Store*, std::optional<size_t>>> moved;
        for (Store& store : mStores) {
            if (store.index != store.piped) {
                Read(store);
                store.reader.reset();
                moved.emplace_back(&store, store.piped);
            }
        }
        // Index by index, as the outputs open: the store that goes from it first, then the one that comes.
        for (size_t index = 0; index < kIndexes; ++index) {
            for (auto& [store, from] : moved) {
                if (from == index) {
                    Went(*store, index);
                }
            }
            for (auto& [store, from] : moved) {
                if (store->index == index) {
                    store->reader = std::make_unique<PipeReader>(
                        mDock.GetOutputReader("simulation", index, PipeConsumer{store->id, 1, "in", 0}));
                    store->piped = index;
                    store->joining.insert(index);
                }
            }
        }
        mOutputs.Open(mDock, attached);
    }

    // Store `store` went from `index`: held for from the next push.
    void Went(Store& store, size_t index) {
        if (store.piped == index) {
            store.piped.reset();
        }
        auto& holds = mHeld[index];
        if (store.joining.erase(index) > 0) {
            // Taken away before anything was handed over: as if it had come and gone at once, what it was to take is
            // held for it from now on.
            const auto held = HoldFor(store, index);
            if (held != holds.end() && held->first != store.id) {
                Held taken = held->second;
                holds.erase(held);
                holds[store.id] = taken;
            }
            if (held != holds.end()) {
                return;
            }
        }
        if (!holds.contains(store.id)) {
            holds[store.id] = Held{++mOrder, std::nullopt, {}};
        }
    }

    // What store `store` takes when it comes to `index`: what was held for it, or else what was held for the store
    // that went from the index last and is not piped to it, when that began after it went. (Each index is an output
    // of its own: a store piped to another index is away from this one.)
    std::map<uint64_t, Held>::iterator HoldFor(const Store& store, size_t index) {
        auto& holds = mHeld[index];
        auto held = holds.find(store.id);
        if (held != holds.end()) {
            return held;
        }
        const auto position = store.position.find(index);
        for (auto each = holds.begin(); each != holds.end(); ++each) {
            const bool attached = std::any_of(mStores.begin(), mStores.end(), [&](const Store& other) {
                return other.id == each->first && other.piped == index;
            });
            // One that begins at the next hand-over begins after anything taken.
            const Position start = each->second.start.value_or(Position{UINT64_MAX, 0});
            if (!attached && (position == store.position.end() || start >= position->second) &&
                (held == holds.end() || each->second.order > held->second.order)) {
                held = each;
            }
        }
        return held;
    }

    void Join(Store& store) {
        const size_t index = *store.index;
        auto& holds = mHeld[index];
        const auto held = HoldFor(store, index);
        const auto position = store.position.find(index);
        const Position start = held != holds.end() ? *held->second.start : Position{mPhase, mMade[index]};
        const Position from = position != store.position.end() ? position->second : Position{};
        // Of the simulation that runs, what was made before what it gets, less what it took of that before.
        if (start.first == mPhase && start.second > (from.first == start.first ? from.second : 0)) {
            mLines.emplace_back(index, start.second - (from.first == start.first ? from.second : 0));
        }
        if (held != holds.end()) {
            for (const uint64_t samples : held->second.chunks) {
                store.expected.emplace_back(index, samples);
            }
            holds.erase(held);
        }
        store.joining.clear();
    }

    // A step's chunks on every index, after what is due is handed over; between simulations, or with `chunks` false,
    // a pass that only hands over.
    void Push(bool chunks = true) {
        if (mRun != mSeen) {
            // The pass sees a simulation begin or end: each index's samples count from here.
            mSeen = mRun;
            ++mPhase;
            mMade.fill(0);
        }
        for (size_t index = 0; index < kIndexes; ++index) {
            for (auto& [id, held] : mHeld[index]) {
                if (!held.start) {
                    held.start = Position{mPhase, mMade[index]};
                }
            }
        }
        chunks = chunks && mRun.has_value();
        const size_t said = mLines.size();
        for (Store& store : mStores) {
            if (store.index && store.joining.contains(*store.index)) {
                Join(store);
            }
        }
        // Said index by index.
        std::stable_sort(mLines.begin() + static_cast<std::ptrdiff_t>(said), mLines.end(),
                         [](const auto& left, const auto& right) { return left.first < right.first; });
        SimulationOutputs::Chunks step;
        for (size_t index = 0; chunks && index < kIndexes; ++index) {
            const auto bytes = std::uniform_int_distribution<size_t>(1, 8)(mRandom);
            std::vector<uint8_t> packed(bytes, static_cast<uint8_t>(index));
            auto chunk = std::make_shared<DigitalData>(packed.data(), packed.data() + packed.size(), 1000, 1);
            const uint64_t samples = chunk->GetSampleCount();
            mMade[index] += samples;
            const auto fed = std::find_if(mStores.begin(), mStores.end(),
                                          [index](const Store& store) { return store.piped == index; });
            if (fed != mStores.end()) {
                fed->expected.emplace_back(index, samples);
            }
            for (auto& [id, held] : mHeld[index]) {
                held.chunks.push_back(samples);
            }
            step.emplace_back(index, std::move(chunk));
        }
        if (chunks) {
            mSteps += " push";
            mOutputs.Push(step, *mRun);
        } else {
            mSteps += " pass";
            mOutputs.HandOver(mRun);
        }
        for (Store& store : mStores) {
            Read(store);
            if (store.piped) {
                store.position[*store.piped] = Position{mPhase, mMade[*store.piped]};
            }
        }
    }

    void Read(Store& store) {
        while (store.reader != nullptr) {
            auto record = store.reader->TryPop();
            if (record == nullptr) {
                break;
            }
            store.taken.emplace_back(*store.piped, static_cast<const DigitalData&>(*record).GetSampleCount());
        }
    }

    std::mt19937 mRandom;
    TestSupport::TestInjector mInjector;
    InternalPipeDock mDock;
    // Far more than the test holds: the bound has a test of its own.
    SimulationOutputs mOutputs{uint64_t{1} << 30, kNodePlace};
    std::vector<Store> mStores;
    // The simulation that runs (none between simulations), the last one started, and the one the passes saw last,
    // with the runs they saw begin; by index, the samples made since.
    std::optional<uint64_t> mRun = 1;
    uint64_t mRuns = 1;
    std::optional<uint64_t> mSeen;
    uint64_t mPhase = 0;
    std::array<uint64_t, kIndexes> mMade{};
    std::array<std::map<uint64_t, Held>, kIndexes> mHeld;
    uint64_t mOrder = 0;
    std::vector<std::pair<size_t, uint64_t>> mLines;
    std::string mSteps;
};

TEST(SimulationOutputsTest, AStoreThatComesLackingSamplesIsSaidAndEachGetsWhatWasHeldForIt) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TestSupport::LockedStdoutCapture output;
        MovedStoresSequence sequence(seed);
        sequence.Run(60);
        sequence.Check(output);
        if (HasFailure()) {
            break;
        }
    }
}

// The line for a store that comes lacking samples counts only those of the simulation that runs, made on its index
// before what the store gets begins (the hold it takes, or the stream from then on): stores put in place between
// simulations, and a store that takes what was held since an earlier simulation, lack nothing of it.
TEST(SimulationOutputsTest, AStoreThatComesLacksOnlyWhatTheRunningSimulationMadeBefore) {
    // What the test does, in order: a step of simulation `run` (16 samples on every index), a pass with no step
    // (`run` 0: between simulations), or store `store` piped to `index` (none: taken away).
    struct Act {
        enum Kind { Step, Pass, Pipe } kind;
        uint64_t run = 0;
        uint64_t store = 0;
        std::optional<size_t> index;
    };
    const auto step = [](uint64_t run) { return Act{Act::Step, run}; };
    const auto pass = [](uint64_t run) { return Act{Act::Pass, run}; };
    const auto piped = [](uint64_t store, std::optional<size_t> index) { return Act{Act::Pipe, 0, store, index}; };
    struct Row {
        const char* name;
        std::vector<Act> acts;
        // (index, samples) of each line.
        std::vector<std::pair<size_t, uint64_t>> lines;
    };
    const std::vector<Row> rows{
        {"a store put in the place of another during a simulation",
         {piped(1, 0), step(1), step(1), piped(1, std::nullopt), piped(2, 0), step(1)},
         {{0, 32}}},
        {"stores replaced between simulations, a pass between",
         {piped(1, 0), step(1), step(1), pass(0), piped(1, std::nullopt), piped(2, 0), pass(0), step(2), step(2)},
         {}},
        {"stores replaced between simulations, handed over with the next one's first step",
         {piped(1, 0), step(1), step(1), pass(0), piped(1, std::nullopt), piped(2, 0), step(2), step(2)},
         {}},
        {"a store that takes what was held since an earlier simulation",
         {piped(1, 0), step(1), piped(1, std::nullopt), step(1), pass(0), step(2), piped(2, 0), step(2)},
         {}},
        {"a store never fed joining in the middle of a later simulation",
         {piped(1, 0), step(1), step(1), pass(0), step(2), step(2), step(2), piped(2, 1), step(2)},
         {{1, 48}}},
        {"a store moved to another index in the middle of a simulation, taking what was held there for the store that "
         "went",
         {piped(1, 0), piped(2, 1), step(1), piped(1, std::nullopt), piped(2, std::nullopt), step(1), piped(1, 1),
          step(1)},
         {{1, 16}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::LockedStdoutCapture output;
        TestSupport::TestInjector injector(1);
        InternalPipeDock dock(injector.Get());
        SimulationOutputs outputs(uint64_t{1} << 30, kNodePlace);
        std::map<uint64_t, size_t> at;
        std::vector<PipeReader> readers;
        for (const Act& act : row.acts) {
            if (act.kind == Act::Pipe) {
                at.erase(act.store);
                if (act.index) {
                    at[act.store] = *act.index;
                    readers.push_back(
                        dock.GetOutputReader("simulation", *act.index, PipeConsumer{act.store, 1, "in", 0}));
                }
                std::vector<uint64_t> attached;
                for (const auto& [store, index] : at) {
                    attached.push_back(index);
                }
                outputs.Open(dock, attached);
                continue;
            }
            if (act.kind == Act::Pass) {
                outputs.HandOver(act.run == 0 ? std::nullopt : std::optional<uint64_t>(act.run));
                continue;
            }
            const std::vector<uint8_t> levels(2, 0x0f);
            SimulationOutputs::Chunks chunks;
            for (size_t index = 0; index < kIndexes; ++index) {
                chunks.emplace_back(
                    index, std::make_shared<DigitalData>(levels.data(), levels.data() + levels.size(), 1000, 1));
            }
            outputs.Push(chunks, act.run);
        }
        ExpectLackLines(output, row.lines);
    }
}

TEST(SimulationOutputsTest, TheNodesEndSaysWhatEachIndexHeldAndDropped) {
    TestSupport::LockedStdoutCapture output;
    TestSupport::TestInjector injector(1);
    InternalPipeDock dock(injector.Get());
    SimulationOutputs outputs(1024, kNodePlace);
    PipeReader reader = dock.GetOutputReader("simulation", 1);
    outputs.Open(dock, {1});
    outputs.Open(dock, {});
    const std::vector<uint8_t> levels(100, 0x0f);
    const auto chunk = std::make_shared<DigitalData>(levels.data(), levels.data() + levels.size(), 1000, 1);
    // Held until the bound, then dropped.
    const uint64_t fit = 1024 / chunk->GetMemoryBytes();
    for (uint64_t step = 0; step < fit + 2; ++step) {
        outputs.Push({{1, chunk}}, kRun);
    }
    EXPECT_EQ(outputs.HeldBytes(), fit * chunk->GetMemoryBytes());
    outputs.ReportHeld("AnalyzerNode node 2");
    EXPECT_EQ(Lines(output, "AnalyzerNode node 2"),
              std::vector<std::string>{"AnalyzerNode node 2 was removed holding " + std::to_string(fit) +
                                       " records on \"simulation\" 1 for a pipe to be added back: what they hold is "
                                       "not stored"});
    EXPECT_EQ(Lines(output, "Simulation"),
              std::vector<std::string>{std::string("Simulation") + kNodePlace +
                                       ": \"simulation\" 1 dropped 1600 samples made while its pipe was away, past "
                                       "the 1024 bytes the simulation outputs hold for pipes added back"});
    EXPECT_EQ(reader.TryPop(), nullptr);
}

} // namespace
