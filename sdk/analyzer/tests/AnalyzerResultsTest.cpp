/*
 * One thread plays both sides of a results object: the analyzer adding frames, markers and
 * strings, and the host querying ranges, discarding frames and fetching text. Most tests share a
 * fixture that records each reported memory change, so the sum can be checked against the object's
 * own account and a single call's effect can be read from the latest entry. Frame indices stay
 * absolute when old frames are dropped, and the expected ranges and runs are written in those
 * indices. The last tests build their own objects, for shared copies and for calls that have no
 * effect.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "AnalyzerTestSupport.h"
#include "analyzer/results/AnalyzerResultsData.h"

namespace {

using AnalyzerTestSupport::MakeFrame;
using AnalyzerTestSupport::TestResults;
using MarkerType = AnalyzerResults::MarkerType;

// Results whose memory callback sums every change it is told, as the host's account does.
class ResultsFixture : public ::testing::Test {
protected:
    // The callback is set in the constructor body, when mReported and mChanges already exist, and
    // before any test adds data. A later start would leave the sum short of the account.
    ResultsFixture() {
        mResults.Data().SetMemoryChangeCallback([this](long long change) {
            mReported += change;
            mChanges.push_back(change);
        });
    }

    // Frames [0,9], [10,19], [20,29].
    void AddThreeFrames() {
        for (S64 start = 0; start < 30; start += 10) {
            mResults.AddFrame(MakeFrame(start, start + 9));
        }
    }

    TestResults mResults;
    long long mReported = 0;
    // Kept in order of arrival: an unchanged size shows that a call reported nothing, and back()
    // shows what the latest reporting call changed.
    std::vector<long long> mChanges;
    Channel mChannel{0, 1, ChannelDataType::Digital};
};

TEST_F(ResultsFixture, FrameIndicesAreAbsoluteAndSurviveDiscarding) {
    EXPECT_EQ(mResults.AddFrame(MakeFrame(0, 9, 100)), 0u);
    for (S64 start = 10; start < 50; start += 10) {
        // The payload is the start plus 100, so it identifies the frame whatever its index: the
        // one starting at 30 carries 130.
        mResults.AddFrame(MakeFrame(start, start + 9, static_cast<U64>(start) + 100));
    }
    // Frames 0 to 2 end at 9, 19 and 29, all before 30, and go. Frame 3 starts at 30 and stays.
    mResults.Data().DiscardFramesOlderThan(30);
    EXPECT_EQ(mResults.Data().GetFirstFrame(), 3u);
    EXPECT_EQ(mResults.GetNumFrames(), 5u);
    // The next index is the one it would have been without discarding.
    EXPECT_EQ(mResults.AddFrame(MakeFrame(50, 59)), 5u);
    EXPECT_EQ(mResults.GetFrame(3).mData1, 130u);
    EXPECT_EQ(mResults.GetFrame(4).mData1, 140u);
}

TEST_F(ResultsFixture, GetFrameRefusesDiscardedAndMissingIndices) {
    AddThreeFrames();
    // Sample 15 lies inside frame 1 [10,19]. A frame goes only when its last sample is before the
    // limit, so just frame 0 is dropped.
    mResults.Data().DiscardFramesOlderThan(15);
    ASSERT_EQ(mResults.Data().GetFirstFrame(), 1u);
    try {
        mResults.GetFrame(0);
        FAIL() << "a discarded frame was returned";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Index not available");
    }
    // The count includes the discarded frame, so it is 3 here, one past the last index.
    EXPECT_THROW(mResults.GetFrame(mResults.GetNumFrames()), std::out_of_range);
    EXPECT_EQ(mResults.GetFrame(1).mStartingSampleInclusive, 10);
}

TEST_F(ResultsFixture, FrameCopiesCarryEveryField) {
    // The fields get different values, so a swapped one shows, and the payload fills all 64 bits,
    // so a truncated one does too. The start is negative because samples are signed.
    Frame frame = MakeFrame(-4, 7, 0x1122334455667788ull);
    frame.mData2 = 99;
    frame.mType = 3;
    frame.mFlags = 0x81;
    mResults.AddFrame(frame);
    const Frame copy = mResults.GetFrame(0);
    EXPECT_EQ(copy.mStartingSampleInclusive, -4);
    EXPECT_EQ(copy.mEndingSampleInclusive, 7);
    EXPECT_EQ(copy.mData1, 0x1122334455667788ull);
    EXPECT_EQ(copy.mData2, 99u);
    EXPECT_EQ(copy.mType, 3);
    EXPECT_TRUE(copy.HasFlag(0x80));
    EXPECT_TRUE(copy.HasFlag(0x01));
    EXPECT_FALSE(copy.HasFlag(0x02));
}

TEST_F(ResultsFixture, DiscardingBeforeTheFirstFrameOrOnNoFramesChangesNothing) {
    // Discarding with no frames must not move the first index: the frames added next still start
    // at 0.
    mResults.Data().DiscardFramesOlderThan(100);
    AddThreeFrames();
    mResults.Data().DiscardFramesOlderThan(0);
    EXPECT_EQ(mResults.Data().GetFirstFrame(), 0u);
    mResults.Data().DiscardFramesOlderThan(20);
    // Taken after the discard that did drop frames 0 and 1, so it isolates the next call.
    const size_t changesBefore = mChanges.size();
    // Below the first retained frame's start (now 20): nothing happens, nothing is reported.
    mResults.Data().DiscardFramesOlderThan(15);
    EXPECT_EQ(mResults.Data().GetFirstFrame(), 2u);
    EXPECT_EQ(mChanges.size(), changesBefore);
    EXPECT_EQ(mReported, mResults.Data().GetMemoryBytes());
}

TEST_F(ResultsFixture, FramesInRange) {
    AddThreeFrames();
    struct Case {
        S64 mStart;
        S64 mEnd;
        std::optional<std::pair<U64, U64>> mExpected;
    };
    // Frame ends and range ends are both inclusive, and a partial overlap counts. The range 9 to
    // 10 therefore touches the last sample of frame 0 and the first of frame 1, giving {0, 1}.
    const Case cases[] = {
        {12, 15, std::pair<U64, U64>{1, 1}},
        {12, 25, std::pair<U64, U64>{1, 2}},
        {30, 40, std::nullopt},
        {-5, 5, std::pair<U64, U64>{0, 0}},
        {0, 100, std::pair<U64, U64>{0, 2}},
        {9, 10, std::pair<U64, U64>{0, 1}},
        {-20, -10, std::nullopt},
    };
    for (const Case& c : cases) {
        // 77 is no index here, so an output left unwritten would show. When nothing is found both
        // outputs become 0, whereas the marker query leaves them as they were.
        U64 first = 77;
        U64 last = 77;
        const bool found = mResults.GetFramesInRange(c.mStart, c.mEnd, &first, &last);
        EXPECT_EQ(found, c.mExpected.has_value()) << c.mStart << ".." << c.mEnd;
        if (c.mExpected) {
            EXPECT_EQ(first, c.mExpected->first) << c.mStart << ".." << c.mEnd;
            EXPECT_EQ(last, c.mExpected->second) << c.mStart << ".." << c.mEnd;
        } else {
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(last, 0u);
        }
    }
}

TEST_F(ResultsFixture, FramesInRangeCountsDiscardedFrames) {
    AddThreeFrames();
    // Frame 0 ends at 9 and goes. The query still starts at sample 0, but its answer begins at the
    // first retained frame, under its original index 1.
    mResults.Data().DiscardFramesOlderThan(10);
    U64 first = 0;
    U64 last = 0;
    ASSERT_TRUE(mResults.GetFramesInRange(0, 12, &first, &last));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 1u);
}

// Frames added out of order (one ending before the frame before it, one beginning before it) are kept; the host is
// told the first that ended early, and finds a range's frames in runs that are each in order. A break whose frame
// follows a discarded one divides nothing.
TEST_F(ResultsFixture, FramesOutOfOrderAreKeptAndFoundInRunsInOrder) {
    U64 index = 0;
    EXPECT_FALSE(mResults.Data().GetFirstFrameOutOfOrder(&index));
    // 0 [0,9], 1 [10,19], 2 [12,14] ends early, 3 [20,29], 4 [5,40] begins early, 5 [30,39] ends early, 6 [41,50].
    for (const auto& [first, last] :
         std::vector<std::pair<S64, S64>>{{0, 9}, {10, 19}, {12, 14}, {20, 29}, {5, 40}, {30, 39}, {41, 50}}) {
        mResults.AddFrame(MakeFrame(first, last));
    }
    ASSERT_TRUE(mResults.Data().GetFirstFrameOutOfOrder(&index));
    // Frame 2 ends at 14, before frame 1's 19. Frame 5 ends early too, but does not replace the
    // first one.
    EXPECT_EQ(index, 2u);
    // A refused query becomes one pair of maximum values, which no real run can have. That keeps
    // it apart from a successful query that found no runs.
    const auto runs = [this](S64 first, S64 last, U64 most = 100) {
        std::vector<std::pair<U64, U64>> found;
        if (!mResults.Data().GetOrderedFrameRunsInRange(first, last, most, &found)) {
            found.assign(1, {~U64{0}, ~U64{0}});
        }
        return found;
    };
    using Runs = std::vector<std::pair<U64, U64>>;
    // The breaks at 2, 4 and 5 cut the seven frames into four runs. Within each run both the
    // starts and the ends ascend.
    EXPECT_EQ(runs(0, 100), (Runs{{0, 1}, {2, 3}, {4, 4}, {5, 6}}));
    // Sample 13 lies in frames 1, 2 and 4. Runs are trimmed to the frames that overlap, so {0, 1}
    // shrinks to {1, 1}, {2, 3} to {2, 2}, and {5, 6} drops out.
    EXPECT_EQ(runs(13, 13), (Runs{{1, 1}, {2, 2}, {4, 4}}));
    EXPECT_EQ(runs(45, 60), (Runs{{6, 6}}));
    EXPECT_EQ(runs(60, 70), Runs{});
    // The range needs four runs and three are allowed: the call returns false instead of giving
    // the first three.
    EXPECT_EQ(runs(0, 100, 3), (Runs{{~U64{0}, ~U64{0}}}));
    // The last two arguments are inclusive index bounds. Frame 3 ends at 29, so sample 25 gives 3.
    // Neither frame reaches sample 35, so the answer is 4, one past the upper bound; it means none
    // was found, even though frame 4 does end later.
    EXPECT_EQ(mResults.Data().FindFrameEndingAtOrAfter(25, 2, 3), 3u);
    EXPECT_EQ(mResults.Data().FindFrameEndingAtOrAfter(35, 2, 3), 4u);
    // The comparison is strict: frame 2 begins at 12, which is not after 12, so frame 3 is the
    // answer. From 11 it is frame 2.
    EXPECT_EQ(mResults.Data().FindFrameBeginningAfter(12, 2, 3), 3u);
    EXPECT_EQ(mResults.Data().FindFrameBeginningAfter(11, 2, 3), 2u);
    // Index 6 is the last frame, so an upper bound of 7 is refused.
    EXPECT_THROW(mResults.Data().FindFrameEndingAtOrAfter(0, 2, 7), std::out_of_range);
    // The same frames in the order of their samples: by first sample, then last, then index.
    const auto bySample = [this](S64 first, S64 last) {
        std::vector<AnalyzerResultsData::FrameSamples> frames;
        mResults.Data().GetFramesInRangeBySample(first, last, &frames);
        std::vector<std::tuple<U64, S64, S64>> found;
        for (const auto& frame : frames) {
            found.emplace_back(frame.mIndex, frame.mStartingSampleInclusive, frame.mEndingSampleInclusive);
        }
        return found;
    };
    using Found = std::vector<std::tuple<U64, S64, S64>>;
    // Frame 4 begins at 5, so it comes between frames 0 and 1 here, although it was added after
    // frame 3.
    EXPECT_EQ(bySample(0, 100),
              (Found{{0, 0, 9}, {4, 5, 40}, {1, 10, 19}, {2, 12, 14}, {3, 20, 29}, {5, 30, 39}, {6, 41, 50}}));
    EXPECT_EQ(bySample(13, 13), (Found{{4, 5, 40}, {1, 10, 19}, {2, 12, 14}}));
    EXPECT_EQ(bySample(60, 70), Found{});

    // Frames 0 to 2 end before sample 20 and go: frame 3 now opens the first run.
    mResults.Data().DiscardFramesOlderThan(20);
    ASSERT_EQ(mResults.Data().GetFirstFrame(), 3u);
    EXPECT_EQ(runs(0, 100), (Runs{{3, 3}, {4, 4}, {5, 6}}));
    EXPECT_EQ(bySample(0, 100), (Found{{4, 5, 40}, {3, 20, 29}, {5, 30, 39}, {6, 41, 50}}));
    // The lower bound 2 now names a discarded frame, which is refused just like a bound past the
    // end.
    EXPECT_THROW(mResults.Data().FindFrameEndingAtOrAfter(0, 2, 3), std::out_of_range);
    // Told even once that frame is gone.
    ASSERT_TRUE(mResults.Data().GetFirstFrameOutOfOrder(&index));
    EXPECT_EQ(index, 2u);
    // Frames in order make one run, also many of them.
    TestResults ordered;
    for (S64 start = 0; start < 1000; start += 10) {
        ordered.AddFrame(MakeFrame(start, start + 9));
    }
    std::vector<std::pair<U64, U64>> found;
    // Sample 15 is in frame 1 and 501 in frame 50 [500,509]. A limit of one run is enough because
    // no break divides the hundred frames.
    ASSERT_TRUE(ordered.Data().GetOrderedFrameRunsInRange(15, 501, 1, &found));
    EXPECT_EQ(found, (Runs{{1, 50}}));
    EXPECT_FALSE(ordered.Data().GetFirstFrameOutOfOrder(&index));
}

TEST_F(ResultsFixture, MarkersInRange) {
    for (U64 sample : {10, 20, 30}) {
        mResults.AddMarker(sample, MarkerType::Dot, mChannel);
    }
    struct Case {
        S64 mStart;
        S64 mEnd;
        std::optional<std::pair<U64, U64>> mExpected;
    };
    // Each pair is the first marker at or after the start and the last at or before the end. For
    // 21 to 29 these are 2 and 1, so callers must expect last to be below first. When either
    // marker doesn't exist, as for 0 to 5 with nothing at or before 5, the query returns false.
    const Case cases[] = {
        {15, 25, std::pair<U64, U64>{1, 1}},
        // Nothing inside but a marker after: an empty inclusive range.
        {21, 29, std::pair<U64, U64>{2, 1}},
        {0, 5, std::nullopt},
        {10, 30, std::pair<U64, U64>{0, 2}},
        {31, 40, std::nullopt},
        // Signed bounds: a negative start precedes every marker, a negative end follows none.
        {-5, 15, std::pair<U64, U64>{0, 0}},
        {-100, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        U64 first = 77;
        U64 last = 77;
        const bool found = mResults.GetMarkersInRange(mChannel, c.mStart, c.mEnd, &first, &last);
        EXPECT_EQ(found, c.mExpected.has_value()) << c.mStart << ".." << c.mEnd;
        if (c.mExpected) {
            EXPECT_EQ(first, c.mExpected->first) << c.mStart << ".." << c.mEnd;
            EXPECT_EQ(last, c.mExpected->second) << c.mStart << ".." << c.mEnd;
        } else {
            EXPECT_EQ(first, 77u);
            EXPECT_EQ(last, 77u);
        }
    }
    Channel other(0, 2, ChannelDataType::Digital);
    U64 first = 77;
    U64 last = 77;
    EXPECT_FALSE(mResults.GetMarkersInRange(other, 0, 100, &first, &last));
    EXPECT_EQ(first, 77u);
    EXPECT_EQ(last, 77u);
}

TEST_F(ResultsFixture, MarkersAreKeptPerChannelInOrder) {
    Channel other(0, 2, ChannelDataType::Digital);
    mResults.AddMarker(5, MarkerType::Start, mChannel);
    mResults.AddMarker(8, MarkerType::ErrorX, other);
    mResults.AddMarker(9, MarkerType::Stop, mChannel);
    EXPECT_EQ(mResults.GetNumMarkers(mChannel), 2u);
    EXPECT_EQ(mResults.GetNumMarkers(other), 1u);
    MarkerType type = MarkerType::Dot;
    U64 sample = 0;
    // The index counts this channel's markers alone: the marker at sample 9 was the third added,
    // but is number 1 here.
    mResults.GetMarker(mChannel, 1, &type, &sample);
    EXPECT_EQ(type, MarkerType::Stop);
    EXPECT_EQ(sample, 9u);
    mResults.GetMarker(other, 0, &type, &sample);
    EXPECT_EQ(type, MarkerType::ErrorX);
    EXPECT_EQ(sample, 8u);
    // An index past the end throws out_of_range, while a channel without markers throws
    // runtime_error. Neither type derives from the other, so a handler for one doesn't catch the
    // other.
    EXPECT_THROW(mResults.GetMarker(mChannel, 2, &type, &sample), std::out_of_range);
    Channel empty(0, 3, ChannelDataType::Digital);
    EXPECT_EQ(mResults.GetNumMarkers(empty), 0u);
    try {
        mResults.GetMarker(empty, 0, &type, &sample);
        FAIL() << "a marker of a channel without markers was returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No markers for channel");
    }
    // Markers cost nothing in the account, and this build never says they appear.
    EXPECT_EQ(mResults.Data().GetMemoryBytes(), 0);
    EXPECT_FALSE(mResults.DoMarkersAppearOnChannel(mChannel));
}

TEST_F(ResultsFixture, BubbleChannelsAreASetAccountedOnce) {
    mResults.AddChannelBubblesWillAppearOn(mChannel);
    mResults.AddChannelBubblesWillAppearOn(mChannel);
    // Comparing the whole list shows that the second add reported nothing at all, not even a
    // change of zero.
    EXPECT_EQ(mChanges, std::vector<long long>{16});
    EXPECT_EQ(mResults.Data().GetMemoryBytes(), 16);
    EXPECT_TRUE(mResults.DoBubblesAppearOnChannel(mChannel));
    // Differs from mChannel in the first number only, which is enough to make it another channel.
    Channel other(1, 1, ChannelDataType::Digital);
    EXPECT_FALSE(mResults.DoBubblesAppearOnChannel(other));
}

TEST_F(ResultsFixture, ResultStringsJoinTheirTextsAndSkipNulls) {
    // The null in the middle is skipped and doesn't end the list, so "b" is still joined.
    mResults.AddResultString("a", nullptr, "b");
    mResults.AddResultString("x", "y", "z", "1", "2", "3");
    const char** strings = nullptr;
    U32 count = 0;
    mResults.GetResultStrings(&strings, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(strings[0], "ab");
    EXPECT_STREQ(strings[1], "xyz123");
}

TEST_F(ResultsFixture, NoStringsGiveNullAndZero) {
    // Any non-null pointer will do, as it is never dereferenced. It shows that the call writes
    // null itself when there are no strings.
    const char** strings = reinterpret_cast<const char**>(this);
    U32 count = 5;
    mResults.GetResultStrings(&strings, &count);
    EXPECT_EQ(strings, nullptr);
    EXPECT_EQ(count, 0u);
    strings = reinterpret_cast<const char**>(this);
    count = 5;
    mResults.GetSearchData(&strings, &count);
    EXPECT_EQ(strings, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(ResultsFixture, TextProtocolOfTheHost) {
    // Bubble text: clear, build, get.
    Channel channel = mChannel;
    // Strings accumulate until cleared, so without this step text from an earlier request would
    // come first.
    mResults.ClearResultStrings();
    mResults.BuildBubbleText(4, channel, DisplayBase::Decimal);
    const char** strings = nullptr;
    U32 count = 0;
    mResults.GetResultStrings(&strings, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(strings[0], "frame 4");
    // Tabular text: clear, build, search data.
    mResults.ClearTabularText();
    mResults.BuildFrameTableText(7, DisplayBase::Hexadecimal);
    // Tabular text is stored apart from the result strings: the bubble text was not cleared, yet
    // only the row is returned.
    mResults.GetSearchData(&strings, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(strings[0], "row 7");
}

TEST_F(ResultsFixture, MemoryAccountFollowsEveryChange) {
    AddThreeFrames();                                 // 3 x 40
    mResults.AddChannelBubblesWillAppearOn(mChannel); // 16
    mResults.AddResultString("abc");                  // 32 + 3
    mResults.AddResultString("de");                   // 32 + 2
    mResults.AddTabularText("fghi");                  // 32 + 4
    EXPECT_EQ(mResults.Data().GetMemoryBytes(), 120 + 16 + 35 + 34 + 36);
    EXPECT_EQ(mReported, mResults.Data().GetMemoryBytes());

    const char** strings = nullptr;
    U32 count = 0;
    mResults.GetResultStrings(&strings, &count); // two pointer entries: 16
    EXPECT_EQ(mChanges.back(), 16);
    mResults.GetSearchData(&strings, &count); // not in the account
    // One more pointer entry would have reported 8, so a last change of still 16 shows that
    // nothing was reported.
    EXPECT_EQ(mChanges.back(), 16);
    EXPECT_EQ(mReported, mResults.Data().GetMemoryBytes());

    mResults.ClearResultStrings();
    // The two strings give back 35 + 34 = 69. The 16 bytes of the pointer array stay in the
    // account.
    EXPECT_EQ(mChanges.back(), -69);
    mResults.ClearTabularText();
    EXPECT_EQ(mChanges.back(), -36);
    // The pointer array is kept by clearing, and shrinks at the next rebuild.
    mResults.AddResultString("z");
    mResults.GetResultStrings(&strings, &count);
    // One string is left, so the array shrinks from two entries to one, 16 to 8 bytes. The 33
    // bytes of "z" were reported when it was added.
    EXPECT_EQ(mChanges.back(), -8);
    mResults.Data().DiscardFramesOlderThan(25);
    // Frames 0 and 1 end before 25 and release 2 x 40. Frame 2 [20,29] contains the limit and
    // stays.
    EXPECT_EQ(mChanges.back(), -80);
    EXPECT_EQ(mReported, mResults.Data().GetMemoryBytes());
    // One frame, one bubble channel, the string "z" (32 + 1) and one pointer entry remain: 97
    // bytes.
    EXPECT_EQ(mResults.Data().GetMemoryBytes(), 40 + 16 + 33 + 8);
}

TEST_F(ResultsFixture, DisconnectedCallbackHearsNothingMore) {
    mResults.AddFrame(MakeFrame(0, 1));
    mResults.Data().DisconnectCallbacks();
    mResults.AddFrame(MakeFrame(2, 3));
    EXPECT_EQ(mReported, 40);
    long long replaced = 0;
    // A new callback hears changes from now on and is not told the 40 bytes it missed. Its sum
    // therefore matches the account only when it is set before the first change.
    mResults.Data().SetMemoryChangeCallback([&](long long change) { replaced += change; });
    mResults.AddFrame(MakeFrame(4, 5));
    EXPECT_EQ(mReported, 40);
    EXPECT_EQ(replaced, 40);
}

TEST(AnalyzerResultsTest, CopiesShareTheDataAndEachMayBeDestroyed) {
    auto original = std::make_unique<TestResults>();
    original->AddFrame(MakeFrame(0, 9, 5));
    TestResults copy(*original);
    TestResults assigned;
    assigned = *original;
    // Assigning an object to itself must not let go of the data it shares.
    assigned = assigned;
    original.reset();
    EXPECT_EQ(copy.GetNumFrames(), 1u);
    // A frame added through one copy is counted by the other, since both refer to the same data.
    assigned.AddFrame(MakeFrame(10, 19));
    EXPECT_EQ(copy.GetNumFrames(), 2u);
    EXPECT_EQ(&copy.Data(), &assigned.Data());
}

TEST(AnalyzerResultsTest, PacketsTransactionsAndExportAreInertInThisBuild) {
    TestResults results;
    results.AddFrame(MakeFrame(0, 9));
    // These odd starting values reveal any write: the packet queries below must leave their
    // outputs alone.
    U64 first = 11;
    U64 last = 12;
    U64* packets = nullptr;
    U64 packetCount = 13;
    EXPECT_EQ(results.CommitPacketAndStartNewPacket(), 0u);
    results.CancelPacketAndStartNewPacket();
    results.AddPacketToTransaction(1, 2);
    results.Data().AddPacketToTransaction(1, 2);
    EXPECT_EQ(results.GetNumPackets(), 0u);
    EXPECT_EQ(results.GetPacketContainingFrame(0), 0u);
    EXPECT_EQ(results.GetPacketContainingFrameSequential(0), 0u);
    results.GetFramesContainedInPacket(0, &first, &last);
    EXPECT_EQ(results.GetTransactionContainingPacket(0), 0u);
    results.GetPacketsContainedInTransaction(0, &packets, &packetCount);
    results.CommitResults();
    EXPECT_EQ(results.GetProgress(), 0.0);
    results.StartExportThread("unused", DisplayBase::Decimal, 0);
    results.CancelExport();
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(last, 12u);
    EXPECT_EQ(packets, nullptr);
    EXPECT_EQ(packetCount, 13u);
    // Neither cancelling the packet nor committing the results removes the frame.
    EXPECT_EQ(results.GetNumFrames(), 1u);
}

} // namespace
