// What leaves the node's outputs: frame rows on "frames" after each poll, and answers to render requests on "results".
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/AnalyzerNodeApi.h"
#include "analyzer_node/detail/AnalyzerNodeInternals.h"
#include "analyzer_node/records/ListRequestData.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/records/JsonData.h"
#include "graph/records/JsonDataJsonConverter.h"
#include "support/JsonTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"

#include <gtest/gtest.h>

#include <numeric>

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

    uint64_t Frames() {
        const auto api = mNode.Kernel().GetApi();
        return dynamic_cast<const AnalyzerNodeApi&>(*api).GetNumFrames();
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

    std::vector<std::shared_ptr<const RenderResultData>> Answers() {
        std::vector<std::shared_ptr<const RenderResultData>> answers;
        for (const auto& record : mNode.Harness().TakeOutput("results")) {
            answers.push_back(std::dynamic_pointer_cast<const RenderResultData>(record));
        }
        return answers;
    }

    void Poll() {
        mNode.Clock().Advance(kPeriod);
        mNode.Harness().RunUntilIdle();
    }

    TestSupport::Watchdog mWatchdog;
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

// A poll sends at most about kMaxFrameRowBytesPerPoll of rows; the rest follow at the next polls, each frame once and
// in order.
TEST_F(AnalyzerFrameOutputTest, APollSendsBoundedRowsAndTheRestFollowInOrder) {
    constexpr uint64_t kFrames = 40'000;
    mStore.Append(std::vector<uint64_t>(2 * kFrames + 2, 5), Levels::High);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() >= kFrames; });

    std::vector<std::vector<std::string>> records;
    uint64_t received = 0;
    for (bool sentSome = true; sentSome || received < Frames();) {
        Poll();
        sentSome = false;
        for (auto& rows : SentRows()) {
            sentSome = sentSome || !rows.empty();
            received += rows.size();
            records.push_back(std::move(rows));
        }
    }
    mNode.StopAnalysis();

    ASSERT_GE(received, kFrames);
    EXPECT_GT(records.size(), 2u) << "the rows did not need several polls";
    uint64_t next = 0;
    for (const auto& rows : records) {
        size_t bytes = 0;
        for (const auto& row : rows) {
            ASSERT_EQ(row.substr(0, 8 + std::to_string(next).size()), R"({"id":")" + std::to_string(next) + '"');
            ++next;
            bytes += row.size() + 1;
        }
        // The bound is estimated without escapes ("\n" in each text): within a few per cent, and one row over.
        EXPECT_LT(bytes, Detail::AnalyzerNodeInternals::kMaxFrameRowBytesPerPoll * 11 / 10);
    }
}

// A restart while rows still wait for their poll: the plug-in hands over new results at the start (the Analyzer2 in its
// SetupResults, the other from its loop), and every row of the old ones still leaves, once and in order.
TEST_F(AnalyzerFrameOutputTest, ARestartWithRowsWaitingSendsEveryRowOnceInOrder) {
    // Ten transitions before, one where the data join and 40,001 after: 20,005 frames, more than a poll sends.
    constexpr uint64_t kFrames = 20'005;
    mStore.Append(std::vector<uint64_t>(40'002, 5), Levels::High);
    for (const auto& [file, name] :
         {std::pair{"EdgeCounter", "Edge Counter"}, std::pair{"EdgeCounterClassic", "Edge Counter Classic"}}) {
        SCOPED_TRACE(name);
        mNode.Load(PluginFile(file));
        mNode.Select(name);
        mNode.StartAnalysis();
        WaitUntil([this] { return Frames() == kFrames; });
        std::vector<uint64_t> ids;
        const auto take = [&ids, this] {
            size_t sent = 0;
            for (const auto& rows : SentRows()) {
                for (const auto& row : rows) {
                    ids.push_back(std::stoull(row.substr(7, row.find('"', 7) - 7)));
                }
                sent += rows.size();
            }
            return sent;
        };
        Poll();
        ASSERT_GT(take(), 0u);
        ASSERT_LT(ids.size(), kFrames) << "no rows were left waiting";

        mNode.StopAnalysis();
        mNode.StartAnalysis();
        // This analyzer was stopped: its new run hands over new results and ends at once.
        WaitUntil([this] { return Frames() == 0; });
        do {
            Poll();
        } while (take() > 0);
        mNode.StopAnalysis();
        std::vector<uint64_t> expected(kFrames);
        std::iota(expected.begin(), expected.end(), uint64_t{0});
        EXPECT_EQ(ids, expected);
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
    mNode.Harness().RunUntilIdle();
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
    mNode.Harness().Push(render, "requests");
    mNode.Harness().RunUntilIdle();
    // No analysis has bound a channel yet: nothing to place in time, nothing answered.
    EXPECT_TRUE(Answers().empty());

    // The analysis runs; this plug-in sets its results only once its input moves, which it does not.
    TestStore still;
    still.Append({100}, Levels::Low);
    mNode.Harness().SetApi(still.Api(), 0);
    mNode.StartAnalysis();
    mNode.Harness().Push(std::make_shared<ListRequestData>(), "requests");
    mNode.Harness().Push(render, "requests");
    mNode.Harness().RunUntilIdle();
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->mId, 5u);
    EXPECT_TRUE(answers[0]->mProtocolBubbles.empty());
    EXPECT_TRUE(answers[0]->mMarkers.empty());
    mNode.StopAnalysis();
}

} // namespace
