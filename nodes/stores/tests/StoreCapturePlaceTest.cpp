// A store places each capture where the capture lies on its capture line, relative to the last capture it took part in,
// whatever it missed of the captures between; the capture's end says how far its stream ran, what the store lacks of
// it filled and named in one line.

#include "StoreTestSupport.h"

#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "support/LockedStdoutCapture.h"
#include "support/StoreTimeLineModel.h"
#include "support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace StoreTest;
using Tervan::Graph::CaptureCutoff;
using Tervan::Graph::CaptureEndData;
using Tervan::Graph::CaptureExtent;
using Tervan::Graph::SamplingConfigurationData;
using TestSupport::TempDirectory;

constexpr double kRate = 1000.0;
constexpr int64_t kPsPerSecond = 1'000'000'000'000;

// A capture as its records name it, starting `start` seconds into its capture line, counting the times it is marked
// as not stored whole.
struct Capture {
    Capture(uint64_t number, double start)
        : cutoff(std::make_shared<CaptureCutoff>("Capture of device 9", number, [this] { ++notWhole; })),
          lineStart(GraphTime() + start) {}

    // Its stream's record at `rate`, `resume` samples into it, a filter's `delay` later.
    std::shared_ptr<const SamplingConfigurationData> Stream(int64_t resume = 0,
                                                            int64_t delay = 0,
                                                            double rate = kRate) const {
        GraphTime zero;
        zero.AddSamples(resume + delay, rate);
        auto record = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{rate, zero}, 0.0);
        record->mCapture = cutoff;
        record->mCaptureNumber = cutoff->Number();
        record->mResumeSample = resume;
        record->mDelaySamples = delay;
        record->mCaptureStart = lineStart;
        return record;
    }
    // Its end, its stream having run `samples` samples, as long on its capture line.
    std::shared_ptr<const CaptureEndData> End(int64_t samples) const {
        auto end = std::make_shared<CaptureEndData>(cutoff->Number(), cutoff);
        end->mExtent = CaptureExtent{kRate, samples};
        end->mCaptureStart = lineStart;
        end->mCaptureLength = CaptureExtent{kRate, samples};
        return end;
    }
    // Its end from an output the capture did not enable: no extent, `samples` long on its capture line.
    std::shared_ptr<const CaptureEndData> EndWithoutExtent(int64_t samples) const {
        auto end = std::make_shared<CaptureEndData>(*End(samples));
        end->mExtent.reset();
        return end;
    }
    // Its end as an output kept it for a consumer that had no pipe while its stream went out there, with the extent
    // or without one.
    std::shared_ptr<const CaptureEndData> Kept(int64_t samples, bool extent = true) const {
        auto end = std::make_shared<CaptureEndData>(extent ? *End(samples) : *EndWithoutExtent(samples));
        end->mStreamMissed = true;
        return end;
    }

    int notWhole = 0;
    std::shared_ptr<CaptureCutoff> cutoff;
    GraphTime lineStart;
};

template <typename Kind>
class StoreCapturePlaceTest : public testing::Test {
protected:
    StoreCapturePlaceTest() : mHarness(MakeStarted<Kind>(1, 21)) {}

    void Push(std::shared_ptr<const Tervan::Graph::Data> record) { mHarness->Push(std::move(record)); }
    std::shared_ptr<const typename Kind::State> State() {
        mHarness->RunUntilIdle();
        mHarness->WaitForQueuedActions();
        return mHarness->GetStateAs<typename Kind::State>();
    }
    // The samples the store holds: its data interval at its rate.
    int64_t Held() {
        const auto state = State();
        return std::llround((state->mDataInterval.mEnd - state->mDataInterval.mBegin) * kRate);
    }
    GraphTime End() { return State()->mDataInterval.mEnd; }

    std::unique_ptr<TestSupport::NodeHarness> mHarness;
};

using Kinds = testing::Types<AnalogKind, DigitalKind>;
TYPED_TEST_SUITE(StoreCapturePlaceTest, Kinds);

// A capture whose stream reached the store only in part (its rest lost on the way) ends where its end says: the store
// fills what it lacks, names it in one line and marks the capture; the next capture starts where this one ends.
TYPED_TEST(StoreCapturePlaceTest, WhatAStoreLacksAtACapturesEndIsFilledAndNamed) {
    Capture first(1, 0.0);
    Capture second(2, 0.16);
    TestSupport::LockedStdoutCapture output;
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(96));
    this->Push(first.End(160));
    EXPECT_EQ(this->Held(), 160);
    EXPECT_EQ(this->State()->mStoredCaptureNumber, std::optional<uint64_t>(1));
    EXPECT_EQ(first.notWhole, 1);
    const auto lines =
        output.LinesStartingWith(std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21");
    ASSERT_EQ(lines.size(), 1u) << output.Text();
    EXPECT_THAT(lines[0], testing::HasSubstr("lacks 64 samples of capture 1"));
    EXPECT_THAT(lines[0], testing::HasSubstr("the capture is not stored whole"));

    this->Push(second.Stream());
    this->Push(TypeParam::MakeChunk(40));
    this->Push(second.End(40));
    EXPECT_EQ(this->End(), GraphTime() + 0.2) << "the second capture starts where the first ends";
    EXPECT_EQ(second.notWhole, 0);
}

// Another stream of the capture the store placed (the rest of one whose pipe went and came back elsewhere) lies where
// the capture does: a gap between the samples held and it is lacking, and filled; one at the samples' end goes on.
TYPED_TEST(StoreCapturePlaceTest, AnotherStreamOfTheCaptureLiesWhereTheCaptureDoes) {
    Capture first(1, 0.0);
    Capture second(2, 0.064);
    TestSupport::LockedStdoutCapture output;
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(64));
    this->Push(first.End(64));
    this->Push(second.Stream());
    this->Push(TypeParam::MakeChunk(32));
    this->Push(second.Stream(32));
    this->Push(TypeParam::MakeChunk(8));
    EXPECT_EQ(this->Held(), 104) << "going on where it stands";
    this->Push(second.Stream(48));
    this->Push(TypeParam::MakeChunk(8));
    EXPECT_EQ(this->Held(), 120) << "8 lacking before it, filled";
    this->Push(second.End(56));
    EXPECT_EQ(this->End(), GraphTime() + 0.12);
    EXPECT_EQ(second.notWhole, 1);
    EXPECT_THAT(output.Text(), testing::HasSubstr("lacks 8 samples of capture 2"));
}

// A capture none of whose stream reached the store (refused upstream) moves its time line all the same: the next
// capture starts where that one ends, and the samples between are filled when it comes.
TYPED_TEST(StoreCapturePlaceTest, ACaptureTheStoreGotNothingOfStillMovesItsTimeLine) {
    Capture first(1, 0.0);
    Capture refused(2, 0.048);
    Capture third(3, 0.348);
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(48));
    this->Push(first.End(48));
    this->Push(refused.End(300));
    EXPECT_EQ(this->End(), GraphTime() + 0.048) << "what it held, as it was";
    EXPECT_EQ(this->State()->mStoredCaptureNumber, std::optional<uint64_t>(2));
    this->Push(third.Stream());
    this->Push(TypeParam::MakeChunk(24));
    EXPECT_EQ(this->End(), GraphTime() + 0.372) << "the third capture lies after the one it missed";
}

// The rest of a capture that reaches the store after the capture's end is dropped, with one line, and its end
// changes nothing.
TYPED_TEST(StoreCapturePlaceTest, TheRestOfACaptureThatComesAfterItsEndIsDropped) {
    Capture first(1, 0.0);
    Capture second(2, 0.08);
    TestSupport::LockedStdoutCapture output;
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(48));
    this->Push(first.End(80));
    this->Push(second.Stream());
    this->Push(TypeParam::MakeChunk(24));
    this->Push(second.End(24));
    this->Push(first.Stream(48));
    this->Push(TypeParam::MakeChunk(32));
    this->Push(first.End(80));
    EXPECT_EQ(this->End(), GraphTime() + 0.104);
    EXPECT_EQ(this->State()->mStoredCaptureNumber, std::optional<uint64_t>(2));
    EXPECT_THAT(output.Text(),
                testing::HasSubstr("drops the rest of capture 1, which reaches it after the capture's end"));
}

// A store moved during a capture to another path of its channel takes the capture up there where it stood, whole, and
// its end; the rest of the capture that the output it left held for it comes after that end. Nothing else records a
// loss: the late rest alone says that the store took part of the capture from another output, and marks the capture.
TYPED_TEST(StoreCapturePlaceTest, ARestThatComesLateMarksTheCaptureWhenNothingElseSaysItsLoss) {
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    Capture first(1, 0.0);
    TestSupport::LockedStdoutCapture output;
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(48));
    // The other path, from where the store stands.
    this->Push(first.Stream(48));
    this->Push(TypeParam::MakeChunk(32));
    this->Push(first.End(80));
    EXPECT_EQ(first.notWhole, 0) << output.Text();
    EXPECT_EQ(output.LinesStartingWith(store).size(), 0u) << output.Text();
    // What the output it left held for it.
    this->Push(first.Stream(48));
    this->Push(TypeParam::MakeChunk(32));
    this->Push(first.End(80));
    EXPECT_EQ(this->End(), GraphTime() + 0.08) << "the rest is not stored";
    EXPECT_THAT(output.LinesStartingWith(store),
                testing::ElementsAre(testing::StartsWith(
                    store + " drops the rest of capture 1, which reaches it after the capture's end")));
    EXPECT_EQ(first.notWhole, 1);
}

// A capture the store refuses (another rate than the samples it holds) stays refused to its end: the end of an earlier
// capture that reaches it in the capture's middle (one an output kept for the pipe moved to it) leaves the open stream
// alone, and the rest of the stream from that output, where it stands, is not stored either, before or after that
// end. The capture's time passes over the store's time line all the same.
TYPED_TEST(StoreCapturePlaceTest, AnEarlierEndInARefusedCapturesMiddleStoresNothingOfIt) {
    struct Case {
        const char* name;
        bool endBeforeRest;
    };
    const Case cases[] = {{"the earlier end before the rest's record", true},
                          {"the earlier end after the rest's record", false}};
    constexpr double kOtherRate = 4 * kRate;
    TestSupport::LockedStdoutCapture output;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        this->mHarness = MakeStarted<TypeParam>(1, 21);
        Capture first(1, 0.0);
        Capture refused(2, 0.048);
        Capture third(3, 0.064);
        this->Push(first.Stream());
        this->Push(TypeParam::MakeChunk(48));
        this->Push(first.End(48));
        this->Push(refused.Stream(0, 0, kOtherRate));
        this->Push(TypeParam::MakeChunk(32));
        if (each.endBeforeRest) {
            this->Push(first.End(48));
        }
        this->Push(refused.Stream(32, 0, kOtherRate));
        if (!each.endBeforeRest) {
            this->Push(first.End(48));
        }
        this->Push(TypeParam::MakeChunk(32));
        EXPECT_EQ(this->Held(), 48) << "nothing of the refused capture stored";
        EXPECT_EQ(this->End(), GraphTime() + 0.048);
        this->Push(refused.End(64));
        this->Push(third.Stream());
        this->Push(TypeParam::MakeChunk(8));
        this->Push(third.End(8));
        EXPECT_EQ(this->End(), GraphTime() + 0.072) << "the third capture lies after the refused one";
        EXPECT_EQ(this->Held(), 72) << "the refused capture's time filled ahead of the third";
        EXPECT_EQ(third.notWhole, 0);
    }
}

// When the end of the capture whose stream is open was lost on the way (it went with a node removed), the next
// capture's record ends it: the store shows its number, lays the next capture where its capture line puts it, and
// fills what it lacks of the lost capture ahead of it, naming it in one line.
TYPED_TEST(StoreCapturePlaceTest, ALostEndIsTakenFromTheNextCapturesRecord) {
    Capture first(1, 0.0);
    Capture second(2, 0.072);
    TestSupport::LockedStdoutCapture output;
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(48));
    this->Push(second.Stream());
    EXPECT_EQ(this->State()->mStoredCaptureNumber, std::optional<uint64_t>(1));
    this->Push(TypeParam::MakeChunk(8));
    this->Push(second.End(8));
    EXPECT_EQ(this->End(), GraphTime() + 0.08);
    EXPECT_EQ(this->Held(), 80) << "the 24 samples it lacked filled";
    EXPECT_EQ(first.notWhole, 1) << "it lacked 24 samples";
    EXPECT_THAT(output.Text(), testing::HasSubstr("lacks 24 samples of capture 1"));
    EXPECT_EQ(second.notWhole, 0);
}

// A store takes part in every capture any record of which reaches it, refused or not, its end alone included: the
// next capture lies as far from that one as on the capture line, whatever the store held meanwhile. What of it would
// lie where the store holds samples already (a plug-in's simulation stored in between) is left out, counted in one
// line, and the capture is not stored whole; a store that took part in no capture starts at the epoch.
TYPED_TEST(StoreCapturePlaceTest, ACaptureLiesOnItsCaptureLineFromTheLastCaptureTheStoreTookPartIn) {
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    TestSupport::LockedStdoutCapture output;
    {
        // Only the end of the first capture reached it: the second still lies with it.
        Capture first(1, 0.0);
        Capture second(2, 0.2);
        this->Push(first.End(200));
        this->Push(second.Stream());
        this->Push(TypeParam::MakeChunk(16));
        this->Push(second.End(16));
        EXPECT_EQ(this->State()->mDataInterval.mBegin, GraphTime() + 0.2);
        EXPECT_EQ(this->End(), GraphTime() + 0.216);
    }
    {
        // Samples of no capture stored after the third capture (a simulation): the fourth lies on the capture line all
        // the same, its first samples left out.
        this->mHarness = MakeStarted<TypeParam>(1, 21);
        Capture third(3, 0.0);
        Capture fourth(4, 0.032);
        this->Push(third.Stream());
        this->Push(TypeParam::MakeChunk(32));
        this->Push(third.End(32));
        auto simulation = std::make_shared<SamplingConfigurationData>(SamplingConfiguration{kRate, GraphTime()}, 0.0);
        this->Push(simulation);
        this->Push(TypeParam::MakeChunk(24));
        EXPECT_EQ(this->Held(), 56);
        this->Push(fourth.Stream());
        this->Push(TypeParam::MakeChunk(40));
        this->Push(fourth.End(40));
        EXPECT_EQ(this->End(), GraphTime() + 0.072) << "the fourth capture ends where it ends on the capture line";
        EXPECT_EQ(fourth.notWhole, 1);
        EXPECT_THAT(output.Text(), testing::HasSubstr(store + " left out 24 samples of capture 4 that lay where it "
                                                              "held samples already; the capture is not stored "
                                                              "whole"));
    }
}

// Samples that come after a capture's end over the source that sent the capture, without a record of their own, are the
// rest of a capture's stream whose start went elsewhere: dropped, with one line that names their capture once the next
// record tells it (its end, or the next capture's record naming the capture before it), which it marks alone. A source
// connected since takes part in no capture until a capture's record comes: what it sends before goes on along the time
// line (a plug-in's simulation).
TYPED_TEST(StoreCapturePlaceTest, SamplesOutsideACapturesStreamAreChargedToTheirCaptureAndANewSourceGoesOn) {
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "told by the next capture's record" : "told by the capture's end");
        this->mHarness = MakeStarted<TypeParam>(1, 21);
        Capture first(1, 0.0);
        Capture lost(2, 0.064);
        Capture next(3, 0.096);
        TestSupport::LockedStdoutCapture output;
        this->Push(first.Stream());
        this->Push(TypeParam::MakeChunk(64));
        this->Push(first.End(64));
        this->Push(TypeParam::MakeChunk(16));
        EXPECT_EQ(this->Held(), 64) << "dropped";
        EXPECT_TRUE(output.LinesStartingWith(store + " drops").empty()) << "not before its capture is known";
        if (told) {
            auto record = std::const_pointer_cast<SamplingConfigurationData>(next.Stream());
            record->mPreviousCapture = lost.cutoff;
            record->mPreviousCaptureNumber = 2;
            this->Push(record);
            this->Push(TypeParam::MakeChunk(8));
            this->Push(next.End(8));
        } else {
            this->Push(lost.End(32));
        }
        this->State();
        const auto lines = output.LinesStartingWith(store + " drops");
        ASSERT_EQ(lines.size(), 1u) << output.Text();
        EXPECT_THAT(lines[0], testing::StartsWith(store + " drops 16 samples of capture 2 that reached it outside the "
                                                          "capture's stream, without its sampling configuration: they "
                                                          "have no place on a store's time line; the capture is not "
                                                          "stored whole"));
        EXPECT_EQ(lost.notWhole, 1);
        EXPECT_EQ(next.notWhole, 0);
        EXPECT_EQ(first.notWhole, 0);
    }

    // Another source: its samples go on where the time line stands.
    const int64_t held = this->Held();
    this->mHarness->DetachInput("in");
    this->mHarness->AttachInput("in");
    ASSERT_TRUE(this->mHarness->Start());
    this->Push(TypeParam::MakeChunk(24));
    EXPECT_EQ(this->Held(), held + 24);
}

// The end of a capture whose stream went out without the pipe that brings the end (kept for it by an output that had
// no pipe then): a store that took nothing of the capture lacks the whole of it, names it and marks it, and fills it
// at once, as its line says, so that the store shows the capture's number with the capture's end in its interval; one
// that has it already (from another pipe) takes nothing more of it.
TYPED_TEST(StoreCapturePlaceTest, AnEndOfAStreamMissedTellsAStoreThatHoldsNothingOfItWhatItLacks) {
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    Capture first(1, 0.0);
    Capture missed(2, 0.064);
    Capture third(3, 0.104);
    TestSupport::LockedStdoutCapture output;
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(64));
    this->Push(first.End(64));
    auto kept = std::make_shared<CaptureEndData>(*missed.End(40));
    kept->mStreamMissed = true;
    this->Push(kept);
    EXPECT_EQ(this->State()->mStoredCaptureNumber, std::optional<uint64_t>(2));
    EXPECT_EQ(this->Held(), 104) << "filled up to the capture's end";
    EXPECT_EQ(this->End(), GraphTime() + 0.104);
    const auto lines = output.LinesStartingWith(store + " lacks");
    ASSERT_EQ(lines.size(), 1u) << output.Text();
    EXPECT_THAT(lines[0], testing::StartsWith(store + " lacks 40 samples of capture 2 (its stream lost them"));
    EXPECT_EQ(missed.notWhole, 1);
    // The next capture lies after it; the same end again changes nothing.
    this->Push(kept);
    this->Push(third.Stream());
    this->Push(TypeParam::MakeChunk(8));
    this->Push(third.End(8));
    EXPECT_EQ(this->End(), GraphTime() + 0.112);
    EXPECT_EQ(output.LinesStartingWith(store + " lacks").size(), 1u) << output.Text();
    EXPECT_EQ(third.notWhole, 0);

    // A store that took the capture from another pipe takes nothing more from such an end.
    Capture fourth(4, 0.112);
    this->Push(fourth.Stream());
    this->Push(TypeParam::MakeChunk(16));
    this->Push(fourth.End(16));
    auto again = std::make_shared<CaptureEndData>(*fourth.End(16));
    again->mStreamMissed = true;
    this->Push(again);
    EXPECT_EQ(this->End(), GraphTime() + 0.128);
    EXPECT_EQ(fourth.notWhole, 0);
}

// The end of a capture, whichever way it reaches the store: once the store shows the capture's number, its data
// interval reaches the capture's end (but for a store that took nothing of a capture whose end came from an output the
// capture did not enable: nothing of its channel was captured), what it lacks is named in one line, and the capture is
// marked as not stored whole; no sample ever moves. Captures 1, 2 and 3 follow one another on the capture line, 80,
// 40 and 16 samples long at the store's rate; each row ends where the store is looked at.
TYPED_TEST(StoreCapturePlaceTest, EveryWayACapturesEndReachesTheStoreShowsTheCaptureUpToItsEnd) {
    using Records = std::vector<std::shared_ptr<const Tervan::Graph::Data>>;
    struct Captures {
        Capture first{1, 0.0};
        Capture second{2, 0.08};
        Capture third{3, 0.12};
    };
    struct Row {
        const char* name;
        std::function<Records(const Captures&)> records;
        uint64_t shown;
        // Where the data interval ends, in samples from the epoch.
        int64_t end;
        // What each line of the store says, in order.
        std::vector<std::string> lines;
        // How often captures 1, 2 and 3 were marked as not stored whole.
        std::array<int, 3> marks;
    };
    const auto chunk = [](uint64_t samples) { return TypeParam::MakeChunk(samples); };
    const auto kLacks = [](int samples, int capture) {
        return "lacks " + std::to_string(samples) + " samples of capture " + std::to_string(capture) + " (";
    };
    const std::string kLate = "drops the rest of capture 1, which reaches it after the capture's end";
    const std::vector<Row> rows{
        {"(a) behind its samples, whole",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80)};
         },
         1,
         80,
         {},
         {0, 0, 0}},
        {"(a) behind its samples, part of its stream lost on the way",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(48), c.first.End(80)};
         },
         1,
         80,
         {kLacks(32, 1)},
         {1, 0, 0}},
        {"(b) the rest held for a pipe added back, behind what came before",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(48), c.first.Stream(48), chunk(32), c.first.End(80)};
         },
         1,
         80,
         {},
         {0, 0, 0}},
        {"(b) the rest held for the consumer that went, taken by a store put in its place",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(48), chunk(32), c.first.End(80)};
         },
         1,
         80,
         {kLacks(48, 1)},
         {1, 0, 0}},
        {"(c) kept for a consumer not back, marked: a whole capture lacked",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.Kept(40)};
         },
         2,
         120,
         {kLacks(40, 2)},
         {0, 1, 0}},
        {"(c) kept marked, without an extent (the creator that kept it took the stream on an index the capture did not "
         "enable)",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.Kept(40, false)};
         },
         2,
         120,
         {kLacks(40, 2)},
         {0, 1, 0}},
        {"(d) rebuilt by the disaggregator on an output the capture enabled: as kept",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.Kept(40),
                     c.third.Stream(), chunk(16), c.third.End(16)};
         },
         3,
         136,
         {kLacks(40, 2)},
         {0, 1, 0}},
        {"(e1) from an output the capture did not enable, nothing of it taken: shown holding none of it",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.EndWithoutExtent(40)};
         },
         2,
         80,
         {},
         {0, 0, 0}},
        {"(e1) and the next capture at its place",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.EndWithoutExtent(40),
                     c.third.Stream(), chunk(16), c.third.End(16)};
         },
         3,
         136,
         {},
         {0, 0, 0}},
        {"(e2) from an output the capture did not enable, closing the stream taken on another index",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(24), c.first.EndWithoutExtent(80)};
         },
         1,
         80,
         {kLacks(56, 1)},
         {1, 0, 0}},
        {"(e2) and the rest held on the index it left, coming later",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(),   chunk(24), c.first.EndWithoutExtent(80),
                     c.first.Stream(24), chunk(56), c.first.End(80)};
         },
         1,
         80,
         {kLacks(56, 1), kLate},
         {1, 0, 0}},
        {"(f) kept marked after an end that showed the capture holding none of it, the capture the last placed",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.EndWithoutExtent(40), c.second.Kept(40)};
         },
         2,
         120,
         {kLacks(40, 2)},
         {0, 1, 0}},
        {"(f) the same, once a later capture is placed: named, nothing filled",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.EndWithoutExtent(40),
                     c.third.Stream(), chunk(16), c.third.End(16), c.second.Kept(40)};
         },
         3,
         136,
         {kLacks(40, 2)},
         {0, 1, 0}},
        {"(f) its whole stream held on the index left, coming after it showed the capture holding none of it: taken at "
         "its place",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(),  chunk(80), c.first.End(80), c.second.EndWithoutExtent(40),
                     c.second.Stream(), chunk(40), c.second.End(40)};
         },
         2,
         120,
         {},
         {0, 0, 0}},
        {"(f) kept marked after the capture was stored whole from another path: nothing more",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), c.second.Stream(), chunk(40),       c.second.End(40),
                     c.third.Stream(), chunk(16), c.third.End(16), c.second.Kept(40), c.third.Kept(16)};
         },
         3,
         136,
         {},
         {0, 0, 0}},
        {"(g) gone with a node removed: the next capture's record ends it where that one starts",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(48), c.second.Stream()};
         },
         1,
         80,
         {kLacks(32, 1)},
         {1, 0, 0}},
        {"(g) of a capture the store took the record of and none of its samples, the next capture's end from an "
         "output that capture did not enable ending it: the time line moves to its end",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), c.second.EndWithoutExtent(40)};
         },
         2,
         80,
         {kLacks(80, 1)},
         {1, 0, 0}},
        {"(g) the same when the store refuses the next capture (another rate)",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(48), c.second.Stream(0, 0, 4 * kRate)};
         },
         1,
         80,
         {kLacks(32, 1), "refuses"},
         {1, 0, 0}},
        {"(g) a refused capture's, the next capture's record refused too and its end lost as well: a stream of no "
         "capture after them goes on where the next capture starts",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80),
                     c.first.End(80),  c.second.Stream(0, 0, 4 * kRate),
                     chunk(64),        c.third.Stream(0, 0, 4 * kRate),
                     chunk(32),        MakeConfiguration(kRate, GraphTime()),
                     chunk(8)};
         },
         3,
         128,
         {"refuses", "refuses"},
         {0, 0, 0}},
        {"(h) carried by a bridge from its middle: samples outside its stream dropped, its end without an extent",
         [&](const Captures& c) -> Records {
             return {c.first.Stream(), chunk(80), c.first.End(80), chunk(24), c.second.EndWithoutExtent(40)};
         },
         2,
         80,
         {"drops 24 samples of capture 2 that reached it outside the capture's stream"},
         {0, 1, 0}},
    };
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        this->mHarness = MakeStarted<TypeParam>(1, 21);
        const Captures captures;
        TestSupport::LockedStdoutCapture output;
        for (const auto& record : row.records(captures)) {
            this->Push(record);
        }
        const auto state = this->State();
        EXPECT_EQ(state->mStoredCaptureNumber, std::optional<uint64_t>(row.shown));
        EXPECT_EQ(std::llround((state->mDataInterval.mEnd - GraphTime()) * kRate), row.end);
        // No row discards: the time line the store shows begins where its samples do (at its next sample, while it
        // holds none).
        if (state->mSamplingConfiguration.mSampleRate > 0.0) {
            EXPECT_EQ(std::llround((state->mDataInterval.mBegin - state->mSamplingConfiguration.mSampleZeroTime) *
                                   state->mSamplingConfiguration.mSampleRate),
                      0)
                << "sample zero";
        }
        const auto lines = output.LinesStartingWith(store);
        EXPECT_EQ(lines.size(), row.lines.size()) << output.Text();
        for (size_t line = 0; line < std::min(lines.size(), row.lines.size()); ++line) {
            EXPECT_THAT(lines[line], testing::HasSubstr(row.lines[line]));
        }
        EXPECT_EQ((std::array<int, 3>{captures.first.notWhole, captures.second.notWhole, captures.third.notWhole}),
                  row.marks);
    }
}

// The samples a store holds, with their numbers: its visible interval and each sample's value (level).
template <typename Kind>
std::pair<Tervan::SampleInterval, std::vector<int>> HeldValues(TestSupport::NodeHarness& harness) {
    const auto api = GetApi<Kind>(harness);
    const auto reader = api->GetReader();
    const Tervan::SampleInterval interval = reader.GetSampleInterval();
    std::vector<int> values;
    if constexpr (Kind::kAnalog) {
        reader.VisitSamples(interval, [&](std::span<const int16_t> samples) {
            values.insert(values.end(), samples.begin(), samples.end());
        });
    } else {
        int64_t at = interval.mBegin;
        reader.VisitRuns(interval, [&](int64_t end, Tervan::Digital::BitState level) {
            values.insert(values.end(), static_cast<size_t>(end - at), static_cast<int>(level));
            at = end;
        });
    }
    return {interval, values};
}

// A record that reaches a store after the store has moved on from its capture (the rest of a capture, all of a capture
// an output held for a consumer that went, a kept or marked end) is decided by the record and the state the store is
// in: it never disturbs the capture open here, which ends by its own end; what can lie at its place is stored there as
// if it had come in time; what cannot is dropped with a line that says why. Each row is a state the store is in when
// the late records come, and those records; each is taken every way they reach a store: as they come (a consumer back
// on the disaggregator's index it left, a store moved back between a creator's outputs, the disaggregator's input
// back), behind a restart (a move back across a Stop and a Start), and from a source connected since (a node put in
// the place of the one that went, a consumer replaced while the node did not run, a pipe added and removed again
// before the node ran). Where a row gives a witness, a store given those records in time holds the same samples.
// Captures 1, 2 and 3 follow one another on the capture line, 80, 40 and 16 samples long at the store's rate.
TYPED_TEST(StoreCapturePlaceTest, ALateRecordIsDecidedByTheRecordAndTheStoresStateWhicheverWayItComes) {
    using Records = std::vector<std::shared_ptr<const Tervan::Graph::Data>>;
    struct Captures {
        Capture first{1, 0.0};
        Capture second{2, 0.08};
        Capture third{3, 0.12};
    };
    // What a row sends the store: records, a clear at its last sample, a restore of a file of 48 samples that begin
    // at the epoch, and where the late records begin (the way they come applies there).
    struct Feed {
        std::function<void(const Records&)> send;
        std::function<void()> clear;
        std::function<void()> restore;
        std::function<void()> late;
    };
    struct Row {
        const char* name;
        std::function<void(Feed&, const Captures&)> feed;
        uint64_t shown;
        // Where the data interval begins and ends, in samples from the epoch.
        int64_t begin;
        int64_t end;
        std::vector<std::string> lines;
        // How often captures 1, 2 and 3 were marked as not stored whole.
        std::array<int, 3> marks;
        // What a store that took every capture in time holds (none: not compared).
        std::function<Records(const Captures&)> witness;
    };
    const auto chunk = [](uint64_t samples, int seed) { return TypeParam::MakeChunk(samples, seed); };
    const auto lacks = [](int samples, int capture) {
        return "lacks " + std::to_string(samples) + " samples of capture " + std::to_string(capture) + " (";
    };
    const auto late = [](int capture, const char* why) {
        return "drops the rest of capture " + std::to_string(capture) +
               ", which reaches it after the capture's end: " + why + "; the capture is not stored whole";
    };
    const char* kLater = "a later capture lies after it on its time line";
    const char* kHeld = "it holds samples at or after the capture's start";
    const char* kPast = "its time line has gone on past it";
    // Capture 1 whole, as a store takes it in time.
    const auto first = [&](const Captures& c) -> Records { return {c.first.Stream(), chunk(80, 1), c.first.End(80)}; };
    const auto firstAndSecond = [&](const Captures& c) -> Records {
        Records records = first(c);
        for (auto record : Records{c.second.Stream(), chunk(40, 2), c.second.End(40)}) {
            records.push_back(std::move(record));
        }
        return records;
    };
    const auto secondWhole = [&](const Captures& c) -> Records {
        return {c.second.Stream(), chunk(40, 2), c.second.End(40)};
    };
    const std::vector<Row> rows{
        {"the same capture still open: the rest held on the index it left goes on where the stream stands",
         [&](Feed& f, const Captures& c) {
             f.send({c.first.Stream(), chunk(48, 1)});
             f.late();
             f.send({c.first.Stream(48), TypeParam::MakeChunk(32, 1 + 48), c.first.End(80)});
         },
         1,
         0,
         80,
         {},
         {0, 0, 0},
         nullptr},
        {"a later capture open: the rest of the capture before dropped, the open one going on and ending by its end",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Stream(), chunk(24, 2)});
             f.late();
             f.send({c.first.Stream(48), chunk(32, 9), c.first.End(80)});
             f.send({c.second.Stream(24), TypeParam::MakeChunk(16, 2 + 24), c.second.End(40)});
         },
         2,
         0,
         120,
         {late(1, kLater)},
         {1, 0, 0},
         nullptr},
        {"a later capture open, its stream going on behind the late end without a record of its own",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Stream(), chunk(24, 2)});
             f.late();
             f.send({c.first.Stream(48), chunk(32, 9), c.first.End(80)});
             f.send({chunk(16, 3), c.second.End(40)});
         },
         2,
         0,
         120,
         {late(1, kLater)},
         {1, 0, 0},
         nullptr},
        {"a later capture open and refused (another rate): the late rest passes by, and the refused stream's samples "
         "behind its end are not stored either",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Stream(0, 0, 4 * kRate), chunk(96, 2)});
             f.late();
             f.send({c.first.Stream(48), chunk(32, 9), c.first.End(80)});
             f.send({chunk(64, 3), c.second.End(40)});
         },
         2,
         0,
         80,
         {"refuses a sampling configuration of 4000 samples/s", late(1, kLater)},
         {1, 0, 0},
         [&](const Captures& c) -> Records {
             Records records = first(c);
             for (auto record : Records{c.second.Stream(0, 0, 4 * kRate), chunk(160, 2), c.second.End(40)}) {
                 records.push_back(std::move(record));
             }
             return records;
         }},
        {"a later capture open, whose end without an extent then closes it: its rest lacked, filled and named",
         [&](Feed& f, const Captures& c) {
             f.send({c.first.Stream(), chunk(48, 1), c.first.Stream(48), chunk(32, 1), c.first.End(80)});
             f.send({c.second.Stream(), chunk(24, 2)});
             f.late();
             f.send({c.first.Stream(48), chunk(32, 9), c.first.End(80)});
             f.send({c.second.EndWithoutExtent(40)});
         },
         2,
         0,
         120,
         {late(1, kLater), lacks(16, 2)},
         {1, 1, 0},
         nullptr},
        {"a later capture open, and a kept end of a capture shown holding none of it: named only, the open capture "
         "filled and named by its own end",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40), c.third.Stream(), chunk(8, 3)});
             f.late();
             f.send({c.second.Kept(40)});
             f.send({c.third.End(16)});
         },
         3,
         0,
         136,
         {lacks(40, 2), lacks(8, 3)},
         {0, 1, 1},
         nullptr},
        {"samples dropped outside any stream before a late rest: charged to the capture the rest takes up",
         [&](Feed& f, const Captures& c) {
             f.send(firstAndSecond(c));
             f.send({chunk(8, 7)});
             f.late();
             f.send({c.first.Stream(48), chunk(32, 9), c.first.End(80)});
         },
         2,
         0,
         120,
         {"drops 8 samples of capture 1 that reached it outside the capture's stream", late(1, kLater)},
         {1, 0, 0},
         firstAndSecond},
        {"the capture shown holding none of it (its end from an index the capture did not enable): its stream held "
         "whole taken at its place",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40)});
             f.late();
             f.send(secondWhole(c));
         },
         2,
         0,
         120,
         {},
         {0, 0, 0},
         firstAndSecond},
        {"the capture shown holding none of it, and a later one so shown too: taken at its place, the later number "
         "still shown, the next capture at its place",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40), c.third.EndWithoutExtent(16)});
             f.late();
             f.send(secondWhole(c));
             f.send({Capture(4, 0.136).Stream(), chunk(8, 4)});
         },
         3,
         0,
         144,
         {},
         {0, 0, 0},
         nullptr},
        {"the capture shown holding none of it: its held rest taken at its place, what it lacks before filled and "
         "named",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40)});
             f.late();
             f.send({c.second.Stream(16), chunk(24, 2), c.second.End(40)});
         },
         2,
         0,
         120,
         {lacks(16, 2)},
         {0, 1, 0},
         nullptr},
        {"the capture shown holding none of it, and samples of no capture stored at its place since: dropped, its "
         "end then telling the store that it lacks all of it",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40)});
             f.send({MakeConfiguration(kRate, GraphTime() + 0.08), chunk(8, 7)});
             f.late();
             f.send(secondWhole(c));
         },
         2,
         0,
         120,
         {late(2, kHeld), lacks(40, 2)},
         {0, 1, 0},
         nullptr},
        {"the capture filled already (a kept, marked end): dropped",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Kept(40)});
             f.late();
             f.send(secondWhole(c));
         },
         2,
         0,
         120,
         {lacks(40, 2), late(2, kHeld)},
         {0, 1, 0},
         nullptr},
        {"a later capture placed: dropped, the later one as it was",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40), c.third.Stream(), chunk(16, 3), c.third.End(16)});
             f.late();
             f.send(secondWhole(c));
         },
         3,
         0,
         136,
         {late(2, kLater)},
         {0, 1, 0},
         nullptr},
        {"the capture refused by this store (another rate): its rest dropped",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Stream(0, 0, 4 * kRate), chunk(64, 2), c.second.End(40)});
             f.late();
             f.send({c.second.Stream(16, 0, 4 * kRate), chunk(96, 2), c.second.End(40)});
         },
         2,
         0,
         80,
         {"refuses", late(2, kPast)},
         {0, 1, 0},
         nullptr},
        {"no rate yet, the capture shown holding none of it: its stream taken at its place, at its rate",
         [&](Feed& f, const Captures& c) {
             f.send({c.first.EndWithoutExtent(80)});
             f.late();
             f.send(first(c));
         },
         1,
         0,
         80,
         {},
         {0, 0, 0},
         first},
        {"no rate yet, a whole capture lacked (the disaggregator's input back): named at the capture's rate, not "
         "filled, the next capture at its place",
         [&](Feed& f, const Captures& c) {
             f.send({c.first.EndWithoutExtent(80)});
             f.late();
             f.send({c.second.Kept(40)});
             f.send({c.third.Stream(), chunk(16, 3), c.third.End(16)});
         },
         3,
         120,
         136,
         {"lacks 40 samples of capture 2 at 1000 Hz: it holds no sample yet, so they are not filled"},
         {0, 1, 0},
         nullptr},
        {"no rate yet, a kept end after the capture was shown holding none of it: named, not filled",
         [&](Feed& f, const Captures& c) {
             f.send({c.first.EndWithoutExtent(80)});
             f.late();
             f.send({c.first.Kept(80)});
         },
         1,
         0,
         0,
         {"lacks 80 samples of capture 1 at 1000 Hz: it holds no sample yet, so they are not filled"},
         {1, 0, 0},
         nullptr},
        {"emptied by a clear, the capture shown holding none of it: taken at its place",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40)});
             f.clear();
             f.late();
             f.send(secondWhole(c));
         },
         2,
         80,
         120,
         {},
         {0, 0, 0},
         nullptr},
        {"emptied by a clear after the capture was filled: dropped, its time line gone on past it",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Kept(40)});
             f.clear();
             f.late();
             f.send(secondWhole(c));
         },
         2,
         120,
         120,
         {lacks(40, 2), late(2, kPast)},
         {0, 1, 0},
         nullptr},
        {"restored from a file since it was shown the capture holding none of it: taken after the file's samples",
         [&](Feed& f, const Captures& c) {
             f.send({c.first.EndWithoutExtent(80)});
             f.restore();
             f.late();
             f.send(first(c));
         },
         1,
         0,
         128,
         {},
         {0, 0, 0},
         nullptr},
        {"an open capture whose end was lost: a rest of the capture before dropped, the open one ended by the next "
         "capture's record where that one starts",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.Stream(), chunk(24, 2)});
             f.late();
             f.send({c.first.Stream(48), chunk(32, 9), c.first.End(80)});
             f.send({c.third.Stream(), chunk(16, 3), c.third.End(16)});
         },
         3,
         0,
         136,
         {late(1, kLater), lacks(16, 2)},
         {1, 1, 0},
         nullptr},
        {"a stream of no capture open (a plug-in's simulation): the capture shown holding none of it taken at its "
         "place",
         [&](Feed& f, const Captures& c) {
             f.send(first(c));
             f.send({c.second.EndWithoutExtent(40), MakeConfiguration(kRate, GraphTime() + 0.08)});
             f.late();
             f.send(secondWhole(c));
         },
         2,
         0,
         120,
         {},
         {0, 0, 0},
         firstAndSecond},
    };
    enum class Way { kAsTheyCome, kBehindARestart, kFromANewSource };
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    TempDirectory folder;
    const auto file = folder / "file.bin";
    {
        auto writer = MakeStarted<TypeParam>(1, 22);
        writer->Push(MakeConfiguration(kRate, GraphTime()));
        writer->Push(chunk(48, 5));
        writer->RunUntilIdle();
        writer->WaitForQueuedActions();
        Spill(*writer, file);
    }
    for (const Row& row : rows) {
        for (const Way way : {Way::kAsTheyCome, Way::kBehindARestart, Way::kFromANewSource}) {
            SCOPED_TRACE(std::string(row.name) + (way == Way::kAsTheyCome       ? ", as they come"
                                                  : way == Way::kBehindARestart ? ", behind a restart"
                                                                                : ", from a source connected since"));
            this->mHarness = MakeStarted<TypeParam>(1, 21);
            const Captures captures;
            TestSupport::LockedStdoutCapture output;
            Feed feed;
            feed.send = [&](const Records& records) {
                for (const auto& record : records) {
                    this->Push(record);
                }
            };
            feed.clear = [&] {
                const auto state = this->State();
                Discard(*this->mHarness, state->mDataInterval.mEnd + -1.0 / kRate);
                this->State();
            };
            feed.restore = [&] {
                this->State();
                Restore(*this->mHarness, file);
                this->State();
            };
            feed.late = [&] {
                if (way == Way::kFromANewSource) {
                    this->mHarness->RunUntilIdle();
                    this->mHarness->DetachInput("in");
                    this->mHarness->AttachInput("in");
                }
                if (way != Way::kAsTheyCome) {
                    this->mHarness->RunUntilIdle();
                    this->mHarness->Stop();
                    ASSERT_TRUE(this->mHarness->Start());
                }
            };
            row.feed(feed, captures);
            const auto state = this->State();
            EXPECT_EQ(state->mStoredCaptureNumber, std::optional<uint64_t>(row.shown));
            EXPECT_EQ(std::llround((state->mDataInterval.mBegin - GraphTime()) * kRate), row.begin);
            EXPECT_EQ(std::llround((state->mDataInterval.mEnd - GraphTime()) * kRate), row.end);
            const auto lines = output.LinesStartingWith(store);
            EXPECT_EQ(lines.size(), row.lines.size()) << output.Text();
            for (size_t line = 0; line < std::min(lines.size(), row.lines.size()); ++line) {
                EXPECT_THAT(lines[line], testing::HasSubstr(row.lines[line]));
            }
            EXPECT_EQ((std::array<int, 3>{captures.first.notWhole, captures.second.notWhole, captures.third.notWhole}),
                      row.marks);
            if (row.witness) {
                auto witness = MakeStarted<TypeParam>(1, 23);
                const Captures again;
                for (const auto& record : row.witness(again)) {
                    witness->Push(record);
                }
                witness->RunUntilIdle();
                witness->WaitForQueuedActions();
                EXPECT_EQ(HeldValues<TypeParam>(*this->mHarness), HeldValues<TypeParam>(*witness));
                EXPECT_EQ(this->mHarness->template GetStateAs<typename TypeParam::State>()->mSamplingConfiguration,
                          witness->template GetStateAs<typename TypeParam::State>()->mSamplingConfiguration);
            }
        }
    }
}

// Random sequences of what reaches a store's input while consumers upstream go and come back (fixed seeds), against the
// model of the stores' time lines: captures taken in time, whole or in part, or carried on from another index where
// they stood; ended by their end with its extent, by one without (from an index the capture did not enable), by a kept
// end that says the stream went out without the consumer, or by the next capture's record where their end was lost;
// refused at another rate; and what an output held for a consumer that went (a capture's rest or all of it behind its
// record, or its kept end), handed over later: between captures, or in the middle of a later capture's stream. Now
// and then a clear at the last sample or a restart between captures. After each capture, the store's data interval,
// the number it shows and its lines agree with the model, and the lines name every late record as the model decides
// it.
TYPED_TEST(StoreCapturePlaceTest, LateRecordsInRandomOrderFollowTheTimeLineModel) {
    namespace Model = TestSupport::StoreTimeLine;
    using Record = std::shared_ptr<const Tervan::Graph::Data>;
    const std::string store = std::string(TypeParam::kAnalog ? "Analog" : "Digital") + " store node 21";
    constexpr int kCaptures = 10;
    constexpr Model::Ps kPeriod = kPsPerSecond / static_cast<Model::Ps>(kRate);
    int late = 0;
    int atPlace = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto pick = [&](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };
        this->mHarness = MakeStarted<TypeParam>(1, 21);
        TestSupport::LockedStdoutCapture output;
        Model::ModelStore model;
        model.analog = TypeParam::kAnalog;
        std::string steps;
        // What reaches the store, each record also taken by the model as the store takes it.
        struct Sent {
            Record record;
            std::function<void()> model;
        };
        std::deque<std::vector<Sent>> held;
        const auto send = [&](const std::vector<Sent>& records) {
            for (const Sent& each : records) {
                this->Push(each.record);
                each.model();
            }
        };
        std::vector<std::unique_ptr<Capture>> captures;
        int64_t lineStart = 0;
        for (int number = 1; number <= kCaptures; ++number) {
            const int64_t length = 8 * (1 + pick(8));
            captures.push_back(std::make_unique<Capture>(number, static_cast<double>(lineStart) / kRate));
            const Capture& capture = *captures.back();
            const Model::Ps start = lineStart * kPeriod;
            const auto uint = static_cast<uint64_t>(number);
            const auto stream = [&, start, uint](int64_t resume, double rate = kRate) {
                return Sent{capture.Stream(resume, 0, rate), [&model, start, uint, resume, rate] {
                                model.Record(rate, resume * Model::PeriodOf(rate), 0, resume, uint, start);
                            }};
            };
            const auto chunk = [&](int64_t samples) {
                return Sent{TypeParam::MakeChunk(static_cast<uint64_t>(samples), number),
                            [&model, samples] { model.Chunk(samples, nullptr); }};
            };
            const auto end = [&, start, uint, length](std::shared_ptr<const CaptureEndData> record) {
                return Sent{
                    record, [&model, start, uint, length, record] {
                        Model::Ending ending;
                        const auto extent =
                            record->mExtent
                                ? std::optional<Model::Extent>(Model::Extent{kRate, record->mExtent->mSamples})
                                : std::nullopt;
                        model.End(uint, extent, Model::Extent{kRate, length}, start, ending, record->mStreamMissed);
                    }};
            };
            // A held stream, or held end, handed over while this capture's stream runs.
            const int midway = held.empty() || pick(3) != 0 ? -1 : pick(3);
            const auto handOver = [&](int at) {
                if (at == midway) {
                    steps += " (held handed over)";
                    send(held.front());
                    held.pop_front();
                }
            };
            const int64_t part = 8 * pick(static_cast<int>(length / 8));
            const int fate = pick(9);
            steps += "\ncapture " + std::to_string(number) + " of " + std::to_string(length) + ": ";
            switch (fate) {
                case 0:
                    steps += "whole";
                    send({stream(0), chunk(part)});
                    handOver(0);
                    send({chunk(length - part), end(capture.End(length))});
                    break;
                case 1:
                    steps += "taken in part";
                    send({stream(0), chunk(part)});
                    handOver(0);
                    send({end(capture.End(length))});
                    break;
                case 2:
                    steps += "carried on from another index where it stood";
                    send({stream(0), chunk(part)});
                    handOver(0);
                    send({stream(part), chunk(length - part), end(capture.End(length))});
                    break;
                case 3:
                    steps += "shown holding none of it, its stream held whole";
                    handOver(0);
                    send({end(capture.EndWithoutExtent(length))});
                    held.push_back({stream(0), chunk(length), end(capture.End(length))});
                    break;
                case 4:
                    steps += "taken in part, ended without an extent, its rest held";
                    send({stream(0), chunk(part)});
                    handOver(0);
                    send({end(capture.EndWithoutExtent(length))});
                    held.push_back({stream(part), chunk(length - part), end(capture.End(length))});
                    break;
                case 5:
                    steps += "shown holding none of it, a kept end held";
                    send({end(capture.EndWithoutExtent(length))});
                    held.push_back({end(capture.Kept(length))});
                    handOver(0);
                    break;
                case 6:
                    steps += "kept for a consumer that went";
                    handOver(0);
                    send({end(capture.Kept(length))});
                    break;
                case 7:
                    steps += "refused at another rate";
                    send({stream(0, 4 * kRate), chunk(4 * part)});
                    handOver(0);
                    send({end(capture.End(length))});
                    break;
                default:
                    steps += "its end lost";
                    send({stream(0), chunk(part)});
                    handOver(0);
                    break;
            }
            lineStart += length;
            if (!held.empty() && pick(3) == 0) {
                steps += "; held handed over";
                send(held.front());
                held.pop_front();
            }
            if (pick(8) == 0 && model.Holds()) {
                steps += "; cleared";
                const auto state = this->State();
                Discard(*this->mHarness, state->mDataInterval.mEnd + -1.0 / state->mSamplingConfiguration.mSampleRate);
                model.Discard(model.Samples().mEnd - 1);
            } else if (pick(8) == 0) {
                steps += "; restarted";
                this->mHarness->RunUntilIdle();
                this->mHarness->Stop();
                ASSERT_TRUE(this->mHarness->Start());
                model.Start();
            }
            const auto state = this->State();
            const auto [begin, finish] = model.Interval();
            EXPECT_LT(Model::Off(state->mDataInterval.mBegin, begin), Model::kTolerance) << steps;
            EXPECT_LT(Model::Off(state->mDataInterval.mEnd, finish), Model::kTolerance) << steps;
            EXPECT_EQ(state->mStoredCaptureNumber, model.stored) << steps;
            const Model::StoreLines said = Model::StoreLinesIn(output.Text(), store);
            EXPECT_TRUE(said.faults.empty()) << output.Text();
            EXPECT_EQ(Model::EndingsText(said.endings), Model::EndingsText(model.endings)) << steps;
            EXPECT_EQ(Model::LateText(said.late), Model::LateText(model.lateDrops)) << steps;
            EXPECT_EQ(Model::DropsText(said.outside), Model::DropsText(model.outsideDrops)) << steps;
            if (testing::Test::HasFailure()) {
                return;
            }
        }
        late += static_cast<int>(model.lateDrops.size());
        atPlace += model.seen.atPlace;
    }
    // The sequences met both outcomes of a late stream, many times (the seeds decide how often: 49 and 264).
    EXPECT_GT(atPlace, 30);
    EXPECT_GT(late, 150);
}

// A store restored from a file took part in no capture: the next capture lies right after the file's samples, as in
// the store that goes on.
TYPED_TEST(StoreCapturePlaceTest, ARestoredStorePlacesTheNextCaptureAfterTheFilesSamples) {
    Capture first(1, 0.0);
    Capture second(2, 0.048);
    this->Push(first.Stream());
    this->Push(TypeParam::MakeChunk(48));
    this->Push(first.End(48));
    this->State();
    TempDirectory folder;
    const auto file = folder / "store.bin";
    Spill(*this->mHarness, file);
    this->State();

    auto restored = MakeStarted<TypeParam>(1, 22);
    Restore(*restored, file);
    restored->WaitForQueuedActions();
    auto next = std::make_shared<SamplingConfigurationData>(*second.Stream());
    next->mPreviousCapture = first.cutoff;
    next->mPreviousCaptureNumber = 1;
    for (auto* store : {this->mHarness.get(), restored.get()}) {
        store->Push(next);
        store->Push(TypeParam::MakeChunk(16));
        store->Push(second.End(16));
        store->RunUntilIdle();
        store->WaitForQueuedActions();
        const auto state = store->template GetStateAs<typename TypeParam::State>();
        EXPECT_EQ(state->mDataInterval.mBegin, GraphTime());
        EXPECT_EQ(state->mDataInterval.mEnd, GraphTime() + 0.064);
    }
    EXPECT_EQ(first.notWhole, 0);
}

} // namespace
