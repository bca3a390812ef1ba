// What leaves the node's outputs: frame rows on "frames" after each poll, and answers to render requests on "results".
#include "AnalyzerNodeTestSupport.h"
#include "BubbleTestSupport.h"

#include "analyzer_node/AnalyzerNodeApi.h"
#include "analyzer_node/detail/AnalyzerNodeInternals.h"
#include "analyzer_node/records/ListRequestData.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/records/JsonData.h"
#include "graph/records/JsonDataJsonConverter.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace AnalyzerNodeTestSupport;
using namespace Tervan::Graph;
using namespace Tervan::Graph::LegacyAnalyzer;
using Tervan::GraphTime;
namespace Levels = Tervan::Digital::BitState_impl;

class AnalyzerFrameOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Transitions every 5 samples from sample 5 to 50 at 1 MHz: frames of two transitions from samples 5, 15,
        // 25 and 35, each starting High.
        mStore.Append(std::vector<uint64_t>(11, 5), Levels::Low);
        mNode.Harness().SetApi(mStore.Api(), 0);
        mNode.Harness().AttachInput("requests");
        mNode.Harness().AttachOutput("results");
        mNode.Harness().AttachOutput("frames");
        ASSERT_TRUE(mNode.Harness().Start());
        mNode.Load(PluginFile("EdgeCounter"));
        mNode.Select("Edge Counter", "analyzer-7");
    }

    void Analyse() {
        mNode.StartAnalysis();
        WaitUntil([this] { return Frames() == 4; });
    }

    // The frames made so far. A new count is a step for the watchdog, as a poll is: on a busy machine an analysis of
    // tens of thousands of frames and their polls take longer than its limit in all, while a stall stops both.
    uint64_t Frames() {
        const auto api = mNode.Kernel().GetApi();
        const uint64_t frames = dynamic_cast<const AnalyzerNodeApi&>(*api).GetNumFrames();
        if (frames != mSeenFrames) {
            mSeenFrames = frames;
            mWatchdog.Progress();
        }
        return frames;
    }

    // The rows of every record sent on "frames" so far, one list per record.
    std::vector<std::vector<std::string>> SentRows() {
        std::vector<std::vector<std::string>> sent;
        for (const auto& record : mNode.Harness().TakeOutput("frames")) {
            const auto& rows = dynamic_cast<const JsonData&>(*record).mDocument;
            std::vector<std::string> texts;
            for (const auto& row : rows.GetArray()) {
                texts.push_back(TestSupport::Compact(row));
            }
            sent.push_back(std::move(texts));
        }
        return sent;
    }

    // The id and analyzer id of every row sent on "frames" so far, in order.
    std::vector<std::pair<uint64_t, std::string>> SentIds() {
        std::vector<std::pair<uint64_t, std::string>> ids;
        for (const auto& record : mNode.Harness().TakeOutput("frames")) {
            for (const auto& row : dynamic_cast<const JsonData&>(*record).mDocument.GetArray()) {
                ids.emplace_back(std::stoull(row["id"].GetString()), row["analyzerId"].GetString());
            }
        }
        return ids;
    }

    // Polls until a poll sends nothing; the ids sent meanwhile.
    std::vector<std::pair<uint64_t, std::string>> PollUntilQuiet() {
        std::vector<std::pair<uint64_t, std::string>> ids;
        for (;;) {
            Poll();
            auto sent = SentIds();
            if (sent.empty()) {
                return ids;
            }
            ids.insert(ids.end(), sent.begin(), sent.end());
        }
    }

    std::vector<std::shared_ptr<const RenderResultData>> Answers() {
        std::vector<std::shared_ptr<const RenderResultData>> answers;
        for (const auto& record : mNode.Harness().TakeOutput("results")) {
            answers.push_back(std::dynamic_pointer_cast<const RenderResultData>(record));
        }
        return answers;
    }

    // Starts the plug-in that replaces its results, on 40,010 frames (rows of about three polls) of which it has made
    // the first results when this returns; their number.
    uint64_t StartReplacingResults() {
        constexpr uint64_t kTransitions = 40'000;
        mStore.Append(std::vector<uint64_t>(kTransitions, 5), Levels::High);
        // The frames before the data joined, and those after.
        const uint64_t frames = 10 + kTransitions;
        mNode.Load(PluginFile("ReplacingResults"));
        mNode.Select("Replacing Results", "replacing");
        mNode.StartAnalysis();
        WaitUntil([this, frames] { return Frames() == frames; });
        return frames;
    }

    void Poll() {
        mNode.Clock().Advance(kPeriod);
        mNode.Settle();
        mWatchdog.Progress();
    }

    // Runs passes one at a time, as they fall due and the text thread finishes its jobs, until a record of rows leaves;
    // its rows.
    std::vector<std::vector<std::string>> PassUntilARecord() {
        for (;;) {
            if (!mNode.Kernel().IsTextJobRunning() && mNode.Harness().ShouldProcess()) {
                mNode.Harness().Execute();
            }
            auto sent = SentRows();
            if (!sent.empty()) {
                return sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    TestSupport::Watchdog mWatchdog;
    uint64_t mSeenFrames = 0;
    TestStore mStore;
    AnalyzerHarness mNode;
};

// Frame 0: samples 5 to 14, index 0 in the first data word, starting High; texts as the SDK's number helper writes
// them, in key order.
constexpr const char* kFirstRow =
    R"({"id":"0","leftEdgeSec":0.000005,"widthSec":0.000009,"analyzerId":"analyzer-7","value.Ascii":"'0'\nlevel 1",)"
    R"("value.AsciiHex":"'0' (0x0)\nlevel 1","value.Binary":"0b  0000\nlevel 1","value.Decimal":"0\nlevel 1",)"
    R"("value.Hexadecimal":"0x0\nlevel 1"})";

TEST_F(AnalyzerFrameOutputTest, EachPollSendsTheNewFramesAsOneArrayOfRows) {
    Analyse();
    EXPECT_TRUE(SentRows().empty());
    Poll();
    const auto sent = SentRows();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 4u);
    EXPECT_EQ(sent[0][0], kFirstRow);
    EXPECT_EQ(sent[0][3].substr(0, 8), R"({"id":"3)");
    // A poll that finds nothing new sends nothing.
    Poll();
    EXPECT_TRUE(SentRows().empty());
    mNode.StopAnalysis();
}

// A poll sends at most about kMaxFrameRowBytesPerPoll of rows, in records of at most about kMaxFrameRowBytesPerRecord;
// the rest follow at the next polls, each frame once and in order.
TEST_F(AnalyzerFrameOutputTest, APollSendsBoundedRowsAndTheRestFollowInOrder) {
    constexpr uint64_t kFrames = 40'000;
    mStore.Append(std::vector<uint64_t>(2 * kFrames + 2, 5), Levels::High);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() >= kFrames; });

    // The records of each poll.
    std::vector<std::vector<std::vector<std::string>>> polls;
    uint64_t received = 0;
    for (bool sentSome = true; sentSome || received < Frames();) {
        Poll();
        auto records = SentRows();
        sentSome = !records.empty();
        for (const auto& rows : records) {
            received += rows.size();
        }
        polls.push_back(std::move(records));
    }
    mNode.StopAnalysis();

    ASSERT_GE(received, kFrames);
    EXPECT_GT(polls.size(), 3u) << "the rows did not need several polls";
    uint64_t next = 0;
    for (const auto& records : polls) {
        size_t pollBytes = 0;
        for (const auto& rows : records) {
            size_t bytes = 0;
            for (const auto& row : rows) {
                ASSERT_EQ(row.substr(0, 8 + std::to_string(next).size()), R"({"id":")" + std::to_string(next) + '"');
                ++next;
                bytes += row.size() + 1;
            }
            // The bound is estimated without escapes ("\n" in each text): within a few per cent, and one row over.
            EXPECT_LT(bytes, Detail::AnalyzerNodeInternals::kMaxFrameRowBytesPerRecord * 11 / 10);
            pollBytes += bytes;
        }
        EXPECT_LT(pollBytes, Detail::AnalyzerNodeInternals::kMaxFrameRowBytesPerPoll * 11 / 10);
    }
}

// The ids 0 to count - 1, each with `analyzerId`.
std::vector<std::pair<uint64_t, std::string>> Ids(uint64_t count, const std::string& analyzerId) {
    std::vector<std::pair<uint64_t, std::string>> ids;
    for (uint64_t id = 0; id < count; ++id) {
        ids.emplace_back(id, analyzerId);
    }
    return ids;
}

// A poll spends its whole budget, a record per pass, in passes that follow one another without waiting for another
// poll; then no row leaves until the next poll, however often the node runs meanwhile.
TEST_F(AnalyzerFrameOutputTest, APollSpendsItsBudgetAndSendsNoMoreUntilTheNext) {
    constexpr uint64_t kFrames = 40'000;
    mStore.Append(std::vector<uint64_t>(2 * kFrames + 2, 5), Levels::High);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() >= kFrames; });

    const auto bytesOf = [](const std::vector<std::vector<std::string>>& records) {
        size_t bytes = 0;
        for (const auto& rows : records) {
            for (const auto& row : rows) {
                bytes += row.size() + 1;
            }
        }
        return bytes;
    };
    Poll();
    const auto first = SentRows();
    EXPECT_GT(first.size(), 4u);
    // The budget is counted without escapes ("\n" in each text): within a few per cent.
    EXPECT_GT(bytesOf(first), Detail::AnalyzerNodeInternals::kMaxFrameRowBytesPerPoll * 9 / 10);

    // The node runs for a render request: it is answered, and no row leaves with it.
    auto request = std::make_shared<RenderRequestData>();
    request->mId = 3;
    request->mWidthPx = 10;
    request->mSecondsPerPx = 1e-6;
    request->mChannels = {0};
    mNode.Harness().Push(request, "requests");
    mNode.Settle();
    EXPECT_EQ(Answers().size(), 1u);
    EXPECT_TRUE(SentRows().empty());
    EXPECT_FALSE(mNode.Harness().ShouldProcess());

    Poll();
    const auto second = SentRows();
    ASSERT_FALSE(second.empty());
    size_t sent = 0;
    for (const auto& rows : first) {
        sent += rows.size();
    }
    EXPECT_EQ(second.front().front().substr(0, 8 + std::to_string(sent).size()),
              R"({"id":")" + std::to_string(sent) + '"');
    mNode.StopAnalysis();
}

// A poll's budget belongs to the results it was for: results let go of halfway through a poll take what is left of it
// with them, and the next analyzer's rows wait for its own first poll.
TEST_F(AnalyzerFrameOutputTest, ANewAnalyzersRowsWaitForItsOwnFirstPoll) {
    constexpr uint64_t kFrames = 20'005;
    mStore.Append(std::vector<uint64_t>(40'002, 5), Levels::High);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() == kFrames; });
    mNode.Clock().Advance(kPeriod);
    // The poll's first record; the next ones are due at once (the text thread makes the next).
    ASSERT_EQ(PassUntilARecord().size(), 1u);
    ASSERT_TRUE(mNode.Kernel().IsTextJobRunning() || mNode.Harness().ShouldProcess());

    mNode.Select("Edge Counter", "second");
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() == kFrames; });
    EXPECT_FALSE(mNode.Kernel().IsTextJobRunning());
    EXPECT_FALSE(mNode.Harness().ShouldProcess());
    mNode.Settle();
    EXPECT_TRUE(SentRows().empty());
    EXPECT_EQ(PollUntilQuiet(), Ids(kFrames, "second"));
    mNode.StopAnalysis();
}

// A plug-in that hands over other results from a frame's text, on the thread that builds the rows: the record being
// built ends with that frame and is not sent, as no row of results let go of leaves once they are; the line counts every
// row of them not sent, and every row of the new results follows, from id 0.
TEST_F(AnalyzerFrameOutputTest, ResultsHandedOverWhileTheirRowsAreBuiltEndThoseRows) {
    mNode.Load(PluginFile("SwappingResults"));
    mNode.Select("Swapping Results", "swapping");
    TestSupport::LockedStdoutCapture output;
    mNode.StartAnalysis();
    std::vector<std::string> rows;
    for (int poll = 0; poll < 3; ++poll) {
        Poll();
        for (const auto& record : mNode.Harness().TakeOutput("frames")) {
            for (const auto& row : dynamic_cast<const JsonData&>(*record).mDocument.GetArray()) {
                rows.push_back(std::string(row["id"].GetString()) + " " + row["value.Decimal"].GetString());
            }
        }
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"0 0\nlevel 2", "1 1\nlevel 2", "2 2\nlevel 2", "3 3\nlevel 2"}));
    EXPECT_EQ(output
                  .LinesStartingWith("Frame rows not sent: analyzer \"Swapping Results\"" + std::string(kPlace) +
                                     " replaced its results while 10 of their rows waited")
                  .size(),
              1u);
    mNode.StopAnalysis();
}

// A restart refused while rows still wait for their poll (this analyzer was stopped): the results stay, and every row
// still leaves, once and in order.
TEST_F(AnalyzerFrameOutputTest, ARefusedRestartWithRowsWaitingSendsEveryRowOnceInOrder) {
    // Ten transitions before, one where the data join and 40,001 after: 20,005 frames, more than a poll sends.
    constexpr uint64_t kFrames = 20'005;
    mStore.Append(std::vector<uint64_t>(40'002, 5), Levels::High);
    for (const auto& [file, name] :
         {std::pair{"EdgeCounter", "Edge Counter"}, std::pair{"EdgeCounterClassic", "Edge Counter Classic"}}) {
        SCOPED_TRACE(name);
        mNode.Load(PluginFile(file));
        mNode.Select(name, name);
        mNode.StartAnalysis();
        WaitUntil([this] { return Frames() == kFrames; });
        Poll();
        auto ids = SentIds();
        ASSERT_GT(ids.size(), 0u);
        ASSERT_LT(ids.size(), kFrames) << "no rows were left waiting";

        mNode.StopAnalysis();
        mNode.StartAnalysis();
        EXPECT_FALSE(mNode.Ready().mIsAnalyzing);
        EXPECT_EQ(Frames(), kFrames);
        const auto rest = PollUntilQuiet();
        ids.insert(ids.end(), rest.begin(), rest.end());
        EXPECT_EQ(ids, Ids(kFrames, name));
    }
}

// A stopped analyzer whose rows still wait, and whose restart was refused, is replaced: none of its rows leaves after
// the selection, and the new analyzer's rows leave in full and in order from id 0.
TEST_F(AnalyzerFrameOutputTest, NoRowOfAReplacedAnalyzerLeavesAfterTheSelection) {
    constexpr uint64_t kFrames = 20'005;
    mStore.Append(std::vector<uint64_t>(40'002, 5), Levels::High);
    mNode.Select("Edge Counter", "first");
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() == kFrames; });
    Poll();
    const auto sent = SentIds();
    ASSERT_LT(sent.size(), kFrames) << "no rows were left waiting";
    mNode.StopAnalysis();
    mNode.StartAnalysis();

    mNode.Select("Edge Counter", "second");
    EXPECT_EQ(PollUntilQuiet(), (std::vector<std::pair<uint64_t, std::string>>{}));
    EXPECT_EQ(mNode.Harness().GetMemoryTotal(), 0);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() == kFrames; });
    EXPECT_EQ(PollUntilQuiet(), Ids(kFrames, "second"));
    mNode.StopAnalysis();
}

// A plug-in that starts its results afresh while rows of the old ones wait is held in that hand-over until the polls
// have sent them, from the old results, a poll at a time: their rows all leave, in order, before any of the new
// results', and the node never holds more than a poll's rows.
TEST_F(AnalyzerFrameOutputTest, APluginReplacingResultsIsHeldUntilTheirRowsHaveLeft) {
    const uint64_t frames = StartReplacingResults();
    const int64_t held = mNode.Harness().GetMemoryTotal();

    auto ids = PollUntilQuiet();
    // Held until then: the new results' frames come only after the old ones' rows.
    WaitUntil([this, frames] { return Frames() == (frames + 1) / 2; });
    const auto rest = PollUntilQuiet();
    ids.insert(ids.end(), rest.begin(), rest.end());
    auto expected = Ids(frames, "replacing");
    const auto second = Ids((frames + 1) / 2, "replacing");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(ids, expected);

    // The memory the node reported never passed what the old results held by more than a poll's rows.
    int64_t total = 0;
    int64_t peak = 0;
    for (const int64_t change : mNode.Harness().GetMemoryChanges()) {
        total += change;
        peak = std::max(peak, total);
    }
    EXPECT_LE(peak, held + static_cast<int64_t>(Detail::AnalyzerNodeInternals::kMaxFrameRowBytesPerPoll));
    mNode.StopAnalysis();
}

// A stop while the plug-in is held in such a hand-over ends the hold at once: the old rows not sent by then are not
// sent, the line says how many, and the new results' rows follow.
TEST_F(AnalyzerFrameOutputTest, AStopEndsTheHoldAndSaysHowManyRowsAreNotSent) {
    const uint64_t frames = StartReplacingResults();
    Poll();
    const auto first = SentIds();
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size(), frames);

    TestSupport::LockedStdoutCapture output;
    mNode.StopAnalysis();
    EXPECT_FALSE(mNode.Ready().mIsAnalyzing);
    EXPECT_TRUE(output.LinesStartingWith("Analyzer Replacing Results did not stop").empty());
    EXPECT_EQ(Frames(), (frames + 1) / 2);
    EXPECT_EQ(PollUntilQuiet(), Ids((frames + 1) / 2, "replacing"));
    const uint64_t dropped = frames - first.size();
    EXPECT_EQ(output
                  .LinesStartingWith("Frame rows not sent: analyzer \"Replacing Results\"" + std::string(kPlace) +
                                     " replaced its results while " + std::to_string(dropped) +
                                     " of their rows waited, and it could not be held until they had left (its "
                                     "analysis was stopped, or it replaced them outside its analysis thread) [")
                  .size(),
              1u);
}

// The graph's Stop, which stops the analysis too, ends such a hold at once as well: the loop is not left running, and
// it goes on to hand over its new results. Repeated, each time with a fresh analyzer: the hold must find the stop
// requested when the stop wakes it, and a hold that a round catches a moment late would find it anyway.
TEST_F(AnalyzerFrameOutputTest, AGraphStopEndsTheHoldAsAStopDoes) {
    // Ten transitions before, 4,000 after: 4,010 frames, four records of rows.
    mStore.Append(std::vector<uint64_t>(4'000, 5), Levels::High);
    mNode.Load(PluginFile("ReplacingResults"));
    TestSupport::LockedStdoutCapture output;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        mNode.Select("Replacing Results");
        mNode.StartAnalysis();
        WaitUntil([this] { return Frames() == 4'010; });
        // The first record of the poll leaves; the plug-in, handing over its new results, waits for the rest.
        mNode.Clock().Advance(kPeriod);
        ASSERT_EQ(PassUntilARecord().size(), 1u);
        mNode.Harness().Stop();
        ASSERT_TRUE(output.LinesStartingWith("Analyzer Replacing Results did not stop").empty());
        WaitUntil([this] { return Frames() == 2'005; });
        ASSERT_TRUE(mNode.Harness().Start());
    }
}

TEST_F(AnalyzerFrameOutputTest, FramesDiscardedBeforeTheirPollAreNotSentAndIndexesStay) {
    Analyse();
    StoreActions::SetDiscardDataOlderThan discard;
    discard.mDiscardOlderThan = GraphTime(25e-6);
    mNode.Dispatch(discard);
    Poll();
    const auto sent = SentRows();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_EQ(sent[0][0].substr(0, 9), R"({"id":"2")");
    EXPECT_EQ(sent[0][1].substr(0, 9), R"({"id":"3")");
    mNode.StopAnalysis();
}

TEST_F(AnalyzerFrameOutputTest, RowsLeaveAGraphOutputAsAnObjectWithTheirType) {
    Analyse();
    Poll();
    const auto records = mNode.Harness().TakeOutput("frames");
    ASSERT_EQ(records.size(), 1u);
    Tervan::ConverterRegistry registry;
    for (auto& converter : mNode.Kernel().GetConverters()) {
        registry.AddConverter(std::move(converter));
    }
    const auto document = registry.ToJson(*records[0]);
    EXPECT_STREQ(document["type"].GetString(), "Tervan::Graph::JsonData");
    ASSERT_TRUE(document["document"].IsArray());
    EXPECT_EQ(document["document"].Size(), 4u);
    const auto back = registry.FromJson(document);
    EXPECT_EQ(TestSupport::Compact(dynamic_cast<const JsonData&>(*back).mDocument),
              TestSupport::Compact(dynamic_cast<const JsonData&>(*records[0]).mDocument));
    mNode.StopAnalysis();
}

TEST_F(AnalyzerFrameOutputTest, RenderRequestsAreAnsweredWithBubblesAndMarkers) {
    Analyse();
    auto request = std::make_shared<RenderRequestData>();
    request->mId = 41;
    request->mWidthPx = 60;
    request->mSecondsPerPx = 1e-6;
    request->mMinimumBubbleWidth = 1;
    request->mMinimumBubbleGap = 0;
    request->mDisplayRadix = DisplayRadix::Decimal;
    request->mChannels = {0, 1};
    mNode.Harness().Push(request, "requests");
    mNode.Settle();
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    const auto& answer = *answers[0];
    EXPECT_EQ(answer.mId, 41u);
    ASSERT_EQ(answer.mProtocolBubbles.size(), 1u);
    EXPECT_EQ(answer.mProtocolBubbles.at(0),
              (std::vector<Bubble>{SingleBubble{0, {5, 14}, {"F 0", "0"}}, SingleBubble{1, {15, 24}, {"F 1", "1"}},
                                   SingleBubble{2, {25, 34}, {"F 2", "2"}}, SingleBubble{3, {35, 44}, {"F 3", "3"}}}));
    ASSERT_EQ(answer.mMarkers.size(), 1u);
    EXPECT_EQ(answer.mMarkers.at(0), ChannelMarkers(std::vector<Marker>{{5, MarkerType::UpArrow},
                                                                        {15, MarkerType::UpArrow},
                                                                        {25, MarkerType::UpArrow},
                                                                        {35, MarkerType::UpArrow},
                                                                        {45, MarkerType::UpArrow}}));
    mNode.StopAnalysis();
}

TEST_F(AnalyzerFrameOutputTest, RequestsWithoutResultsAreAnsweredEmptyAndOtherRecordsDropped) {
    mNode.Load(PluginFile("LateResults"));
    mNode.Select("Late Results");
    auto render = std::make_shared<RenderRequestData>();
    render->mId = 5;
    render->mSecondsPerPx = 1e-6;
    render->mChannels = {0};
    {
        TestSupport::LockedStdoutCapture output;
        mNode.Harness().Push(render, "requests");
        auto second = std::make_shared<RenderRequestData>(*render);
        second->mId = 6;
        mNode.Harness().Push(second, "requests");
        mNode.Settle();
        // No analysis has bound a channel yet: nothing to place in time, nothing answered; the first such request is
        // said, with the session and node, the next ones not.
        EXPECT_TRUE(Answers().empty());
        const auto lines = output.LinesStartingWith("Render request ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, lines[0].find(" [")),
                  "Render request 5" + std::string(kPlace) +
                      " not answered: no StartAnalysis has bound a channel yet (it binds the stores lent with "
                      "ConnectApi), so nothing can be placed in time; later requests are not answered either until one "
                      "has, and not said");
    }

    // The analysis runs; this plug-in sets its results only once its input moves, which it does not.
    TestStore still;
    still.Append({100}, Levels::Low);
    mNode.Harness().SetApi(still.Api(), 0);
    mNode.StartAnalysis();
    mNode.Harness().Push(std::make_shared<ListRequestData>(), "requests");
    mNode.Harness().Push(render, "requests");
    mNode.Settle();
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->mId, 5u);
    EXPECT_TRUE(answers[0]->mProtocolBubbles.empty());
    EXPECT_TRUE(answers[0]->mMarkers.empty());
    mNode.StopAnalysis();
}

// A plug-in that adds frames ending before the frame added before them (frames 2 and 4 of six): every frame is kept
// and its row leaves in order; renders take the window's frames, and none from outside it, in the order of their
// samples (4 [50, 60], 0 [100, 199], 2 [150, 160], 1 [200, 299], 3 [300, 399], 5 [400, 499]), frame 2, which lies
// within frame 0 and ends before it, beginning a run of its own; one line per results object names the analyzer and
// the first such frame.
TEST_F(AnalyzerFrameOutputTest, FramesOutOfOrderAreKeptDrawnWhereTheyLieAndSaidOncePerResults) {
    mNode.Load(PluginFile("DisorderedFrames"));
    TestSupport::LockedStdoutCapture output;
    const std::string line = "Frame out of order: analyzer \"Disordered Frames\"" + std::string(kPlace) +
                             " added frame 2, which ends before the frame added before it; it is kept, renders take "
                             "the frames in the order of their samples, and this is said once for these results";
    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        mNode.Select("Disordered Frames");
        mNode.SetSettings({ChannelValue{0}});
        mNode.StartAnalysis();
        WaitUntil([this] { return Frames() == 6; });
        EXPECT_EQ(PollUntilQuiet(), (std::vector<std::pair<uint64_t, std::string>>{
                                        {0, ""}, {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""}}));
        // Windows of samples (1 us per pixel from the epoch) and the frames their bubbles name, without a gap and
        // with a gap of 3 pixels, which merges frames that touch (a multi-bubble names its lowest and highest index).
        using Named = std::vector<std::pair<uint64_t, uint64_t>>;
        const struct {
            uint32_t fromSample;
            uint32_t widthPx;
            Named withoutGap;
            Named withGap;
        } windows[] = {
            {0, 1000, {{4, 4}, {0, 0}, {2, 2}, {1, 1}, {3, 3}, {5, 5}}, {{4, 4}, {0, 0}, {2, 2}, {1, 5}}},
            {140, 30, {{0, 0}, {2, 2}}, {{0, 0}, {2, 2}}},
            {55, 50, {{4, 4}, {0, 0}}, {{4, 4}, {0, 0}}},
            {250, 100, {{1, 1}, {3, 3}}, {{1, 3}}},
            {161, 38, {{0, 0}}, {{0, 0}}},
        };
        uint64_t id = 0;
        for (const auto& window : windows) {
            for (const int32_t gap : {0, 3}) {
                auto request = std::make_shared<RenderRequestData>();
                request->mId = ++id;
                request->mLeftEdgeTime = GraphTime(window.fromSample * 1e-6);
                request->mWidthPx = window.widthPx;
                request->mSecondsPerPx = 1e-6;
                request->mMinimumBubbleWidth = 2;
                request->mMinimumBubbleGap = gap;
                request->mChannels = {0};
                mNode.Harness().Push(request, "requests");
                mNode.Settle();
                const auto answers = Answers();
                ASSERT_EQ(answers.size(), 1u);
                EXPECT_EQ(FramesNamed(answers[0]->mProtocolBubbles.at(0)),
                          gap == 0 ? window.withoutGap : window.withGap)
                    << "from sample " << window.fromSample << ", gap " << gap;
            }
        }
        const auto lines = output.LinesStartingWith("Frame out of order:");
        ASSERT_EQ(lines.size(), run);
        EXPECT_EQ(lines.back().substr(0, lines.back().find(" [")), line);
        mNode.StopAnalysis();
    }
}

// A plug-in whose text functions throw for some frames (a std::runtime_error for frames 1, 4 and 7, an int for 2, 5
// and 8): every row still leaves, once and in order, its columns empty where the table text threw (the text added
// before the throw dropped); every render is answered, the bubbles of those frames without texts; and one line per
// kind and results object says so, with the analyzer, its place, the function, the frame and what it threw.
TEST_F(AnalyzerFrameOutputTest, TextFunctionsThatThrowCostOnlyTheirTextsAndAreSaidOncePerResults) {
    mNode.Load(PluginFile("ThrowingTexts"));
    TestSupport::LockedStdoutCapture output;
    const std::string subject = "analyzer \"Throwing Texts\"" + std::string(kPlace);
    const std::string frameLine = "Frame text failed: BuildFrameTableText of " + subject +
                                  " threw for frame 1: table text of frame 1 failed on purpose; the frame rows of these "
                                  "results get an empty text wherever it throws, and this is said once for them [";
    const std::string bubbleLine = "Bubble text failed: BuildBubbleText of " + subject +
                                   " threw for frame 1: bubble text of frame 1 failed on purpose; the bubbles of these "
                                   "results show no text wherever it throws, and this is said once for them [";
    const auto throws = [](uint64_t frame) { return frame % 3 != 0; };
    std::vector<std::pair<std::string, std::string>> expectedRows;
    std::vector<Bubble> expectedBubbles;
    for (uint64_t frame = 0; frame < 10; ++frame) {
        const std::string number = std::to_string(frame);
        expectedRows.emplace_back(number, throws(frame) ? "" : number + "\nlevel 1");
        expectedBubbles.push_back(SingleBubble{
            frame, {static_cast<int32_t>(10 * frame), static_cast<int32_t>(10 * frame + 9)},
            throws(frame) ? std::vector<std::string>{} : std::vector<std::string>{"T " + number, number}});
    }
    auto request = std::make_shared<RenderRequestData>();
    request->mWidthPx = 100;
    request->mSecondsPerPx = 1e-6;
    request->mMinimumBubbleWidth = 1;
    request->mMinimumBubbleGap = 0;
    request->mDisplayRadix = DisplayRadix::Decimal;
    request->mChannels = {0};

    // Each selection makes a new analyzer, whose results are new too: their failures are said afresh.
    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        mNode.Select("Throwing Texts", "throwing");
        mNode.StartAnalysis();
        std::vector<std::pair<std::string, std::string>> rows;
        for (bool sentSome = true; sentSome;) {
            Poll();
            sentSome = false;
            for (const auto& record : mNode.Harness().TakeOutput("frames")) {
                for (const auto& row : dynamic_cast<const JsonData&>(*record).mDocument.GetArray()) {
                    sentSome = true;
                    rows.emplace_back(row["id"].GetString(), row["value.Decimal"].GetString());
                    if (throws(std::stoull(rows.back().first))) {
                        for (const char* key : {"value.Ascii", "value.AsciiHex", "value.Binary", "value.Hexadecimal"}) {
                            EXPECT_STREQ(row[key].GetString(), "") << rows.back().first << " " << key;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(rows, expectedRows);

        for (uint64_t id = 1; id <= 2; ++id) {
            request->mId = id;
            mNode.Harness().Push(request, "requests");
            mNode.Settle();
            const auto answers = Answers();
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0]->mId, id);
            ASSERT_EQ(answers[0]->mProtocolBubbles.count(0), 1u);
            EXPECT_EQ(answers[0]->mProtocolBubbles.at(0), expectedBubbles);
        }

        const auto frameLines = output.LinesStartingWith("Frame text failed:");
        const auto bubbleLines = output.LinesStartingWith("Bubble text failed:");
        ASSERT_EQ(frameLines.size(), run);
        ASSERT_EQ(bubbleLines.size(), run);
        EXPECT_EQ(frameLines.back().substr(0, frameLine.size()), frameLine);
        EXPECT_EQ(bubbleLines.back().substr(0, bubbleLine.size()), bubbleLine);
        mNode.StopAnalysis();
    }
}

} // namespace
