// The hand-over of a stream to the pipes of an output's indexes, driven through random sequences of what a producer and
// the graph's edits do (fixed seeds): streams begun and ended, records pushed, pipes removed, added back and put in
// front of new consumers, in any order. What each consumer receives is read the way a store reads it, and compared with
// a small model of the rules: which streams each index takes from where, whose ends it gets, and which of them say
// the stream went out without it; units a producer skips (its bound on what is held) are missing, at their places.

#include "graph/engine/pipes/StreamOutput.h"

#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeConsumer.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureEndData.h"
#include "support/TestInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Tervan;
using namespace Tervan::Graph;

constexpr uint64_t kIndexes = 3;

// A stream's opening record: stream `number` (its capture number), one sample per second from the epoch.
std::shared_ptr<const Data> Opening(uint64_t number) {
    auto record = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{1.0, GraphTime()}, 0.0);
    record->mCaptureNumber = number;
    return record;
}

// `count` units from `first` on, each holding its own place in the stream.
std::shared_ptr<const Data> Units(int64_t first, int64_t count) {
    std::vector<int64_t> places(static_cast<size_t>(count));
    for (int64_t unit = 0; unit < count; ++unit) {
        places[static_cast<size_t>(unit)] = first + unit;
    }
    return std::make_shared<VectorData<int64_t>>(std::move(places));
}

// What consumers of one index took of one stream, read as a store reads it.
struct Taken {
    std::vector<int64_t> mUnits;
    int mEnds = 0;
    bool mMissed = false;
};

// A consumer reads its pipe as a store does: a stream's units lie where its opening (or the record that takes it up)
// says they begin, one after another; a unit anywhere else, or outside any stream, is a fault.
class StreamConsumer {
public:
    explicit StreamConsumer(PipeReader reader) : mReader(std::move(reader)) {}

    // The consumer piped anew: it reads on where it stands.
    void Repipe(PipeReader reader) { mReader = std::move(reader); }

    void Read(std::map<uint64_t, Taken>& streams, std::vector<std::string>& faults) {
        while (auto record = mReader.IsValid() ? mReader.TryPop() : nullptr) {
            if (record->GetTypeId() == SamplingConfigurationData::TypeId()) {
                const auto& opening = static_cast<const SamplingConfigurationData&>(*record);
                if (mStream == opening.mCaptureNumber && opening.mResumeSample < mNext) {
                    faults.push_back("stream " + std::to_string(*mStream) + " taken up again at " +
                                     std::to_string(opening.mResumeSample) + ", behind where it stands, " +
                                     std::to_string(mNext));
                }
                mStream = opening.mCaptureNumber;
                mNext = opening.mResumeSample;
                if (opening.mSamplingConfiguration.mSampleZeroTime != GraphTime(static_cast<double>(mNext))) {
                    faults.push_back("a record that takes stream " + std::to_string(*mStream) + " up at " +
                                     std::to_string(mNext) + " puts its sample zero elsewhere");
                }
            } else if (record->GetTypeId() == CaptureEndData::TypeId()) {
                const auto& end = static_cast<const CaptureEndData&>(*record);
                Taken& taken = streams[end.mCaptureNumber];
                ++taken.mEnds;
                taken.mMissed = taken.mMissed || end.mStreamMissed;
                if (mStream == end.mCaptureNumber) {
                    mStream.reset();
                }
            } else {
                const auto& units = *static_cast<const VectorData<int64_t>&>(*record).mData;
                if (!mStream) {
                    faults.push_back("units from " + std::to_string(units.front()) + " outside any stream");
                    continue;
                }
                if (units.front() != mNext) {
                    faults.push_back("stream " + std::to_string(*mStream) + ": units from " +
                                     std::to_string(units.front()) + " where " + std::to_string(mNext) + " is next");
                }
                Taken& taken = streams[*mStream];
                taken.mUnits.insert(taken.mUnits.end(), units.begin(), units.end());
                mNext = units.back() + 1;
            }
        }
    }

private:
    PipeReader mReader;
    std::optional<uint64_t> mStream;
    int64_t mNext = 0;
};

// The rules, per index: attached, holding what it takes for a pipe added back (from its removal to the end of the
// stream that runs then, or else of the next one), keeping the ends of later streams, or never attached.
enum class Model { Never, Attached, Holding, KeepsEnds };

// What an index is to deliver of a stream: its units from `mJoin` on (none without it), its end, and whether that end
// says the stream went out without the index.
struct Expected {
    std::optional<int64_t> mJoin;
    bool mEnd = false;
    bool mMissed = false;
};

class StreamOutputSequence {
public:
    explicit StreamOutputSequence(uint32_t seed) : mRandom(seed), mInjector(1), mDock(mInjector.Get()) {
        mOutput.CarryStreams();
        mState.assign(kIndexes, Model::Never);
        mConsumers.resize(kIndexes);
        mTaken.resize(kIndexes);
        mExpected.resize(kIndexes);
    }

    void Run(int steps) {
        for (int step = 0; step < steps; ++step) {
            switch (std::uniform_int_distribution<int>(0, 9)(mRandom)) {
                case 0:
                case 1:
                    Edit();
                    break;
                case 2:
                    if (mStream) {
                        End();
                    } else {
                        Begin();
                    }
                    break;
                case 3:
                    ReadAll();
                    break;
                case 4:
                    if (mStream && std::none_of(mState.begin(), mState.end(),
                                                [](Model state) { return state == Model::Attached; })) {
                        Skip(std::uniform_int_distribution<int64_t>(1, 5)(mRandom));
                        break;
                    }
                    [[fallthrough]];
                default:
                    if (mStream) {
                        Push(std::uniform_int_distribution<int64_t>(1, 5)(mRandom));
                    }
                    break;
            }
        }
        if (mStream) {
            End();
        }
        // Every index gets a pipe at last, so that everything it held or kept reaches a consumer.
        Attach(std::vector<uint64_t>{0, 1, 2}, true);
        ReadAll();
    }

    void Check() const {
        SCOPED_TRACE("steps: " + mSteps);
        for (uint64_t index = 0; index < kIndexes; ++index) {
            const auto faults = mFaults.find(index);
            for (const auto& fault : faults != mFaults.end() ? faults->second : std::vector<std::string>{}) {
                ADD_FAILURE() << "index " << index << ": " << fault;
            }
            std::set<uint64_t> streams;
            for (const auto& [number, expected] : mExpected[index]) {
                streams.insert(number);
            }
            for (const auto& [number, taken] : mTaken[index]) {
                streams.insert(number);
            }
            for (const uint64_t number : streams) {
                const auto expected = mExpected[index].find(number);
                const Expected want = expected != mExpected[index].end() ? expected->second : Expected{};
                const auto took = mTaken[index].find(number);
                const Taken got = took != mTaken[index].end() ? took->second : Taken{};
                std::vector<int64_t> units;
                const auto skipped = mSkipped.find(number);
                for (int64_t unit = want.mJoin.value_or(mLength.at(number)); unit < mLength.at(number); ++unit) {
                    if (skipped == mSkipped.end() || !skipped->second.contains(unit)) {
                        units.push_back(unit);
                    }
                }
                std::vector<int64_t> sorted = got.mUnits;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(sorted, units) << "index " << index << ", stream " << number << ": its units";
                EXPECT_EQ(got.mEnds, want.mEnd ? 1 : 0) << "index " << index << ", stream " << number << ": its end";
                EXPECT_EQ(got.mMissed, want.mMissed)
                    << "index " << index << ", stream " << number << ": whether its end says it was missed";
            }
        }
    }

private:
    void Begin() {
        mStream = ++mLastStream;
        mSteps += " begin " + std::to_string(*mStream) + ";";
        mPosition = 0;
        for (uint64_t index = 0; index < kIndexes; ++index) {
            Expected& expected = mExpected[index][*mStream];
            if (mState[index] == Model::Attached || mState[index] == Model::Holding) {
                expected.mJoin = 0;
            }
        }
        mOutput.Begin(Opening(*mStream));
    }

    // Units no index gets, while none is attached (a bound on what the output holds).
    void Skip(int64_t count) {
        mSteps += " skip " + std::to_string(count) + ";";
        for (int64_t unit = mPosition; unit < mPosition + count; ++unit) {
            mSkipped[*mStream].insert(unit);
        }
        mOutput.Skip(count);
        mPosition += count;
    }

    void Push(int64_t count) {
        mSteps += " push " + std::to_string(count) + ";";
        mOutput.Push(Units(mPosition, count), count);
        mPosition += count;
    }

    void End() {
        mSteps += " end;";
        auto end = std::make_shared<CaptureEndData>(*mStream);
        for (uint64_t index = 0; index < kIndexes; ++index) {
            Expected& expected = mExpected[index][*mStream];
            switch (mState[index]) {
                case Model::Never:
                    break;
                case Model::Holding:
                    expected.mEnd = true;
                    mState[index] = Model::KeepsEnds;
                    break;
                case Model::Attached:
                    expected.mEnd = true;
                    break;
                case Model::KeepsEnds:
                    expected.mEnd = true;
                    expected.mMissed = !expected.mJoin.has_value();
                    break;
            }
        }
        mLength[*mStream] = mPosition;
        mOutput.End(end);
        mStream.reset();
    }

    // A random edit of the pipes: some indexes attached (some to a new consumer), the others removed.
    void Edit() {
        std::vector<uint64_t> attached;
        for (uint64_t index = 0; index < kIndexes; ++index) {
            if (std::bernoulli_distribution(0.5)(mRandom)) {
                attached.push_back(index);
            }
        }
        std::shuffle(attached.begin(), attached.end(), mRandom);
        Attach(attached, std::bernoulli_distribution(0.3)(mRandom), std::bernoulli_distribution(0.5)(mRandom));
    }

    // With `runs`, the node runs after the edit (a pass hands over what is due); otherwise the next push, or the next
    // edit, comes first.
    void Attach(const std::vector<uint64_t>& attached, bool newConsumers, bool runs = true) {
        mSteps += " attach {";
        for (const uint64_t index : attached) {
            mSteps += std::to_string(index);
        }
        mSteps += std::string("}") + (newConsumers ? " anew" : "") + (runs ? "" : " unrun") + ";";
        for (uint64_t index = 0; index < kIndexes; ++index) {
            const bool attach = std::find(attached.begin(), attached.end(), index) != attached.end();
            const bool replace = attach && mState[index] == Model::Attached && newConsumers;
            if (attach && mState[index] != Model::Attached) {
                if (mStream) {
                    // Joins the stream that runs, where it stands, unless it held it all along.
                    Expected& expected = mExpected[index][*mStream];
                    if (mState[index] != Model::Holding && !expected.mJoin) {
                        expected.mJoin = mPosition;
                    }
                }
                mState[index] = Model::Attached;
            } else if (!attach && mState[index] == Model::Attached) {
                mState[index] = Model::Holding;
            }
            if ((attach && mConsumers[index] == nullptr) || replace || (!attach && mConsumers[index] != nullptr)) {
                // The consumer that goes reads what reached it first, as a node stopped by the edit after its last
                // pass would have.
                if (mConsumers[index] != nullptr) {
                    mConsumers[index]->Read(mTaken[index], mFaults[index]);
                    mConsumers[index].reset();
                }
            }
        }
        // The graph connects the new consumers before the node starts again.
        for (const uint64_t index : attached) {
            if (mConsumers[index] == nullptr) {
                mConsumers[index] = std::make_unique<StreamConsumer>(mDock.GetOutputReader("out", index));
            }
        }
        mOutput.Open(mDock, "out", attached);
        if (runs) {
            mOutput.HandOver();
        }
    }

    void ReadAll() {
        for (uint64_t index = 0; index < kIndexes; ++index) {
            if (mConsumers[index] != nullptr) {
                mConsumers[index]->Read(mTaken[index], mFaults[index]);
            }
        }
    }

    std::mt19937 mRandom;
    TestSupport::TestInjector mInjector;
    InternalPipeDock mDock;
    StreamOutput mOutput;
    std::vector<Model> mState;
    std::vector<std::unique_ptr<StreamConsumer>> mConsumers;
    std::vector<std::map<uint64_t, Taken>> mTaken;
    std::vector<std::map<uint64_t, Expected>> mExpected;
    std::map<uint64_t, std::vector<std::string>> mFaults;
    std::optional<uint64_t> mStream;
    uint64_t mLastStream = 0;
    int64_t mPosition = 0;
    std::map<uint64_t, int64_t> mLength;
    // By stream, the units that went to no index.
    std::map<uint64_t, std::set<int64_t>> mSkipped;
    // What the sequence did, for a failure's message.
    std::string mSteps;
};

// Consumers the dock names, moved between the output's indexes, taken away and piped back to any index, in edits
// that a push may or may not follow before the next one: each gets what was held for it wherever it comes back, so
// none gets a unit or an end twice, and each loses only what a hold does not keep (the streams that begin and end
// while it is away, of which it gets the ends, marked as missed).
class MovedConsumerSequence {
public:
    explicit MovedConsumerSequence(uint32_t seed) : mRandom(seed), mInjector(1), mDock(mInjector.Get()) {
        mOutput.CarryStreams();
        for (uint64_t id = 0; id < kConsumers; ++id) {
            mConsumers.push_back(Consumer{id});
        }
        // Every consumer piped from the start, so that none comes new to an index another went from.
        std::vector<std::optional<uint64_t>> at(kIndexes + 1);
        for (uint64_t id = 0; id < kConsumers; ++id) {
            at[id] = id;
        }
        Edit(at, true);
    }

    void Run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const int kind = std::uniform_int_distribution<int>(0, 9)(mRandom);
            if (kind < 3) {
                RandomEdit();
            } else if (kind == 3) {
                if (mStream) {
                    End();
                } else {
                    Begin();
                }
            } else if (kind == 4 && mStream && Quiet()) {
                Skip(std::uniform_int_distribution<int64_t>(1, 5)(mRandom));
            } else if (mStream) {
                Push(std::uniform_int_distribution<int64_t>(1, 5)(mRandom));
            }
        }
        if (mStream) {
            End();
        }
        // Every consumer piped at last, so that everything held for it reaches it.
        std::vector<std::optional<uint64_t>> at(kIndexes + 1);
        for (uint64_t id = 0; id < kConsumers; ++id) {
            at[id] = id;
        }
        Edit(at, true);
        for (Consumer& consumer : mConsumers) {
            consumer.reader->Read(consumer.taken, consumer.faults);
        }
    }

    void Check() const {
        SCOPED_TRACE("steps:" + mSteps);
        for (const Consumer& consumer : mConsumers) {
            for (const auto& fault : consumer.faults) {
                ADD_FAILURE() << "consumer " << consumer.id << ": " << fault;
            }
            std::set<uint64_t> streams;
            for (const auto& [number, spans] : consumer.spans) {
                streams.insert(number);
            }
            for (const auto& [number, taken] : consumer.taken) {
                streams.insert(number);
            }
            for (const uint64_t number : streams) {
                std::vector<int64_t> units;
                const auto spans = consumer.spans.find(number);
                for (const auto& [from, to] : spans != consumer.spans.end() ? spans->second : Spans{}) {
                    for (int64_t unit = from; unit < to.value_or(mLength.at(number)); ++unit) {
                        if (!mSkipped.contains({number, unit})) {
                            units.push_back(unit);
                        }
                    }
                }
                const auto took = consumer.taken.find(number);
                const Taken got = took != consumer.taken.end() ? took->second : Taken{};
                std::vector<int64_t> sorted = got.mUnits;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(sorted, units) << "consumer " << consumer.id << ", stream " << number << ": its units";
                const auto ends = consumer.ends.find(number);
                EXPECT_EQ(got.mEnds, ends != consumer.ends.end() ? 1 : 0)
                    << "consumer " << consumer.id << ", stream " << number << ": its end";
                EXPECT_EQ(got.mMissed, ends != consumer.ends.end() && ends->second)
                    << "consumer " << consumer.id << ", stream " << number << ": whether its end says it was missed";
            }
        }
        EXPECT_EQ(mOutput.HeldBytes(), 0u) << "everything held reached its consumer";
    }

private:
    static constexpr uint64_t kConsumers = 3;
    using Spans = std::vector<std::pair<int64_t, std::optional<int64_t>>>;

    // How a consumer stands: piped (its index, in the test's edits), fed (as of the last hand-over), or away: held
    // for (the stream that ran when it went, or the next one) or keeping ends.
    struct Consumer {
        uint64_t id = 0;
        std::optional<uint64_t> index;
        // Piped since the last hand-over: a removal before the next one is a join that never happened.
        bool joinPending = false;
        bool fed = false;
        enum class Away { Held, KeepsEnds } away = Away::Held;
        bool missed = false;
        bool resumeDue = false;
        std::shared_ptr<StreamConsumer> reader;
        // The model: by stream, the units it is to get, whether it gets the end, and whether the end says it missed
        // the stream.
        std::map<uint64_t, Spans> spans;
        std::map<uint64_t, bool> ends;
        std::map<uint64_t, Taken> taken;
        std::vector<std::string> faults;
    };

    bool Quiet() const {
        return std::none_of(mConsumers.begin(), mConsumers.end(),
                            [](const Consumer& consumer) { return consumer.fed || consumer.index.has_value(); });
    }

    static void OpenSpan(Consumer& consumer, uint64_t stream, int64_t from) {
        Spans& spans = consumer.spans[stream];
        if (spans.empty() || spans.back().second) {
            spans.emplace_back(from, std::nullopt);
        }
    }

    // What the output's next hand-over does: each consumer piped now is fed from here on, behind what was held for
    // it; one that went is held for from here on.
    void HandedOver() {
        for (Consumer& consumer : mConsumers) {
            consumer.joinPending = false;
            const bool piped = consumer.index.has_value();
            if (piped && !consumer.fed) {
                if (consumer.away == Consumer::Away::KeepsEnds && mStream) {
                    // Taken up where the stream stands.
                    OpenSpan(consumer, *mStream, mPosition);
                }
                consumer.fed = true;
            } else if (!piped && consumer.fed) {
                consumer.fed = false;
                consumer.away = Consumer::Away::Held;
                consumer.missed = false;
            } else if (!piped && consumer.resumeDue) {
                consumer.away = Consumer::Away::Held;
                consumer.missed = false;
                if (mStream) {
                    OpenSpan(consumer, *mStream, mPosition);
                }
            }
            consumer.resumeDue = false;
        }
        mPending = false;
    }

    // A hand-over comes first when one is due, as the output's own operations do.
    void HandOverIfPending() {
        if (mPending) {
            HandedOver();
        }
    }

    void Begin() {
        HandOverIfPending();
        mStream = ++mLastStream;
        mSteps += " begin " + std::to_string(*mStream) + ";";
        mPosition = 0;
        for (Consumer& consumer : mConsumers) {
            if (consumer.fed || consumer.away == Consumer::Away::Held) {
                OpenSpan(consumer, *mStream, 0);
            } else {
                consumer.missed = true;
            }
        }
        mOutput.Begin(Opening(*mStream));
    }

    void Push(int64_t count) {
        HandOverIfPending();
        mSteps += " push " + std::to_string(count) + ";";
        mOutput.Push(Units(mPosition, count), count);
        mPosition += count;
    }

    void Skip(int64_t count) {
        HandOverIfPending();
        mSteps += " skip " + std::to_string(count) + ";";
        for (int64_t unit = mPosition; unit < mPosition + count; ++unit) {
            mSkipped.insert({*mStream, unit});
        }
        mOutput.Skip(count);
        mPosition += count;
    }

    void End() {
        HandOverIfPending();
        mSteps += " end;";
        for (Consumer& consumer : mConsumers) {
            if (consumer.fed || consumer.away == Consumer::Away::Held) {
                consumer.ends[*mStream] = false;
                if (!consumer.fed) {
                    consumer.away = Consumer::Away::KeepsEnds;
                }
            } else {
                consumer.ends[*mStream] = std::exchange(consumer.missed, false);
            }
        }
        mLength[*mStream] = mPosition;
        mOutput.End(std::make_shared<CaptureEndData>(*mStream));
        mStream.reset();
    }

    // Each consumer moved, taken away, piped back or left where it is, at random.
    void RandomEdit() {
        std::vector<std::optional<uint64_t>> at(kIndexes + 1);
        std::vector<uint64_t> free;
        for (uint64_t index = 0; index <= kIndexes; ++index) {
            free.push_back(index);
        }
        std::shuffle(free.begin(), free.end(), mRandom);
        for (const Consumer& consumer : mConsumers) {
            if (consumer.index && std::bernoulli_distribution(0.5)(mRandom)) {
                at[*consumer.index] = consumer.id;
                std::erase(free, *consumer.index);
            }
        }
        for (const Consumer& consumer : mConsumers) {
            const bool placed = std::find(at.begin(), at.end(), std::optional<uint64_t>(consumer.id)) != at.end();
            if (!placed && std::bernoulli_distribution(0.6)(mRandom) && !free.empty()) {
                at[free.back()] = consumer.id;
                free.pop_back();
            }
        }
        Edit(at, std::bernoulli_distribution(0.5)(mRandom));
    }

    // Pipes consumer at[k] to index k (none for an empty one); with `runs` the node runs after the edit.
    void Edit(const std::vector<std::optional<uint64_t>>& at, bool runs) {
        mSteps += " pipe {";
        std::vector<uint64_t> attached;
        for (uint64_t index = 0; index < at.size(); ++index) {
            mSteps += at[index] ? std::to_string(*at[index]) : std::string("-");
            if (at[index]) {
                attached.push_back(index);
            }
        }
        mSteps += std::string("}") + (runs ? "" : " unrun") + ";";
        for (Consumer& consumer : mConsumers) {
            const auto target = std::find(at.begin(), at.end(), std::optional<uint64_t>(consumer.id));
            const std::optional<uint64_t> index =
                target != at.end() ? std::optional<uint64_t>(static_cast<uint64_t>(target - at.begin())) : std::nullopt;
            if (index == consumer.index) {
                continue;
            }
            if (consumer.index) {
                // What reached it before the edit, as a node stopped by it after its last pass would have.
                consumer.reader->Read(consumer.taken, consumer.faults);
                if (consumer.joinPending && !consumer.fed && consumer.away == Consumer::Away::KeepsEnds) {
                    // Piped and taken away again before anything was handed over: a pipe removed in a stream, which
                    // is held for it from the next hand-over on.
                    consumer.resumeDue = true;
                }
                consumer.joinPending = false;
                // Its pipe goes with the edit.
                consumer.reader->Repipe(PipeReader());
            }
            consumer.index = index;
            if (index) {
                PipeReader reader = mDock.GetOutputReader("out", *index, PipeConsumer{consumer.id + 1, 1, "in", 0});
                if (consumer.reader == nullptr) {
                    consumer.reader = std::make_shared<StreamConsumer>(std::move(reader));
                } else {
                    consumer.reader->Repipe(std::move(reader));
                }
                consumer.joinPending = true;
            }
            mPending = true;
        }
        mOutput.Open(mDock, "out", attached);
        if (runs) {
            mOutput.HandOver();
            HandOverIfPending();
        }
    }

    std::mt19937 mRandom;
    TestSupport::TestInjector mInjector;
    InternalPipeDock mDock;
    StreamOutput mOutput;
    std::vector<Consumer> mConsumers;
    bool mPending = false;
    std::optional<uint64_t> mStream;
    uint64_t mLastStream = 0;
    int64_t mPosition = 0;
    std::map<uint64_t, int64_t> mLength;
    std::set<std::pair<uint64_t, int64_t>> mSkipped;
    std::string mSteps;
};

TEST(StreamOutputTest, AConsumerMovedBetweenIndexesTakesEachUnitOnceAndWhatWasHeldForIt) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        MovedConsumerSequence sequence(seed);
        sequence.Run(60);
        sequence.Check();
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

// A consumer whose hold another took, piped to an index where what was held for a third began before it went, takes
// none of that: it would get again what it took. It takes the stream up where it stands; the third gets its hold.
TEST(StreamOutputTest, AConsumerNeverTakesAHoldThatBeganBeforeItWent) {
    TestSupport::TestInjector injector(1);
    InternalPipeDock dock(injector.Get());
    StreamOutput output;
    output.CarryStreams();
    const auto pipe = [&](uint64_t index, uint64_t consumer) {
        return std::make_unique<StreamConsumer>(dock.GetOutputReader("out", index, PipeConsumer{consumer, 1, "in", 0}));
    };
    std::map<uint64_t, std::map<uint64_t, Taken>> taken;
    std::vector<std::string> faults;
    auto a = pipe(0, 1);
    auto b = pipe(1, 2);
    output.Open(dock, "out", {0, 1});
    output.Begin(Opening(1));
    output.Push(Units(0, 2), 2);
    // B goes: its hold begins at 2.
    b->Read(taken[2], faults);
    output.Open(dock, "out", {0});
    output.Push(Units(2, 3), 3);
    // A goes at 5, and C, new, comes to its index: C takes what was held for A.
    a->Read(taken[1], faults);
    auto c = pipe(0, 3);
    output.Open(dock, "out", {0});
    output.Push(Units(5, 2), 2);
    // A comes to B's index at 7: B's hold began at 2, before A went.
    a = pipe(1, 1);
    output.Open(dock, "out", {0, 1});
    output.Push(Units(7, 1), 1);
    output.End(std::make_shared<CaptureEndData>(1));
    // B comes back, to A's first index.
    c->Read(taken[3], faults);
    b = pipe(0, 2);
    output.Open(dock, "out", {0, 1});
    output.HandOver();
    for (auto* consumer : {a.get(), b.get(), c.get()}) {
        consumer->Read(taken[consumer == a.get() ? 1 : consumer == b.get() ? 2 : 3], faults);
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(taken[1][1].mUnits, (std::vector<int64_t>{0, 1, 2, 3, 4, 7})) << "A lacks what C took, 5 and 6";
    EXPECT_EQ(taken[2][1].mUnits, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7})) << "B, what was held for it";
    EXPECT_EQ(taken[3][1].mUnits, (std::vector<int64_t>{5, 6, 7})) << "C, from where A went";
    for (const uint64_t consumer : {1, 2, 3}) {
        EXPECT_EQ(taken[consumer][1].mEnds, 1) << consumer;
    }
}

TEST(StreamOutputTest, EveryConsumerTakesEachStreamFromWhereTheRulesSayAndLosesNothingHeld) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        StreamOutputSequence sequence(seed);
        sequence.Run(60);
        sequence.Check();
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

} // namespace
