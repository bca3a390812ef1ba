// A store places each capture where the capture lies on its capture line, relative to the last capture it took part in,
// whatever it missed of the captures between; the capture's end says how far its stream ran, what the store lacks of
// it filled and named in one line.

#include "StoreTestSupport.h"

#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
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
